// The VirtualBox environment: its home directory, version, extension pack and
// whether it can reach its hypervisor.
#include <cstdio>
#include <cstdlib>

#include "support/directory_util.h"
#include "support/file_util.h"
#include "vbox/host_query_parse.h"
#include "vbox/vbox_machine.h"
#include "machine/wrapper_prefix.h"
#include "vbox/vbox_runner.h"
#include "vbox/version_parse.h"

// Settles the home directory first and queries second, because both queries run VBoxManage, which
// must already see the right home. The first query to fail ends the method, and its code is
// returned.
int VBOX_MACHINE::initialize() {
    char prefix[256];
    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (user_home) {
        virtualbox_home_directory = user_home;
    } else if (home) {
        virtualbox_home_directory = std::string(home) + "/.VirtualBox";
    }

    // Sandboxed (or homeless) jobs get a private VirtualBox home beside the
    // project, which every later VBoxManage run inherits.
    if (host_facts.using_sandbox || !home) {
        // Replaces even a home taken from VBOX_USER_HOME. A project_dir of /slots/0/project gives
        // /slots/0/project/../virtualbox, a path that resolves only while the project directory
        // exists.
        virtualbox_home_directory = host_facts.project_dir + "/../virtualbox";
        if (!kavro_file_exists(virtualbox_home_directory.c_str())) {
            kavro_mkdir(virtualbox_home_directory.c_str());
        }
        // The final 1 makes setenv overwrite an existing value. A failure is logged and does not
        // stop initialize.
        if (setenv("VBOX_USER_HOME", virtualbox_home_directory.c_str(), 1) != 0) {
            fprintf(stderr, "%s Failed to modify the VBOX_USER_HOME path.\n", vbox_msg_prefix(prefix, sizeof prefix));
        }
    }

    int retval = get_version_information(virtualbox_version);
    if (retval) return retval;
    return get_guest_additions(virtualbox_guest_additions);
}

int VBOX_MACHINE::get_version_information(std::string& version) {
    std::string command = "--version ";
    std::string output;
    int retval = vbm_run(command, output, "version check", VBM_CHECKED);
    // Assigned before retval is acted on, so the caller's version is overwritten after a failed
    // query too.
    version = version_from_output(output);
    return retval;
}

bool VBOX_MACHINE::is_virtualbox_version_newer(int major, int minor, int release) {
    return version_is_newer(virtualbox_version, major, minor, release);
}

// Remote desktop support: the pack's module, or VirtualBox's own from 7.2.6.
bool VBOX_MACHINE::is_extpack_installed() {
    if (remote_desktop_built_in(virtualbox_version)) return true;
    std::string command = "list extpacks";
    std::string output;
    // The return code decides before the text is looked at, since the output of a failed listing
    // can still contain the pack's name.
    if (vbm_run(command, output, "extpack detection", VBM_QUIET)) return false;
    return extpacks_include_remote_desktop(output);
}

// The checks below run one after another without an early return. Each that fires logs its warning
// and overwrites message, so the caller gets the last reason while stderr holds them all. When
// none fires, message keeps the caller's text.
bool VBOX_MACHINE::is_system_ready(std::string& message) {
    char prefix[256];
    std::string command = "list hostinfo ";
    std::string output;
    bool ready = vbm_run(command, output, "host info", VBM_CHECKED) == 0;

    HOSTINFO_VERDICT verdict = read_hostinfo_output(output);
    if (verdict.empty) {
        fprintf(stderr, "%s WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n",
                vbox_msg_prefix(prefix, sizeof prefix));
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    // Empty output has no processor count either, so this fires after the check above as well, and
    // its shorter message is the one returned.
    if (!verdict.has_processor_count) {
        fprintf(stderr, "%s WARNING: Communication with VM Hypervisor failed.\n", vbox_msg_prefix(prefix, sizeof prefix));
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    if (verdict.kernel_module_missing) {
        // Filled ahead of the call because the format prints the prefix twice, and C++ does not
        // fix the order in which arguments are evaluated.
        vbox_msg_prefix(prefix, sizeof prefix);
        fprintf(stderr, "%s WARNING: The vboxdrv kernel module is not loaded.\n%s WARNING: Please update/recompile VirtualBox kernel drivers.\n",
                prefix, prefix);
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    return ready;
}
