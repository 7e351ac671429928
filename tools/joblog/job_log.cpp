/*
 * Turns the logs of jobs into a class and a set of facts. find_jobs finds the paths, read_job
 * joins a job's log files into one text, and classify_log walks that text line by line, with
 * parse_line taking off the prefix and the table's patterns giving each line its meaning. Lines
 * are gathered into a list of runs: the last run decides class and status, while hypervisor,
 * processor facts and checkpoint come from the whole text. The cycled file has to come before the
 * current one, because a run can begin in the first and end in the second.
 */
#include "tools/joblog/job_log.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "tools/joblog/log_table.h"

namespace {

struct LOG_LINE {
    std::string text;       // without the prefix, blanks around it removed
    bool prefixed = false;  // a line of guestpilot or its runtime
    bool dated = false;     // guestpilot's own prefix, with the date
    double when = 0;        // seconds, for dated lines
    std::string stamp;      // "YYYY-MM-DD HH:MM:SS", for dated lines
};

// Takes off the carriage return too: patterns match whole lines, so one left at the end would
// defeat a pattern that closes with literal text.
std::string trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// False when the range runs past the end of the string, so callers need no length check of their
// own.
bool digits_at(const std::string& s, size_t at, size_t count) {
    if (at + count > s.size()) return false;
    for (size_t i = at; i < at + count; i++) {
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// Call it only where digits_at has held for the same range: std::stoi throws when it finds no
// digits.
int number_at(const std::string& s, size_t at, size_t count) { return std::stoi(s.substr(at, count)); }

// After "HH:MM:SS" at `at`: " (pid):" and the message; npos when not a prefix.
size_t message_start(const std::string& s, size_t at) {
    // The order of the tests keeps the indexes in range: each digits_at that holds proves the
    // string reaches the next index, and reading a const string at its size gives a null
    // character, which is no colon.
    if (!(digits_at(s, at, 2) && s[at + 2] == ':' && digits_at(s, at + 3, 2) && s[at + 5] == ':' &&
          digits_at(s, at + 6, 2))) {
        return std::string::npos;
    }
    size_t p = at + 8;
    if (s.compare(p, 2, " (") != 0) return std::string::npos;
    p += 2;
    size_t digits = p;
    while (p < s.size() && isdigit(static_cast<unsigned char>(s[p]))) p++;
    // At least one digit is needed between the brackets, so "17:00:31 ():" is no prefix.
    if (p == digits || s.compare(p, 2, "):") != 0) return std::string::npos;
    return p + 2;
}

LOG_LINE parse_line(const std::string& raw) {
    LOG_LINE line;
    size_t start;
    // The date and its blank take 11 characters, so the time is looked for at index 11. `start` is
    // set inside the condition and used only where message_start found a prefix.
    if (raw.size() > 20 && digits_at(raw, 0, 4) && raw[4] == '-' && digits_at(raw, 5, 2) && raw[7] == '-' &&
        digits_at(raw, 8, 2) && raw[10] == ' ' && (start = message_start(raw, 11)) != std::string::npos) {
        line.prefixed = line.dated = true;
        line.stamp = raw.substr(0, 19);
        // Only digits were checked, not ranges. timegm carries what is too large, so a second of
        // 60 becomes second 0 of the next minute.
        struct tm t = {};
        t.tm_year = number_at(raw, 0, 4) - 1900;
        t.tm_mon = number_at(raw, 5, 2) - 1;
        t.tm_mday = number_at(raw, 8, 2);
        t.tm_hour = number_at(raw, 11, 2);
        t.tm_min = number_at(raw, 14, 2);
        t.tm_sec = number_at(raw, 17, 2);
        // Only differences are used: the local time read as if it were UTC.
        line.when = static_cast<double>(timegm(&t));
        line.text = trimmed(raw.substr(start));
    } else if ((start = message_start(raw, 0)) != std::string::npos) {
        // Time without a date: the line belongs to a run, but it has no `when` and adds nothing to
        // the run's length.
        line.prefixed = true;
        line.text = trimmed(raw.substr(start));
    } else {
        line.text = trimmed(raw);
    }
    return line;
}

// "SIGSEGV: segmentation violation" and the like.
bool is_signal_line(const std::string& text) {
    if (text.compare(0, 3, "SIG") != 0) return false;
    size_t p = 3;
    while (p < text.size() && isupper(static_cast<unsigned char>(text[p]))) p++;
    // At least one capital must follow "SIG", and then a colon and a blank: "SIGSEGV: x" passes,
    // "SIG: x" and "SIGSEGV" alone do not.
    return p > 3 && text.compare(p, 2, ": ") == 0;
}

// The machine's and the service's logs copied into the log: the guest's text,
// not guestpilot's, so never read for classes.
bool starts_machine_log(const std::string& text) {
    return text == "Hypervisor System Log:" || text == "VM Execution Log:" || text == "VM Trace Log:";
}

// Reads an optional minus sign and the digits after it, and stops at anything else: from the
// bracket on, "-112)" gives "-112" and ")" gives "".
std::string number_in(const std::string& text, size_t from) {
    size_t p = from;
    if (p < text.size() && text[p] == '-') p++;
    while (p < text.size() && isdigit(static_cast<unsigned char>(text[p]))) p++;
    return text.substr(from, p - from);
}

// What one run has said so far. outcome_row is an index into the table, with -1 for none; first
// stays -1 until a dated line is met, and last means something only after that.
struct RUN {
    bool ended = false;
    bool started = false;
    bool has_own_lines = false;
    int outcome_row = -1;
    std::string signal;
    std::string status;
    double first = -1, last = -1;
};

// `ok` tells whether the file could be opened; an empty file is ok and gives "".
std::string read_file(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // A file directly under the root keeps "/" as its folder instead of an empty name.
    return slash == 0 ? "/" : path.substr(0, slash);
}

void search(const std::string& dir, std::set<std::string>& jobs, std::vector<std::string>& errors, int depth) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        errors.push_back(dir);
        return;
    }
    std::vector<std::string> subdirs;
    bool is_job = false;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        // lstat sees a link as a link, so a linked stderr.txt does not make its folder a job
        // either. Paths given to find_jobs go through stat instead, so a link named there is
        // followed. An entry that cannot be examined is passed over without an error.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            subdirs.push_back(path);
        } else if (S_ISREG(st.st_mode) && (name == "stderr.txt" || name == "stderr.old")) {
            is_job = true;
        }
    }
    // Closed before going deeper, so that the search holds one open folder at a time and not one
    // for each level.
    closedir(d);
    // A job's own subfolders are still searched and can be jobs too.
    if (is_job) jobs.insert(dir);
    // Links are not followed (no loops); a slot's machine folder is shallow.
    if (depth < 64) {
        for (const std::string& sub : subdirs) search(sub, jobs, errors, depth + 1);
    }
}

}  // namespace

JOB_OUTCOME classify_log(const std::string& text) {
    const std::vector<LOG_ROW>& table = log_table();
    JOB_OUTCOME outcome;
    std::vector<RUN> runs(1);
    std::set<std::string> cpu_seen;
    bool in_machine_log = false;
    std::string start_pattern;
    // Without a start row the pattern stays empty and matches nothing, as empty lines are skipped
    // below.
    for (const LOG_ROW& row : table) {
        if (row.kind == "start") start_pattern = row.line;
    }

    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        LOG_LINE line = parse_line(raw);
        if (line.text.empty()) continue;
        // The order matters: a prefixed line or a signal line ends a copied log, a heading opens
        // one, and the heading itself is then skipped with the rest. Blank lines do not end the
        // copy.
        if (line.prefixed || is_signal_line(line.text)) in_machine_log = false;
        if (!line.prefixed && starts_machine_log(line.text)) in_machine_log = true;
        if (in_machine_log) continue;

        // A start line while the run has started already: that run was killed.
        if (line.prefixed && line_matches(start_pattern, line.text) && runs.back().started) {
            runs.emplace_back();
        }
        // Taken after the possible emplace_back above, which may move the runs and leave an older
        // reference dangling.
        RUN& run = runs.back();
        if (line.prefixed) run.has_own_lines = true;
        if (line.dated) {
            // The first dated line sets the beginning and each one moves the end, so a run with a
            // single dated line has length 0.
            if (run.first < 0) run.first = line.when;
            run.last = line.when;
        }
        if (is_signal_line(line.text)) run.signal = line.text.substr(0, line.text.find(':'));
        bool ends = false;
        // No break after a match: one line can be both an outcome and an end, and both rows have
        // to take effect.
        for (size_t i = 0; i < table.size(); i++) {
            const LOG_ROW& row = table[i];
            if (!line_matches(row.line, line.text)) continue;
            if (row.kind == "outcome") {
                // The row nearest the top of the table wins, whatever the order in the log: with
                // rows 9 and then 5 matched, 5 is kept. Reordering the table therefore changes
                // classes.
                if (run.outcome_row < 0 || static_cast<int>(i) < run.outcome_row) run.outcome_row = static_cast<int>(i);
            } else if (row.kind == "end") {
                ends = true;
            } else if (row.kind == "hypervisor") {
                // A later line replaces an earlier one. "Detected: QEMU 7.2.22" gives "QEMU
                // 7.2.22", and any other matching line is kept whole.
                outcome.hypervisor = line.text.compare(0, 10, "Detected: ") == 0 ? line.text.substr(10) : line.text;
            } else if (row.kind == "cpu") {
                // The set holds back repeats, while the vector keeps the order in which the facts
                // were first met.
                if (cpu_seen.insert(row.name).second) outcome.cpu.push_back(row.name);
            } else if (row.kind == "checkpoint" && line.dated) {
                outcome.last_checkpoint = line.stamp;
            } else if (row.kind == "start") {
                run.started = true;
            }
        }
        for (const char* end : {"called kavro_finish(", "called kavro_temporary_exit("}) {
            // The last such call of the run wins, and the text after the number is ignored:
            // "called kavro_temporary_exit(600): Waiting to acquire lock" gives "600".
            if (line.text.compare(0, strlen(end), end) == 0) run.status = number_in(line.text, strlen(end));
        }
        // Done after the rows and the status, so the end line still counts for the run it closes.
        // `run` must not be used after this emplace_back.
        if (ends) {
            run.ended = true;
            runs.emplace_back();
        }
    }
    // What follows the last end line is a run only when guestpilot wrote in it.
    if (!runs.back().has_own_lines && !runs.back().ended) runs.pop_back();

    outcome.runs = static_cast<int>(runs.size());
    // Each run is measured by itself, so the time between runs is left out: runs of 10, 5 and 60
    // seconds give 75.
    for (const RUN& run : runs) {
        if (run.first >= 0) outcome.elapsed += run.last - run.first;
    }
    if (runs.empty()) {
        outcome.job_class = "unknown";
        outcome.description = "no line of guestpilot in the log";
        return outcome;
    }
    const RUN& last = runs.back();
    outcome.status = last.status;
    // Tested before the outcome row: an outcome line in a run that never reached an end line does
    // not give the class.
    if (!last.ended) {
        outcome.job_class = "killed";
        outcome.description = "the run ended without a word: killed, or its host went down";
    } else if (last.outcome_row < 0) {
        outcome.job_class = "unknown";
        outcome.description = "the run ended in a way the table does not know";
    } else {
        const LOG_ROW& row = table[static_cast<size_t>(last.outcome_row)];
        outcome.job_class = row.name;
        outcome.description = row.description;
        if (row.name == "crash") outcome.job_class += ":" + (last.signal.empty() ? std::string("unknown") : last.signal);
    }
    return outcome;
}

bool read_job(const std::string& path, JOB_OUTCOME& outcome) {
    std::string dir = path;
    std::vector<std::string> files;
    if (is_dir(path)) {
        // Oldest first: the other order would put the end of a run before its beginning.
        files = {path + "/stderr.old", path + "/stderr.txt"};
    } else {
        std::string base = base_name(path);
        if (base == "stderr.txt" || base == "stderr.old") {
            dir = dir_name(path);
            files = {dir + "/stderr.old", dir + "/stderr.txt"};
        } else {
            files = {path};
        }
    }
    std::string text;
    bool any = false;
    for (const std::string& file : files) {
        if (!is_file(file)) continue;
        bool ok = false;
        std::string part = read_file(file, ok);
        if (!ok) continue;
        any = true;
        // Keeps the last line of the cycled part from running into the first line of the next when
        // the file does not end in a newline.
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += part;
    }
    // `outcome` is left as it was on failure. A file that opens but is empty still counts as read
    // and comes out as "unknown".
    if (!any) return false;
    outcome = classify_log(text);
    // Set after classify_log, whose result replaces the whole struct and leaves this field empty.
    outcome.log = dir;
    return true;
}

std::vector<std::string> find_jobs(const std::vector<std::string>& paths, std::vector<std::string>& errors) {
    std::set<std::string> jobs;
    // A copy, so that trailing slashes can be taken off: "results/" and "results" then give the
    // same names and the set can drop the repeats. A lone "/" is kept.
    for (std::string path : paths) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (is_dir(path)) {
            search(path, jobs, errors, 0);
        } else if (is_file(path)) {
            std::string base = base_name(path);
            jobs.insert(base == "stderr.txt" || base == "stderr.old" ? dir_name(path) : path);
        } else {
            errors.push_back(path);
        }
    }
    return std::vector<std::string>(jobs.begin(), jobs.end());
}
