/*
 * Tests the /proc parser and the tree queries on made-up stat lines, on directories laid out like
 * /proc and on tables built by hand, then compares the two ways of finding a tree on live
 * processes. For the directories, STAT_FIELDS values pass through stat_line and write_proc into
 * files, a setup function reads them into a table, and a query runs on that table. CPU times are
 * written in ticks of a hundredth of a second and resident memory in pages, so expected values are
 * converted. Summing a tree marks its records as visited, so a second sum over the same table
 * would not count them again.
 */
#include "support/process_table.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/testing/temp_slot.h"
#include "support/testing/stderr_capture.h"

namespace {

constexpr double MB = 1024 * 1024;

// The tests fill this by position, so the order of the members matters: {99, "a", 5, 300, 100} is
// process 99 with parent 5, 300 user ticks and 100 system ticks. vsize is in bytes, rss_pages in
// pages.
struct STAT_FIELDS {
    int pid;
    std::string name;
    int ppid = 1;
    unsigned long utime = 0, stime = 0;
    // The nice value is written as priority - 20, so 20 is nice 0 and 39 is nice 19.
    int priority = 20;
    unsigned long vsize = 0;
    long rss_pages = 0;
    unsigned long minflt = 0, majflt = 0;
};

// A /proc/<pid>/stat line as the kernel writes it (with its trailing fields).
std::string stat_line(const STAT_FIELDS& f) {
    // The parser needs 37 fields after the name, and the 37th is the 3 of "17 3"; the zeros behind
    // it are extra. The large number is the highest unsigned 64-bit value and would not fit a
    // signed field.
    return std::to_string(f.pid) + " (" + f.name + ") S " + std::to_string(f.ppid) + " 100 100 0 -1 4194560 " +
           std::to_string(f.minflt) + " 0 " + std::to_string(f.majflt) + " 0 " + std::to_string(f.utime) + " " +
           std::to_string(f.stime) + " 0 0 " + std::to_string(f.priority) + " " + std::to_string(f.priority - 20) +
           " 1 0 12345 " + std::to_string(f.vsize) + " " + std::to_string(f.rss_pages) +
           " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

// A directory laid out like /proc with the given processes.
void write_proc(const std::vector<STAT_FIELDS>& processes) {
    // Results of mkdir are ignored; if a directory is missing, the checks on the table fail. Tests
    // may add broken or partial entries afterwards.
    mkdir("proc", 0700);
    for (const STAT_FIELDS& p : processes) {
        std::string dir = "proc/" + std::to_string(p.pid);
        mkdir(dir.c_str(), 0700);
        TEMP_SLOT::write(dir + "/stat", stat_line(p));
    }
}

// Asked at run time, since the page size differs between machines.
long page_size() { return getpagesize(); }

}  // namespace

TEST(ParseStatLine, ReadsTheFieldsItUses) {
    STAT_FIELDS f{4242, "VBoxHeadless"};
    f.ppid = 77;
    f.utime = 250;
    f.stime = 130;
    f.vsize = 123456789;
    f.rss_pages = 1000;
    f.minflt = 40;
    f.majflt = 2;
    PROCESS_RECORD r;
    // The own id passed here is 1, so 4242 is not taken for this program.
    ASSERT_TRUE(parse_stat_line(stat_line(f).c_str(), 1, r));
    EXPECT_EQ(r.pid, 4242);
    EXPECT_EQ(r.parent_pid, 77);
    EXPECT_STREQ(r.command, "VBoxHeadless");
    // 250 ticks of a hundredth of a second.
    EXPECT_DOUBLE_EQ(r.user_seconds, 2.5);
    EXPECT_DOUBLE_EQ(r.system_seconds, 1.3);
    EXPECT_EQ(r.virtual_size, 123456789);
    EXPECT_EQ(r.resident_size, 1000.0 * page_size());
    // Minor and major faults added: 40 + 2.
    EXPECT_EQ(r.page_faults, 42);
    EXPECT_FALSE(r.is_ours);
    EXPECT_FALSE(r.is_low_priority);
    EXPECT_FALSE(r.visited);
    // Parsing one line cannot know the children; they are linked when the whole table is built.
    EXPECT_TRUE(r.children.empty());
}

TEST(ParseStatLine, CommandNameRunsToTheLastParenthesis) {
    struct CASE { const char* name; };
    // With "x) S 1 2 3" a parser stopping at the first ")" would still find a believable state and
    // a parent of 1. The real parent, 5, comes after the last one.
    const CASE cases[] = {{"a) b"}, {"x) S 1 2 3"}, {"(nested)"}, {") "}, {""}, {"tab\there"}};
    for (const CASE& c : cases) {
        PROCESS_RECORD r;
        ASSERT_TRUE(parse_stat_line(stat_line({99, c.name, 5, 300, 100}).c_str(), 1, r)) << c.name;
        EXPECT_STREQ(r.command, c.name);
        EXPECT_EQ(r.parent_pid, 5) << c.name;
        // 300 + 100 ticks make 4 seconds, which shows that the fields after the name did not
        // shift.
        EXPECT_DOUBLE_EQ(r.user_seconds + r.system_seconds, 4.0) << c.name;
    }
}

TEST(ParseStatLine, RejectsTextWithoutTheStatLayout) {
    // Cut before "17 3", this line keeps 35 of the 37 fields, among them all that end up in the
    // record, so only a check of the full count rejects it. The last case fails on its id, which
    // is not a number.
    const std::string good = stat_line({7, "ok"});
    const std::string cases[] = {
        "",
        "garbage",
        "7 (no closing parenthesis S 1 2",
        "7 ok) S 1",
        good.substr(0, good.find(" 17 3 ")),  // cut before the last two fields
        "x (name) S 1 100 100 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 12345 0 0 0 1 1 0 0 0 0 0 0 0 0 0 0 17 3",
    };
    for (const std::string& text : cases) {
        PROCESS_RECORD r;
        EXPECT_FALSE(parse_stat_line(text.c_str(), 1, r)) << text;
    }
}

TEST(ParseStatLine, MarksOurProcessesAndTheLowestPriority) {
    // A name counts as ours when it holds "kavro" in any mix of case, so "kavr_o" does not.
    // Priority 38 is one short of the lowest.
    struct CASE { int pid; const char* name; int priority; bool ours; bool low; };
    const CASE cases[] = {
        {10, "guestpilot", 20, true, false},  // our own id
        {11, "kavro_client", 20, true, false},
        {12, "myKaVrOapp", 20, true, false},
        {13, "KAVRO", 39, true, true},
        {14, "cruncher", 39, false, true},
        {15, "kavr_o", 38, false, false},
    };
    for (const CASE& c : cases) {
        PROCESS_RECORD r;
        ASSERT_TRUE(parse_stat_line(stat_line({c.pid, c.name, 1, 0, 0, c.priority}).c_str(), 10, r));
        EXPECT_EQ(r.is_ours, c.ours) << c.name;
        EXPECT_EQ(r.is_low_priority, c.low) << c.name;
    }
}

TEST(ProcinfoSetup, ReadsEveryParsableProcessAndLinksChildren) {
    TEMP_SLOT slot;
    // 31 is written before 25, and both must still come out in ascending order.
    write_proc({{1, "init", 0}, {20, "parent", 1}, {31, "child b", 20}, {25, "child a", 20},
                {40, "grandchild", 25}, {50, "orphan", 999}});
    // Neither "self" nor the file "uptime" is a number, so neither may become a record.
    mkdir("proc/self", 0700);
    mkdir("proc/60", 0700);
    TEMP_SLOT::write("proc/60/stat", "60 (broken");
    mkdir("proc/70", 0700);  // vanished: no stat file
    TEMP_SLOT::write("proc/uptime", "1 2");

    PROCESS_TABLE table;
    ASSERT_EQ(procinfo_setup_from("proc", 20, table), 0);
    std::vector<int> ids;
    // The ids are collected before the lookups below, because table[...] would add a record for an
    // id that is missing. The map yields them in ascending order.
    for (const auto& entry : table) ids.push_back(entry.first);
    EXPECT_EQ(ids, (std::vector<int>{1, 20, 25, 31, 40, 50}));
    EXPECT_EQ(table[1].children, (std::vector<int>{20}));
    EXPECT_EQ(table[20].children, (std::vector<int>{25, 31}));
    EXPECT_EQ(table[25].children, (std::vector<int>{40}));
    // Its parent 999 does not exist; the record is kept all the same and no record is made up for
    // the parent.
    EXPECT_TRUE(table[50].children.empty());
    EXPECT_TRUE(table[20].is_ours);
    EXPECT_STREQ(table[31].command, "child b");
}

TEST(ProcinfoSetup, TreeWalkFollowsEveryThreadsChildrenOnce) {
    TEMP_SLOT slot;
    write_proc({{20, "root", 1, 3, 1}, {25, "child", 20, 5}, {31, "thread child", 20, 7}, {40, "grandchild", 25, 11},
                {50, "outsider", 1, 100}});
    // Writes one thread's list of children; the task is given as "pid/task/tid", and the part
    // before the first slash is the process. The process directory must exist already. For a
    // second thread of the same process the first mkdir fails harmlessly.
    auto children = [](const std::string& task, const std::string& list) {
        std::string dir = "proc/" + task.substr(0, task.find('/'));
        mkdir((dir + "/task").c_str(), 0700);
        mkdir(("proc/" + task).c_str(), 0700);
        TEMP_SLOT::write("proc/" + task + "/children", list);
    };
    children("20/task/20", "25 70 ");   // 70 has gone: no stat file
    children("20/task/21", "31\n");     // a second thread of the root
    children("25/task/25", "40 20 ");   // a cycle back to the root is not followed again
    children("40/task/40", "");
    PROCESS_TABLE table;
    procinfo_setup_tree_from("proc", 20, 1, table);
    std::vector<int> ids;
    for (const auto& entry : table) ids.push_back(entry.first);
    // 50 is in the directory but in no list, so the walk never meets it. 31 has no task directory
    // and simply counts as having no children.
    EXPECT_EQ(ids, (std::vector<int>{20, 25, 31, 40}));
    EXPECT_EQ(table[20].children, (std::vector<int>{25, 31}));
    PROCESS_RECORD total;
    total.pid = 20;
    sum_process_tree(total, {}, table);
    // 26 ticks, 0.26 seconds: each member once in spite of the cycle, and without the outsider's
    // 100.
    EXPECT_DOUBLE_EQ(total.user_seconds, (3 + 5 + 7 + 11) / 100.0);
}

TEST(ProcinfoSetup, UnreadableProcGivesAnEmptyTable) {
    TEMP_SLOT slot;
    PROCESS_TABLE table;
    capture_stderr();
    // A missing directory is no error for the caller: the status stays 0 and only the message
    // tells.
    EXPECT_EQ(procinfo_setup_from("no_proc", 1, table), 0);
    EXPECT_EQ(captured_stderr(), "procinfo_setup(): can't open /proc\n");
    EXPECT_TRUE(table.empty());
}

TEST(SumProcessTree, AddsCpuOverTheTreeAndTakesTheLargestMemory) {
    TEMP_SLOT slot;
    // Keeps the sizes below whole megabytes on any page size: 256 pages when a page has 4096
    // bytes.
    const long pages_per_mb = static_cast<long>(MB) / page_size();
    write_proc({{1, "init", 0, 1000, 1000},
                {20, "VBoxHeadless", 1, 100, 50, 20, 100, 5 * pages_per_mb},
                {21, "child", 20, 10, 5, 20, 300, 10 * pages_per_mb},
                {22, "child", 20, 20, 5, 20, 200, 30 * pages_per_mb},
                {23, "grandchild", 22, 1, 1, 20, 50, 1 * pages_per_mb},
                {30, "unrelated", 1, 7000, 7000, 20, 9999, 99 * pages_per_mb}});
    PROCESS_TABLE table;
    procinfo_setup_from("proc", 1, table);
    PROCESS_RECORD total;
    total.pid = 20;
    sum_process_tree(total, {}, table);
    // 131 ticks, 1.31 seconds; neither the parent of the root nor the unrelated process adds to
    // it.
    EXPECT_DOUBLE_EQ(total.user_seconds, (100 + 10 + 20 + 1) / 100.0);
    EXPECT_DOUBLE_EQ(total.system_seconds, (50 + 5 + 5 + 1) / 100.0);
    // The total starts with the root's 5 MB and rises to the largest descendant, 30 MB, instead of
    // the sum of 46 MB. The virtual size goes from 100 to 300 in the same way.
    EXPECT_EQ(total.resident_size, 30 * MB);
    EXPECT_EQ(total.virtual_size, 300);
    for (int pid : {20, 21, 22, 23}) {
        EXPECT_TRUE(table[pid].is_ours) << pid;
        EXPECT_TRUE(table[pid].visited) << pid;
    }
    EXPECT_FALSE(table[30].is_ours);
    EXPECT_FALSE(table[1].visited);
}

TEST(SumProcessTree, CountsFurtherRootsAndMarksCommandsByName) {
    TEMP_SLOT slot;
    write_proc({{1, "init", 0}, {20, "a", 1, 100}, {30, "b", 1, 200}, {31, "b child", 30, 50},
                {40, "VBoxSVC", 1, 400}, {41, "VBoxSVC", 1, 400}});
    PROCESS_TABLE table;
    procinfo_setup_from("proc", 1, table);
    PROCESS_RECORD total;
    total.pid = 20;
    sum_process_tree(total, {30}, table, "VBoxSVC");
    // 100 for the first root, 200 for the second and 50 for its child: 350 ticks. The 400 of each
    // VBoxSVC process are left out, as a matching name only marks a record.
    EXPECT_DOUBLE_EQ(total.user_seconds, 3.5);
    EXPECT_TRUE(table[40].is_ours);
    EXPECT_TRUE(table[41].is_ours);
    EXPECT_FALSE(table[40].visited);  // named, but not summed

    PROCESS_RECORD gone;
    gone.pid = 12345;
    sum_process_tree(gone, {}, table);
    // A root that is not in the table adds nothing and is no error.
    EXPECT_EQ(gone.user_seconds + gone.system_seconds, 0);
}

TEST(SumProcessTree, ACycleInTheTableEndsTheWalk) {
    // Built by hand, with only the fields the walk needs, so that the children can form a ring.
    PROCESS_TABLE table;
    for (int pid : {5, 6, 7}) {
        table[pid].pid = pid;
        table[pid].user_seconds = 1;
    }
    table[5].children = {6};
    table[6].children = {7};
    table[7].children = {5};  // points back at the root
    PROCESS_RECORD total;
    total.pid = 5;
    sum_process_tree(total, {}, table);
    // One second for each of the three; the walk ends when 7 leads back to the visited 5.
    EXPECT_DOUBLE_EQ(total.user_seconds, 3);
}

TEST(SumForeignProcesses, LeavesOutOursLowPriorityAndVirtualBoxServices) {
    TEMP_SLOT slot;
    write_proc({{1, "init", 0, 100, 0, 20, 10},
                {2, "kavro_client", 1, 1000, 0, 20, 1000},
                {3, "cruncher", 1, 2000, 0, 39, 1000},
                {4, "VBoxSVC", 1, 3000, 0, 20, 1000},
                {5, "VBoxXPCOMIPCD", 1, 4000, 0, 20, 1000},
                {6, "vboxsvc", 1, 200, 100, 20, 20},  // the service names are case-sensitive
                {7, "guestpilot", 1, 5000, 0, 20, 1000}});
    PROCESS_TABLE table;
    procinfo_setup_from("proc", 7, table);
    PROCESS_RECORD total;
    total.user_seconds = 99;  // stale values are reset
    total.resident_size = 99;
    sum_foreign_processes(total, table);
    // Only init and the lower-case "vboxsvc" remain: 100 + 200 ticks of user time, 100 of system
    // time, and 10 + 20 bytes of virtual size.
    EXPECT_DOUBLE_EQ(total.user_seconds, 3.0);
    EXPECT_DOUBLE_EQ(total.system_seconds, 1.0);
    EXPECT_EQ(total.virtual_size, 30);
    // No process here has resident pages, so 0 proves that the stale 99 was cleared.
    EXPECT_EQ(total.resident_size, 0);
}

TEST(ListDescendants, ChildrenComeBeforeTheirOwnDescendants) {
    TEMP_SLOT slot;
    write_proc({{1, "init", 0}, {10, "root", 1}, {11, "a", 10}, {12, "b", 10}, {13, "a1", 11},
                {14, "a1x", 13}, {15, "b1", 12}, {16, "leaf", 1}});
    struct CASE { int pid; std::vector<int> expected; };
    // The walk goes down before it goes sideways: 11 is followed by 13 and 14 from its own branch,
    // and only then come 12 and its child 15.
    const CASE cases[] = {
        {10, {11, 13, 14, 12, 15}},
        {16, {}},
        {999, {}},
    };
    for (const CASE& c : cases) {
        PROCESS_TABLE table;
        procinfo_setup_from("proc", 1, table);
        std::vector<int> got = {42};  // emptied first
        list_descendants_in_table(table, c.pid, got);
        EXPECT_EQ(got, c.expected) << c.pid;
    }
}

namespace {

// Uses about `seconds` of CPU time (the process's own clock, not the wall's).
void burn_cpu(double seconds) {
    struct timespec t;
    // A forked child's CPU clock starts at zero, so each process measures only its own work.
    auto used = [&] {
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return t.tv_sec + t.tv_nsec / 1e9;
    };
    double until = used() + seconds;
    volatile unsigned long spin = 0;
    while (used() < until) ++spin;
}

// A real tree in a process group of its own: the root, two children and a
// grandchild below the second, each with some CPU time and then waiting.
// The unrelated process beside it must not count.
struct PROCESS_TREE {
    // -1 marks a process that was never started; the destructor and the test both check for it.
    pid_t root = -1;
    pid_t outsider = -1;
    PROCESS_TREE() {
        int ready[2];
        if (pipe(ready) != 0) return;
        // Body of every process in the tree: forks the wanted grandchildren, uses three ticks of
        // CPU time, reports one byte and then waits. It never returns, so no child runs on into
        // the test.
        auto member = [&](int grandchildren) {
            for (int i = 0; i < grandchildren; ++i) {
                if (fork() == 0) {
                    burn_cpu(0.03);
                    if (write(ready[1], "g", 1) != 1) _exit(1);
                    for (;;) pause();
                }
            }
            burn_cpu(0.03);
            if (write(ready[1], "c", 1) != 1) _exit(1);
            for (;;) pause();
        };
        root = fork();
        if (root == 0) {
            // Done before the forks below, so that the descendants inherit the group and one
            // signal can reach them all.
            setpgid(0, 0);
            if (fork() == 0) member(0);
            if (fork() == 0) member(1);
            // The root takes part as a member itself, after starting its children.
            member(0);
        }
        outsider = fork();
        if (outsider == 0) member(0);
        char byte;
        // One byte from each process: the root, its two children, the grandchild and the outsider.
        // After the fifth, all have done their work and their CPU times stay almost still.
        for (int i = 0; i < 5; ++i)
            if (read(ready[0], &byte, 1) != 1) break;
        close(ready[0]);
        close(ready[1]);
    }
    ~PROCESS_TREE() {
        // The check matters: with root at -1, the negated id would be 1 and the signal would go to
        // process 1.
        if (root > 0) {
            kill(-root, SIGKILL);
            // Only the root is a child of this process; its descendants cannot be waited for here.
            waitpid(root, nullptr, 0);
        }
        // Here too -1 must not get through, as kill would take it for every process it may signal.
        if (outsider > 0) {
            kill(outsider, SIGKILL);
            waitpid(outsider, nullptr, 0);
        }
    }
};

}  // namespace

TEST(ProcessTreeWalk, FindsTheSameTreeAndTotalsAsTheFullScan) {
    if (!kernel_lists_children()) GTEST_SKIP() << "this kernel lists no children in /proc";
    PROCESS_TREE tree;
    ASSERT_GT(tree.root, 0);

    PROCESS_TABLE walked;
    procinfo_setup_tree_from("/proc", tree.root, getpid(), walked);
    PROCESS_TABLE full;
    procinfo_setup(full);
    std::vector<int> expected;
    list_descendants_in_table(full, tree.root, expected);
    // The list of descendants leaves out the root, while the walked table includes it.
    expected.push_back(tree.root);
    // The list runs branch by branch, the map by ascending id, so it is sorted before the two are
    // compared.
    std::sort(expected.begin(), expected.end());
    std::vector<int> found;
    for (const auto& [pid, record] : walked) found.push_back(pid);
    EXPECT_EQ(found, expected);
    // The root, two children and one grandchild.
    EXPECT_EQ(found.size(), 4u);
    EXPECT_EQ(walked.count(tree.outsider), 0u);
    EXPECT_EQ(walked[tree.root].children.size(), 2u);

    // Every member has done its work, so both readings see the same times
    // (read again when a member was charged a last tick in between).
    double by_walk = 0, by_scan = -1;
    // The starting values 0 and -1 differ, so the readings are taken at least once, and at most
    // five times.
    for (int attempt = 0; attempt < 5 && by_walk != by_scan; ++attempt) {
        by_walk = process_tree_cpu_seconds(tree.root);
        by_scan = process_tree_cpu_seconds_full_scan(tree.root);
    }
    // At least two ticks of each member's three; a sum of hundredths may fall
    // a rounding below the literal (0.07999999999999999).
    EXPECT_GE(by_walk, 0.08 - 1e-9);
    // Both sides add up the same hundredths, so they agree once no tick falls between the
    // readings.
    EXPECT_DOUBLE_EQ(by_walk, by_scan);
}

TEST(ProcessTreeWalk, AGoneRootGivesAnEmptyTable) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Without this the zombie would still have a stat file and the table would not be empty.
    waitpid(gone, nullptr, 0);
    PROCESS_TABLE table;
    procinfo_setup_tree_from("/proc", gone, getpid(), table);
    EXPECT_TRUE(table.empty());
    // 0 is also the answer for a tree that has used no time, so a caller cannot tell the two apart
    // by it.
    EXPECT_EQ(process_tree_cpu_seconds(gone), 0.0);
}
