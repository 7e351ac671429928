// kavro_fopen against a real interruption: an open of a FIFO blocks until a
// reader comes, and a signal cuts it short with EINTR.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "support/file_util.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"

namespace {

void ignore_signal(int) {}

}  // namespace

TEST(KavroFopenInterrupted, RetriesAnOpenCutShortBySignal) {
    TEMP_SLOT slot;
    ASSERT_EQ(mkfifo("fifo", 0600), 0);

    struct sigaction action {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: the blocked open fails with EINTR
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // A child pokes us until we have a reader on the FIFO.
    pid_t parent = getpid();
    pid_t poker = fork();
    if (poker == 0) {
        for (int i = 0; i < 2000; ++i) {
            kill(parent, SIGUSR1);
            usleep(2000);
        }
        _exit(0);
    }

    int reader = -1;
    {
        FAKE_CLOCK_SCOPE fake;
        fake.clock.on_sleep([&](double) {
            if (reader < 0) reader = open("fifo", O_RDONLY | O_NONBLOCK);
        });
        FILE* f = kavro_fopen("fifo", "w");
        EXPECT_NE(f, nullptr);
        if (f) fclose(f);
        std::vector<double> sleeps = fake.clock.sleeps();
        EXPECT_FALSE(sleeps.empty());
        for (double s : sleeps) EXPECT_LE(s, 1.0);
    }
    kill(poker, SIGKILL);
    waitpid(poker, nullptr, 0);
    if (reader >= 0) close(reader);
    sigaction(SIGUSR1, &previous, nullptr);
}
