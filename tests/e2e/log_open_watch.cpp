/*
 * A background thread waits for the machine's log folder to appear in the slot, then listens for
 * openings of VBox.log and records how long the call log was at each one. Construction starts the
 * thread, and stop() or the destructor ends it. A mutex guards the recorded numbers, so they can
 * be read while the thread still runs. The free functions at the end load a file as lines and look
 * up the line indexes that openings_between takes as its bounds.
 */
#include "tests/e2e/log_open_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/e2e_harness.h"

namespace e2e {

namespace {

size_t line_count(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first kavro_*/Logs folder in the slot; "" while there is none.
std::string machine_log_folder(const std::string& slot) {
    std::string found;
    if (DIR* dir = opendir(slot.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.compare(0, 6, "kavro_") == 0 && is_directory(slot + "/" + name + "/Logs")) {
                found = slot + "/" + name + "/Logs";
                break;
            }
        }
        closedir(dir);
    }
    return found;
}

}  // namespace

// The thread starts inside the initializer list, so thread_ has to stay the last member of the
// class: run() uses the paths, the flag, the mutex and the vector at once.
LOG_OPEN_WATCH::LOG_OPEN_WATCH(const std::string& slot, const std::string& call_log)
    : slot_(slot), call_log_(call_log), thread_([this] { run(); }) {}

LOG_OPEN_WATCH::~LOG_OPEN_WATCH() { stop(); }

void LOG_OPEN_WATCH::stop() {
    stop_ = true;
    // The joinable test lets the destructor call this again after an explicit stop().
    if (thread_.joinable()) thread_.join();
}

void LOG_OPEN_WATCH::run() {
    std::string folder;
    while (!stop_ && (folder = machine_log_folder(slot_)).empty()) sleep_seconds(0.01);
    if (stop_) return;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    if (inotify_add_watch(fd, folder.c_str(), IN_OPEN) < 0) {
        close(fd);
        return;
    }
    alignas(struct inotify_event) char buffer[8192];
    while (!stop_) {
        struct pollfd p = {fd, POLLIN, 0};
        // The 50 ms timeout bounds how long a stop request goes unnoticed while no event arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        // One read can return several events of different lengths, so the step is the header plus
        // that event's own name length.
        for (ssize_t at = 0; n > 0 && at < n;) {
            const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            if (event->len > 0 && std::string(event->name) == "VBox.log") {
                // The file is counted before the lock is taken, so readers of openings_ do not
                // wait for file access.
                size_t lines = line_count(call_log_);
                std::lock_guard<std::mutex> lock(mutex_);
                openings_.push_back(lines);
            }
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    close(fd);
}

std::vector<size_t> LOG_OPEN_WATCH::openings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openings_;
}

size_t LOG_OPEN_WATCH::openings_between(size_t after, size_t before) const {
    size_t n = 0;
    for (size_t written : openings()) n += written > after && written <= before;
    return n;
}

std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

size_t find_line(const std::vector<std::string>& lines, const std::string& prefix, size_t from) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].compare(0, prefix.size(), prefix) == 0) return i;
    return lines.size();
}

}  // namespace e2e
