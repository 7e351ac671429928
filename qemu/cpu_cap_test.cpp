/*
 * Checks the two ways of capping the processor share, with no real cgroup or QEMU process. The
 * parsing and quota tests are plain input and output. The CgroupRoot tests build a directory tree
 * that looks like a cgroup mount, let CGROUP_CPU_CAP attach to it, and read back the text written
 * to the control files. The DutyCycle tests drive DUTY_CYCLE from a fake clock and record each
 * stop or continue with its time, so the stopped share can be added up from the list.
 */
#include "qemu/cpu_cap.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"

namespace {

// The same two strings serve three calls, so the test also shows that results left from an earlier
// call are cleared when a path is absent.
TEST(CpuCap, OwnCgroupsFromProcSelf) {
    std::string v2, v1;
    parse_own_cgroups("12:cpu,cpuacct:/user/1000\n5:memory:/m\n0::/user.slice/session-1.scope\n", v2, v1);
    EXPECT_EQ("/user.slice/session-1.scope", v2);
    EXPECT_EQ("/user/1000", v1);
    parse_own_cgroups("0::/\n", v2, v1);
    EXPECT_EQ("/", v2);
    EXPECT_EQ("", v1);
    // Each line here must be refused: "cpuacct" is not the cpu controller though it begins with
    // the same letters, "broken" has no fields, "relative" lacks the leading slash, and the last
    // path climbs out with "..".
    parse_own_cgroups("3:cpuacct:/x\nbroken\n0::relative\n4:cpu:/../escape\n", v2, v1);
    EXPECT_EQ("", v2);
    EXPECT_EQ("", v1);
}

TEST(CpuCap, QuotaIsAShareOfTheMachinesCpus) {
    // The quota is percent / 100 * cpus * period: 25% of 4 CPUs in 100000 us is 100000, one whole
    // core. Percentages outside 1 to 99 and a machine with no CPUs give 0, which means no cap.
    struct CASE {
        int percent, cpus;
        long quota;
    } cases[] = {{50, 1, 50000}, {50, 2, 100000}, {25, 4, 100000}, {100, 1, 0}, {0, 1, 0},
                 {150, 1, 0},    {-5, 1, 0},      {1, 1, 1000},     {50, 0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(c.quota, cpu_quota_us(c.percent, c.cpus, 100000)) << c.percent << "% of " << c.cpus;
}

// A cgroup folder as the kernel shows one: the files a new child gets appear
// because the test made them in advance.
struct CgroupRoot : ::testing::Test {
    TEMP_SLOT slot;
    // Makes each parent in turn, as mkdir creates one level only: "cg/user" gives "cg", then
    // "cg/user" once find returns npos. The result of mkdir is ignored, so a second call may share
    // parents with the first.
    void make(const std::string& dir, std::initializer_list<const char*> files) {
        std::string path;
        for (size_t at = 0; at != std::string::npos;) {
            at = dir.find('/', at + 1);
            path = dir.substr(0, at);
            mkdir(path.c_str(), 0755);
        }
        for (const char* f : files) TEMP_SLOT::write(dir + "/" + f, "");
    }
};

TEST_F(CgroupRoot, V2WritesCpuMaxAndMovesTheProcess) {
    make("cg", {"cgroup.controllers"});
    // The child's name must end in the pid given to attach, or attach would make a new, empty
    // directory without cpu.max.
    make("cg/user/guestpilot-qemu-4242", {"cpu.max", "cgroup.procs"});
    CGROUP_CPU_CAP cap;
    std::string why;
    ASSERT_EQ(0, cap.attach(slot.file("cg"), "0::/user\n", 4242, why)) << why;
    EXPECT_TRUE(cap.is_v2());
    EXPECT_EQ("4242", TEMP_SLOT::read("cg/user/guestpilot-qemu-4242/cgroup.procs"));
    ASSERT_EQ(0, cap.set(50, 2));
    // Quota first, then period: 50% of 2 CPUs is 100000 us in each 100000 us.
    EXPECT_EQ("100000 100000", TEMP_SLOT::read("cg/user/guestpilot-qemu-4242/cpu.max"));
    ASSERT_EQ(0, cap.set(100, 2));
    EXPECT_EQ("max 100000", TEMP_SLOT::read("cg/user/guestpilot-qemu-4242/cpu.max"));
}

// The child gets no cpu.max here, since a plain directory does not react to "+cpu". That stands
// for a kernel that refuses the controller, so attach must undo its work and fail.
TEST_F(CgroupRoot, V2WithoutTheCpuControllerEnablesItOrGivesUp) {
    make("cg", {"cgroup.controllers", "cgroup.subtree_control"});
    CGROUP_CPU_CAP cap;
    std::string why;
    EXPECT_EQ(-1, cap.attach(slot.file("cg"), "0::/\n", 4242, why));
    EXPECT_EQ("+cpu", TEMP_SLOT::read("cg/cgroup.subtree_control"));
    EXPECT_NE(std::string::npos, why.find("not delegated")) << why;
    EXPECT_FALSE(TEMP_SLOT::exists("cg/guestpilot-qemu-4242"));  // nothing left behind
    EXPECT_FALSE(cap.attached());
    EXPECT_EQ(-1, cap.set(50, 1));
}

TEST_F(CgroupRoot, V1WritesPeriodAndQuota) {
    make("cg/cpu,cpuacct", {"cpu.cfs_quota_us"});
    make("cg/cpu,cpuacct/jobs/guestpilot-qemu-7", {"cpu.cfs_quota_us", "cpu.cfs_period_us", "cgroup.procs"});
    CGROUP_CPU_CAP cap;
    std::string why;
    // The text also holds a v2 path, but the tree has no cgroup.controllers, so the v1 entry has
    // to be the one used.
    ASSERT_EQ(0, cap.attach(slot.file("cg"), "4:cpu,cpuacct:/jobs\n0::/\n", 7, why)) << why;
    EXPECT_FALSE(cap.is_v2());
    ASSERT_EQ(0, cap.set(30, 1));
    EXPECT_EQ("100000", TEMP_SLOT::read("cg/cpu,cpuacct/jobs/guestpilot-qemu-7/cpu.cfs_period_us"));
    EXPECT_EQ("30000", TEMP_SLOT::read("cg/cpu,cpuacct/jobs/guestpilot-qemu-7/cpu.cfs_quota_us"));
    ASSERT_EQ(0, cap.set(0, 1));
    // In cgroup v1 a quota of -1 lifts the limit; 0 is not a valid quota there.
    EXPECT_EQ("-1", TEMP_SLOT::read("cg/cpu,cpuacct/jobs/guestpilot-qemu-7/cpu.cfs_quota_us"));
    EXPECT_EQ("7", TEMP_SLOT::read("cg/cpu,cpuacct/jobs/guestpilot-qemu-7/cgroup.procs"));
}

TEST_F(CgroupRoot, NoCgroupToUse) {
    make("cg", {});
    CGROUP_CPU_CAP cap;
    std::string why;
    EXPECT_EQ(-1, cap.attach(slot.file("cg"), "0::/\n", 1, why));  // v2 path but no v2 mount
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(-1, cap.attach(slot.file("cg"), "4:cpu:/x\n", 1, why));  // v1 path, no cpu mount
    EXPECT_EQ(-1, cap.attach(slot.file("missing"), "0::/\n", 1, why));
}

// The stop/continue cap on the fake clock: signals recorded with their times.
struct DutyCycle : ::testing::Test {
    // Declared first because members are initialized in order, and start below must be read from
    // the fake clock. The lambda in cycle uses start before its declaration, which is fine as the
    // constructor only stores it.
    FAKE_CLOCK_SCOPE clock;
    std::vector<std::pair<double, bool>> signals;
    DUTY_CYCLE cycle{[this](bool run) { signals.push_back({monotonic_seconds() - start, run}); }};
    double start = monotonic_seconds();

    // Runs the cycle for `seconds` of fake time; returns the time spent stopped.
    double run_for(double seconds) {
        // The end counts from the fixture's start, not from the current time, so a second call has
        // to name a larger total to run at all.
        const double end = start + seconds;
        cycle.run([&] { return monotonic_seconds() < end; });
        // Pairs each stop with the continue after it. A stop with no continue would add nothing,
        // so the sum relies on run() leaving the process running.
        double stopped = 0, since = 0;
        bool running = true;
        for (const auto& s : signals) {
            if (!s.second && running) since = s.first;
            if (s.second && !running) stopped += s.first - since;
            running = s.second;
        }
        return stopped;
    }
};

TEST_F(DutyCycle, HalfTheTimeStoppedInFifthOfASecondPeriods) {
    cycle.set_percent(50);
    const double stopped = run_for(10);
    // Fifty periods of 0.2 s, each stopped for 0.1 s, make 5 s; the tolerance allows for about one
    // stopped phase at the edge.
    EXPECT_NEAR(5.0, stopped, 0.11);
    EXPECT_NEAR(100, static_cast<double>(signals.size()), 2);  // a stop and a continue per period
    ASSERT_FALSE(signals.empty());
    EXPECT_FALSE(signals.front().second);
    EXPECT_TRUE(signals.back().second);  // always left running
    EXPECT_FALSE(cycle.stopped());
}

TEST_F(DutyCycle, ShareFollowsThePercent) {
    cycle.set_percent(20);
    // At 20% each period is stopped for 0.16 s, and fifty of them make 8 s.
    EXPECT_NEAR(8.0, run_for(10), 0.2);
}

TEST_F(DutyCycle, NoCapSendsNothingAndLiftingOneContinuesTheProcess) {
    cycle.set_percent(100);
    run_for(5);
    EXPECT_TRUE(signals.empty());
    cycle.set_percent(10);
    EXPECT_GT(cycle.step(monotonic_seconds()), monotonic_seconds());
    EXPECT_TRUE(cycle.stopped());
    cycle.set_percent(0);  // 0 means no cap
    // The stopped phase still has time left at this moment, so the continue must come from lifting
    // the cap and not from the phase ending.
    cycle.step(monotonic_seconds());
    EXPECT_FALSE(cycle.stopped());
    ASSERT_EQ(2u, signals.size());
    EXPECT_TRUE(signals.back().second);
}

// Uncapped, there is no phase to wait for: a cap takes effect at the next
// step, even one at the very same moment, whatever that moment's fraction.
TEST_F(DutyCycle, ACapSetWhileUncappedStopsAtTheNextStep) {
    for (double fraction : {0.0, 0.1, 0.2, 0.3, 0.7, 0.999999}) {
        SCOPED_TRACE(fraction);
        const double now = start + 1000 + fraction;
        // One cycle serves all the fractions, so this first lifts the cap left by the previous
        // round, whose phase may not be over yet.
        cycle.set_percent(100);
        cycle.step(now);
        cycle.set_percent(30);
        EXPECT_NEAR(now + 0.14, cycle.step(now), 1e-6);  // stopped for the other 70 % of 0.2 s
        EXPECT_TRUE(cycle.stopped());
    }
}

}  // namespace
