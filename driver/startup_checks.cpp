#include "driver/startup_checks.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "client_runtime/app_init_data.h"
#include "driver/host_cpu_flags.h"
#include "driver/job_actions.h"
#include "driver/job_file.h"
#include "driver/slot_names.h"
#include "machine/wrapper_prefix.h"
#include "support/file_util.h"
#include "vbox/vbox_machine.h"

namespace {
const int DAY = 86400;
}

bool is_incompatible_virtualbox_version(const char* version) {
    return strstr(version, "4.2.6") || strstr(version, "4.2.18") || strstr(version, "4.3.0");
}

bool run_startup_checks(VBOX_MACHINE& vm, const APP_INIT_DATA& aid, JOB_ACTIONS& actions,
                        const char* cpuinfo_path) {
    if (actions.initialize()) {
        fprintf(stderr, "%s Could not detect VM Hypervisor. Rescheduling execution for a later date.\n",
                WRAPPER_PREFIX().text);
        actions.temporary_exit(DAY, "Detection of VM Hypervisor failed.", false);
        return false;
    }
    if (!vm.virtualbox_version.empty()) {
        fprintf(stderr, "%s Detected: VirtualBox %s\n", WRAPPER_PREFIX().text, vm.virtualbox_version.c_str());
    }
    std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
    if (kavro_file_exists(app_info.c_str())) {
        fprintf(stderr, "%s Detected: Anonymous Platform Enabled\n", WRAPPER_PREFIX().text);
    }
    if (aid.using_sandbox) {
        fprintf(stderr, "%s Detected: Sandbox Configuration Enabled\n", WRAPPER_PREFIX().text);
    }
    bool standalone = actions.is_standalone();
    if (aid.vbox_window || standalone) {
        fprintf(stderr, "%s Detected: Headless Mode Disabled\n", WRAPPER_PREFIX().text);
        vm.headless = false;
    }
    if (standalone) {
        // Without a client there is no host description: measure the processor
        // ourselves, so a 64-bit guest can run by hand on a host with VT-x.
        vm.host_features_override = read_host_cpu_flags(cpuinfo_path);
        vm.skip_client_version_rules = true;
    }
    if (aid.using_sandbox && aid.vbox_window) {
        WRAPPER_PREFIX prefix;
        fprintf(stderr,
                "%s Invalid configuration detected.\n"
                "%s NOTE: KAVRO cannot be installed as a service and run VirtualBox in headfull mode at the same time.\n",
                prefix.text, prefix.text);
        actions.temporary_exit(DAY, "Incompatible configuration detected.", false);
        return false;
    }
    if (is_incompatible_virtualbox_version(vm.virtualbox_version.c_str())) {
        fprintf(stderr,
                "%s Incompatible version of VirtualBox detected. Please upgrade to a later version.\n",
                WRAPPER_PREFIX().text);
        actions.temporary_exit(DAY, "Incompatible version of VirtualBox detected; please upgrade.", true);
        return false;
    }
    std::string message;
    if (!actions.is_system_ready(message)) {
        fprintf(stderr, "%s Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n",
                WRAPPER_PREFIX().text);
        actions.temporary_exit(DAY, message.c_str(), false);
        return false;
    }
    int retval = parse_job_file(vm);
    if (retval) {
        fprintf(stderr, "%s can't parse job file: %d\n", WRAPPER_PREFIX().text, retval);
        actions.finish(retval);
        return false;
    }
    restrict_job_names_to_slot(vm);
    fprintf(stderr, "%s Detected: Minimum checkpoint interval (%f seconds)\n", WRAPPER_PREFIX().text,
            vm.minimum_checkpoint_interval);
    return true;
}
