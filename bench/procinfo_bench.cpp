// Adding up a process tree's CPU time from /proc on a machine with a few
// hundred processes: the walk of a machine-sized tree through the kernel's
// children lists (process_tree_cpu_seconds) against the scan of every process
// it falls back to (process_tree_cpu_seconds_full_scan), and that scan against
// its floor (open, read and close of every /proc/[pid]/stat, nothing parsed)
// and against `ps -e -o pid,ppid,utime,stime` as a command.
#include <benchmark/benchmark.h>
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "support/process_table.h"

// Times four ways of reading process CPU times and turns the results into comparison rows. Before
// the benchmarks run, main forks one child to serve as the machine and enough sleepers to fill up
// /proc, and stores the machine's pid in machine_pid, which both tree benchmarks read. Then
// run_benchmarks takes over, with rows as the function that builds the report. The rows find their
// figures through benchmark names given as strings, so renaming a benchmark function means
// changing those strings too. The sleepers must live until the run is over, which is why their
// pipes are closed only afterwards.
extern char** environ;

namespace {

// A floor, not an exact size: with 180 processes present main starts 120 sleepers, and with 300 or
// more it starts none.
const int WANTED_PROCESSES = 300;

// Counts the /proc entries whose name begins with a digit, one per process. It gives 0 when /proc
// cannot be opened, and main then starts the full 300 sleepers.
int count_processes() {
    DIR* dir = opendir("/proc");
    if (!dir) return 0;
    int count = 0;
    while (struct dirent* entry = readdir(dir)) count += isdigit(static_cast<unsigned char>(entry->d_name[0])) ? 1 : 0;
    closedir(dir);
    return count;
}

// Children that only wait: each ends when its pipe reaches end of file, that
// is when this process closes it or dies, so none outlives the benchmark.
std::vector<pid_t> start_sleepers(int count, int& write_end) {
    std::vector<pid_t> pids;
    int ends[2];
    // On this early return write_end keeps the caller's value, so main's -1 still tells it that
    // there is nothing to close.
    if (count <= 0 || pipe(ends) != 0) return pids;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            // The child must drop its inherited copy of the write end; holding it, the child would
            // keep its own pipe open and never read end of file.
            close(ends[1]);
            char c;
            while (read(ends[0], &c, 1) > 0) {
            }
            // _exit leaves out the exit handlers and stdio buffers copied from the parent, which
            // are the parent's to run and flush.
            _exit(0);
        }
        // A failed fork is passed over, so the list can be shorter than count.
        if (pid > 0) pids.push_back(pid);
    }
    close(ends[0]);
    write_end = ends[1];
    return pids;
}

// The machine's stand-in: one waiting process of its own.
pid_t machine_pid = 0;

void BM_tree_walk(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) seconds = process_tree_cpu_seconds(machine_pid);
    benchmark::DoNotOptimize(seconds);
    // Asked after the loop, outside the timing. The error keeps a fallback scan from being
    // reported as a walk.
    if (!kernel_lists_children()) state.SkipWithError("no children lists in /proc: the walk is the full scan");
}

// Times the full scan, in spite of the name; the function called process_tree_cpu_seconds is timed
// by BM_tree_walk.
void BM_process_tree_cpu_seconds(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) seconds = process_tree_cpu_seconds_full_scan(machine_pid);
    benchmark::DoNotOptimize(seconds);
    // Counted once the timed loop is over, so this pass through /proc costs the result nothing.
    // The rows read the counter back for their labels.
    state.counters["processes"] = count_processes();
}

void BM_stat_scan_floor(benchmark::State& state) {
    char path[300];
    char text[1024];
    size_t bytes = 0;
    for (auto _ : state) {
        DIR* dir = opendir("/proc");
        if (!dir) break;
        while (struct dirent* entry = readdir(dir)) {
            if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
            snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            // A process can end between the directory read and the open; its entry is skipped.
            if (fd < 0) continue;
            ssize_t n = read(fd, text, sizeof text);
            if (n > 0) bytes += static_cast<size_t>(n);
            close(fd);
        }
        closedir(dir);
    }
    benchmark::DoNotOptimize(bytes);
}

void BM_ps_command(benchmark::State& state) {
    char program[] = "ps", all[] = "-e", format_option[] = "-o", format[] = "pid,ppid,utime,stime";
    char* argv[] = {program, all, format_option, format, nullptr};
    size_t bytes = 0;
    for (auto _ : state) {
        int ends[2];
        // Close-on-exec keeps both original ends out of ps, which gets only the duplicate on
        // descriptor 1, as dup2 clears the flag there.
        if (pipe2(ends, O_CLOEXEC) != 0) break;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        pid_t pid = 0;
        int error = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // Has to come before the read loop: while this process held a write end, read would block
        // instead of returning 0 after ps exits.
        close(ends[1]);
        char buffer[8192];
        ssize_t n;
        while (error == 0 && (n = read(ends[0], buffer, sizeof buffer)) > 0) bytes += static_cast<size_t>(n);
        close(ends[0]);
        // Reaping in each iteration keeps finished ps processes from staying in /proc as zombies
        // and lengthening the later scans.
        int status = 0;
        if (error == 0) waitpid(pid, &status, 0);
        else state.SkipWithError("ps could not be started");
    }
    benchmark::DoNotOptimize(bytes);
}

// Real time is used throughout so that the four compare; the CPU time of this process would miss
// the work ps does in its own.
BENCHMARK(BM_tree_walk)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_process_tree_cpu_seconds)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_stat_scan_floor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ps_command)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::vector<BENCH_ROW> rows(const BENCH_RESULTS& r) {
    std::string processes = std::to_string(static_cast<int>(r.counter("BM_process_tree_cpu_seconds", "processes")));
    BENCH_ROW walk = time_row(r,
                              "machine's CPU time, walk of its tree (process_tree_cpu_seconds, " + processes +
                                  " processes on the host) vs the full scan",
                              "BM_tree_walk", "BM_process_tree_cpu_seconds", 0);
    // The walk is shown for information, so this text replaces the target, while the two rows
    // below keep the one time_row gives them.
    walk.target = "reported";
    return {walk,
            time_row(r, "full scan (process_tree_cpu_seconds_full_scan, " + processes + " processes) vs bare /proc stat scan",
                     "BM_process_tree_cpu_seconds", "BM_stat_scan_floor", 1.3),
            time_row(r, "full scan (" + processes + " processes) vs `ps -e -o pid,ppid,utime,stime`",
                     "BM_process_tree_cpu_seconds", "BM_ps_command", 0.4)};
}

}  // namespace

int main(int argc, char** argv) {
    int machine_end = -1;
    std::vector<pid_t> machine = start_sleepers(1, machine_end);
    // Without the child, the benchmark measures its own tree, which then includes the sleepers
    // started below.
    machine_pid = machine.empty() ? getpid() : machine.front();
    int write_end = -1;
    // The machine's child already runs and is part of the count.
    std::vector<pid_t> sleepers = start_sleepers(WANTED_PROCESSES - count_processes(), write_end);
    int rc = run_benchmarks(argc, argv, rows);
    // Both pipes are closed before the first waitpid. The sleepers were forked while machine_end
    // was open and hold copies of it, so the machine's child reaches end of file only after they
    // have exited as well.
    if (write_end >= 0) close(write_end);
    if (machine_end >= 0) close(machine_end);
    for (pid_t pid : machine) waitpid(pid, nullptr, 0);
    for (pid_t pid : sleepers) waitpid(pid, nullptr, 0);
    return rc;
}
