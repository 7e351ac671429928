/*
 * Checks the runner's promises by running real child processes: a fake VBoxManage, found through
 * PATH, prints chosen text or runs a shell script. Each fixture puts the tests into a temporary
 * slot directory and replaces the clock, so pauses and deadlines are checked without being waited
 * for. The tests then compare four things: the result code, the argument vectors the tool
 * received, the pauses asked for, and the text left in the output, standard error and the trace
 * files. The last tests call the command classes and deadlines directly, without a tool.
 */
#include "vbox/vbox_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "guest_floppy/floppy_io.h"
#include "support/file_util.h"
#include "support/network.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"
#include "vbox/testing/fake_vboxmanage.h"
#include "vbox/vbox_command_line.h"
#include "support/testing/stderr_capture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Holds an ordinary parenthesis, "(or being unlocked)", before the code, so the search must look
// for "(0x" and not just for "(". The hex digits are in lower case, as opposed to the constant
// they are compared with.
const char LOCKED_OUTPUT[] =
    "VBoxManage: error: The machine 'kavro_x' is already locked for a session (or being unlocked)\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component MachineWrap, "
    "interface IMachine, callee nsISupports\n"
    "VBoxManage: error: Context: \"LockMachine(a->session, LockType_Write)\" at line 531 of file VBoxManageModifyVM.cpp\n";

const char UNREACHABLE_OUTPUT[] =
    "VBoxManage: error: Failed to create the VirtualBox object!\n"
    "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended info not available)\n"
    "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to start.\n";

// Each search starts one character after the previous hit, so overlapping hits count too: "aa" is
// found twice in "aaa". Counting "\n" gives the number of lines in a replay file.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The rows fix the edges of the parser: the first of two groups wins (0x1f is 31), the RPC text
// beats a group, a missing closing parenthesis is tolerated, and a group without hex digits gives
// 0. The last row keeps the low 32 bits of 0x1234567890, which are 0x34567890.
TEST(VbmResult, ReadFromTheFirstGroupOrTheRpcFailure) {
    struct Case {
        std::string output;
        int result;
    } cases[] = {
        {LOCKED_OUTPUT, static_cast<int>(0x80BB0007u)},
        {"Name: a (0x1f) listing\nother (0x2)\n", 31},
        {"no group at all\n", 0},
        {"", 0},
        {"listing (0x1f)\nerror: RPC_S_SERVER_UNAVAILABLE\n", static_cast<int>(0x800706BAu)},
        {"RPC_S_SERVER_UNAVAILABLE", static_cast<int>(0x800706BAu)},
        {"tail (0x80004005", static_cast<int>(0x80004005u)},
        {"not hex (0xzz)", 0},
        {"ends with (0x", 0},
        // The log spells some codes with a capital X; only "(0x" counts.
        {"rc=NS_ERROR_FAILURE (0X80004005)", 0},
        {"too long (0x1234567890)", 0x34567890},
    };
    for (const Case& c : cases) EXPECT_EQ(vbm_result_from_output(c.output), c.result) << c.output;
}

// Members are built in the order written and destroyed in reverse, so the slot directory exists
// before the fake tool and outlasts it.
class VbmRunTest : public ::testing::Test {
protected:
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    FAKE_VBOXMANAGE tool;
};

// The space at the end of the command shows two views of one line: the replay file keeps it, while
// the split argument vector has no empty argument for it.
TEST_F(VbmRunTest, SuccessRunsOnceWithThePrefixAndTracesOneRecord) {
    tool.reply("7.0.18r162988\n");
    std::string command = "--version ";
    std::string output;
    capture_stderr();
    int result = vbm_run(command, output, "version check", VBM_CHECKED);
    std::string errors = captured_stderr();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(command, "VBoxManage -q --version ");
    EXPECT_EQ(output, "7.0.18r162988\n");
    EXPECT_EQ(errors, "");
    // The recorded vectors leave out the program name, so "-q" comes first.
    EXPECT_EQ(tool.runs(), (std::vector<std::vector<std::string>>{{"-q", "--version"}}));
    EXPECT_TRUE(fake.clock.sleeps().empty());
    EXPECT_EQ(TEMP_SLOT::read("vbox_replay.txt"), "VBoxManage -q --version \n");
    std::string trace = TEMP_SLOT::read("vbox_trace.txt");
    EXPECT_THAT(trace, HasSubstr("\nCommand: VBoxManage -q --version \nExit Code: 0\nOutput:\n7.0.18r162988\n\n"));
    EXPECT_EQ(count_of(trace, "Command: "), 1u);
}

// Retrying is not asked for in the options; the result code alone causes it. Six runs have five
// pauses between them, 31 seconds in all on the fake clock.
TEST_F(VbmRunTest, SessionLockIsRetriedWithDoublingPausesAndOneReport) {
    tool.reply(LOCKED_OUTPUT);
    std::string command = "modifyvm \"kavro_x\" --cpus 2 ";
    std::string output;
    capture_stderr();
    // VBM_PRINT_ERROR without VBM_RETRY_FAILURES is the point of this call; VBM_CHECKED would
    // retry any failure and prove nothing about the lock code.
    int result = vbm_run(command, output, "modifycpu", VBM_PRINT_ERROR);
    std::string errors = captured_stderr();

    EXPECT_EQ(result, static_cast<int>(0x80BB0007u));
    EXPECT_EQ(tool.runs().size(), 6u);
    EXPECT_EQ(fake.clock.sleeps(), (std::vector<double>{1, 2, 4, 8, 16}));
    // 0x80BB0007 read as a signed 32-bit number is -2135228409.
    EXPECT_EQ(count_of(errors, "Error in modifycpu for VM: -2135228409\n"), 1u);
    EXPECT_THAT(errors, HasSubstr("\nCommand:\nVBoxManage -q modifyvm \"kavro_x\" --cpus 2 \nOutput:\n"));
    EXPECT_EQ(count_of(output, "Another VirtualBox management application has locked the session for\n"
                               "this VM. KAVRO cannot properly monitor this VM\n"
                               "and so this job will be aborted.\n\n"),
              1u);
    // The output holds the text of the last attempt followed by the notes, not the text of six
    // attempts in a row.
    EXPECT_THAT(output, HasSubstr(std::string(LOCKED_OUTPUT) + "\nNotes:\n\nAnother VirtualBox management"));
    EXPECT_EQ(count_of(TEMP_SLOT::read("vbox_trace.txt"), "Exit Code: -2135228409\n"), 6u);
    EXPECT_EQ(count_of(TEMP_SLOT::read("vbox_replay.txt"), "\n"), 6u);
}

// The second code that is retried without being asked for. It shares the doubling pauses with the
// session lock but has a note of its own.
TEST_F(VbmRunTest, ServiceUnreachableGetsItsNoteAndIsRetriedEvenWithoutRetryFailures) {
    tool.reply(UNREACHABLE_OUTPUT);
    std::string command = "list hostinfo ";
    std::string output;
    capture_stderr();
    int result = vbm_run(command, output, "host info", VBM_PRINT_ERROR);
    captured_stderr();

    EXPECT_EQ(result, static_cast<int>(0x80080005u));
    EXPECT_EQ(fake.clock.sleeps(), (std::vector<double>{1, 2, 4, 8, 16}));
    EXPECT_EQ(count_of(output, "Unable to communicate with VirtualBox.  VirtualBox may need to\nbe reinstalled.\n\n"), 1u);
}

// The same failure is run under two option sets. runs() and both files go on counting across the
// two calls, so after 1 run and then 6 the totals are 7.
TEST_F(VbmRunTest, OtherFailuresRetryOnlyWhenAskedAndWithOneSecondPauses) {
    tool.reply("VBoxManage: error: Details: code E_FAIL (0x80004005), component X\n");
    std::string command = "startvm \"vm\"";
    std::string output;
    EXPECT_EQ(vbm_run(command, output, "start VM", VBM_QUIET), static_cast<int>(0x80004005u));
    EXPECT_EQ(tool.runs().size(), 1u);
    EXPECT_TRUE(fake.clock.sleeps().empty());

    // Set anew because the first vbm_run left the full line with its prefix in the string.
    command = "startvm \"vm\"";
    EXPECT_EQ(vbm_run(command, output, "start VM", VBM_RETRY_FAILURES), static_cast<int>(0x80004005u));
    EXPECT_EQ(tool.runs().size(), 7u);
    // Pauses stay at one second, since this code is not one of the two that double them. The first
    // call added none, so the five entries belong to the second.
    EXPECT_EQ(fake.clock.sleeps(), (std::vector<double>{1, 1, 1, 1, 1}));
    EXPECT_EQ(count_of(TEMP_SLOT::read("vbox_trace.txt"), "Command: "), 7u);
    EXPECT_EQ(count_of(TEMP_SLOT::read("vbox_replay.txt"), "\n"), 7u);
}

// First a lock that clears after one attempt, then one that stays. Both calls leave out
// VBM_PRINT_ERROR, so the second must keep silent although it fails for good.
TEST_F(VbmRunTest, RecoveryStopsTheRetriesAndWithoutPrintErrorNothingIsPrinted) {
    // Run 1 gets this reply; the later ones get the general reply set next.
    tool.reply_to(1, LOCKED_OUTPUT);
    tool.reply("done\n");
    std::string command = "controlvm \"vm\" pause";
    std::string output;
    capture_stderr();
    int result = vbm_run(command, output, "pause VM", VBM_UNTRACED);
    std::string errors = captured_stderr();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output, "done\n");
    EXPECT_EQ(errors, "");
    EXPECT_EQ(fake.clock.sleeps(), (std::vector<double>{1}));
    // Untraced runs leave no trace files.
    EXPECT_FALSE(TEMP_SLOT::exists("vbox_trace.txt"));
    EXPECT_FALSE(TEMP_SLOT::exists("vbox_replay.txt"));

    // Replaces the general reply, so from here on the tool reports the lock each time.
    tool.reply(LOCKED_OUTPUT);
    command = "controlvm \"vm\" pause";
    capture_stderr();
    vbm_run(command, output, "pause VM", VBM_UNTRACED);
    EXPECT_EQ(captured_stderr(), "");
    EXPECT_EQ(output, LOCKED_OUTPUT);  // no notes without a report
}

// Values that a shell would act on reach the tool as single arguments of one
// run, and nothing else runs.
TEST_F(VbmRunTest, HostileValuesAreSingleArgumentsOfOneRun) {
    // Holds a quote, two kinds of command substitution, separators, a line break, a backslash, and
    // a non-ASCII name with a space. If a shell saw the line, the touch commands would leave files
    // in the slot directory.
    const std::string hostile[] = {
        "win\"dows_64", "$(touch pwned1)", "`touch pwned2`", "a; touch pwned3; b", "two\nlines", "back\\slash",
        "caf\xc3\xa9 dir",
    };
    std::string command = "createvm --name \"vm\"";
    std::vector<std::string> expected = {"-q", "createvm", "--name", "vm"};
    for (const std::string& value : hostile) {
        // Each value gets its own --x, so a value split in two or joined to its neighbour would
        // shift the vector and fail the comparison.
        command += " --x " + vbox_quoted(value);
        expected.push_back("--x");
        expected.push_back(value);
    }
    std::string output;
    EXPECT_EQ(vbm_run(command, output, "create", VBM_CHECKED), 0);
    // Compares the whole list of runs, so a second run would fail here as well as a changed
    // argument.
    EXPECT_EQ(tool.runs(), (std::vector<std::vector<std::string>>{expected}));
    for (const char* name : {"pwned1", "pwned2", "pwned3"}) EXPECT_FALSE(TEMP_SLOT::exists(name)) << name;
    // The trace shows the composed line, quoting included.
    EXPECT_THAT(TEMP_SLOT::read("vbox_replay.txt"), HasSubstr("--x \"\\$(touch pwned1)\""));
}

// The order first, second, third holds because both streams go into one pipe; with a pipe for each
// it would depend on which was read first.
TEST_F(VbmRunTest, CapturesOutputAndErrorInOrderWithInputClosed) {
    // `cat` would wait for ever on an open input; /dev/null ends it at once.
    tool.script_for(1, "echo first; echo second >&2; cat; echo third\n");
    std::string command = "list vms";
    std::string output;
    EXPECT_EQ(vbm_run(command, output, "x", VBM_UNTRACED), 0);
    EXPECT_EQ(output, "first\nsecond\nthird\n");
}

// Descriptors the test process got from whoever started it are not the
// program's: they are kept away from the tool so that only the program's own
// could show there.
void keep_inherited_descriptors_from_children() {
    // Listing /proc/self/fd needs Linux. A failed ASSERT leaves only this helper, not the test
    // that called it.
    DIR* dir = opendir("/proc/self/fd");
    ASSERT_NE(dir, nullptr);
    std::vector<int> fds;
    while (dirent* entry = readdir(dir)) {
        int fd = atoi(entry->d_name);
        // The entries "." and ".." become 0 through atoi and drop out with the three standard
        // streams. The directory's own descriptor is skipped because it is closed before the flags
        // are set.
        if (fd > 2 && fd != dirfd(dir)) fds.push_back(fd);
    }
    closedir(dir);
    // The flag is added to those already set, so the descriptors stay usable in the test process
    // and close only when a child executes a program.
    for (int fd : fds) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// The floppy image, a slot file and a socket are open while the tool runs:
// none reaches it. `ls` lists its own descriptors; the lowest free one (3) is
// its listing of /proc/self/fd, so anything inherited would show as 3 and up
// with the listing after it.
TEST_F(VbmRunTest, ToolInheritsOnlyStandardInputOutputAndError) {
    // Has to come before the image, the file and the socket are opened. Called later, it would
    // mark these close-on-exec too, and the test would pass even if the program's own code did not
    // do so.
    keep_inherited_descriptors_from_children();
    FloppyIO floppy("floppy.img");
    ASSERT_TRUE(floppy.ready());
    // Opened with kavro_fopen, the function the runner's own files go through, and closed by
    // fclose when the test ends, on a failed assertion too.
    std::unique_ptr<FILE, int (*)(FILE*)> file(kavro_fopen("open_during_the_run.txt", "w"), fclose);
    ASSERT_TRUE(file);
    int socket_fd = -1;
    ASSERT_EQ(open_tcp_socket(socket_fd, AF_INET), 0);

    // With exec, ls takes the place of the script's shell, so the listing shows the descriptors of
    // a single process.
    tool.script_for(1, "exec ls -1 /proc/self/fd\n");
    std::string command = "list vms";
    std::string output;
    EXPECT_EQ(vbm_run(command, output, "x", VBM_UNTRACED), 0);
    close_socket(socket_fd);
    std::vector<std::string> fds;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) fds.push_back(line);
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"})) << output;
}

// A German LC_ALL would override every other locale variable. The tool must therefore get no
// LC_ALL at all, with its value moved to LC_CTYPE and the messages set to C, in which the runner's
// text searches work.
TEST_F(VbmRunTest, ToolRunsWithEnglishMessagesAndTheHostCharacterSet) {
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
    std::string command = "list hostinfo ";
    std::string output;
    vbm_run(command, output, "host info", VBM_UNTRACED);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");

    // The added line break lets the first variable match a pattern that begins with "\n"; without
    // the break in the patterns, a name ending in the same letters could match.
    std::string env = "\n" + tool.environment_of(1);
    EXPECT_THAT(env, HasSubstr("\nLC_MESSAGES=C\n"));
    EXPECT_THAT(env, HasSubstr("\nLC_CTYPE=de_DE.UTF-8\n"));
    EXPECT_THAT(env, Not(HasSubstr("\nLC_ALL=")));
    EXPECT_THAT(env, HasSubstr("\nPATH=" + tool.dir() + "/bin:"));
}

// A PATH with one empty directory in it makes the start fail with errno 2 (ENOENT). That is an
// ordinary failure: retried with one-second pauses, with a message for each of the six attempts
// but a single final report.
TEST_F(VbmRunTest, ToolThatCannotStartGivesFopenFailure) {
    std::string empty_dir = tool.dir() + "/empty";
    mkdir(empty_dir.c_str(), 0755);
    std::string saved = getenv("PATH");
    setenv("PATH", empty_dir.c_str(), 1);
    std::string command = "--version ";
    std::string output;
    capture_stderr();
    int result = vbm_run(command, output, "version check", VBM_CHECKED);
    std::string errors = captured_stderr();
    // Restored right after the run, since the fake tool of later tests is found through PATH too.
    setenv("PATH", saved.c_str(), 1);

    EXPECT_EQ(result, -108);
    EXPECT_EQ(output, "");
    EXPECT_EQ(count_of(errors, " vbm_popen popen failed! errno = 2\n"), 6u);
    EXPECT_EQ(count_of(errors, "Error in version check for VM: -108\n"), 1u);
    EXPECT_EQ(fake.clock.sleeps(), (std::vector<double>{1, 1, 1, 1, 1}));
}

// A tool that dies in the middle of its command has not done it, even when
// its output so far holds no error.
TEST_F(VbmRunTest, ToolKilledBySignalFailsAndIsRetriedLikeAnyFailure) {
    // The script's shell prints some progress and then kills itself. That text holds no "(0x"
    // group and would count as success if the signal were not checked first.
    tool.script_for(1, "echo 0%...10%...; kill -9 $$");
    tool.reply("done\n");
    std::string command = "snapshot \"vm\" take kavro_25";
    std::string output;
    capture_stderr();
    int result = vbm_run(command, output, "create new snapshot", VBM_CHECKED);
    std::string errors = captured_stderr();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tool.runs().size(), 2u);
    EXPECT_EQ(fake.clock.sleeps(), (std::vector<double>{1}));
    EXPECT_EQ(count_of(errors, " vbm_popen: VBoxManage was killed by signal 9\n"), 1u);
    // The first attempt is recorded with -108 and its partial text, although the call as a whole
    // succeeded.
    EXPECT_THAT(TEMP_SLOT::read("vbox_trace.txt"), HasSubstr("Exit Code: -108\nOutput:\n0%...10%...\n"));

    // Starts the run count again, so that script_for(1) applies to the next run and runs() holds
    // just that one.
    tool.reset();
    tool.script_for(1, "kill -9 $$");
    command = "startvm \"vm\"";
    capture_stderr();
    EXPECT_EQ(vbm_run(command, output, "start VM", VBM_QUIET), -108);
    captured_stderr();
    EXPECT_EQ(tool.runs().size(), 1u) << "not retried without retry_failures";
}

// A change that VirtualBox made although its command never answered is not
// made a second time: the repetition would meet "already exists" and fail.
TEST_F(VbmRunTest, AStepThatWentUnansweredIsCheckedBeforeItIsRepeated) {
    // This is the answer a repeated createvm would get. Its code 0x80bb0004 is not one of the two
    // that are retried unasked, so the repetitions in the third row come from VBM_CHECKED.
    const std::string ALREADY = "VBoxManage: error: Machine settings file '/s/vm/vm.vbox' already exists\n"
                                "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n";
    // The rows separate "no answer" from "refused". After a kill the check decides between
    // stopping at 1 run and repeating. In the third row the tool did answer, so the check is never
    // asked, even though it would say yes, and the failure goes through all 6 runs.
    struct Case {
        const char* name;
        const char* first_run;   // shell lines of run 1
        bool change_made;        // what the check finds
        int result;
        size_t runs;
        bool asked;
    } cases[] = {
        {"killed after doing the work", "kill -9 $$", true, 0, 1, true},
        {"killed before doing it: repeated", "kill -9 $$", false, 0, 2, true},
        {"refused outright: a failure as ever", "", true, static_cast<int>(0x80bb0004u), 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool.reset();
        fake.clock.clear_sleeps();
        if (*c.first_run) {
            tool.script_for(1, c.first_run);
        } else {
            tool.reply(ALREADY);
        }
        bool asked = false;
        capture_stderr();
        // The callback notes that it was called, so the test can tell "asked and denied" from "not
        // asked"; by the result alone these could look alike.
        int result = vbm_run_step_once("createvm --name \"vm\" --register", "create", VBM_CHECKED, [&] {
            asked = true;
            return c.change_made;
        });
        std::string log = captured_stderr();
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.runs, tool.runs().size());
        EXPECT_EQ(c.asked, asked);
        // The NOTE line must appear when the check was asked and said yes, and must be absent in
        // the other two rows.
        EXPECT_EQ(c.change_made && c.asked,
                  log.find(" NOTE: create did not answer in time, but VirtualBox carried it out; going on.\n") !=
                      std::string::npos)
            << log;
    }
}

// Calls vbm_popen directly, so the line carries its own prefix and there is a single attempt. The
// quote before "open" is never closed, which the splitter refuses.
TEST_F(VbmRunTest, UnsplittableLineIsNotRun) {
    // Filled beforehand to show that old text is cleared even when nothing is started.
    std::string output = "stale";
    capture_stderr();
    EXPECT_EQ(vbm_popen("VBoxManage -q modifyvm \"open", output), -108);
    EXPECT_THAT(captured_stderr(), HasSubstr("vbm_popen popen failed!"));
    EXPECT_EQ(output, "");
    EXPECT_TRUE(tool.runs().empty());
}

// Directories with the names of the two files make opening them for append fail. The command's
// result and output must not suffer from that.
TEST_F(VbmRunTest, TraceFilesThatCannotBeOpenedAreIgnored) {
    mkdir("vbox_trace.txt", 0755);
    mkdir("vbox_replay.txt", 0755);
    tool.reply("ok\n");
    std::string command = "list vms";
    std::string output;
    EXPECT_EQ(vbm_run(command, output, "x", VBM_CHECKED), 0);
    EXPECT_EQ(output, "ok\n");
}

// ---- Deadlines ----------------------------------------------------------------

// A fake clock whose monotonic time jumps an hour each time the tool under test
// leaves the file "hung" behind (the tool's way of saying "I am stuck now"), so
// a deadline passes exactly then and no test waits for one.
class HANG_CLOCK : public FAKE_CLOCK {
public:
    double monotonic() override {
        // unlink succeeds once per file, so each "hung" moves the time a single time. The 3600
        // seconds exceed the longest default deadline, 1800, so one jump ends a command of any
        // class.
        if (unlink("hung") == 0) advance(3600);
        return FAKE_CLOCK::monotonic();
    }
};

// Installs its own clock instead of the usual fake one, because the time has to move while the
// tool is running and not just during a pause.
class VbmDeadlineTest : public ::testing::Test {
protected:
    // The body runs after the members are built, so the clock exists before it becomes the source.
    // The destructor body likewise runs before they are destroyed, so no one is left with a
    // pointer to a dead clock.
    VbmDeadlineTest() { previous_ = set_clock_source(&clock); }
    ~VbmDeadlineTest() override { set_clock_source(previous_); }

    TEMP_SLOT slot;
    HANG_CLOCK clock;
    FAKE_VBOXMANAGE tool;

private:
    CLOCK_SOURCE* previous_;
};

// The tool prints, starts a helper in its process group, says it is stuck and
// waits for ever; the helper's id and the tool's group are kept for the test.
const char HANGING_TOOL[] =
    "sleep 300 & echo $! > helper.pid; ps -o pgid= -p $$ | tr -d ' ' > tool.pgid; echo $$ > tool.pid; "
    "echo 0%...; touch hung; echo stuck; wait";

// False when the file holds no process id, so a script that never got that far cannot pass for a
// killed one. Otherwise it looks up to 400 times, 5 ms apart, which is about 2 seconds of real
// time.
bool process_gone(const std::string& pid_file) {
    std::string text = TEMP_SLOT::read(pid_file);
    int pid = atoi(text.c_str());
    if (pid <= 0) return false;
    // Reaped, or a zombie of a parent that died too; a SIGKILL sent takes
    // effect when the kernel next schedules the process, so look a few times.
    for (int look = 0; look < 400; ++look) {
        std::string stat = TEMP_SLOT::read("/proc/" + std::to_string(pid) + "/stat");
        // In the stat file the state letter follows the program name in parentheses, hence the
        // search for ") Z " for a zombie. Empty text is taken to mean that the process no longer
        // exists.
        if (stat.empty() || stat.find(") Z ") != std::string::npos) return true;
        usleep(5000);
    }
    return false;
}

// showvminfo is a QUERY, so the message must name 60 seconds. The text printed before the hang has
// to survive in the output, and the kill must reach the helper that the tool started in the
// background.
TEST_F(VbmDeadlineTest, AHungToolIsKilledWithItsGroupAndReportedAsTimedOut) {
    tool.script_for(1, HANGING_TOOL);
    std::string command = "showvminfo \"vm\" --machinereadable ";
    std::string output;
    capture_stderr();
    int result = vbm_run(command, output, "VM state", VBM_PRINT_ERROR);
    std::string errors = captured_stderr();

    EXPECT_EQ(result, VBOX_RESULT_TIMED_OUT);
    EXPECT_EQ(tool.runs().size(), 1u) << "a failed run, not retried without retry_failures";
    EXPECT_THAT(output, HasSubstr("0%...\n"));
    EXPECT_THAT(errors, HasSubstr(" vbm_popen: VBoxManage did not finish within 60 seconds; it was killed\n"));
    EXPECT_THAT(errors, HasSubstr("Error in VM state for VM: -182\n"));
    EXPECT_THAT(TEMP_SLOT::read("vbox_trace.txt"), HasSubstr("Exit Code: -182\n"));
    // Equal ids mean that the tool leads a process group of its own; a kill of the group then
    // cannot reach the test program.
    EXPECT_EQ(TEMP_SLOT::read("tool.pgid"), TEMP_SLOT::read("tool.pid")) << "the tool leads its own group";
    EXPECT_TRUE(process_gone("helper.pid")) << "the whole group was killed";
}

// snapshot belongs to the LONG class, hence the 1800 in the message. The hang comes from run 1
// alone; the second run gets the plain reply and ends the retries with 0.
TEST_F(VbmDeadlineTest, ATimedOutRunIsRetriedLikeAnyFailure) {
    tool.script_for(1, HANGING_TOOL);
    tool.reply("done\n");
    std::string command = "snapshot \"vm\" take kavro_25";
    std::string output;
    capture_stderr();
    int result = vbm_run(command, output, "create new snapshot", VBM_CHECKED);
    std::string errors = captured_stderr();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tool.runs().size(), 2u);
    // Just the pause between the two attempts is listed; the time spent on the hung tool is not a
    // pause.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{1}));
    EXPECT_THAT(errors, HasSubstr("did not finish within 1800 seconds"));
}

// With its output redirected, the tool's end of the pipe closes while the process lives on. The
// deadline must therefore also cover the wait for the exit and not stop at the end of the output.
TEST_F(VbmDeadlineTest, AToolThatClosesItsOutputAndHangsIsKilledToo) {
    // The process id is written before the hang begins, since process_gone depends on that file.
    tool.script_for(1, "echo $$ > tool.pid; touch hung; exec >/dev/null 2>&1; sleep 300");
    std::string command = "controlvm \"vm\" pause";
    std::string output;
    capture_stderr();
    EXPECT_EQ(vbm_run(command, output, "pause VM", VBM_UNTRACED), VBOX_RESULT_TIMED_OUT);
    EXPECT_THAT(captured_stderr(), HasSubstr("within 300 seconds"));
    EXPECT_TRUE(process_gone("tool.pid"));
}

// The rows come with and without the tool prefix, which must make no difference. The last one is
// an empty line, which falls to CONTROL like an unknown sub-command.
TEST(VbmCommandClass, QueriesAreShortChangesLongerSnapshotsAndDeletionsLongest) {
    struct Case {
        const char* arguments;
        VBM_COMMAND_CLASS expected;
    } cases[] = {
        {"VBoxManage -q showvminfo \"vm\" --machinereadable ", VBM_COMMAND_CLASS::QUERY},
        {"--version ", VBM_COMMAND_CLASS::QUERY},
        {"list hostinfo", VBM_COMMAND_CLASS::QUERY},
        {"showhdinfo \"/slot/vm.vdi\"", VBM_COMMAND_CLASS::QUERY},
        {"debugvm \"vm\" statistics --pattern /Devices/*/ReceiveBytes", VBM_COMMAND_CLASS::QUERY},
        {"modifyvm \"vm\" --cpus 2", VBM_COMMAND_CLASS::CONTROL},
        {"startvm \"vm\" --type headless", VBM_COMMAND_CLASS::CONTROL},
        {"controlvm \"vm\" poweroff", VBM_COMMAND_CLASS::CONTROL},
        {"createvm --name \"vm\"", VBM_COMMAND_CLASS::CONTROL},
        {"VBoxManage -q snapshot \"vm\" take kavro_1", VBM_COMMAND_CLASS::LONG},
        {"snapshot \"vm\" restorecurrent", VBM_COMMAND_CLASS::LONG},
        {"unregistervm \"vm\" --delete", VBM_COMMAND_CLASS::LONG},
        {"closemedium disk \"/slot/vm.vdi\" --delete", VBM_COMMAND_CLASS::LONG},
        {"", VBM_COMMAND_CLASS::CONTROL},
    };
    for (const Case& c : cases) EXPECT_EQ(vbm_command_class(c.arguments), c.expected) << c.arguments;
}

// Each field is judged by itself. "2" shortens the first deadline and leaves the others; "0.5,,"
// has two empty fields that fall back. In "999999,0,-4" the values are too large, zero and
// negative, and "nan,inf,x" covers what strtod accepts as a number but a deadline cannot be.
TEST(VbmDeadline, TheEnvironmentMayOnlyShortenTheDeadlines) {
    struct Case {
        const char* value;  // nullptr: unset
        double query, control, slow;
    } cases[] = {
        {nullptr, 60, 300, 1800},
        {"2,5,10", 2, 5, 10},
        {"2", 2, 300, 1800},
        {"0.5,,", 0.5, 300, 1800},
        {"999999,0,-4", 60, 300, 1800},
        {"nan,inf,x", 60, 300, 1800},
    };
    const char* old = getenv("GUESTPILOT_VBOXMANAGE_DEADLINES");
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    std::string saved = old ? old : "";
    for (const Case& c : cases) {
        if (c.value) setenv("GUESTPILOT_VBOXMANAGE_DEADLINES", c.value, 1);
        else unsetenv("GUESTPILOT_VBOXMANAGE_DEADLINES");
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(vbm_deadline_seconds(VBM_COMMAND_CLASS::QUERY), c.query);
        EXPECT_EQ(vbm_deadline_seconds(VBM_COMMAND_CLASS::CONTROL), c.control);
        EXPECT_EQ(vbm_deadline_seconds(VBM_COMMAND_CLASS::LONG), c.slow);
    }
    // A variable that was unset before is unset again instead of being left empty, so later tests
    // meet the environment they would have had without this one.
    if (old) setenv("GUESTPILOT_VBOXMANAGE_DEADLINES", saved.c_str(), 1);
    else unsetenv("GUESTPILOT_VBOXMANAGE_DEADLINES");
}

}  // namespace
