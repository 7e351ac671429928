/*
 * Turns script text into a list of actions ordered by time. load_script reads the file and passes
 * its text to parse_script, which takes the time and the action word off each line and leaves the
 * remaining arguments to parse_arguments. Problems travel back as text, with "" meaning success,
 * and parse_script puts the line number in front. The first bad line ends the parse, so a script
 * is accepted whole or not at all.
 */
#include "testbed/client/script.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testbed/client/report.h"

namespace {

// The control messages that have a one-word action.
struct SHORTHAND {
    const char* word;
    const char* message;
};
// parse_arguments looks here before it tries the longer actions, so a new one-word control message
// needs just a row in this table.
const SHORTHAND SHORTHANDS[] = {
    {"suspend", "<suspend/>"},
    {"resume", "<resume/>"},
    {"quit", "<quit/>"},
    {"abort", "<abort/>"},
    {"reread_app_info", "<reread_app_info/>"},
    {"network_available", "<network_available/>"},
};

struct SIGNAL_NAME {
    const char* name;
    int number;
};
// Names are stored without "SIG", which signal_number_from_name strips before it compares; the
// match is case-sensitive.
const SIGNAL_NAME SIGNAL_NAMES[] = {
    {"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"ILL", SIGILL}, {"ABRT", SIGABRT},
    {"BUS", SIGBUS}, {"FPE", SIGFPE}, {"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"SEGV", SIGSEGV},
    {"USR2", SIGUSR2}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"CONT", SIGCONT},
    {"STOP", SIGSTOP}, {"SYS", SIGSYS},
};

// "\r" counts as blank so that a script with CRLF line ends does not leave a stray character on
// the last argument.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Splits off the first blank-separated word.
std::string take_word(std::string& rest) {
    rest = trim(rest);
    size_t end = rest.find_first_of(" \t");
    // With no blank left, end is npos and substr returns the whole rest. "a=1 b=2" gives "a=1" and
    // leaves "b=2"; the next call gives "b=2" and leaves "".
    std::string word = rest.substr(0, end);
    rest = end == std::string::npos ? "" : trim(rest.substr(end));
    return word;
}

bool parse_int(const std::string& text, int& value) {
    // strtol would turn an empty text into 0 without any sign of an error.
    if (text.empty()) return false;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8.
    long v = strtol(text.c_str(), &end, 0);
    if (errno || *end || v < -2147483647L - 1 || v > 2147483647L) return false;
    value = static_cast<int>(v);
    return true;
}

// Parses the arguments of one action; returns an error text or "".
std::string parse_arguments(const std::string& word, std::string rest, SCRIPT_ACTION& a) {
    for (const SHORTHAND& s : SHORTHANDS) {
        if (word == s.word) {
            if (!rest.empty()) return "'" + word + "' takes no arguments";
            a.kind = SCRIPT_KIND::CONTROL;
            a.text = s.message;
            return "";
        }
    }
    if (word == "control") {
        if (rest.empty()) return "'control' needs a message";
        a.kind = SCRIPT_KIND::CONTROL;
        // Decoding comes after trimming and splitting, so escapes can carry what those steps would
        // remove, such as "\n" for a line break or "\x20" for a blank at the end.
        a.text = unescape_report_text(rest);
    } else if (word == "heartbeat") {
        if (rest != "on" && rest != "off" && rest != "suspend_network")
            return "'heartbeat' takes on, off or suspend_network";
        a.kind = SCRIPT_KIND::HEARTBEAT_MODE;
        a.text = rest;
    } else if (word == "heartbeat_text") {
        a.kind = SCRIPT_KIND::HEARTBEAT_TEXT;
        a.text = unescape_report_text(rest);
    } else if (word == "init_data") {
        a.kind = SCRIPT_KIND::INIT_DATA;
        if (rest.empty()) return "'init_data' needs NAME=VALUE settings";
        while (!rest.empty()) {
            std::string setting = take_word(rest);
            size_t eq = setting.find('=');
            // Refuses a missing name, but an empty value as in "name=" is allowed. The split is at
            // the first "=", so "a=b=c" sets a to "b=c".
            if (eq == 0 || eq == std::string::npos) return "'" + setting + "' is not NAME=VALUE";
            // The setting was cut at blanks before this decoding, so a value with a blank is
            // written as "user_name=Ann\x20Lee".
            a.fields.emplace_back(setting.substr(0, eq), unescape_report_text(setting.substr(eq + 1)));
        }
    } else if (word == "init_xml") {
        a.kind = SCRIPT_KIND::INIT_XML;
        a.text = unescape_report_text(rest);
    } else if (word == "trickle_down" || word == "write_file") {
        a.kind = word == "trickle_down" ? SCRIPT_KIND::TRICKLE_DOWN : SCRIPT_KIND::WRITE_FILE;
        a.name = take_word(rest);
        // The name is checked and kept as written, without unescaping, so an escape cannot bring
        // in a "/" after the check. A missing name is empty and is refused here too.
        if (!is_plain_file_name(a.name)) return "'" + a.name + "' is not a file name in the slot";
        a.text = unescape_report_text(rest);
    } else if (word == "upload_status") {
        a.kind = SCRIPT_KIND::UPLOAD_STATUS;
        a.name = take_word(rest);
        if (!is_plain_file_name(a.name)) return "'upload_status' needs a logical file name";
        a.text = unescape_report_text(rest);  // may be empty: an empty status file
    } else if (word == "announce") {
        if (rest.empty()) return "'announce' needs a message";
        a.kind = SCRIPT_KIND::ANNOUNCE;
        a.text = unescape_report_text(rest);
    } else if (word == "die") {
        if (!rest.empty()) return "'die' takes no arguments";
        a.kind = SCRIPT_KIND::DIE;
    } else if (word == "signal") {
        a.kind = SCRIPT_KIND::SIGNAL;
        // The whole rest is taken as the name, so a second word after the signal makes it unknown.
        a.number = signal_number_from_name(rest);
        if (a.number <= 0) return "unknown signal '" + rest + "'";
    } else if (word == "stop") {
        if (!rest.empty()) return "'stop' takes no arguments";
        a.kind = SCRIPT_KIND::STOP;
    } else {
        return "unknown action '" + word + "'";
    }
    return "";
}

}  // namespace

bool is_plain_file_name(const std::string& name) {
    // With "/", "." and ".." refused, the name can only mean an entry directly in the directory it
    // is joined to. C path functions stop at a NUL, so that is refused as well.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

int signal_number_from_name(const std::string& name) {
    int number = 0;
    // A text that parses as a number is settled here and never reaches the name table: "9" gives
    // 9, while "0" and "65" give -1.
    if (parse_int(name, number)) return number > 0 && number < 65 ? number : -1;
    std::string bare = name.compare(0, 3, "SIG") == 0 ? name.substr(3) : name;
    for (const SIGNAL_NAME& s : SIGNAL_NAMES) {
        if (bare == s.name) return s.number;
    }
    return -1;
}

bool parse_script(const std::string& text, std::vector<SCRIPT_ACTION>& actions, std::string& error) {
    // Actions are gathered here and handed over at the end, so on failure the caller's list keeps
    // its old contents.
    std::vector<SCRIPT_ACTION> parsed;
    std::istringstream in(text);
    std::string line;
    // Blank and comment lines are counted too, so the number in an error matches the line in the
    // script.
    for (int number = 1; std::getline(in, line); ++number) {
        std::string rest = trim(line);
        if (rest.empty() || rest[0] == '#') continue;
        std::string time_text = take_word(rest);
        std::string word = take_word(rest);
        SCRIPT_ACTION a;
        a.line = number;
        char* end = nullptr;
        a.time = strtod(time_text.c_str(), &end);
        // strtod stops at the first character it cannot use, so "1.5s" leaves "s" and is refused.
        // It also accepts "inf" and "nan", hence the isfinite test; a NaN would break the ordering
        // the sort relies on.
        if (end == time_text.c_str() || *end || !std::isfinite(a.time) || a.time < 0) {
            error = "line " + std::to_string(number) + ": '" + time_text + "' is not a time in seconds";
            return false;
        }
        std::string problem = word.empty() ? "no action" : parse_arguments(word, rest, a);
        if (!problem.empty()) {
            error = "line " + std::to_string(number) + ": " + problem;
            return false;
        }
        parsed.push_back(a);
    }
    // Lines may be in any order of time, and the stable sort keeps script order for equal times:
    // "5 suspend", "1 die", "5 resume" becomes die, suspend, resume.
    std::stable_sort(parsed.begin(), parsed.end(),
                     [](const SCRIPT_ACTION& x, const SCRIPT_ACTION& y) { return x.time < y.time; });
    actions = parsed;
    return true;
}

bool load_script(const std::string& path, std::vector<SCRIPT_ACTION>& actions, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the script " + path;
        return false;
    }
    std::ostringstream text;
    // An empty file adds no text, and parse_script then succeeds with an empty list.
    text << in.rdbuf();
    return parse_script(text.str(), actions, error);
}
