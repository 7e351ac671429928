// guestpilot's passes as the stand-in's call log sees them.
//
// Every monitoring pass opens the machine's VBox.log once to read what it
// gained, whether or not it asks VirtualBox anything. A thread watches the
// machine's log folder (inotify) and notes, at each opening of VBox.log, how
// many lines the stand-in's call log held. The passes between two lines of
// the call log are then a count, not a time.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class LOG_OPEN_WATCH {
public:
    // `slot`: the machine's folder, kavro_*/Logs, appears there (and is
    // watched from then on); `call_log`: the stand-in's vboxmanage-calls.log.
    LOG_OPEN_WATCH(const std::string& slot, const std::string& call_log);
    ~LOG_OPEN_WATCH();
    LOG_OPEN_WATCH(const LOG_OPEN_WATCH&) = delete;
    LOG_OPEN_WATCH& operator=(const LOG_OPEN_WATCH&) = delete;

    void stop();
    // For each opening: the number of call-log lines written before it.
    std::vector<size_t> openings() const;
    // Openings after call-log line `after` and before line `before` was
    // written (0-based line indexes of the whole call log).
    size_t openings_between(size_t after, size_t before) const;

private:
    void run();

    const std::string slot_;
    const std::string call_log_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<size_t> openings_;
    std::thread thread_;
};

// The lines of a file ("" entries for none).
std::vector<std::string> file_lines(const std::string& path);

// The index of the first line at or after `from` that begins with `prefix`;
// lines.size() when there is none.
size_t find_line(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0);

}  // namespace e2e
