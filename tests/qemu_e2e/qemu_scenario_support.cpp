/*
 * Prepares a slot's input and turns what a run left behind (files, floppy, status messages, log)
 * into plain strings and numbers for the scenarios to assert on. The helpers share no state, and
 * failed reads give empty text, so a failure shows up in the caller's expectations.
 */
#include "tests/qemu_e2e/qemu_scenario_support.h"

#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "guest_floppy/floppy_io.h"

namespace qemu_e2e {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put_image(const e2e::JOB_SLOT& slot, const std::string& image) {
    std::ifstream in(image, std::ios::binary);
    std::ofstream out(slot.slot + "/vm_image.vdi", std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Closed before the date is set, since a later flush would move the modification time to now.
    out.close();
    struct utimbuf epoch = {0, 0};
    utime((slot.slot + "/vm_image.vdi").c_str(), &epoch);
}

std::string xml_escaped(const std::string& text) {
    std::string out;
    // One pass over the input, so the ampersand of an inserted entity is not escaped again.
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out += c;
    }
    return out;
}

std::string floppy_answer(const e2e::JOB_SLOT& slot, int client_slot) {
    FloppyIO floppy((slot.slot + "/vm_floppy_" + std::to_string(client_slot) + ".img").c_str(),
                    F_NOCLEAR | F_NOCREATE);
    std::string text;
    if (floppy.receive(&text) < 0) return "";
    return text;
}

std::string answer_value(const std::string& answer, const std::string& key) {
    std::istringstream in(answer);
    std::string line;
    while (std::getline(in, line)) {
        // The space belongs to the match: key "user-data" does not take the line "user-data-bytes
        // 12". The first match wins.
        if (line.compare(0, key.size() + 1, key + " ") == 0) return line.substr(key.size() + 1);
    }
    return "";
}

std::vector<double> progress_reported(const e2e::CLIENT_RESULT& run) {
    std::vector<double> fractions;
    for (const std::string& m : run.messages("status")) {
        size_t found = m.find("<fraction_done>");
        // 15 is the tag's length; atof stops at the closing tag.
        if (found != std::string::npos) fractions.push_back(atof(m.c_str() + found + 15));
    }
    return fractions;
}

std::string last_run(const std::string& log) {
    size_t start = log.rfind(": starting\n");
    // Steps back to the newline before the marker, keeping the start line whole.
    start = start == std::string::npos ? 0 : log.rfind('\n', start);
    return start == std::string::npos ? log : log.substr(start + 1);
}

}  // namespace qemu_e2e
