/*
 * Checks the kept terminal against a real pseudo-terminal, since isatty has to accept it, and the
 * notice texts as plain strings. The first test writes through the module and reads the master
 * side, where a person's screen would be.
 */
#include "driver/terminal_notice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// What arrived on a pseudo-terminal's master side so far.
std::string drain(int master) {
    std::string text;
    char block[512];
    struct pollfd p = {master, POLLIN, 0};
    // With a zero timeout the loop ends as soon as nothing is waiting, so the blocking read is not
    // entered on an idle terminal.
    while (poll(&p, 1, 0) > 0) {
        ssize_t n = read(master, block, sizeof(block));
        if (n <= 0) break;
        text.append(block, static_cast<size_t>(n));
    }
    return text;
}

TEST(TerminalNoticeTest, OnlyATerminalIsKept) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The other side of the pair can be opened only after grantpt and unlockpt.
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));

    // A pipe (as under a client) is passed over; the terminal after it is kept.
    const int none[] = {pipe_fds[1]};
    EXPECT_FALSE(keep_terminal(none, 1));
    EXPECT_FALSE(has_terminal());
    tell_terminal("unseen");

    const int both[] = {pipe_fds[1], terminal};
    ASSERT_TRUE(keep_terminal(both, 2));
    close(terminal);  // the copy still reaches it, as after the log redirection
    tell_terminal("the log goes to /slot/stderr.txt");
    // The terminal's output processing turns the written \n into \r\n. An exact match also shows
    // that the first "unseen" did not arrive.
    EXPECT_EQ("guestpilot: the log goes to /slot/stderr.txt\r\n", drain(master));

    release_terminal();
    EXPECT_FALSE(has_terminal());
    tell_terminal("unseen");
    // On Linux, with the last terminal descriptor closed, poll reports a hang-up and read fails;
    // drain then returns what it has, here nothing.
    EXPECT_EQ("", drain(master));
    close(master);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST(TerminalNoticeTest, EndNotices) {
    EXPECT_EQ("the job finished (status 0); its log is stderr.txt", job_end_notice(0));
    EXPECT_EQ("the job ended with status -112 (unexpected XML tag or syntax); the log stderr.txt says why",
              job_end_notice(-112));
    EXPECT_EQ("the job ended with status 197 (its saved run time is already past job_duration); "
              "the log stderr.txt says why",
              job_end_notice(197));
    EXPECT_EQ("the job stopped for now (a client would start it again in 86400 s): "
              "Detection of VM Hypervisor failed.",
              temporary_exit_notice(86400, "Detection of VM Hypervisor failed."));
    EXPECT_EQ("the job stopped for now (a client would start it again in 86400 s): "
              "asked to quit, or the client went away",
              temporary_exit_notice(86400, nullptr));
}

}  // namespace
