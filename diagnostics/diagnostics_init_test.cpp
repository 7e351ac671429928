/*
 * Starts the diagnostics with chosen flags in a temporary slot, prints to the standard streams,
 * then checks the text files, their archives and the settings read from init_data.xml. The tests
 * share one process-wide state, which refuses a second start until kavro_finish_diagnostics or a
 * reset, so loops that start it repeatedly reset it before each case. A start can reopen the
 * stdout and stderr of the process itself, so tests that redirect them either call restore_streams
 * or do the start in a child process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "diagnostics/diagnostics.h"
#include "diagnostics/testing/diagnostics_fixture.h"
#include "support/error_codes.h"

namespace {

using InitTest = DiagnosticsTest;

// The assertions in FlagsAndProcessWideMarks show that this value holds DIAG_TRACE_TO_STDERR but
// neither DIAG_TRACE_TO_STDOUT nor DIAG_READ_INIT_DATA; the wrapper kavro_init_diagnostics adds
// the latter.
constexpr int RUNTIME_DEFAULT_FLAGS = 0x227;

TEST_F(InitTest, SecondStartAppendsToTheErrorFileUnbufferedAndCountsItsSize) {
    TEMP_SLOT::write("stderr.txt", "first run\n");
    ASSERT_EQ(kavro_init_diagnostics(RUNTIME_DEFAULT_FLAGS), 0);
    EXPECT_TRUE(kavro_diagnostics_initialized());
    // This goes past kavro_trace, so the running counter misses its 11 bytes; only the fstat in
    // kavro_cycle_logs brings them in.
    fputs("second run\n", stderr);
    // Unbuffered: the line is in the file before any flush.
    EXPECT_EQ(TEMP_SLOT::read("stderr.txt"), "first run\nsecond run\n");
    EXPECT_FALSE(TEMP_SLOT::exists("stdout.txt")) << "standard output is left alone";

    // The file's real size counts, the earlier run's 10 bytes and the direct
    // fputs alike: a limit of 21 is not exceeded, a limit of 20 is.
    kavro_set_max_log_sizes(0, 21);
    // The comparison is strictly greater: 10 + 11 = 21 bytes is not above 21, so nothing is
    // archived.
    EXPECT_EQ(kavro_cycle_logs(), 0);
    EXPECT_FALSE(TEMP_SLOT::exists("stderr.old"));
    // The 0 for standard output means "keep the present limit", not "no space".
    kavro_set_max_log_sizes(0, 20);
    EXPECT_EQ(kavro_cycle_logs(), 0);
    EXPECT_EQ(TEMP_SLOT::read("stderr.old"), "first run\nsecond run\n");
    // Standard error still points at the reopened stderr.txt here, so it has to be put back before
    // the test ends.
    restore_streams();
}

// The flag check comes after the state is marked as initialised but before any path is built or
// stream reopened, hence an error code together with a set mark.
TEST_F(InitTest, ContradictoryFlagsRedirectNothingAndStillMarkInitialised) {
    const int cases[] = {DIAG_APPEND_STDOUT | DIAG_TRUNCATE_STDOUT,
                         DIAG_APPEND_STDERR | DIAG_TRUNCATE_STDERR};
    for (int flags : cases) {
        SCOPED_TRACE(flags);
        // The case before left the mark set; without the reset the second case would be refused
        // for that reason and never reach the flag check.
        reset_diagnostics_state_for_tests();
        EXPECT_EQ(kavro_diagnostics_init(flags, "stdout", "stderr"), ERR_INVALID_PARAMETER);
        EXPECT_FALSE(TEMP_SLOT::exists("stdout.txt"));
        EXPECT_FALSE(TEMP_SLOT::exists("stderr.txt"));
        EXPECT_TRUE(kavro_diagnostics_initialized());
        // These flags are valid on their own, so the refusal comes from the mark alone.
        EXPECT_EQ(kavro_diagnostics_init(DIAG_APPEND_STDERR, "stdout", "stderr"), ERR_INVALID_PARAMETER)
            << "a corrected second call is refused too";
        EXPECT_FALSE(TEMP_SLOT::exists("stderr.txt"));
    }
}

// Finishing clears only the initialised mark; flags, paths and stream pointers stay in the state
// until a later start overwrites them.
TEST_F(InitTest, FinishAllowsANewInitialisation) {
    ASSERT_EQ(kavro_diagnostics_init(0, "stdout", "stderr"), 0);
    EXPECT_EQ(kavro_diagnostics_init(0, "stdout", "stderr"), ERR_INVALID_PARAMETER);
    EXPECT_EQ(kavro_finish_diagnostics(), 0);
    EXPECT_FALSE(kavro_diagnostics_initialized());
    EXPECT_EQ(kavro_diagnostics_init(0, "stdout", "stderr"), 0);
}

TEST_F(InitTest, ReopensEachStreamAsItsFlagsSay) {
    struct CASE {
        int flags;
        const char* out_after;  // stdout.txt after one line written to each stream
        // A stream without an append or truncate flag is not reopened, so its file must keep the
        // old text, and the new line goes wherever the stream already wrote.
        const char* err_after;
    };
    const CASE cases[] = {
        {DIAG_APPEND_STDOUT, "old out\nnew out\n", "old err\n"},
        {DIAG_TRUNCATE_STDOUT, "new out\n", "old err\n"},
        {DIAG_TRUNCATE_STDERR, "old out\n", "new err\n"},
        {DIAG_APPEND_STDOUT | DIAG_TRUNCATE_STDERR, "old out\nnew out\n", "new err\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.flags);
        reset_diagnostics_state_for_tests();
        TEMP_SLOT::write("stdout.txt", "old out\n");
        TEMP_SLOT::write("stderr.txt", "old err\n");
        ASSERT_EQ(kavro_diagnostics_init(c.flags, "stdout", "stderr"), 0);
        fputs("new out\n", stdout);
        fputs("new err\n", stderr);
        // Only standard error is made unbuffered by the start. The line for standard output may
        // still sit in its buffer, so the files are read after the streams are restored.
        restore_streams();
        EXPECT_EQ(TEMP_SLOT::read("stdout.txt"), c.out_after);
        EXPECT_EQ(TEMP_SLOT::read("stderr.txt"), c.err_after);
    }
}

// Truncating empties the files at the reopen, so the copies must be made first; in the opposite
// order both archives would come out empty.
TEST_F(InitTest, CopiesToTheArchivesBeforeReopening) {
    TEMP_SLOT::write("stdout.txt", "previous out\n");
    TEMP_SLOT::write("stderr.txt", "previous err\n");
    ASSERT_EQ(kavro_diagnostics_init(DIAG_COPY_STDOUT_TO_OLD | DIAG_COPY_STDERR_TO_OLD |
                                         DIAG_TRUNCATE_STDOUT | DIAG_TRUNCATE_STDERR,
                                     "stdout", "stderr"),
              0);
    restore_streams();
    EXPECT_EQ(TEMP_SLOT::read("stdout.old"), "previous out\n");
    EXPECT_EQ(TEMP_SLOT::read("stderr.old"), "previous err\n");
    EXPECT_EQ(TEMP_SLOT::read("stdout.txt"), "");
    EXPECT_EQ(TEMP_SLOT::read("stderr.txt"), "");
}

TEST_F(InitTest, GraphicsBaseNames) {
    ASSERT_EQ(kavro_init_graphics_diagnostics(DIAG_TRUNCATE_STDERR | DIAG_TRUNCATE_STDOUT), 0);
    // Nothing was printed; opening a missing file for truncation is enough to create it, which is
    // what the next two checks rely on.
    restore_streams();
    EXPECT_TRUE(TEMP_SLOT::exists("stdoutgfx.txt"));
    EXPECT_TRUE(TEMP_SLOT::exists("stderrgfx.txt"));
    EXPECT_EQ(kavro_diag_flags_set(DIAG_READ_INIT_DATA), DIAG_READ_INIT_DATA) << "added by the wrapper";
}

TEST_F(InitTest, LogsInHomeGoToAPerUserDirectoryMadeWhenMissing) {
    const char* old_home = getenv("HOME");
    // The text is copied because setenv may invalidate the pointer that getenv returned. After
    // that old_home serves only to tell a set HOME from an unset one.
    std::string saved = old_home ? old_home : "";
    setenv("HOME", slot.path().c_str(), 1);
    // There is no earlier stderr.txt to archive in this new directory. The result of the copy is
    // ignored, so the start still returns 0.
    int retval = kavro_diagnostics_init(DIAG_LOGS_IN_HOME | DIAG_APPEND_STDERR | DIAG_APPEND_STDOUT |
                                            DIAG_COPY_STDERR_TO_OLD,
                                        "stdout", "stderr");
    fputs("to home\n", stderr);
    restore_streams();
    // HOME is put back before the first ASSERT, since a failed ASSERT leaves the test at once and
    // would leak the changed value into later tests.
    if (old_home) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
    ASSERT_EQ(retval, 0);

    struct stat st;
    // The relative name works because the working directory is the slot that HOME pointed to.
    ASSERT_EQ(stat(".KAVRO", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0771u);
    EXPECT_EQ(TEMP_SLOT::read(".KAVRO/stderr.txt"), "to home\n");
    EXPECT_TRUE(TEMP_SLOT::exists(".KAVRO/stdout.txt"));
    EXPECT_FALSE(TEMP_SLOT::exists("stderr.txt"));
}

// A slot file that cannot be opened leaves its stream on the descriptor the
// program was started with (in a child, whose standard error is a pipe):
// the first line says why, the next ones follow it there.
TEST_F(InitTest, AFileThatCannotBeOpenedLeavesTheOriginalStreamInPlace) {
    struct CASE {
        int flags;
        const char* line;
    } cases[] = {
        {DIAG_APPEND_STDERR, "Can't open missing/stderr.txt (No such file or directory); writing to the standard "
                             "error this program was started with\n"},
        {DIAG_TRUNCATE_STDERR, "Can't open missing/stderr.txt (No such file or directory); writing to the "
                               "standard error this program was started with\n"},
        {DIAG_APPEND_STDOUT, "Can't open missing/stdout.txt (No such file or directory); writing to the standard "
                             "output this program was started with\n"},
        {DIAG_TRUNCATE_STDOUT | DIAG_APPEND_STDERR,
         "Can't open missing/stdout.txt (No such file or directory); writing to the standard output this program "
         "was started with\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.flags);
        const int flags = c.flags;
        // The lambda runs in a child, so the reopened streams and installed signal handlers do not
        // reach the test process.
        CHILD_RESULT r = run_in_child([flags] {
            struct stat before, after;
            fstat(STDERR_FILENO, &before);
            // Even append mode, which creates a missing file, fails here, because the directory
            // "missing" does not exist.
            int retval = kavro_diagnostics_init(flags, "missing/stdout", "missing/stderr");
            fstat(STDERR_FILENO, &after);
            // Device and inode together identify what a descriptor refers to, so equal pairs show
            // that standard error still leads to the same pipe.
            const bool same = before.st_dev == after.st_dev && before.st_ino == after.st_ino;
            fputs("the next line\n", stderr);
            // Standard error is redirected where the stderr file could be opened.
            _exit(retval == 0 && kavro_diagnostics_initialized() && (same || (flags & DIAG_APPEND_STDERR)) ? 0 : 1);
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 0);
        // With the last set of flags both files fail to open. Standard error is handled first, so
        // two reports come out and the output is not one report followed by the next line.
        if (c.flags & (DIAG_APPEND_STDOUT | DIAG_TRUNCATE_STDOUT)) continue;
        EXPECT_EQ(r.err, std::string(c.line) + "the next line\n");
    }
    // A folder in place of the file: the same, and the folder stays.
    ASSERT_EQ(mkdir("stderr.txt", 0755), 0);
    CHILD_RESULT r = run_in_child([] {
        int retval = kavro_diagnostics_init(DIAG_APPEND_STDERR, "stdout", "stderr");
        fputs("the next line\n", stderr);
        _exit(retval);
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "Can't open stderr.txt (Is a directory); writing to the standard error this program was "
                     "started with\nthe next line\n");
}

struct INIT_DATA_CASE {
    const char* document;
    const char* kavro_dir;
    const char* symstore;
    bool proxy_used;
    const char* proxy_address;
};

// The cases follow the reader line by line. Without a port element the port stays 0, giving
// "proxy.example:0". A port too large for long makes strtol report an error, so it also stays 0
// and, with no host, the address is ":0". That document has no end tag either; reading then stops
// at the end of the file.
TEST_F(InitTest, ReadsClientSettingsFromTheInitData) {
    const INIT_DATA_CASE cases[] = {
        {"<app_init_data>\n<kavro_dir>  /var/lib/kavro &amp; co </kavro_dir>\n"
         "<symstore>http://sym.example/</symstore>\n</app_init_data>\n",
         "/var/lib/kavro & co", "http://sym.example/", false, ""},
        {"<app_init_data>\n<proxy_info>\n<use_http_proxy/>\n<http_server_name>proxy.example</http_server_name>\n"
         "<http_server_port>3128</http_server_port>\n</proxy_info>\n</app_init_data>\n",
         "", "", true, "proxy.example:3128"},
        {"<app_init_data>\n<use_http_proxy/>\n<http_server_name>proxy.example</http_server_name>\n</app_init_data>\n",
         "", "", true, "proxy.example:0"},
        {"<app_init_data>\n<use_http_proxy/>\n<http_server_port>99999999999999999999</http_server_port>\n",
         "", "", true, ":0"},
        // Reading stops at the end tag.
        {"<app_init_data>\n</app_init_data>\n<symstore>late</symstore>\n", "", "", false, ""},
        // A line holding two settings yields only the first that matches.
        {"<symstore>s</symstore><kavro_dir>d</kavro_dir>\n", "d", "", false, ""},
    };
    for (const INIT_DATA_CASE& c : cases) {
        SCOPED_TRACE(c.document);
        reset_diagnostics_state_for_tests();
        TEMP_SLOT::write("init_data.xml", c.document);
        // Flags of 0 redirect nothing, but the wrapper still adds DIAG_READ_INIT_DATA, so the file
        // is read.
        ASSERT_EQ(kavro_init_diagnostics(0), 0);
        EXPECT_STREQ(kavro_diagnostics_kavro_dir(), c.kavro_dir);
        EXPECT_STREQ(kavro_diagnostics_symstore(), c.symstore);
        EXPECT_EQ(kavro_diagnostics_proxy_used(), c.proxy_used);
        EXPECT_STREQ(kavro_diagnostics_proxy_address(), c.proxy_address);
        // The reader has no branch for the install directory, so it stays as the start cleared it.
        EXPECT_STREQ(kavro_diagnostics_install_dir(), "");
    }
}

TEST_F(InitTest, InitDataIsReadOnlyWhenAskedAndItsAbsenceIsHarmless) {
    TEMP_SLOT::write("init_data.xml", "<symstore>s</symstore>\n");
    ASSERT_EQ(kavro_diagnostics_init(0, "stdout", "stderr"), 0);
    EXPECT_STREQ(kavro_diagnostics_symstore(), "");
    // Only the mark is cleared, which is enough for the second start below to be accepted.
    kavro_finish_diagnostics();
    remove("init_data.xml");
    // A file that cannot be opened makes the reader return early, and the start does not treat
    // that as an error.
    EXPECT_EQ(kavro_init_diagnostics(0), 0);
}

// The field holds 256 characters including the terminator, so 255 of the 300 survive. The second
// call changes nothing because the field is no longer empty.
TEST_F(InitTest, SymbolStoreIsSetOnlyWhileEmptyAndBounded) {
    std::string long_text(300, 'x');
    EXPECT_EQ(kavro_set_symstore(long_text.c_str()), 0);
    EXPECT_EQ(std::string(kavro_diagnostics_symstore()), long_text.substr(0, 255));
    kavro_set_symstore("other");
    EXPECT_EQ(std::string(kavro_diagnostics_symstore()), long_text.substr(0, 255));
}

TEST_F(InitTest, FlagsAndProcessWideMarks) {
    ASSERT_EQ(kavro_diagnostics_init(0x227, "stdout", "stderr"), 0);
    restore_streams();
    EXPECT_EQ(kavro_diag_flags_set(0x7), 0x7);
    // The result is the masked bits, not a yes or no: of the two asked for, only the one that is
    // set comes back.
    EXPECT_EQ(kavro_diag_flags_set(DIAG_TRACE_TO_STDOUT | DIAG_TRACE_TO_STDERR), DIAG_TRACE_TO_STDERR);
    // A direct call to kavro_diagnostics_init does not add this flag as the wrappers do.
    EXPECT_EQ(kavro_diag_flags_set(DIAG_READ_INIT_DATA), 0);

    EXPECT_FALSE(kavro_aborted_by_client());
    kavro_set_aborted_by_client();
    EXPECT_TRUE(kavro_aborted_by_client());
    // 193 is the initial value in the state; starting the diagnostics does not touch it.
    EXPECT_EQ(kavro_signal_exit_code(), 193);
    kavro_set_signal_exit_code(194);
    EXPECT_EQ(kavro_signal_exit_code(), 194);
}

}  // namespace
