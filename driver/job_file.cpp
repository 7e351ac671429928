/*
 * Turns the XML job description into a VBOX_JOB in two passes over one open file: a scan for end
 * tags that close the wrong element, then, after a rewind, a token loop that tries each tag as an
 * option and next as a port_forward block. Settings go into the job as they are met, so a refused
 * file can leave it partly filled. Problems with single elements pass through a capped collector
 * to the log or to the caller's notes, while those that refuse the whole file are logged directly.
 * A separate silent reader fetches one value without the full parse.
 */
#include "driver/job_file.h"

#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "driver/job_file_tags.h"
#include "support/error_codes.h"
#include "support/file_util.h"
#include "support/mio_stream.h"
#include "support/numbers.h"
#include "support/soft_link.h"
#include "machine/wrapper_prefix.h"

namespace {

constexpr size_t MAX_TRIGGER_NAME = 255;
// Complaints about single elements logged per parse; a file of millions of
// unknown tags must not fill the slot's log.
constexpr int COMPLAINT_LIMIT = 100;

// Logs per-element complaints up to COMPLAINT_LIMIT, then only counts them;
// with `notes` they are kept there, each with its line, instead.
struct COMPLAINTS {
    // Counts unlogged complaints too, since summarise() gets the number left out from it.
    int count = 0;
    std::vector<JOB_FILE_NOTE>* notes = nullptr;
    LINE_COUNTER* lines = nullptr;
    FILE* file = nullptr;  // the file being read: a complaint's line is where the reader is

    // `prefixed`: the log line begins with the wrapper's prefix. `tag`: the
    // start tag concerned, when the reader did not take it. `line` 0: where the reader is.
    void say(bool prefixed, const std::string& text, const std::string& tag = "", int line = 0,
             bool in_port_forward = false) {
        // The increment must happen even past the limit: with 130 complaints the first 100 are
        // kept and summarise() reports 30 more.
        if (count++ >= COMPLAINT_LIMIT) return;
        if (notes) {
            JOB_FILE_NOTE note;
            note.line = line ? line : (lines && file ? lines->line_before(ftell(file)) : 0);
            note.text = text;
            note.tag = tag;
            note.in_port_forward = in_port_forward;
            notes->push_back(note);
            return;
        }
        if (prefixed) {
            fprintf(stderr, "%s %s\n", WRAPPER_PREFIX().text, text.c_str());
        } else {
            fprintf(stderr, "%s\n", text.c_str());
        }
    }
    void summarise(char* prefix, size_t prefix_size) const {
        // Exactly COMPLAINT_LIMIT complaints were all kept, so there is nothing to add. Uses only
        // the count, which is why it may run after the file is closed.
        if (count <= COMPLAINT_LIMIT) return;
        fprintf(stderr, "%s parse_job_file(): %d more complaints about the job file not logged\n",
                vbox_msg_prefix(prefix, prefix_size), count - COMPLAINT_LIMIT);
    }
};

// Elements whose loss through a wrong end tag refuses the whole job file. A name that is not in
// this list only gets a complaint in that case. The list is separate from the chain in
// read_option(), so adding an option there does not add it here.
const char* const OPTION_NAMES[] = {
    "guest_architecture", "vm_disk_controller_type", "vm_disk_controller_model", "os_name", "memory_size_mb", "job_duration",
    "minimum_checkpoint_interval", "fraction_done_filename", "enable_cern_dataformat", "enable_network",
    "network_bridged_mode", "enable_shared_directory", "enable_floppyio", "enable_cache_disk",
    "enable_isocontextualization", "enable_remotedesktop", "pf_guest_port", "pf_host_port", "copy_to_shared",
    "trickle_trigger_file", "completion_trigger_file", "port_forward",
};

bool is_option_name(const std::string& name) {
    for (const char* option : OPTION_NAMES) {
        if (name == option) return true;
    }
    return false;
}
constexpr int MAX_TCP_PORT = 65535;

bool read_list_item(XML_READER& xp, const char* name, std::vector<std::string>& list,
                    size_t max_length = std::string::npos) {
    // Appends one entry per matching element, so repeated tags build up the list in file order. A
    // value over max_length is cut, not refused: a trigger name of 300 characters keeps its first
    // 255. The default limit never cuts.
    std::string value;
    if (!xp.read_string(name, value)) return false;
    if (value.size() > max_length) value.resize(max_length);
    list.push_back(value);
    return true;
}

// The options of the job file, in the order they are tried. 1 when the tag
// was one of them, 0 when not, -112 when its value is refused.
int read_option(XML_READER& xp, VBOX_JOB& job, char* prefix, size_t prefix_size, const char* path) {
    std::string hypervisor;
    // Values that need a check are read into a local first, so a refused one never reaches the
    // job. The refusal is logged here, and the caller adds no message of its own.
    if (xp.read_string("hypervisor", hypervisor)) {
        if (hypervisor != "virtualbox" && hypervisor != "qemu") {
            fprintf(stderr, "%s parse_job_file(): hypervisor must be 'virtualbox' or 'qemu', not '%s' (line %d)\n",
                    vbox_msg_prefix(prefix, prefix_size), hypervisor.c_str(),
                    line_of_offset(path, ftell(xp.stream->file)));
            return ERR_XML_PARSE;
        }
        job.hypervisor = hypervisor;
        return 1;
    }
    std::string architecture;
    if (xp.read_string("guest_architecture", architecture)) {
        if (!is_guest_architecture(architecture)) {
            fprintf(stderr,
                    "%s parse_job_file(): guest_architecture must be 'x86_64' or 'aarch64', not '%s' (line %d)\n",
                    vbox_msg_prefix(prefix, prefix_size), architecture.c_str(),
                    line_of_offset(path, ftell(xp.stream->file)));
            return ERR_XML_PARSE;
        }
        job.guest_architecture = architecture;
        return 1;
    }
    // Options without a check are read straight into the job. A reader that returns false lets the
    // tag fall through to the next attempt.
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
                    "not '%s' (line %d)\n",
                    vbox_msg_prefix(prefix, prefix_size), memory.c_str(),
                    line_of_offset(path, ftell(xp.stream->file)));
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
    if (xp.read_bool("poll_every_pass", job.poll_every_pass)) return 1;
    if (xp.read_int("pf_guest_port", job.pf_guest_port)) return 1;
    if (xp.read_int("pf_host_port", job.pf_host_port)) return 1;
    if (read_list_item(xp, "copy_to_shared", job.copy_to_shared)) return 1;
    if (read_list_item(xp, "trickle_trigger_file", job.trickle_trigger_files, MAX_TRIGGER_NAME)) {
        return 1;
    }
    if (xp.read_string("completion_trigger_file", job.completion_trigger_file)) return 1;
    // Not an option: the caller still has to try port_forward before calling the tag unexpected.
    return 0;
}

}  // namespace

namespace {

int read_port_forward(VBOX_JOB& job, XML_READER& xp, COMPLAINTS& complaints) {
    // The block's values are held in locals until its end tag, so its children may come in any
    // order. Zero stands for "not given", which means a port written as 0 is refused as
    // unspecified too; nports may be left out and then gives one forward.
    int host_port = 0, guest_port = 0, nports = 1;
    bool is_remote = false;
    while (!xp.next_tag()) {
        if (xp.token_is_tag && xp.tag_is("/port_forward")) {
            if (!host_port) {
                complaints.say(false, "parse_port_forward: unspecified host port");
                return ERR_XML_PARSE;
            }
            if (!guest_port) {
                complaints.say(false, "parse_port_forward: unspecified guest port");
                return ERR_XML_PARSE;
            }
            // Host and guest ports rise together. With host 65534, guest 1000 and nports 5, i = 0
            // and 1 add 65534 and 65535, then 65534 > 65535 - 2 ends the loop with one complaint;
            // the forwards already added stay. Subtracting i from the limit, instead of adding it
            // to the port, keeps the test itself from overflowing.
            for (int i = 0; i < nports; i++) {
                // Past the last TCP port the forwards could not be installed,
                // and a huge count would exhaust memory.
                if (host_port > MAX_TCP_PORT - i || guest_port > MAX_TCP_PORT - i) {
                    complaints.say(false, "parse_port_forward: ports beyond " + std::to_string(MAX_TCP_PORT) +
                                              " dropped");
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
        // Reached by stray text as well as by unknown tags; only a tag is passed on as the
        // complaint's `tag`.
        complaints.say(false, std::string("parse_port_forward: unparsed ") + xp.current_tag,
                       xp.token_is_tag ? xp.current_tag : "", 0, true);
    }
    // The input ended or could not be read further before the end tag, so nothing from this block
    // was added.
    return ERR_XML_PARSE;
}

}  // namespace

int parse_port_forward(VBOX_JOB& job, XML_READER& xp) {
    // Without notes the complaints go to stderr, and each call starts a fresh count.
    COMPLAINTS complaints;
    return read_port_forward(job, xp, complaints);
}

namespace {

// One line for every -112: what is wrong and where.
void refuse(char* prefix, size_t prefix_size, const char* path, FILE* f, const char* reason) {
    fprintf(stderr, "%s parse_job_file(): %s (line %d)\n", vbox_msg_prefix(prefix, prefix_size), reason,
            line_of_offset(path, ftell(f)));
}

// Reports every end tag that closes the wrong element; true when one of them
// drops an option the job needs (its value is then not read at all).
bool report_mismatched_end_tags(FILE* f, COMPLAINTS& complaints, std::string& dropped) {
    bool drops_option = false;
    for (const TAG_MISMATCH& m : find_mismatched_end_tags(f)) {
        // The line is passed explicitly because the scan is over and the file position no longer
        // tells where the mismatch was.
        complaints.say(true,
                       "parse_job_file(): <" + m.open_tag + "> on line " + std::to_string(m.open_line) +
                           " is closed by </" + m.end_tag + "> on line " + std::to_string(m.end_line),
                       "", m.end_line);
        // Only the first lost option is described in `dropped`, though every mismatch gets its
        // complaint. For example, an os_name element closed by another name sets the flag.
        if (!drops_option && is_option_name(m.open_tag)) {
            drops_option = true;
            dropped = "the option " + m.open_tag + " on line " + std::to_string(m.open_line) +
                      " is closed by </" + m.end_tag + "> on line " + std::to_string(m.end_line) +
                      ", so its value is lost";
        }
    }
    // The parse that follows must start at the first byte again. rewind() also clears the
    // end-of-file flag, which parse_job_file() later tests to choose its message.
    rewind(f);
    return drops_option;
}

}  // namespace

int parse_job_file(VBOX_JOB& job, const char* file_name) { return parse_job_file(job, file_name, nullptr); }

int parse_job_file(VBOX_JOB& job, const char* file_name, std::vector<JOB_FILE_NOTE>* notes) {
    char prefix[1024];
    char path[1024];
    kavro_resolve_filename(file_name, path, sizeof(path));

    FILE* f = kavro_fopen(path, "r");
    struct stat st;
    // Asks the opened handle, not the path, so the answer is about the very file that would be
    // read. If fstat fails, the file is treated as an ordinary one.
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder opens for reading on this system but holds no job file.
        fclose(f);
        fprintf(stderr, "%s can't open job file %s: it is a folder\n", vbox_msg_prefix(prefix, sizeof(prefix)),
                path);
        return ERR_FOPEN;
    }
    if (!f) {
        fprintf(stderr, "%s can't open job file %s\n", vbox_msg_prefix(prefix, sizeof(prefix)),
                path);
        return ERR_FOPEN;
    }

    LINE_COUNTER lines(path);
    COMPLAINTS complaints;
    complaints.notes = notes;
    complaints.lines = &lines;
    complaints.file = f;
    std::string dropped;
    bool drops_option = report_mismatched_end_tags(f, complaints, dropped);

    // Starts as a refusal: only reaching </vbox_job> sets 0, so every other way out of the loop
    // yields -112 without setting it.
    int retval = ERR_XML_PARSE;
    {
        MIO_STREAM stream;
        stream.attach_file(f);
        XML_READER xp(stream);
        if (!xp.expect_root("vbox_job")) {
            refuse(prefix, sizeof(prefix), path, f, "the file does not begin with <vbox_job>");
        } else {
            for (;;) {
                if (xp.next_tag()) {
                    refuse(prefix, sizeof(prefix), path, f,
                           feof(f) ? "the file ends before </vbox_job>" : "a tag or text is too long");
                    break;
                }
                if (!xp.token_is_tag) {
                    complaints.say(true, std::string("parse_job_file(): unexpected text ") + xp.current_tag);
                    continue;
                }
                if (xp.tag_is("/vbox_job")) {
                    retval = 0;
                    break;
                }
                int option = read_option(xp, job, prefix, sizeof(prefix), path);
                // read_option() has already logged why the value is refused.
                if (option < 0) break;
                if (option > 0) continue;
                if (xp.tag_is("port_forward")) {
                    // The result is not used: a block without a port has been complained about and
                    // is skipped, and the rest of the job is still read. If the file ended inside
                    // the block, next_tag() above meets the end and refuses it.
                    read_port_forward(job, xp, complaints);
                    continue;
                }
                complaints.say(true, std::string("parse_job_file(): unexpected tag ") + xp.current_tag,
                               xp.current_tag);
            }
        }
    }   // the reader lets go of the file before it is closed
    fclose(f);
    complaints.summarise(prefix, sizeof(prefix));
    // Checked last, so a file already refused for another reason does not get a second message.
    // Otherwise a lost option turns the success into -112, although the job has been filled by
    // then.
    if (retval == 0 && drops_option) {
        fprintf(stderr, "%s parse_job_file(): %s\n", vbox_msg_prefix(prefix, sizeof(prefix)), dropped.c_str());
        retval = ERR_XML_PARSE;
    }
    return retval;
}

// The match is exact and case-sensitive, so an empty name or "X86_64" is rejected.
bool is_guest_architecture(const std::string& name) { return name == "x86_64" || name == "aarch64"; }

std::string read_job_value(const char* option, const char* file_name) {
    char path[1024];
    kavro_resolve_filename(file_name, path, sizeof(path));
    FILE* f = kavro_fopen(path, "r");
    // A file that cannot be opened gives the same empty result as a missing element, with no
    // message.
    if (!f) return "";
    std::string value;
    {
        // The inner scope ends the reader and its stream before fclose(), as in parse_job_file().
        MIO_STREAM stream;
        stream.attach_file(f);
        XML_READER xp(stream);
        if (xp.expect_root("vbox_job")) {
            while (!xp.next_tag()) {
                if (!xp.token_is_tag) continue;
                if (xp.tag_is("/vbox_job")) break;
                // Stops at the first match, whereas parse_job_file() lets a later hypervisor
                // element replace an earlier one. The value is returned unchecked.
                if (xp.read_string(option, value)) break;
            }
        }
    }
    fclose(f);
    return value;
}

std::string read_job_hypervisor(const char* file_name) { return read_job_value("hypervisor", file_name); }
