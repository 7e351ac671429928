// Spawning VBoxManage and capturing its output: the program's runner against
// popen through /bin/sh and against a bare posix_spawnp with a pipe (the
// floor: one process, one pipe, nothing else).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/bench_env.h"
#include "bench/bench_report.h"
#include "vbox/vbox_runner.h"

extern char** environ;

namespace {

std::string version_command = "VBoxManage -q --version";
std::string print_command;  // the 64 KB printer, by absolute path

// The floor: spawn through PATH with output and error on one pipe, read to
// the end, reap.
size_t bare_spawn(const char* program, char* const argv[]) {
    int ends[2];
    // A failed pipe gives 0 bytes, the same as a failed spawn, and check_output turns either into
    // an error if it was the last run.
    if (pipe2(ends, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    // Output and error share the pipe, matching the 2>&1 in shell_popen, so both count the same
    // bytes.
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before reading starts, or the loop below would wait forever
    // for an end of file.
    close(ends[1]);
    size_t total = 0;
    static char buffer[65536];  // a whole pipe's worth: as few reads as can be
    ssize_t n;
    while (error == 0 && (n = read(ends[0], buffer, sizeof buffer)) > 0) total += static_cast<size_t>(n);
    close(ends[0]);
    int status = 0;
    // After a failed spawn there is no child, and pid must not be waited for.
    if (error == 0) waitpid(pid, &status, 0);
    return total;
}

size_t shell_popen(const std::string& command) {
    // The redirection joins the command's text, so the shell applies it; popen alone would capture
    // standard output only.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return 0;
    size_t total = 0;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) total += n;
    // Waits for the shell to end, so reaping is part of the measured time, as it is in bare_spawn.
    pclose(pipe);
    return total;
}

// Looks at the last iteration only. The 64 KB benchmarks pass 1 or 0 instead of a size, so an
// output of 65535 bytes fails with this same message.
void check_output(benchmark::State& state, size_t bytes) {
    if (bytes == 0) state.SkipWithError("the command printed nothing");
}

void BM_vbm_popen_version(benchmark::State& state) {
    std::string output;
    for (auto _ : state) vbm_popen(version_command, output);
    check_output(state, output.size());
}

void BM_popen_shell_version(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) bytes = shell_popen(version_command);
    check_output(state, bytes);
}

void BM_bare_spawn_version(benchmark::State& state) {
    // The argument list takes pointers to non-const char, hence arrays instead of string literals.
    char program[] = "VBoxManage", quiet[] = "-q", version[] = "--version";
    char* argv[] = {program, quiet, version, nullptr};
    size_t bytes = 0;
    for (auto _ : state) bytes = bare_spawn(program, argv);
    check_output(state, bytes);
}

void BM_vbm_popen_64k(benchmark::State& state) {
    std::string output;
    for (auto _ : state) vbm_popen(print_command, output);
    check_output(state, output.size() == 65536 ? 1 : 0);
}

void BM_popen_shell_64k(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) bytes = shell_popen(print_command);
    check_output(state, bytes == 65536 ? 1 : 0);
}

void BM_bare_spawn_64k(benchmark::State& state) {
    // A writable copy with its own terminator, made before the loop so that it is not timed. The
    // path contains a slash, so posix_spawnp does not search PATH for it.
    std::vector<char> program(print_command.begin(), print_command.end());
    program.push_back('\0');
    char* argv[] = {program.data(), nullptr};
    size_t bytes = 0;
    for (auto _ : state) bytes = bare_spawn(program.data(), argv);
    check_output(state, bytes == 65536 ? 1 : 0);
}

// Real time, because most of the work happens in the child processes, whose CPU time is not this
// process's own.
BENCHMARK(BM_vbm_popen_version)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_popen_shell_version)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bare_spawn_version)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_vbm_popen_64k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_popen_shell_64k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bare_spawn_64k)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<BENCH_ROW> rows(const BENCH_RESULTS& r) {
    std::vector<BENCH_ROW> list;
    list.push_back(time_row(r, "vbm_popen, stand-in `--version`, vs bare posix_spawnp", "BM_vbm_popen_version",
                            "BM_bare_spawn_version", 1.1));
    BENCH_ROW shell = time_row(r, "vbm_popen, stand-in `--version`, vs popen through /bin/sh",
                               "BM_vbm_popen_version", "BM_popen_shell_version", 1.0);
    // The comparison with the shell is informational, so the target text from time_row is
    // replaced; the rows against the bare spawn keep theirs.
    shell.target = "reported";
    list.push_back(shell);
    list.push_back(time_row(r, "vbm_popen, 64 KB of output, vs bare posix_spawnp", "BM_vbm_popen_64k",
                            "BM_bare_spawn_64k", 1.1));
    // The variable is reused; the first shell row was already copied into the list.
    shell = time_row(r, "vbm_popen, 64 KB of output, vs popen through /bin/sh", "BM_vbm_popen_64k",
                     "BM_popen_shell_64k", 1.0);
    shell.target = "reported";
    list.push_back(shell);
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    BENCH_DIR dir("spawn");
    use_vbox_standin(dir.path() + "/vbox", "");
    print_command = bench_build_dir() + "/bench/print_64k";
    return run_benchmarks(argc, argv, rows);
}
