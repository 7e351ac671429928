// Looking at running programs from the outside, for the crash and
// hostile-input scenarios: finding guestpilot, its peak memory, a client run
// in the background, and a fingerprint of a directory tree that shows whether
// anything in it was created, changed or deleted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_harness.h"
#include "tests/e2e/e2e_harness.h"

namespace e2e {

// A process named `name` (its command name) whose working directory is `dir`;
// 0 when there is none.
pid_t find_process_in(const std::string& dir, const std::string& name);

// The process's peak resident set (VmHWM) in kB; -1 once it is gone.
long peak_rss_kb(pid_t pid);

// Samples a process's peak resident set every 20 ms on a thread of its own
// until stopped; `peak_kb` is the largest value seen.
class RSS_WATCH {
public:
    explicit RSS_WATCH(pid_t pid);
    ~RSS_WATCH();
    RSS_WATCH(const RSS_WATCH&) = delete;
    RSS_WATCH& operator=(const RSS_WATCH&) = delete;
    long peak_kb() const { return peak_.load(); }
    void stop();

private:
    std::atomic<long> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One line per entry below `dir` (links not followed): relative path (a line
// feed in a name written as "\n"), type and permission bits, size,
// modification time and, for links, the target.
std::string tree_fingerprint(const std::string& dir);

// Whether an entry named exactly `name` exists anywhere below `dir`.
bool tree_has_entry_named(const std::string& dir, const std::string& name);

// run_with_client on a thread of its own, so a scenario can act on the
// running program; `join` waits for the client and gives its result.
class CLIENT_IN_BACKGROUND {
public:
    CLIENT_IN_BACKGROUND(const JOB_SLOT& slot, const CLIENT_RUN& run);
    ~CLIENT_IN_BACKGROUND();
    CLIENT_IN_BACKGROUND(const CLIENT_IN_BACKGROUND&) = delete;
    CLIENT_IN_BACKGROUND& operator=(const CLIENT_IN_BACKGROUND&) = delete;
    CLIENT_RESULT join();

private:
    CLIENT_RESULT result_;
    std::thread thread_;
};

}  // namespace e2e
