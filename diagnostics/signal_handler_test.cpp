/*
 * Raises real signals in child processes and checks what the handler writes to standard error and
 * how the child ends. Most children start the diagnostics with flags 0, which redirects nothing
 * but still installs the handlers, so the output reaches the parent through r.err. Fatal signals
 * must give a line, a stack trace and the recorded exit code, while SIGHUP and SIGPIPE must let
 * the child go on. The last two tests work in the test process itself.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "diagnostics/testing/diagnostics_fixture.h"

namespace {

using SignalTest = DiagnosticsTest;

// Blank lines are kept as empty strings, but the newline that ends the text adds no extra entry,
// so line counts can be compared exactly.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A real invalid access, out of the sanitizers' sight, so the kernel's
// SIGSEGV is what arrives.
__attribute__((noinline, no_sanitize("address", "undefined"))) void write_through_null() {
    // Both the pointer and its target are volatile, so the compiler can neither assume the null
    // value nor drop the store.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// Checks the trace after the signal's line: "Stack trace (N frames):", N
// frame lines, an empty line and "Exiting...".
void expect_trace_after(const std::vector<std::string>& lines, size_t first) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_GT(lines.size(), first);
    const std::string& head = lines[first];
    ASSERT_EQ(head.rfind("Stack trace (", 0), 0u) << head;
    size_t close = head.find(" frames):");
    ASSERT_NE(close, std::string::npos) << head;
    // " frames):" has 9 characters, so the header must end right after it.
    EXPECT_EQ(close + 9, head.size()) << head;
    // "Stack trace (" has 13 characters, so the digits start at index 13. A count of 0 would be
    // written as no digits, which atoi turns into 0 and the next check rejects.
    int frames = std::atoi(head.substr(13, close - 13).c_str());
    EXPECT_GT(frames, 0);
    // 64 is the size of the handler's frame array.
    EXPECT_LE(frames, 64);
    // The total is the lines up to and including the header, the frames, the empty line and
    // "Exiting...". With first = 1 and 5 frames that is 1 + 1 + 5 + 2 = 9.
    ASSERT_EQ(lines.size(), first + 1 + frames + 2) << "one line per frame";
    EXPECT_EQ(lines[first + 1 + frames], "");
    EXPECT_EQ(lines.back(), "Exiting...");
}

// The child does not die of the signal: the handler ends it with _exit, so the parent must see a
// normal exit.
TEST_F(SignalTest, ASegmentationFaultWritesItsTraceAndExitsWith193) {
    CHILD_RESULT r = run_in_child([] {
        kavro_diagnostics_init(0, "stdout", "stderr");
        write_through_null();
    });
    ASSERT_TRUE(r.exited) << "killed by signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 193);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "SIGSEGV: segmentation violation");
    expect_trace_after(lines, 1);
    // The program exports its symbols, so frames name the functions.
    EXPECT_NE(r.err.find("kavro_catch_signal"), std::string::npos) << r.err;
}

TEST_F(SignalTest, EachSignalHasItsLineAndEitherEndsOrReturns) {
    struct CASE {
        int signal_number;
        const char* line;
        bool continues;
    };
    const CASE cases[] = {
        {SIGHUP, "SIGHUP: terminal line hangup", true},
        {SIGINT, "SIGINT: interrupt program", false},
        {SIGILL, "SIGILL: illegal instruction", false},
        {SIGABRT, "SIGABRT: abort called", false},
        {SIGBUS, "SIGBUS: bus error", false},
        {SIGPIPE, "SIGPIPE: write on a pipe with no reader", true},
        {SIGSYS, "SIGSYS: system call given invalid argument", false},
        {SIGUSR1, "unknown signal 10", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.line);
        CHILD_RESULT r = run_in_child([&c] {
            kavro_diagnostics_init(0, "stdout", "stderr");
            // The installed signals get the handler at initialisation; the
            // others only when a caller asks for it.
            kavro_set_signal_handler(c.signal_number, kavro_catch_signal);
            raise(c.signal_number);
            fputs("went on\n", stderr);
            // Reached only if the handler returned; 7 differs from 193, so the exit code tells the
            // two outcomes apart.
            _exit(7);
        });
        ASSERT_TRUE(r.exited) << "killed by signal " << r.signal;
        std::vector<std::string> lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.line);
        if (c.continues) {
            EXPECT_EQ(r.exit_code, 7);
            // The whole output is compared, which also proves that no stack trace was written.
            EXPECT_EQ(r.err, std::string(c.line) + "\nwent on\n");
        } else {
            EXPECT_EQ(r.exit_code, 193);
            expect_trace_after(lines, 1);
        }
    }
}

// The interrupted code may be inside a stream function; the signal's own line
// must not go through the stream. A fully buffered standard error, which
// _exit never flushes, shows a line that did.
TEST_F(SignalTest, TheSignalLineBypassesTheStandardErrorStream) {
    // The two signals cover both ways of writing the line: a fixed text, and the default branch
    // that builds the number digit by digit.
    for (int signal_number : {SIGSEGV, SIGUSR1}) {
        SCOPED_TRACE(signal_number);
        CHILD_RESULT r = run_in_child([signal_number] {
            kavro_diagnostics_init(0, "stdout", "stderr");
            static char buffer[4096];
            setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
            kavro_set_signal_handler(signal_number, kavro_catch_signal);
            raise(signal_number);
        });
        ASSERT_TRUE(r.exited);
        std::vector<std::string> lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], signal_number == SIGSEGV ? "SIGSEGV: segmentation violation" : "unknown signal 10");
    }
}

// The handler saves errno on entry and restores it before returning; otherwise the failed write
// would leave EBADF in place of ERANGE.
TEST_F(SignalTest, ASignalThatReturnsLeavesErrnoAsItWas) {
    CHILD_RESULT r = run_in_child([] {
        kavro_diagnostics_init(0, "stdout", "stderr");
        close(STDERR_FILENO);  // the handler's write then fails and sets errno
        kavro_set_signal_handler(SIGHUP, kavro_catch_signal);
        errno = ERANGE;
        raise(SIGHUP);
        _exit(errno == ERANGE ? 0 : 1);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(SignalTest, InitialisationInstallsTheHandlerForTheFatalSignalsOnly) {
    CHILD_RESULT r = run_in_child([] {
        kavro_diagnostics_init(0, "stdout", "stderr");
        // abort raises SIGABRT, and the handler exits before abort can fall back to killing the
        // process.
        abort();
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 193);
    EXPECT_EQ(r.err.rfind("SIGABRT: abort called\n", 0), 0u) << r.err;

    r = run_in_child([] {
        kavro_diagnostics_init(0, "stdout", "stderr");
        // The handler has a line for SIGHUP, but the signal is not in the list installed at the
        // start, so here it kills the child.
        raise(SIGHUP);
    });
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGHUP) << "SIGHUP keeps its default action";
}

TEST_F(SignalTest, TheExitCodeIsTheOneRecordedLast) {
    CHILD_RESULT r = run_in_child([] {
        kavro_diagnostics_init(0, "stdout", "stderr");
        // The handler loads the code at the moment it exits, so a value set after the start still
        // counts.
        kavro_set_signal_exit_code(3);
        raise(SIGSEGV);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 3);
}

TEST_F(SignalTest, IgnoredSignalsStayIgnoredAndOthersKeepMaskAndFlags) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction custom {};
    custom.sa_handler = SIG_DFL;
    sigemptyset(&custom.sa_mask);
    sigaddset(&custom.sa_mask, SIGUSR2);
    // Installing must read the present action and replace only its handler, clearing SA_SIGINFO;
    // building a new action would lose these flags and the mask.
    custom.sa_flags = SA_RESTART | SA_NODEFER;
    struct sigaction old_pipe, old_segv;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigaction(SIGSEGV, &custom, &old_segv);

    kavro_install_signal_handlers();
    struct sigaction now_pipe, now_segv;
    sigaction(SIGPIPE, nullptr, &now_pipe);
    sigaction(SIGSEGV, nullptr, &now_segv);
    // Both earlier actions go back before the checks, so the test process does not keep an ignored
    // SIGPIPE or the exiting SIGSEGV handler.
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGSEGV, &old_segv, nullptr);

    EXPECT_EQ(now_pipe.sa_handler, SIG_IGN);
    EXPECT_EQ(now_segv.sa_handler, &kavro_catch_signal);
    EXPECT_TRUE(sigismember(&now_segv.sa_mask, SIGUSR2));
    EXPECT_EQ(now_segv.sa_flags & (SA_RESTART | SA_NODEFER), SA_RESTART | SA_NODEFER);
}

// The lookup by plain name works because the handler is declared extern "C"; it also needs the
// program to export its symbols, as the function names in the trace do.
TEST_F(SignalTest, TheHandlerIsExportedUnderItsPlainName) {
    void* symbol = dlsym(RTLD_DEFAULT, "kavro_catch_signal");
    EXPECT_EQ(symbol, reinterpret_cast<void*>(&kavro_catch_signal));
}

}  // namespace
