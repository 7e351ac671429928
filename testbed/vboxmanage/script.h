// The fault and guest-behaviour script of the stand-in: the plain-text file
// "vboxmanage-script.txt" in VirtualBox's home directory (README.md lists
// its directives). A missing file means a healthy host and a quiet guest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

struct SCRIPTED_FAILURE {
    std::string key;      // identifies the directive for its use counter
    int count = -1;       // failures left to give; -1 = always
    uint32_t code = 0;    // result code printed in the Details line
    bool rpc_text = false;  // print RPC_S_SERVER_UNAVAILABLE instead of a code
    std::string pattern;  // glob over the arguments after "-q", joined by blanks
};

// A command that answers late or never: VirtualBox's service under load or
// stuck. The command waits without holding the registry lock, as a client
// of a busy service would, and then runs (slow) or gives up (hang).
struct SCRIPTED_DELAY {
    std::string key;       // identifies the directive for its use counter
    int count = -1;        // delays left to give; -1 = always
    double seconds = -1;   // how long the command waits; -1 = it hangs
    // The command does its work first and waits afterwards, before it
    // answers: a service that finished the change but answered late.
    bool after_work = false;
    std::string pattern;   // glob over the arguments after "-q", joined by blanks
};

struct GUEST_LINE {
    double at_seconds = 0;  // guest run time (pauses excluded)
    std::string text;       // logged as the guest's own line
};

struct GUEST_FILE {
    double at_seconds = 0;  // guest run time (pauses excluded)
    std::string name;       // relative to the shared folder
    std::string content;
};

struct SCRIPT {
    std::string version = "6.1.50r161033";
    std::string version_warning;
    std::string hostinfo = "normal";  // normal, empty, no-processor-count, vboxdrv-warning
    std::string extpack = "oracle";  // none, oracle or vnc (a third-party pack)
    std::vector<SCRIPTED_FAILURE> failures;
    std::vector<SCRIPTED_DELAY> delays;
    double hang_seconds = 3600;  // how long a hung command waits before it gives up
    std::string start_failure;  // a VERR_ status: startvm fails with it
    // startvm is killed by SIGKILL: "before" it launches the machine, or
    // "after" the machine runs; empty: never.
    std::string startvm_killed;
    double oom_after = -1;
    double poweroff_after = -1;
    double abort_after = -1;
    double guru_meditation_after = -1;
    double pause_after = -1;
    bool ignore_poweroff = false;
    bool no_process_id = false;
    std::vector<GUEST_FILE> guest_files;
    std::vector<GUEST_LINE> guest_lines;
    bool translations = false;
    double guest_log_interval = 5;
    double guest_cpu_percent = 5;
    double guest_max_seconds = 3600;
    std::string floppy_copy = "floppy_received.txt";
    std::string guest_additions;  // empty: the image beside the executable
    double receive_rate = 1500;   // network bytes per second of guest run time
    double transmit_rate = 700;
    bool bridged_override = false;
    std::vector<std::string> bridged_interfaces;

    // Lines that were not understood, as "line N: text" (reported, ignored).
    std::vector<std::string> problems;
};

SCRIPT parse_script(const std::string& text);
// Reads the script of `home`; a missing file gives the defaults.
SCRIPT load_script(const std::string& home);
std::string script_path(const std::string& home);

// The version's leading "major.minor.release" as numbers; false when absent.
bool script_version_numbers(const SCRIPT& script, int* major, int* minor, int* release);

}  // namespace standin
