#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diagnostics/diagnostics.h"
#include "diagnostics/diagnostics_state.h"

namespace {

constexpr int MAX_FRAMES = 64;

const int FATAL_SIGNALS[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};

// Raw writes only: the trace must come out even when the stream buffers or
// the heap are what broke.
void write_raw(const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Decimal digits by hand; nothing at all for 0.
void write_count(int count) {
    char digits[16];
    int n = 0;
    while (count > 0 && n < static_cast<int>(sizeof digits) - 1) {
        digits[n++] = static_cast<char>('0' + count % 10);
        count /= 10;
    }
    char text[16];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = '\0';
    write_raw(text);
}

// Returns true for the signals after which the process goes on. Raw writes
// as well: the interrupted code may hold the standard error stream's lock.
bool write_signal_line(int signal_number) {
    switch (signal_number) {
    case SIGHUP: write_raw("SIGHUP: terminal line hangup\n"); return true;
    case SIGINT: write_raw("SIGINT: interrupt program\n"); return false;
    case SIGILL: write_raw("SIGILL: illegal instruction\n"); return false;
    case SIGABRT: write_raw("SIGABRT: abort called\n"); return false;
    case SIGBUS: write_raw("SIGBUS: bus error\n"); return false;
    case SIGSEGV: write_raw("SIGSEGV: segmentation violation\n"); return false;
    case SIGPIPE: write_raw("SIGPIPE: write on a pipe with no reader\n"); return true;
    case SIGSYS: write_raw("SIGSYS: system call given invalid argument\n"); return false;
    default:
        write_raw("unknown signal ");
        write_count(signal_number);
        write_raw("\n");
        return false;
    }
}

}  // namespace

extern "C" void kavro_catch_signal(int signal_number) {
    // The signals after which the program goes on must not change what the
    // interrupted code sees in errno.
    const int saved_errno = errno;
    if (write_signal_line(signal_number)) {
        errno = saved_errno;
        return;
    }
    void* frames[MAX_FRAMES];
    int count = backtrace(frames, MAX_FRAMES);
    write_raw("Stack trace (");
    write_count(count);
    write_raw(" frames):\n");
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    write_raw("\nExiting...\n");
    _exit(diagnostics_state().signal_exit_code.load());
}

void kavro_set_signal_handler(int signal_number, void (*handler)(int)) {
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) != 0) return;
    action.sa_handler = handler;
    // The handlers here take the signal number only.
    action.sa_flags &= ~SA_SIGINFO;
    sigaction(signal_number, &action, nullptr);
}

int kavro_install_signal_handlers() {
    // The first backtrace loads the unwinder, which allocates; do it now
    // rather than inside a handler.
    void* frame[1];
    backtrace(frame, 1);
    for (int signal_number : FATAL_SIGNALS) {
        struct sigaction action;
        if (sigaction(signal_number, nullptr, &action) != 0) continue;
        if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) continue;
        kavro_set_signal_handler(signal_number, kavro_catch_signal);
    }
    return 0;
}

void kavro_set_signal_exit_code(int code) { diagnostics_state().signal_exit_code = code; }
int kavro_signal_exit_code() { return diagnostics_state().signal_exit_code; }
