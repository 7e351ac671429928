#include "tests/e2e/client_harness.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The report's escapes: "\\", "\t", "\n", "\r" and "\xNN".
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // A backslash that ends the text has nothing to escape and is copied as it is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char c = text[i + 1];
        if (c == '\\') out += '\\';
        else if (c == 't') out += '\t';
        else if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 'x' && i + 3 < text.size() && hex_digit(text[i + 2]) >= 0 && hex_digit(text[i + 3]) >= 0) {
            // "\x41" gives 4 * 16 + 1 = 65, the letter A. The escape takes four characters: two
            // are skipped here, one below and one by the loop.
            out += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
            i += 2;
        } else {
            // Unknown escapes, and "\x" without two hex digits, keep their backslash so the odd
            // text stays visible.
            out += '\\';
            out += c;
        }
        i++;
    }
    return out;
}

std::vector<REPORT_LINE> parse_report(const std::string& text) {
    std::vector<REPORT_LINE> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t a = line.find('\t');
        // A missing tab carries npos through to c, so one test below drops lines with fewer than
        // three tabs.
        size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        size_t c = b == std::string::npos ? b : line.find('\t', b + 1);
        if (c == std::string::npos) continue;
        REPORT_LINE entry;
        entry.kind = line.substr(0, a);
        entry.time = atof(line.substr(a + 1, b - a - 1).c_str());
        entry.name = line.substr(b + 1, c - b - 1);
        // Unescaping after the split keeps an escaped tab or line break from being taken for a
        // separator.
        entry.text = unescape(line.substr(c + 1));
        lines.push_back(entry);
    }
    return lines;
}

}  // namespace

std::string client_path() { return build_dir() + "/testbed/client/bin/kavro-client"; }

int CLIENT_RESULT::exit_status() const {
    for (const REPORT_LINE& l : lines) {
        if (l.kind == "result" && l.name == "exit_status") return atoi(l.text.c_str());
    }
    return -1;
}

std::string CLIENT_RESULT::end_reason() const {
    for (const REPORT_LINE& l : lines) {
        if (l.kind == "result" && l.name == "end") return l.text;
    }
    return "";
}

bool CLIENT_RESULT::has_marker(const std::string& name) const {
    for (const REPORT_LINE& l : lines) {
        if (l.kind == "marker" && l.name == name) return true;
    }
    return false;
}

std::string CLIENT_RESULT::marker(const std::string& name) const {
    for (const REPORT_LINE& l : lines) {
        if (l.kind == "marker" && l.name == name) return l.text;
    }
    return "";
}

std::vector<std::string> CLIENT_RESULT::messages(const std::string& channel) const {
    std::vector<std::string> out;
    for (const REPORT_LINE& l : lines) {
        if (l.kind == "message" && l.name == channel) out.push_back(l.text);
    }
    return out;
}

std::vector<std::string> CLIENT_RESULT::trickle_files() const {
    std::vector<std::string> out;
    for (const REPORT_LINE& l : lines) {
        if (l.kind == "trickle_up") out.push_back(l.text);
    }
    return out;
}

std::string CLIENT_RESULT::render() const {
    std::string out;
    for (const REPORT_LINE& l : lines) {
        out += l.kind + " " + std::to_string(l.time) + " " + l.name + " " + l.text.substr(0, 300) + "\n";
    }
    return out;
}

CLIENT_RESULT run_with_client(const JOB_SLOT& slot, const CLIENT_RUN& run) {
    std::string report = slot.root + "/client_report.txt";
    std::string script = slot.root + "/client_script.txt";
    std::remove(report.c_str());
    std::vector<std::string> args = {"--slot", slot.slot, "--report", report, "--output", slot.root + "/console.txt",
                                     "--time-limit", std::to_string(run.time_limit)};
    if (!run.script.empty()) {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before the client starts.
        std::ofstream(script, std::ios::trunc) << run.script;
        args.push_back("--script");
        args.push_back(script);
    }
    args.insert(args.end(), run.options.begin(), run.options.end());
    args.push_back("--");
    args.push_back(guestpilot_path());
    args.insert(args.end(), run.args.begin(), run.args.end());

    // The outer limit is 30 seconds longer, 90 for the default 60, leaving the client time to stop
    // the program and write its report.
    RUN_RESULT client = slot.run(client_path(), args, run.time_limit + 30);
    CLIENT_RESULT result;
    result.client_finished = !client.timed_out && client.exit_status == 0;
    std::ifstream in(report, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    result.lines = parse_report(text.str());
    return result;
}

}  // namespace e2e
