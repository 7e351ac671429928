// The stand-in's command line (testbed/client/README.md documents it).
#pragma once

#include <string>
#include <vector>

struct CLIENT_OPTIONS {
    std::string slot_dir;                     // --slot (made absolute; created when missing)
    std::vector<std::string> program;         // after "--": the program and its arguments
    std::string report_path;                  // --report (default <slot>/client_report.txt)
    std::string script_path;                  // --script
    double time_limit = 60;                   // --time-limit
    double grace = 2;                         // --grace: SIGTERM to SIGKILL
    std::string heartbeat_mode = "on";        // --heartbeat on|off|suspend_network
    std::string heartbeat_text;               // --heartbeat-text
    bool client_pid = false;                  // --client-pid
    int client_pid_value = 0;                 // --client-pid-value N (0: none given)
    bool shm_key_given = false;               // --shm-key N
    int shm_key = 0;
    bool mmap = false;                        // --mmap
    bool no_segment = false;                  // --no-segment
    bool no_init_data = false;                // --no-init-data
    std::vector<std::pair<std::string, std::string>> init_fields;  // --init NAME=VALUE
    std::vector<std::string> init_xml;        // --init-xml TEXT
    std::vector<std::string> environment;     // --env NAME=VALUE
    std::string output_path;                  // --output FILE
    std::vector<std::string> markers;         // --marker NAME (besides the standard three)
};

// False with a message for a bad command line; `help` is set for --help.
bool parse_client_options(int argc, const char* const argv[], CLIENT_OPTIONS& options, std::string& error,
                          bool& help);

// The usage text.
const char* client_usage();
