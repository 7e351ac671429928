/*
 * Decides whether a job may start, by running a fixed sequence of checks and stopping at the first
 * that fails. Each failing branch logs a line, tells the client how the job ends and returns
 * false, so a caller must do nothing more with the job then. The sequence also changes job.config
 * along the way, and the job file is parsed only once the hypervisor has passed its checks.
 */
#include "driver/startup_checks.h"

#include <cstdio>
#include <string>

#include "client_runtime/app_init_data.h"
#include "driver/driver_job.h"
#include "driver/host_cpu_flags.h"
#include "driver/job_file.h"
#include "driver/slot_names.h"
#include "driver/startup_stop.h"
#include "machine/wrapper_prefix.h"
#include "support/file_util.h"

namespace {
// One day in seconds, 24 * 60 * 60: the delay given to each temporary exit here.
const int DAY = 86400;
}

// The init data must be filled in before run_startup_checks calls this, because the result goes
// straight to initialize().
MACHINE_HOST_FACTS host_facts_from(const APP_INIT_DATA& aid) {
    MACHINE_HOST_FACTS facts;
    facts.slot = aid.slot;
    facts.processor_features = aid.host_info.p_features;
    facts.client_major = aid.major_version;
    facts.client_minor = aid.minor_version;
    facts.client_release = aid.release;
    facts.vm_extensions_disabled = aid.vm_extensions_disabled;
    facts.using_sandbox = aid.using_sandbox;
    facts.project_dir = aid.project_dir;
    facts.disk_bound = aid.rsc_disk_bound;
    return facts;
}

bool run_startup_checks(DRIVER_JOB& job, const char* cpuinfo_path) {
    const APP_INIT_DATA& aid = job.aid;
    MACHINE_CONFIG& config = job.config;
    // Told to stop while the runtime waited for the slot lock.
    if (leave_if_stopped_before_start(job)) return false;
    // Nonzero means failure. The later questions to the machine (description, version, readiness)
    // come after this call has succeeded.
    if (job.machine.initialize(host_facts_from(aid))) {
        fprintf(stderr, "%s Could not detect VM Hypervisor. Rescheduling execution for a later date.\n",
                WRAPPER_PREFIX().text);
        job.client.temporary_exit(DAY, "Detection of VM Hypervisor failed.", false);
        return false;
    }
    std::string hypervisor = job.machine.describe();
    if (!hypervisor.empty()) {
        fprintf(stderr, "%s Detected: %s\n", WRAPPER_PREFIX().text, hypervisor.c_str());
    }
    std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
    // The file's presence only adds a log line; it changes neither the configuration nor the
    // outcome.
    if (kavro_file_exists(app_info.c_str())) {
        fprintf(stderr, "%s Detected: Anonymous Platform Enabled\n", WRAPPER_PREFIX().text);
    }
    if (aid.using_sandbox) {
        fprintf(stderr, "%s Detected: Sandbox Configuration Enabled\n", WRAPPER_PREFIX().text);
    }
    bool standalone = job.client.is_standalone();
    if (aid.vbox_window || standalone) {
        fprintf(stderr, "%s Detected: Headless Mode Disabled\n", WRAPPER_PREFIX().text);
        config.headless = false;
    }
    if (standalone) {
        // Without a client there is no host description: measure the processor
        // ourselves, so a 64-bit guest can run by hand on a host with VT-x.
        config.host_features_override = read_host_cpu_flags(cpuinfo_path);
        config.skip_client_version_rules = true;
    }
    // Either flag alone is accepted. Standalone use without vbox_window doesn't trigger this,
    // although it also turns headless off.
    if (aid.using_sandbox && aid.vbox_window) {
        WRAPPER_PREFIX prefix;
        fprintf(stderr,
                "%s Invalid configuration detected.\n"
                "%s NOTE: KAVRO cannot be installed as a service and run %s in headfull mode at the same time.\n",
                prefix.text, prefix.text, job.machine.hypervisor_name().c_str());
        job.client.temporary_exit(DAY, "Incompatible configuration detected.", false);
        return false;
    }
    VERSION_REFUSAL refusal;
    // A refusal carries two texts: log_text for the log and reason for the client. This is the one
    // exit here that passes true as its last argument.
    if (!job.machine.check_version(refusal)) {
        fprintf(stderr, "%s %s\n", WRAPPER_PREFIX().text, refusal.log_text.c_str());
        job.client.temporary_exit(DAY, refusal.reason.c_str(), true);
        return false;
    }
    std::string message;
    if (!job.machine.is_system_ready(message)) {
        fprintf(stderr, "%s Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n",
                WRAPPER_PREFIX().text);
        job.client.temporary_exit(DAY, message.c_str(), false);
        return false;
    }
    // A job file that can't be read finishes the job with the parser's code instead of a temporary
    // exit, for example -108 when the file is missing.
    int retval = parse_job_file(config);
    if (retval) {
        fprintf(stderr, "%s can't parse job file: %d\n", WRAPPER_PREFIX().text, retval);
        job.client.finish(retval);
        return false;
    }
    // Must follow the parser, which fills in these names, and come before the return, so that
    // later steps see only the names that were kept.
    restrict_job_names_to_slot(config);
    fprintf(stderr, "%s Detected: Minimum checkpoint interval (%f seconds)\n", WRAPPER_PREFIX().text,
            config.minimum_checkpoint_interval);
    return true;
}
