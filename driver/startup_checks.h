// The checks made before any machine is touched: the hypervisor found and
// usable, a configuration the client can run, and a readable job file.
#pragma once

struct APP_INIT_DATA;
struct DRIVER_JOB;
struct MACHINE_HOST_FACTS;

// Runs the checks in order, each ending the job when it fails (a temporary
// exit, or finishing with the job file parser's code). On the way it clears
// the configuration's headless flag when a window is wanted or there is no
// client, and without a client notes the host's processor features from
// `cpuinfo_path` for the machine. The job file is read into job.config; names
// of it that would leave the slot are dropped. Returns true when the job may
// go on.
bool run_startup_checks(DRIVER_JOB& job, const char* cpuinfo_path = "/proc/cpuinfo");

// The facts of the init data the machine needs.
MACHINE_HOST_FACTS host_facts_from(const APP_INIT_DATA& aid);

