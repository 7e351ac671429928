/*
 * Process facts are read from /proc as text, and directory trees are walked recursively without
 * following links. Two classes put a loop or a client run on a thread of their own and join it
 * before they are destroyed. Lookups that fail because a process or directory is gone give a plain
 * value (0, -1, false or no lines) instead of an error.
 */
#include "tests/e2e/process_watch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

std::string read_proc(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Appends depth first: a directory's line comes before those of its entries. Names are sorted
// because readdir promises no order, and two fingerprints of an unchanged tree must be equal.
void fingerprint_into(const std::string& root, const std::string& relative, std::vector<std::string>& lines) {
    std::string path = relative.empty() ? root : root + "/" + relative;
    DIR* d = opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
        std::string shown;
        for (char c : rel) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
        std::ostringstream line;
        line << shown << " mode=" << std::oct << st.st_mode << std::dec;
        // Directories are described by mode alone; changes inside them show in the lines of their
        // entries.
        if (!S_ISDIR(st.st_mode)) line << " size=" << st.st_size << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink does not terminate the target, so the string is built from the returned
            // length.
            ssize_t n = readlink((root + "/" + rel).c_str(), target, sizeof target - 1);
            line << " -> " << std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        }
        lines.push_back(line.str());
        if (S_ISDIR(st.st_mode)) fingerprint_into(root, rel, lines);
    }
}

}  // namespace

pid_t find_process_in(const std::string& dir, const std::string& name) {
    DIR* d = opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (struct dirent* e = readdir(d)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::string comm = read_proc(base + "/comm");
        // The kernel ends comm with a line feed and cuts the name to 15 characters, so a longer
        // `name` finds nothing.
        if (comm != name + "\n") continue;
        char cwd[4096];
        ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (n <= 0 || std::string(cwd, static_cast<size_t>(n)) != dir) continue;
        // A zombie has no memory and is not running any more.
        std::string stat = read_proc(base + "/stat");
        // The command name in stat may itself contain parentheses, so the last one is taken; the
        // state letter stands two characters after it, as in "12 (a) b) Z".
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
        found = static_cast<pid_t>(atoi(e->d_name));
        break;
    }
    closedir(d);
    return found;
}

long peak_rss_kb(pid_t pid) {
    std::string status = read_proc("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    // A zombie's status has no VmHWM line, so it gives -1 like a process that is gone.
    if (at == std::string::npos) return -1;
    return atol(status.c_str() + at + 6);
}

RSS_WATCH::RSS_WATCH(pid_t pid)
    : thread_([this, pid] {
          while (!stop_) {
              long kb = peak_rss_kb(pid);
              // peak_ starts at 0, so the -1 of a vanished process does not replace a value
              // already seen. This thread is the only writer, so comparing and storing need not be
              // one atomic step.
              if (kb > peak_) peak_ = kb;
              sleep_seconds(0.02);
          }
      }) {}

RSS_WATCH::~RSS_WATCH() { stop(); }

void RSS_WATCH::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool tree_has_entry_named(const std::string& dir, const std::string& name) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = readdir(d)) {
        std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        if (entry == name) found = true;
        struct stat st;
        std::string path = dir + "/" + entry;
        if (!found && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) found = tree_has_entry_named(path, name);
        if (found) break;
    }
    closedir(d);
    return found;
}

std::string tree_fingerprint(const std::string& dir) {
    std::vector<std::string> lines;
    fingerprint_into(dir, "", lines);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// `run` is copied but `slot` is captured by reference, so the slot must outlive this object.
CLIENT_IN_BACKGROUND::CLIENT_IN_BACKGROUND(const JOB_SLOT& slot, const CLIENT_RUN& run)
    : thread_([this, &slot, run] { result_ = run_with_client(slot, run); }) {}

CLIENT_IN_BACKGROUND::~CLIENT_IN_BACKGROUND() {
    if (thread_.joinable()) thread_.join();
}

CLIENT_RESULT CLIENT_IN_BACKGROUND::join() {
    if (thread_.joinable()) thread_.join();
    // The result is read only after the join, when the thread has finished writing it; a second
    // call returns the same result again.
    return result_;
}

}  // namespace e2e
