// A cap on the QEMU process's share of the processor.
//
// Where this program may create a cgroup (a delegated subtree, or root), the
// kernel enforces the cap: cgroup v2 "cpu.max" or v1 "cpu.cfs_quota_us".
// Otherwise, as for most unprivileged users, the process is stopped and
// continued in slices: in every DUTY_CYCLE::PERIOD_SECONDS it runs for the
// allowed share and is stopped (SIGSTOP) for the rest.
//
// The percentage is of the machine's virtual CPUs, as VirtualBox's execution
// cap is: 50% of a 2-CPU machine is one host core's worth.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// The cgroup paths in /proc/self/cgroup text: the v2 path ("0::/a/b") and the
// v1 path of the cpu controller ("N:cpu,cpuacct:/a/b"); "" when absent.
void parse_own_cgroups(const std::string& text, std::string& v2_path, std::string& v1_cpu_path);

// The quota for `percent` of `cpus` CPUs in a `period_us` period; 0 means no cap.
long cpu_quota_us(int percent, int cpus, long period_us);

class CGROUP_CPU_CAP {
public:
    static constexpr long PERIOD_US = 100000;

    // `root` is the cgroup file system's mount ("/sys/fs/cgroup"); `own_cgroups`
    // is the text of /proc/self/cgroup. Creates "guestpilot-qemu-<pid>" beside
    // this process's cgroup's children and moves `pid` into it.
    // 0, or -1 with `why` saying why this host gives no cgroup to use.
    int attach(const std::string& root, const std::string& own_cgroups, int pid, std::string& why);
    bool attached() const { return !directory_.empty(); }
    bool is_v2() const { return v2_; }
    const std::string& directory() const { return directory_; }

    // Writes the quota; percent 100 or more (or 0) removes the cap. 0 or -1.
    int set(int percent, int cpus);
    // Removes the cgroup (once its process has ended or been moved out).
    void remove();

private:
    std::string directory_;
    bool v2_ = false;
};

// The stop/continue cap. step() does the work of one moment and says when the
// next is due; run() loops over it on the clock seam until stopped.
class DUTY_CYCLE {
public:
    static constexpr double PERIOD_SECONDS = 0.2;
    static constexpr long long PERIOD_MICROSECONDS = 200000;

    // `signal_process(true)` continues the process, `(false)` stops it.
    explicit DUTY_CYCLE(std::function<void(bool run)> signal_process) : signal_(std::move(signal_process)) {}

    void set_percent(int percent);  // clamped to 0..100; 0 and 100 mean no cap
    int percent() const { return percent_.load(); }

    // Acts for time `now`: stops or continues the process when a phase ends.
    // Returns the time of the next phase change. Phases are kept in whole
    // microseconds, so whether one has ended never depends on how a build
    // rounds its floating point; without a cap there is no phase, and a cap
    // set later starts its cycle at the next step.
    double step(double now);
    bool stopped() const { return stopped_; }

    // Runs step after step until `keep_going` is false; the process is left running.
    void run(const std::function<bool()>& keep_going);

private:
    std::function<void(bool)> signal_;
    std::atomic<int> percent_{100};
    bool stopped_ = false;
    long long phase_end_us_ = 0;  // on the clock seam's monotonic time, in microseconds
};

// DUTY_CYCLE on a thread of its own, for the life of the machine.
class DUTY_CYCLE_THREAD {
public:
    explicit DUTY_CYCLE_THREAD(int pid);
    ~DUTY_CYCLE_THREAD();
    void set_percent(int percent) { cycle_.set_percent(percent); }

private:
    DUTY_CYCLE cycle_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};
