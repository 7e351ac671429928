// The process utilities against real processes that burn CPU.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <vector>

#include "support/clock.h"
#include "support/process_control.h"
#include "support/process_table.h"

namespace {

[[noreturn]] void burn_forever() {
    // The volatile counter gives each pass a side effect; without one, the compiler could drop the
    // endless loop.
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
}

// Polls `condition` until it holds or a few seconds of real time have passed.
template <typename CONDITION>
bool eventually(CONDITION condition) {
    double deadline = now_seconds() + 5;
    // The condition is tested before the deadline, so it is tried at least once.
    while (!condition()) {
        if (now_seconds() > deadline) return false;
        kavro_sleep(0.01);
    }
    return true;
}

// A child that forks a grandchild; both burn CPU until killed.
struct BURNING_TREE {
    pid_t child = -1;
    pid_t grandchild = -1;

    BURNING_TREE() {
        // Only the child learns the grandchild's id from fork, so it sends it up through this
        // pipe. A failed fork sends -1, which the test's first assertion catches.
        int report[2];
        if (pipe(report) != 0) return;
        child = fork();
        if (child == 0) {
            close(report[0]);
            pid_t g = fork();
            if (g == 0) burn_forever();
            if (write(report[1], &g, sizeof g) != sizeof g) _exit(1);
            burn_forever();
        }
        close(report[1]);
        if (read(report[0], &grandchild, sizeof grandchild) != sizeof grandchild) grandchild = -1;
        close(report[0]);
    }
    ~BURNING_TREE() {
        // Not waited for, because it is the child's child and not ours.
        if (grandchild > 0) kill(grandchild, SIGKILL);
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
};

}  // namespace

TEST(ProcessTree, CpuOfATreeCountsEveryMemberAndGrows) {
    BURNING_TREE tree;
    ASSERT_GT(tree.grandchild, 0);

    std::vector<int> descendants;
    // Expects exactly these two, so no other child of the test program may still be alive here.
    list_descendants(getpid(), descendants);
    EXPECT_EQ(descendants, (std::vector<int>{tree.child, tree.grandchild}));

    ASSERT_TRUE(eventually([&] {
        return process_cpu_seconds(tree.child) >= 0.05 && process_cpu_seconds(tree.grandchild) >= 0.05;
    }));
    // The single readings come before the tree reading. CPU time only grows, so the later tree
    // total cannot be below their sum.
    double child_alone = process_cpu_seconds(tree.child);
    double grandchild_alone = process_cpu_seconds(tree.grandchild);
    double first = process_tree_cpu_seconds(tree.child);
    EXPECT_GE(first, child_alone + grandchild_alone);
    EXPECT_TRUE(eventually([&] { return process_tree_cpu_seconds(tree.child) > first; }));
    EXPECT_GE(process_tree_cpu_seconds(getpid()), first);

    kill(tree.grandchild, SIGKILL);
    kill(tree.child, SIGKILL);
    // Reaping removes the child's /proc entry, which the zero below depends on.
    waitpid(tree.child, nullptr, 0);
    EXPECT_EQ(process_tree_cpu_seconds(tree.child), 0);
    // Keeps the destructor from signalling ids that the system may have given to other processes.
    tree.child = tree.grandchild = -1;
}

TEST(ProcessTree, ANameHoldingAParenthesisStillCounts) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // A parser stopping at the first parenthesis would take 1 for the parent, not this test's
        // id.
        prctl(PR_SET_NAME, "evil) S 1 2", 0, 0, 0);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        burn_forever();
    }
    char c;
    // The byte is sent after the renaming, so the table read below must show the new name.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);

    EXPECT_TRUE(eventually([&] { return process_cpu_seconds(child) >= 0.05; }));
    PROCESS_TABLE table;
    procinfo_setup(table);
    ASSERT_EQ(table.count(child), 1u);
    EXPECT_STREQ(table[child].command, "evil) S 1 2");
    EXPECT_EQ(table[child].parent_pid, getpid());
    EXPECT_GE(table[child].user_seconds + table[child].system_seconds, 0.05);
    EXPECT_TRUE(table[getpid()].is_ours);
    EXPECT_GE(process_tree_cpu_seconds(getpid()), 0.05);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}
