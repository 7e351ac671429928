// What the guest agent is told to do, read from the host's floppy message.
//
// The message is the job's user data. When it holds a <guest_agent> element
// (for instance inside the project preferences of the init data), the
// element's text is the instructions; otherwise the whole message is. One
// instruction per line, words separated by blanks; blank lines and lines
// starting with '#' are skipped. Times are seconds after the instructions
// were read. See ../README.md for the list.
#pragma once

#include <string>
#include <vector>

struct FILE_EVENT {
    double at = 0;        // seconds after the start
    std::string kind;     // "trickle" or "complete", for the log
    std::string name;     // relative path in the shared folder
    std::string content;
};

struct CONNECT_TRY {
    std::string host;     // dotted IPv4 address
    int port = 0;
};

struct AGENT_PLAN {
    double work_seconds = 0;           // CPU work
    std::string progress_file;         // empty: no progress file
    double progress_interval = 1;
    std::vector<FILE_EVENT> files;     // in the order given
    std::string user_data_copy;        // file that receives the whole message
    std::vector<std::string> answer_lines;
    std::string network;               // "", "dhcp" or "static"
    int service_port = 0;              // 0: no TCP service
    std::string service_line = "guest-agent\n";
    std::string share_tag = "shared";  // 9p mount tag / VirtualBox share name
    std::vector<CONNECT_TRY> connects; // tried once each, after the network is up
    bool suspend = false;              // the guest suspends itself to RAM before its work
};

// The instruction text within a floppy message (see above), with the
// element's &lt; &gt; &amp; &quot; &apos; decoded.
std::string instructions_in(const std::string& message);

// Reads the instructions into `plan`. A line that is not understood is left
// out and described in `problems` ("line N: ...").
void parse_plan(const std::string& instructions, AGENT_PLAN* plan, std::vector<std::string>* problems);

// Decodes \n, \t and \\ in an instruction's text argument.
std::string decode_text(const std::string& text);

// True for a relative path of plain components: no "..", ".", empty part or
// leading '/'; the agent writes nothing outside the shared folder.
bool is_safe_share_path(const std::string& name);

// Seconds from the start until the agent is done: the end of the work or
// the last file event, whichever is later.
double plan_duration(const AGENT_PLAN& plan);
