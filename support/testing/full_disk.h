// A disk that is full, for the writers' tests: within the scope every write
// that would take a regular file of this process beyond `bytes` fails (as
// writes to a full disk fail: the call returns an error, partial data may be
// left), through the file-size limit of the process. Writes to pipes and
// terminals are not affected, so the test's own output still comes out.
// Files already longer than the limit can still be read, renamed and
// removed. Not for threads that write while another test thread runs.
#pragma once

#include <signal.h>
#include <sys/resource.h>

class FULL_DISK_SCOPE {
public:
    explicit FULL_DISK_SCOPE(rlim_t bytes = 0) {
        getrlimit(RLIMIT_FSIZE, &old_limit_);
        // Without this a write past the limit kills the process (SIGXFSZ).
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = old_limit_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FULL_DISK_SCOPE() {
        setrlimit(RLIMIT_FSIZE, &old_limit_);
        signal(SIGXFSZ, old_handler_);
    }
    FULL_DISK_SCOPE(const FULL_DISK_SCOPE&) = delete;
    FULL_DISK_SCOPE& operator=(const FULL_DISK_SCOPE&) = delete;

private:
    struct rlimit old_limit_;
    sighandler_t old_handler_;
};
