/*
 * Turns the host's message into an AGENT_PLAN. instructions_in cuts out the tagged part and undoes
 * its XML entities, then parse_plan reads it line by line, splitting each into words and checking
 * them before anything is stored. A bad line becomes a numbered problem and leaves the plan as it
 * was, so the other lines still count. When a single-valued instruction is repeated, the later
 * valid one wins.
 */
#include "testbed/guest/agent/plan.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

const char kOpen[] = "<guest_agent>";
const char kClose[] = "</guest_agent>";

// Decodes in one pass and never looks at its own output again: "&amp;lt;" becomes "&lt;", not "<".
std::string decode_entities(const std::string& text) {
    static const struct {
        const char* entity;
        char c;
    } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool matched = false;
        if (text[i] == '&') {
            for (const auto& e : kEntities) {
                size_t len = std::char_traits<char>::length(e.entity);
                if (text.compare(i, len, e.entity) == 0) {
                    out += e.c;
                    i += len;
                    matched = true;
                    break;
                }
            }
        }
        // An ampersand that starts none of the five entities is kept as it stands.
        if (!matched) out += text[i++];
    }
    return out;
}

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// The rest of `line` after its first `count` words, blanks kept.
std::string rest_after(const std::string& line, size_t count) {
    // Works on the raw line because split_words loses the spacing: for "answer  a   b" and a count
    // of 1 the result is "a   b". Too few words give an empty string.
    size_t pos = 0;
    for (size_t i = 0; i < count; i++) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string::npos) return "";
        pos = line.find_first_of(" \t", pos);
        if (pos == std::string::npos) return "";
    }
    pos = line.find_first_not_of(" \t", pos);
    return pos == std::string::npos ? "" : line.substr(pos);
}

// Accepts a whole word from 0 to 1e7 and writes `value` only on success, so callers can pass a
// plan field directly: "1.5" is taken, "1.5s" and "-1" are refused.
bool read_seconds(const std::string& word, double* value) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an older error would be
    // mistaken for one of its own.
    errno = 0;
    double v = std::strtod(word.c_str(), &end);
    if (errno != 0 || end == word.c_str() || *end != '\0' || !std::isfinite(v) || v < 0 || v > 1e7) return false;
    *value = v;
    return true;
}

bool read_port(const std::string& word, int* port) {
    char* end = nullptr;
    long v = std::strtol(word.c_str(), &end, 10);
    // A number too large for long comes back as LONG_MAX or LONG_MIN and fails the range test too.
    if (end == word.c_str() || *end != '\0' || v < 1 || v > 65535) return false;
    *port = static_cast<int>(v);
    return true;
}

}  // namespace

std::string instructions_in(const std::string& message) {
    size_t open = message.find(kOpen);
    // Without the opening tag the whole message is taken as instructions, entities untouched.
    if (open == std::string::npos) return message;
    // sizeof counts the terminating zero, hence the - 1: 14 - 1 = 13 characters to skip.
    size_t start = open + sizeof(kOpen) - 1;
    size_t close = message.find(kClose, start);
    // When the closing tag is missing, everything up to the end of the message is used.
    return decode_entities(message.substr(start, close == std::string::npos ? std::string::npos : close - start));
}

std::string decode_text(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[i + 1];
            if (next == 'n' || next == 't' || next == '\\') {
                out += next == 'n' ? '\n' : next == 't' ? '\t' : '\\';
                // Together with the loop's own step this skips both characters, so the second
                // backslash of a pair cannot begin another escape.
                i++;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Accepts relative paths whose parts are all real names: "logs/run.txt" passes, while "/x", "a//b"
// and "../x" do not. Only the text is examined, not the file system.
bool is_safe_share_path(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    std::istringstream parts(name);
    std::string part;
    size_t count = 0;
    while (std::getline(parts, part, '/')) {
        if (part.empty() || part == "." || part == "..") return false;
        count++;
    }
    // getline yields no empty part after a final slash, so "logs/" has to be caught here.
    return count > 0 && name.back() != '/';
}

// Work of 10 s with a file at 12.5 s lasts 12.5 s.
double plan_duration(const AGENT_PLAN& plan) {
    double end = plan.work_seconds;
    for (const FILE_EVENT& event : plan.files) end = std::max(end, event.at);
    return end;
}

void parse_plan(const std::string& instructions, AGENT_PLAN* plan, std::vector<std::string>* problems) {
    std::istringstream in(instructions);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so the number in a problem matches the line in
        // the text.
        number++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> w = split_words(line);
        // split_words gives no empty words, so w[0][0] exists once w is not empty.
        if (w.empty() || w[0][0] == '#') continue;
        const std::string& op = w[0];
        std::string problem;
        if (op == "work") {
            if (w.size() != 2 || !read_seconds(w[1], &plan->work_seconds)) problem = "work takes one number of seconds";
        } else if (op == "progress") {
            double interval = 1;
            // The word count is tested first, which keeps w[1] and w[2] within bounds. An interval
            // of 0 is refused although read_seconds allows it.
            if (w.size() < 2 || w.size() > 3 || !is_safe_share_path(w[1]) ||
                (w.size() == 3 && (!read_seconds(w[2], &interval) || interval <= 0))) {
                problem = "progress takes a file name in the shared folder and an optional interval";
            } else {
                plan->progress_file = w[1];
                plan->progress_interval = interval;
            }
        } else if (op == "trickle" || op == "complete") {
            FILE_EVENT event;
            event.kind = op;
            // The event is filled in locally and added only when the line is valid. Events keep
            // the order of the lines, not of their times.
            if (w.size() < 3 || !read_seconds(w[1], &event.at) || !is_safe_share_path(w[2])) {
                problem = op + " takes seconds, a file name in the shared folder and a text";
            } else {
                event.name = w[2];
                // The text is optional in practice: without it the content is empty.
                event.content = decode_text(rest_after(line, 3));
                plan->files.push_back(event);
            }
        } else if (op == "copy-user-data") {
            if (w.size() != 2 || !is_safe_share_path(w[1])) {
                problem = "copy-user-data takes a file name in the shared folder";
            } else {
                plan->user_data_copy = w[1];
            }
        } else if (op == "answer") {
            // "answer" alone adds an empty line to the answer.
            plan->answer_lines.push_back(decode_text(rest_after(line, 1)));
        } else if (op == "network") {
            if (w.size() != 2 || (w[1] != "dhcp" && w[1] != "static")) {
                problem = "network takes dhcp or static";
            } else {
                plan->network = w[1];
            }
        } else if (op == "serve") {
            // With only a port given, service_line keeps the value it had.
            if (w.size() < 2 || !read_port(w[1], &plan->service_port)) {
                problem = "serve takes a port (1 to 65535) and an optional line";
            } else if (w.size() > 2) {
                plan->service_line = decode_text(rest_after(line, 2)) + "\n";
            }
        } else if (op == "connect") {
            CONNECT_TRY attempt;
            in_addr address{};
            // inet_pton accepts dotted addresses only, so try_connection never gets a host name
            // from a plan.
            if (w.size() != 3 || inet_pton(AF_INET, w[1].c_str(), &address) != 1 || !read_port(w[2], &attempt.port)) {
                problem = "connect takes an IPv4 address and a port";
            } else {
                attempt.host = w[1];
                plan->connects.push_back(attempt);
            }
        } else if (op == "suspend") {
            if (w.size() != 1) problem = "suspend takes nothing";
            else plan->suspend = true;
        } else if (op == "share") {
            // Stricter than for files: a tag is a single name without a slash.
            if (w.size() != 2 || !is_safe_share_path(w[1]) || w[1].find('/') != std::string::npos) {
                problem = "share takes one name";
            } else {
                plan->share_tag = w[1];
            }
        } else {
            problem = "unknown instruction '" + op + "'";
        }
        if (!problem.empty()) problems->push_back("line " + std::to_string(number) + ": " + problem);
    }
}
