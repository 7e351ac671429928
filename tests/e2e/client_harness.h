// Running guestpilot under the client stand-in (kavro-client) and reading the
// report it writes at the end.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace e2e {

std::string client_path();

// One run of the client stand-in in a scenario's slot.
struct CLIENT_RUN {
    std::vector<std::string> options;   // kavro-client options (e.g. "--client-pid", "--init", "slot=3")
    std::string script;                 // its timed script ("TIME ACTION ..." lines); empty: none
    std::vector<std::string> args;      // guestpilot's own arguments
    double time_limit = 60;             // the client stops the program after this long
};

struct REPORT_LINE {
    std::string kind;
    double time = 0;
    std::string name;
    std::string text;
};

struct CLIENT_RESULT {
    bool client_finished = false;  // the stand-in ended by itself and wrote its report
    std::vector<REPORT_LINE> lines;

    // "exit_status" of the program, -1 when it did not exit.
    int exit_status() const;
    std::string end_reason() const;
    bool has_marker(const std::string& name) const;
    std::string marker(const std::string& name) const;
    // Every message received on a channel ("status", "graphics_info", "trickle_up").
    std::vector<std::string> messages(const std::string& channel) const;
    // The contents of every trickle_up.xml the client collected.
    std::vector<std::string> trickle_files() const;
    std::string render() const;  // for failure messages
};

CLIENT_RESULT run_with_client(const JOB_SLOT& slot, const CLIENT_RUN& run);

}  // namespace e2e
