// The checks made before any machine is touched: VirtualBox found and usable,
// a configuration the client can run, and a readable job file.
#pragma once

struct APP_INIT_DATA;
class VBOX_MACHINE;
class JOB_ACTIONS;

// Runs the checks in order, each ending the job when it fails (a temporary
// exit, or finishing with the job file parser's code). On the way it clears
// the machine's headless flag when a window is wanted or there is no client,
// and without a client hands the machine the host's processor features from
// `cpuinfo_path`. Names of the job file that would leave the slot are dropped.
// Returns true when the job may go on.
bool run_startup_checks(VBOX_MACHINE& vm, const APP_INIT_DATA& aid, JOB_ACTIONS& actions,
                        const char* cpuinfo_path = "/proc/cpuinfo");

// Whether VirtualBox's version text names a release this program cannot use.
bool is_incompatible_virtualbox_version(const char* version);
