#include "driver/job_file.h"

#include <stdio.h>

#include <string>

#include "support/error_codes.h"
#include "support/file_util.h"
#include "support/mio_stream.h"
#include "support/numbers.h"
#include "support/soft_link.h"
#include "machine/wrapper_prefix.h"

namespace {

constexpr size_t MAX_TRIGGER_NAME = 255;
constexpr int MAX_TCP_PORT = 65535;

bool read_list_item(XML_READER& xp, const char* name, std::vector<std::string>& list,
                    size_t max_length = std::string::npos) {
    std::string value;
    if (!xp.read_string(name, value)) return false;
    if (value.size() > max_length) value.resize(max_length);
    list.push_back(value);
    return true;
}

// The options of the job file, in the order they are tried. 1 when the tag
// was one of them, 0 when not, -112 when its value is refused.
int read_option(XML_READER& xp, VBOX_JOB& job, char* prefix, size_t prefix_size) {
    std::string hypervisor;
    if (xp.read_string("hypervisor", hypervisor)) {
        if (hypervisor != "virtualbox" && hypervisor != "qemu") {
            fprintf(stderr, "%s parse_job_file(): hypervisor must be 'virtualbox' or 'qemu', not '%s'\n",
                    vbox_msg_prefix(prefix, prefix_size), hypervisor.c_str());
            return ERR_XML_PARSE;
        }
        job.hypervisor = hypervisor;
        return 1;
    }
    if (xp.read_string("vm_disk_controller_type", job.vm_disk_controller_type)) return 1;
    if (xp.read_string("vm_disk_controller_model", job.vm_disk_controller_model)) return 1;
    if (xp.read_string("os_name", job.os_name)) return 1;
    std::string memory;
    if (xp.read_string("memory_size_mb", memory)) {
        // Placed in a command line without quotes: nothing but decimal
        // digits (or nothing, the default) may pass.
        if (!has_only_digits(memory)) {
            fprintf(stderr,
                    "%s parse_job_file(): memory_size_mb must be a whole number of megabytes, "
                    "not '%s'\n",
                    vbox_msg_prefix(prefix, prefix_size), memory.c_str());
            return ERR_XML_PARSE;
        }
        job.memory_size_mb = memory;
        return 1;
    }
    if (xp.read_double("job_duration", job.job_duration)) return 1;
    if (xp.read_double("minimum_checkpoint_interval", job.minimum_checkpoint_interval)) return 1;
    if (xp.read_string("fraction_done_filename", job.fraction_done_filename)) return 1;
    if (xp.read_bool("enable_cern_dataformat", job.enable_cern_dataformat)) return 1;
    if (xp.read_bool("enable_network", job.enable_network)) return 1;
    if (xp.read_bool("network_bridged_mode", job.network_bridged_mode)) return 1;
    if (xp.read_bool("enable_shared_directory", job.enable_shared_directory)) return 1;
    if (xp.read_bool("enable_floppyio", job.enable_floppyio)) return 1;
    if (xp.read_bool("enable_cache_disk", job.enable_cache_disk)) return 1;
    if (xp.read_bool("enable_isocontextualization", job.enable_isocontextualization)) return 1;
    if (xp.read_bool("enable_remotedesktop", job.enable_remotedesktop)) return 1;
    if (xp.read_int("pf_guest_port", job.pf_guest_port)) return 1;
    if (xp.read_int("pf_host_port", job.pf_host_port)) return 1;
    if (read_list_item(xp, "copy_to_shared", job.copy_to_shared)) return 1;
    if (read_list_item(xp, "trickle_trigger_file", job.trickle_trigger_files, MAX_TRIGGER_NAME)) {
        return 1;
    }
    if (xp.read_string("completion_trigger_file", job.completion_trigger_file)) return 1;
    return 0;
}

}  // namespace

int parse_port_forward(VBOX_JOB& job, XML_READER& xp) {
    int host_port = 0, guest_port = 0, nports = 1;
    bool is_remote = false;
    while (!xp.next_tag()) {
        if (xp.token_is_tag && xp.tag_is("/port_forward")) {
            if (!host_port) {
                fprintf(stderr, "parse_port_forward: unspecified host port\n");
                return ERR_XML_PARSE;
            }
            if (!guest_port) {
                fprintf(stderr, "parse_port_forward: unspecified guest port\n");
                return ERR_XML_PARSE;
            }
            for (int i = 0; i < nports; i++) {
                // Past the last TCP port the forwards could not be installed,
                // and a huge count would exhaust memory.
                if (host_port > MAX_TCP_PORT - i || guest_port > MAX_TCP_PORT - i) {
                    fprintf(stderr, "parse_port_forward: ports beyond %d dropped\n",
                            MAX_TCP_PORT);
                    break;
                }
                PORT_FORWARD pf;
                pf.host_port = host_port + i;
                pf.guest_port = guest_port + i;
                pf.is_remote = is_remote;
                job.port_forwards.push_back(pf);
            }
            return 0;
        }
        if (xp.token_is_tag) {
            if (xp.read_bool("is_remote", is_remote)) continue;
            if (xp.read_int("host_port", host_port)) continue;
            if (xp.read_int("guest_port", guest_port)) continue;
            if (xp.read_int("nports", nports)) continue;
        }
        fprintf(stderr, "parse_port_forward: unparsed %s\n", xp.current_tag);
    }
    return ERR_XML_PARSE;
}

int parse_job_file(VBOX_JOB& job, const char* file_name) {
    char prefix[1024];
    char path[1024];
    kavro_resolve_filename(file_name, path, sizeof(path));

    FILE* f = kavro_fopen(path, "r");
    if (!f) {
        fprintf(stderr, "%s can't open job file %s\n", vbox_msg_prefix(prefix, sizeof(prefix)),
                path);
        return ERR_FOPEN;
    }

    int retval = ERR_XML_PARSE;
    {
        MIO_STREAM stream;
        stream.attach_file(f);
        XML_READER xp(stream);
        if (xp.expect_root("vbox_job")) {
            while (!xp.next_tag()) {
                if (!xp.token_is_tag) {
                    fprintf(stderr, "%s parse_job_file(): unexpected text %s\n",
                            vbox_msg_prefix(prefix, sizeof(prefix)), xp.current_tag);
                    continue;
                }
                if (xp.tag_is("/vbox_job")) {
                    retval = 0;
                    break;
                }
                int option = read_option(xp, job, prefix, sizeof(prefix));
                if (option < 0) break;
                if (option > 0) continue;
                if (xp.tag_is("port_forward")) {
                    parse_port_forward(job, xp);
                    continue;
                }
                fprintf(stderr, "%s parse_job_file(): unexpected tag %s\n",
                        vbox_msg_prefix(prefix, sizeof(prefix)), xp.current_tag);
            }
        }
    }   // the reader lets go of the file before it is closed
    fclose(f);
    return retval;
}

std::string read_job_hypervisor(const char* file_name) {
    char path[1024];
    kavro_resolve_filename(file_name, path, sizeof(path));
    FILE* f = kavro_fopen(path, "r");
    if (!f) return "";
    std::string hypervisor;
    {
        MIO_STREAM stream;
        stream.attach_file(f);
        XML_READER xp(stream);
        if (xp.expect_root("vbox_job")) {
            while (!xp.next_tag()) {
                if (!xp.token_is_tag) continue;
                if (xp.tag_is("/vbox_job")) break;
                if (xp.read_string("hypervisor", hypervisor)) break;
            }
        }
    }
    fclose(f);
    return hypervisor;
}
