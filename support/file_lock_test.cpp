/*
 * Checks the lock file between real processes, because an fcntl lock never conflicts with its own
 * process. One helper runs an attempt in a forked child and carries the status back, and another
 * keeps a lock in a child until released. The lock_directory tests run their whole body in a
 * child, where CHECK_EQ_IN_CHILD reports failures through the return value, and the waiting tests
 * replace the clock so that no real seconds pass.
 */
#include "support/file_lock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"

namespace {

// Runs `attempt` in a forked child and returns its result (a small negative
// status travels as the exit status's complement).
int in_other_process(const std::function<int()>& attempt) {
    pid_t pid = fork();
    // An exit status holds 0 to 255, so -194 travels as 194 and is negated again by the parent.
    // _exit skips the exit handlers and stream buffers copied from the parent.
    if (pid == 0) _exit(-attempt());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 999, which no returned status can equal.
    return WIFEXITED(status) ? -WEXITSTATUS(status) : 999;
}

// A child that holds a lock until told to let go through a pipe.
struct LOCK_HOLDER {
    pid_t pid = -1;
    int release_fd = -1;

    // Returns only after the child has reported its attempt through the ready pipe, so the lock is
    // already held when the test goes on. On failure pid is -1, which the tests check first.
    explicit LOCK_HOLDER(const std::string& path) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(release[1]);  // or the read below would never see the end
            LOCK_FILE held;
            char ok = held.lock(path.c_str()) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            char c;
            // Blocks until the parent closes its end; the read then returns 0 and the child's exit
            // drops the lock.
            if (read(release[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char ok = 'n';
        if (read(ready[0], &ok, 1) != 1 || ok != 'y') pid = -1;
        close(ready[0]);
        release_fd = release[1];
    }
    // The pipe must be closed before the wait, or parent and child would wait for each other
    // forever. Once waitpid returns the lock is gone. Resetting both fields lets the destructor
    // call this again.
    void release() {
        if (release_fd >= 0) {
            close(release_fd);
            release_fd = -1;
        }
        if (pid > 0) waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~LOCK_HOLDER() { release(); }
};

}  // namespace

TEST(LockFile, SecondProcessIsRefusedUntilUnlock) {
    TEMP_SLOT slot;
    LOCK_FILE lock;
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
    // With a mask of 0 the mode passed to open reaches the file unchanged.
    mode_t old_mask = umask(0);
    int status = lock.lock("kavro_lockfile");
    umask(old_mask);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(lock.locked);
    EXPECT_GE(lock.fd, 0);
    struct stat st;
    ASSERT_EQ(stat("kavro_lockfile", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);

    // The same process may take it again (fcntl locks are per process).
    EXPECT_EQ(lock.lock("kavro_lockfile"), 0);
    // The second LOCK_FILE has to live in another process: here it would be granted the lock, and
    // closing its descriptor would drop the one already held.
    EXPECT_EQ(in_other_process([] { LOCK_FILE other; return other.lock("kavro_lockfile"); }), -154);

    EXPECT_EQ(lock.unlock("kavro_lockfile"), 0);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
    EXPECT_FALSE(TEMP_SLOT::exists("kavro_lockfile"));
    EXPECT_EQ(in_other_process([] { LOCK_FILE other; return other.lock("kavro_lockfile"); }), 0);
}

TEST(LockFile, DestructionReleasesTheLockButKeepsTheFile) {
    TEMP_SLOT slot;
    {
        LOCK_FILE lock;
        ASSERT_EQ(lock.lock("lk"), 0);
    }
    EXPECT_TRUE(TEMP_SLOT::exists("lk"));
    // A leftover file does not block anyone; only a held lock does.
    EXPECT_EQ(in_other_process([] { LOCK_FILE other; return other.lock("lk"); }), 0);
}

TEST(LockFile, UnopenableFileIsAnOpenFailure) {
    TEMP_SLOT slot;
    LOCK_FILE lock;
    EXPECT_EQ(lock.lock("no_dir/lk"), -121);
    EXPECT_FALSE(lock.locked);
    EXPECT_EQ(lock.fd, -1);
}

// lock_directory keeps one lock for the life of the process, so each of these
// cases runs in a child of its own; a failed check is printed and fails it.
#define CHECK_EQ_IN_CHILD(actual, expected)                                            \
    do {                                                                               \
        auto a_ = (actual);                                                            \
        auto e_ = (expected);                                                          \
        if (!(a_ == e_)) {                                                             \
            fprintf(stderr, "%s:%d: %s differs from %s\n", __FILE__, __LINE__, #actual, \
                    #expected);                                                        \
            return 1;                                                                  \
        }                                                                              \
    } while (0)

TEST(LockDirectory, AnotherHolderMeansAlreadyRunning) {
    TEMP_SLOT slot;
    EXPECT_EQ(in_other_process([&] {
        // Relative to the working directory, this must be the same file that lock_directory builds
        // from slot.path().
        LOCK_HOLDER holder("lockfile");
        CHECK_EQ_IN_CHILD(holder.pid > 0, true);
        CHECK_EQ_IN_CHILD(lock_directory(slot.path().c_str()), -194);
        holder.release();
        CHECK_EQ_IN_CHILD(lock_directory(slot.path().c_str()), 0);
        // The new child inherits the open descriptor but not the lock, since fork does not pass
        // fcntl locks on, so it is refused.
        CHECK_EQ_IN_CHILD(in_other_process([&] { return lock_directory(slot.path().c_str()); }), -194);
        return 0;
    }), 0);
}

TEST(LockDirectoryWaiting, RetriesOnceASecondUntilTheTimeout) {
    TEMP_SLOT slot;
    EXPECT_EQ(in_other_process([] {
        FAKE_CLOCK_SCOPE fake;
        LOCK_HOLDER holder("lockfile");
        CHECK_EQ_IN_CHILD(holder.pid > 0, true);
        CHECK_EQ_IN_CHILD(lock_directory_waiting(".", 3), -194);
        // Attempts fall at 0, 1, 2, 3 and 4 seconds. At 3 the elapsed time is not yet more than
        // the timeout, so a fourth pause follows.
        CHECK_EQ_IN_CHILD(fake.clock.sleeps(), (std::vector<double>{1, 1, 1, 1}));
        return 0;
    }), 0);
}

TEST(LockDirectoryWaiting, TakesTheLockWhenTheHolderLetsGo) {
    TEMP_SLOT slot;
    EXPECT_EQ(in_other_process([] {
        FAKE_CLOCK_SCOPE fake;
        LOCK_HOLDER holder("lockfile");
        CHECK_EQ_IN_CHILD(holder.pid > 0, true);
        int pauses = 0;
        fake.clock.on_sleep([&](double) {
            // Release waits for the holder to exit, so the attempt after the second pause finds
            // the lock free, long before the 35 seconds are up.
            if (++pauses == 2) holder.release();
        });
        CHECK_EQ_IN_CHILD(lock_directory_waiting(".", 35), 0);
        CHECK_EQ_IN_CHILD(fake.clock.sleeps(), (std::vector<double>{1, 1}));
        return 0;
    }), 0);
}
