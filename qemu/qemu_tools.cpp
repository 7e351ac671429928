/*
 * Locates the QEMU programs on a search path and learns the emulator's version by running it.
 * discover_qemu_tools looks both programs up first and runs nothing unless both are there. The
 * emulator's output then goes through parse_qemu_version, and text without a version leaves the
 * field empty without counting as a missing program.
 */
#include "qemu/qemu_tools.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "qemu/program_output.h"
#include "qemu/qemu_command_line.h"

std::string find_program(const std::string& name, const std::string& search_path) {
    // A slash in the name would lead out of the folder being searched.
    if (name.empty() || name.find('/') != std::string::npos) return "";
    size_t start = 0;
    while (start <= search_path.size()) {
        size_t end = search_path.find(':', start);
        if (end == std::string::npos) end = search_path.size();
        const std::string dir = search_path.substr(start, end - start);
        // Moved on before the checks below, whose `continue` would otherwise repeat the same entry
        // for ever. For "/a:/b" (size 5) start goes 0, 3, 6, and 6 ends the loop.
        start = end + 1;
        // Relative entries would search the slot, which the job's files fill.
        if (dir.empty() || dir[0] != '/') continue;
        const std::string candidate = dir + "/" + name;
        struct stat st;
        // access() with X_OK also succeeds on a folder that may be entered, hence the test for a
        // regular file. stat follows links, so a link to a program counts.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Reads at most six digits, so the value (up to 999999) fits an int. `at` is left on the first
// character not taken: of "1234567." it takes 123456 and stops at the 7, where the caller finds no
// dot.
static bool read_number(const std::string& text, size_t& at, int& value) {
    size_t begin = at;
    long long n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - begin < 6) n = n * 10 + (text[at++] - '0');
    value = static_cast<int>(n);
    return at > begin;
}

bool parse_qemu_version(const std::string& output, std::string& version, int& major, int& minor, int& micro) {
    const std::string marker = "version ";
    // A marker without a number after it is passed over, and the search resumes one character
    // further on.
    for (size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
        size_t p = at + marker.size();
        int a = 0, b = 0, c = 0;
        if (!read_number(output, p, a) || p >= output.size() || output[p] != '.') continue;
        ++p;
        if (!read_number(output, p, b)) continue;
        // Without a second dot the micro number stays 0 ("9.1" gives 9.1.0), but a dot with no
        // digit after it rejects this candidate.
        if (p < output.size() && output[p] == '.') {
            ++p;
            if (!read_number(output, p, c)) continue;
        }
        // The results are written only here, so a failed parse leaves the caller's values as they
        // were.
        major = a;
        minor = b;
        micro = c;
        version = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
        return true;
    }
    return false;
}

std::string qemu_system_program(const std::string& guest_architecture) {
    return guest_architecture.empty() ? QEMU_SYSTEM_PROGRAM : "qemu-system-" + guest_architecture;
}

QEMU_TOOLS discover_qemu_tools(const std::string& search_path, const std::string& guest_architecture) {
    QEMU_TOOLS tools;
    const std::string system_program = qemu_system_program(guest_architecture);
    tools.system_path = find_program(system_program, search_path);
    tools.img_path = find_program(QEMU_IMG_PROGRAM, search_path);
    std::vector<std::string> missing;
    if (tools.system_path.empty()) missing.push_back(system_program);
    if (tools.img_path.empty()) missing.push_back(QEMU_IMG_PROGRAM);
    if (!missing.empty()) {
        tools.missing = missing[0];
        if (missing.size() > 1) tools.missing += " and " + missing[1];
        tools.missing += " not found on PATH";
        return tools;
    }
    // The version question doubles as the sandbox's: QEMU reads -sandbox
    // before it answers --version, and a QEMU built without seccomp stops
    // there. Such a QEMU is asked again without it.
    std::string output;
    const std::vector<std::string> environment = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
    PROGRAM_LIMITS limits;
    limits.wall_seconds = VERSION_PROBE_SECONDS;
    PROGRAM_RESULT result;
    int rc = run_bounded_program({tools.system_path, "-sandbox", QEMU_SANDBOX_OPTION, "--version"}, environment,
                                 limits, output, result);
    tools.has_sandbox = rc == 0 && result.end == PROGRAM_END::FINISHED && result.succeeded();
    // Asked again only when it answered (one that hangs is not waited for twice).
    if (!tools.has_sandbox && rc == 0 && result.end == PROGRAM_END::FINISHED)
        rc = run_bounded_program({tools.system_path, "--version"}, environment, limits, output, result);
    // The exit status is not asked for here: any output of a finished run may hold the version.
    if (rc == 0 && result.end == PROGRAM_END::FINISHED) {
        int major, minor, micro;
        parse_qemu_version(output, tools.version, major, minor, micro);
    }
    return tools;
}
