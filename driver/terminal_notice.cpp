/*
 * Holds at most one private duplicate of a terminal descriptor and writes short notices to it.
 * keep_terminal fills it, release_terminal empties it, and tell_terminal does nothing while it is
 * -1, so callers need not check first. The two notice functions only build text and do not touch
 * the descriptor.
 */
#include "driver/terminal_notice.h"

#include <fcntl.h>
#include <unistd.h>

#include "support/error_text.h"
#include "support/file_util.h"

namespace {
int terminal_fd = -1;
}

bool keep_terminal(const int* fds, int count) {
    // Closes a copy kept earlier, so a repeated call leaks no descriptor and an unsuccessful one
    // leaves none kept.
    release_terminal();
    for (int i = 0; i < count; i++) {
        if (isatty(fds[i])) {
            // A copy: the runtime replaces the original descriptor with the log file.
            terminal_fd = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
            // A failed copy ends the search: later descriptors are not tried.
            return terminal_fd >= 0;
        }
    }
    return false;
}

bool keep_terminal() {
    const int fds[] = {STDERR_FILENO, STDOUT_FILENO};
    return keep_terminal(fds, 2);
}

void release_terminal() {
    if (terminal_fd >= 0) close(terminal_fd);
    terminal_fd = -1;
}

bool has_terminal() { return terminal_fd >= 0; }

void tell_terminal(const std::string& line) {
    if (terminal_fd < 0) return;
    std::string text = "guestpilot: " + line + "\n";
    write_all_bytes(terminal_fd, text.data(), text.size());
}

std::string job_end_notice(int status) {
    if (status == 0) return "the job finished (status 0); its log is stderr.txt";
    std::string line = "the job ended with status " + std::to_string(status);
    if (status < 0) line += std::string(" (") + kavro_error_text(status) + ")";
    if (status == 197) line += " (its saved run time is already past job_duration)";
    return line + "; the log stderr.txt says why";
}

std::string temporary_exit_notice(int delay, const char* reason) {
    std::string why = reason && *reason ? reason : "asked to quit, or the client went away";
    return "the job stopped for now (a client would start it again in " + std::to_string(delay) +
           " s): " + why;
}
