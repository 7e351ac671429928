// The timed script the stand-in plays against the program.
//
// One action per line: "TIME ACTION ARGUMENTS", TIME in seconds since the
// stand-in started. Blank lines and lines starting with "#" are skipped.
// Texts take the backslash escapes of the report ("\n", "\t", "\\",
// "\xNN"). testbed/client/README.md describes every action.
#pragma once

#include <string>
#include <vector>

enum class SCRIPT_KIND {
    CONTROL,          // text: a control message, sent as it is
    HEARTBEAT_MODE,   // text: "on", "off" or "suspend_network"
    HEARTBEAT_TEXT,   // text: extra text after "<heartbeat/>" (e.g. "<wss>1e9</wss>")
    INIT_DATA,        // fields: NAME=VALUE settings; rewrite init_data.xml, then "<reread_app_info/>"
    INIT_XML,         // text: raw XML replacing the extra fragments; rewrite, then "<reread_app_info/>"
    TRICKLE_DOWN,     // name, text: write the file, then "<have_trickle_down/>"
    UPLOAD_STATUS,    // name, text: write "kavro_ufs_<name>" holding "<status>TEXT</status>\n"
                      // (empty when there is no text), then "<upload_file_status/>"
    ANNOUNCE,         // text: a message sent as it is on the trickle_down channel
    WRITE_FILE,       // name, text: write a slot file, no announcement
    DIE,              // the client goes away: its process ends, nothing more is sent or read
    SIGNAL,           // number: a signal sent to the program
    STOP,             // end the run now, as at the time limit
};

struct SCRIPT_ACTION {
    double time = 0;
    SCRIPT_KIND kind = SCRIPT_KIND::CONTROL;
    std::string name;
    std::string text;
    int number = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    int line = 0;  // where it came from, for messages
};

// Parses a script; actions come back sorted by time (stable, so same-time
// actions keep their order). False with a message naming the line on the
// first error.
bool parse_script(const std::string& text, std::vector<SCRIPT_ACTION>& actions, std::string& error);
bool load_script(const std::string& path, std::vector<SCRIPT_ACTION>& actions, std::string& error);

// A file name in the slot: not empty, no "/", not "." or "..".
bool is_plain_file_name(const std::string& name);

// "SIGSEGV", "SEGV" or a number; -1 when unknown.
int signal_number_from_name(const std::string& name);
