/*
 * Limits the processor time of a running process in two independent ways. CGROUP_CPU_CAP moves the
 * process into a cgroup directory of its own and writes a quota there; attach() has to succeed
 * before set() can work, and remove() ends its use. DUTY_CYCLE instead stops and continues the
 * process in turns: step() decides the phase and returns when it wants to be called next, run()
 * sleeps between steps, and DUTY_CYCLE_THREAD drives run() on a thread with real signals.
 */
#include "qemu/cpu_cap.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "support/clock.h"
#include "support/file_util.h"

// Lines have the form "id:controllers:path". "0::/user.slice" sets the v2 path, and
// "4:cpu,cpuacct:/jobs" sets the v1 path because "cpu" is one of its comma-separated names. A path
// holding "/.." is skipped, as it would lead outside the mounted tree when appended to the root.
void parse_own_cgroups(const std::string& text, std::string& v2_path, std::string& v1_cpu_path) {
    v2_path.clear();
    v1_cpu_path.clear();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t first = line.find(':');
        size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) continue;
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            v2_path = path;
            continue;
        }
        std::istringstream names(controllers);
        std::string name;
        while (std::getline(names, name, ','))
            if (name == "cpu") v1_cpu_path = path;
    }
}

// Returns 0 for "no limit", which covers 100 percent and also 0 or less. With a period of 100000,
// 50 percent on 2 CPUs gives 50000 * 2 = 100000, one full core's worth of time.
long cpu_quota_us(int percent, int cpus, long period_us) {
    if (percent <= 0 || percent >= 100 || cpus < 1) return 0;
    long quota = period_us * percent / 100 * cpus;
    return quota < 1000 ? 1000 : quota;  // the kernel's smallest quota is 1 ms
}

static bool write_text(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "we");
    if (!f) return false;
    bool ok = fputs(text.c_str(), f) >= 0;
    // The text is buffered, so a value the kernel rejects usually shows up only when fclose()
    // flushes it.
    return fclose(f) == 0 && ok;
}

static bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int CGROUP_CPU_CAP::attach(const std::string& root, const std::string& own_cgroups, int pid, std::string& why) {
    std::string v2_path, v1_path;
    parse_own_cgroups(own_cgroups, v2_path, v1_path);
    std::string parent;
    // On a host with both hierarchies mounted, a root without cgroup.controllers falls through to
    // the v1 branch even if a v2 path was found.
    if (exists(root + "/cgroup.controllers") && !v2_path.empty()) {
        v2_ = true;
        parent = root + (v2_path == "/" ? "" : v2_path);
    } else if (!v1_path.empty()) {
        v2_ = false;
        const std::string mount = exists(root + "/cpu,cpuacct") ? root + "/cpu,cpuacct" : root + "/cpu";
        if (!exists(mount + "/cpu.cfs_quota_us")) {
            why = "no cgroup cpu controller mounted at " + root;
            return -1;
        }
        parent = mount + (v1_path == "/" ? "" : v1_path);
    } else {
        why = "this process is in no cgroup with a cpu controller";
        return -1;
    }
    const std::string dir = parent + "/guestpilot-qemu-" + std::to_string(pid);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        why = "cannot create " + dir + ": " + strerror(errno);
        return -1;
    }
    if (v2_ && !exists(dir + "/cpu.max")) {
        // The cpu controller must be enabled for the parent's children.
        write_text(parent + "/cgroup.subtree_control", "+cpu");
        // The write's result is not looked at: cpu.max appearing in the child is the proof that
        // the controller is enabled.
        if (!exists(dir + "/cpu.max")) {
            rmdir(dir.c_str());
            why = "the cpu controller is not delegated to " + parent;
            return -1;
        }
    }
    if (!write_text(dir + "/cgroup.procs", std::to_string(pid))) {
        why = "cannot move the process into " + dir + ": " + strerror(errno);
        rmdir(dir.c_str());
        return -1;
    }
    // Set last, so that after a failed first attach set() still returns -1.
    directory_ = dir;
    return 0;
}

int CGROUP_CPU_CAP::set(int percent, int cpus) {
    if (directory_.empty()) return -1;
    const long quota = cpu_quota_us(percent, cpus, PERIOD_US);
    // "No limit" is spelled "max" in v2 and -1 in v1.
    if (v2_) {
        const std::string value = (quota ? std::to_string(quota) : std::string("max")) + " " + std::to_string(PERIOD_US);
        return write_text(directory_ + "/cpu.max", value) ? 0 : -1;
    }
    if (!write_text(directory_ + "/cpu.cfs_period_us", std::to_string(PERIOD_US))) return -1;
    return write_text(directory_ + "/cpu.cfs_quota_us", quota ? std::to_string(quota) : std::string("-1")) ? 0 : -1;
}

void CGROUP_CPU_CAP::remove() {
    // rmdir() fails while the cgroup still holds a process, so the process should have ended
    // before this call.
    if (!directory_.empty()) rmdir(directory_.c_str());
    directory_.clear();
}

void DUTY_CYCLE::set_percent(int percent) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    percent_.store(percent == 0 ? 100 : percent);
}

double DUTY_CYCLE::step(double now) {
    // Whole microseconds make a wake-up at exactly the returned time compare equal to the phase
    // end, not a rounding error before it.
    const long long now_us = std::llround(now * 1e6);
    const int percent = percent_.load();
    if (percent >= 100) {
        // A process stopped by an earlier phase must be continued here, as no later phase change
        // would do it. Ending the phase now lets a lower percentage take effect at the next step.
        if (stopped_) signal_(true);
        stopped_ = false;
        phase_end_us_ = now_us;
        return now + PERIOD_SECONDS;
    }
    // A new percentage below 100 waits for the running phase to end. At 25, the process then runs
    // for a quarter of the period and is stopped for the other three quarters.
    if (now_us < phase_end_us_) return phase_end_us_ / 1e6;
    const long long run_us = PERIOD_MICROSECONDS * percent / 100;
    // A phase change: a stopped process runs next, a running one is stopped.
    if (stopped_) {
        signal_(true);
        stopped_ = false;
        phase_end_us_ = now_us + run_us;
    } else {
        signal_(false);
        stopped_ = true;
        phase_end_us_ = now_us + (PERIOD_MICROSECONDS - run_us);
    }
    return phase_end_us_ / 1e6;
}

void DUTY_CYCLE::run(const std::function<bool()>& keep_going) {
    while (keep_going()) {
        const double now = monotonic_seconds();
        const double next = step(now);
        kavro_sleep(next - now);
    }
    // Without this, ending the loop during a stopped phase would leave the process frozen.
    if (stopped_) signal_(true);
    stopped_ = false;
}

// The thread uses `cycle_` and `running_` at once, so both must be declared before `thread_`:
// members are built in declaration order, whatever this list says.
DUTY_CYCLE_THREAD::DUTY_CYCLE_THREAD(int pid)
    : cycle_([pid](bool run) { kill(pid, run ? SIGCONT : SIGSTOP); }),
      thread_([this] { cycle_.run([this] { return running_.load(); }); }) {}

DUTY_CYCLE_THREAD::~DUTY_CYCLE_THREAD() {
    // The flag is read between sleeps, so join() can wait for the current sleep to finish.
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}
