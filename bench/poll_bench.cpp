// One poll of a running machine, with VBox.log of 10 KB, 10 MB and 200 MB that
// grows by 1 MB a minute (about 17 KB a poll), against a full copy of the log
// plus a tail read and against a bare 8 KB tail read of the source (the floor
// of the log work). Bytes written are counted from /proc/self/io (wchar).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_env.h"
#include "bench/bench_report.h"
#include "support/file_util.h"
#include "vbox/log_copy.h"
#include "vbox/vbox_command_line.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_runner.h"

namespace {

const size_t GROWTH_PER_POLL = (1 << 20) / 60;
const long long SIZES[] = {10 << 10, 10 << 20, 200 << 20};

// Each machine runs in a slot of its own: the slot copy of VBox.log is named
// after the slot, not the machine.
struct BENCH_MACHINE {
    std::string slot;
    std::unique_ptr<VBOX_MACHINE> machine;
};
std::map<long long, BENCH_MACHINE> machines;

std::string source_log(const VBOX_MACHINE& m) { return m.vm_base_name + "/Logs/VBox.log"; }

long long own_wchar() { return proc_io_field(getpid(), "wchar"); }

bool start_machine(const std::string& root, long long size) {
    std::string name = "kavro_bench_" + std::to_string(size);
    std::string slot = root + "/slot_" + std::to_string(size);
    mkdir(slot.c_str(), 0755);
    if (chdir(slot.c_str()) != 0) return false;
    const std::string& cwd = slot;
    std::string output;
    if (vbm_popen("VBoxManage -q createvm --name " + vbox_quoted(name) + " --basefolder " + vbox_quoted(cwd) +
                      " --register",
                  output) != 0 ||
        vbm_popen("VBoxManage -q startvm " + vbox_quoted(name) + " --type headless", output) != 0) {
        fprintf(stderr, "could not start the stand-in machine %s:\n%s\n", name.c_str(), output.c_str());
        return false;
    }
    auto m = std::make_unique<VBOX_MACHINE>();
    m->vm_base_name = m->vm_name = name;
    m->get_vm_process_id();
    long long now = file_size(source_log(*m));
    if (now < 0 || (now < size && !append_log_lines(source_log(*m), static_cast<size_t>(size - now)))) return false;
    // The first poll copies the log whole, as at the start of a job.
    m->poll(false);
    machines[size] = BENCH_MACHINE{slot, std::move(m)};
    return true;
}

// The log grows between polls; not part of the measured time.
void grow(benchmark::State& state, const std::string& path) {
    state.PauseTiming();
    append_log_lines(path, GROWTH_PER_POLL);
    state.ResumeTiming();
}

// Puts the log back to its nominal size before a case, so that each case
// starts from the size it is named after and only grows by its polls. The
// slot copy mirrors the source's first bytes, so cutting both to that size
// keeps it a valid copy without writing it again (a 200 MB rewrite would
// leave the disk busy flushing it while the next case runs).
void reset_log(VBOX_MACHINE& m, long long size) {
    std::string source = source_log(m);
    LOG_COPY_STATE& state = m.vm_log_copy;
    std::string boundary;
    if (state.valid && state.copied >= size && truncate(source.c_str(), size) == 0 &&
        truncate("VBox.log", size) == 0 && read_file_tail(source, 64, boundary) == 0) {
        state.copied = size;
        state.boundary = boundary;
        return;
    }
    if (truncate(source.c_str(), size) != 0) return;
    std::string text;
    m.get_vm_log(text, true);
    sync();
}

// Bytes written per byte the log grew (1.0 is an exact append). The bytes
// written come from this process's wchar over the whole loop, less what the
// loop itself appended to the log.
void report_writes(benchmark::State& state, long long wchar_before, long long grown) {
    long long appended = static_cast<long long>(GROWTH_PER_POLL) * static_cast<long long>(state.iterations());
    long long written = own_wchar() - wchar_before - appended;
    state.counters["written_per_grown"] = grown > 0 ? static_cast<double>(written) / static_cast<double>(grown) : 0;
    state.counters["written_per_poll"] =
        state.iterations() ? static_cast<double>(written) / static_cast<double>(state.iterations()) : 0;
}

VBOX_MACHINE* machine_for(benchmark::State& state) {
    auto it = machines.find(state.range(0));
    if (it == machines.end() || chdir(it->second.slot.c_str()) != 0) {
        state.SkipWithError("no stand-in machine");
        return nullptr;
    }
    reset_log(*it->second.machine, state.range(0));
    return it->second.machine.get();
}

// The whole poll: the state query through the stand-in VBoxManage, the log
// copy and tail, the guest log echo. Its bytes written include the child's
// (its output into the pipe and its own call log), which the kernel adds to
// this process's count when the child is reaped.
void BM_poll(benchmark::State& state) {
    VBOX_MACHINE* m = machine_for(state);
    if (!m) return;
    std::string source = source_log(*m);
    for (auto _ : state) {
        grow(state, source);
        m->poll(false);
    }
}

// The poll's log work alone: refresh_vm_log_tail, as poll calls it.
void BM_log_work(benchmark::State& state) {
    VBOX_MACHINE* m = machine_for(state);
    if (!m) return;
    std::string source = source_log(*m);
    long long copied_before = m->vm_log_copy.copied;
    long long wchar_before = own_wchar();
    for (auto _ : state) {
        grow(state, source);
        m->refresh_vm_log_tail();
    }
    report_writes(state, wchar_before, m->vm_log_copy.copied - copied_before);
}

// The same when the log did not grow since the last poll (a quiet guest).
void BM_log_work_no_growth(benchmark::State& state) {
    VBOX_MACHINE* m = machine_for(state);
    if (!m) return;
    for (auto _ : state) {
        state.PauseTiming();  // the same timer calls as the cases that grow the log
        state.ResumeTiming();
        m->refresh_vm_log_tail();
    }
}

// The floor of the log work when the log grew: append what it gained to a
// copy (one open, one write, one close) and read the 8 KB tail of the source.
void BM_append_and_tail_floor(benchmark::State& state) {
    VBOX_MACHINE* m = machine_for(state);
    if (!m) return;
    std::string source = source_log(*m);
    std::string copy = m->vm_base_name + "_floor_copy.log";
    static char growth[GROWTH_PER_POLL];
    memset(growth, 'x', sizeof growth);
    char buffer[8192];
    ssize_t got = 0;
    for (auto _ : state) {
        grow(state, source);
        int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out >= 0) {
            got = write(out, growth, sizeof growth);
            close(out);
        }
        int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info;
        if (fd >= 0 && fstat(fd, &info) == 0) got = pread(fd, buffer, sizeof buffer, info.st_size - 8192);
        if (fd >= 0) close(fd);
        benchmark::DoNotOptimize(got);
    }
    unlink(copy.c_str());
}

void BM_full_copy_and_tail(benchmark::State& state) {
    VBOX_MACHINE* m = machine_for(state);
    if (!m) return;
    std::string source = source_log(*m);
    std::string copy = m->vm_base_name + "_full_copy.log", text;
    long long size_before = file_size(source);
    long long wchar_before = own_wchar();
    for (auto _ : state) {
        grow(state, source);
        kavro_copy(source.c_str(), copy.c_str());
        read_file_tail(copy, 8192, text);
    }
    report_writes(state, wchar_before, file_size(source) - size_before);
    unlink(copy.c_str());
    sync();  // the copies written are flushed before the next case runs
}

// The floor: open, size, one positioned read of the last 8 KB, close.
void BM_bare_tail_read(benchmark::State& state) {
    VBOX_MACHINE* m = machine_for(state);
    if (!m) return;
    std::string source = source_log(*m);
    char buffer[8192];
    ssize_t got = 0;
    for (auto _ : state) {
        grow(state, source);
        int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info;
        if (fd >= 0 && fstat(fd, &info) == 0) {
            off_t at = info.st_size > 8192 ? info.st_size - 8192 : 0;
            got = pread(fd, buffer, sizeof buffer, at);
        }
        if (fd >= 0) close(fd);
        benchmark::DoNotOptimize(got);
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (long long size : SIZES) b->Arg(size);
}

// Fixed counts of polls keep each log near its nominal size: 300 polls add
// 5 MB, the price of a log that grows as a real one does.
BENCHMARK(BM_poll)->Apply(sizes)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_log_work)->Apply(sizes)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_full_copy_and_tail)->Apply(sizes)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_log_work_no_growth)->Apply(sizes)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_append_and_tail_floor)->Apply(sizes)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_bare_tail_read)->Apply(sizes)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

const char* size_label(long long size) { return size == SIZES[0] ? "10 KB" : size == SIZES[1] ? "10 MB" : "200 MB"; }

BENCH_ROW writes_row(const BENCH_RESULTS& r, const std::string& measure, const std::string& ours_case,
                     const std::string& reference_case) {
    BENCH_ROW row;
    row.measure = measure;
    row.target = "= 1.00";
    if (!r.has(ours_case) || !r.has(reference_case)) {
        row.ours = row.reference = "not measured";
        return row;
    }
    row.ratio = r.counter(ours_case, "written_per_grown");
    row.ours = format_bytes(r.counter(ours_case, "written_per_poll")) + " a poll";
    row.reference = format_bytes(r.counter(reference_case, "written_per_poll")) + " a poll (full copy); log grew " +
                    format_bytes(GROWTH_PER_POLL);
    row.met = row.ratio > 0.999 && row.ratio < 1.001;
    return row;
}

std::vector<BENCH_ROW> rows(const BENCH_RESULTS& r) {
    auto name = [](const char* bench, long long size) { return std::string(bench) + "/" + std::to_string(size); };
    std::vector<BENCH_ROW> list;
    list.push_back(time_row(r, "poll, 200 MB VBox.log vs 10 KB VBox.log", name("BM_poll", SIZES[2]),
                            name("BM_poll", SIZES[0]), 1.5));
    list.push_back(time_row(r, "poll, 10 MB VBox.log vs 10 KB VBox.log", name("BM_poll", SIZES[1]),
                            name("BM_poll", SIZES[0]), 1.5));
    list.push_back(time_row(r, "share of a poll spent on the log (10 KB VBox.log): log work vs whole poll",
                            name("BM_log_work", SIZES[0]),
                            name("BM_poll", SIZES[0]), 1.0));
    list.back().target = "reported";
    for (long long size : SIZES) {
        std::string label = size_label(size);
        list.push_back(time_row(r, "log work of a poll, " + label + " log growing 17 KB a poll, vs bare 8 KB tail read",
                                name("BM_log_work", size), name("BM_bare_tail_read", size), 3.0));
        list.push_back(time_row(r, "log work of a poll, " + label + " log, vs its floor (append the growth, read the tail)",
                                name("BM_log_work", size), name("BM_append_and_tail_floor", size), 3.0));
        list.back().target = "reported";
        list.push_back(time_row(r, "log work of a poll, " + label + " log that did not grow, vs bare 8 KB tail read",
                                name("BM_log_work_no_growth", size), name("BM_bare_tail_read", size), 3.0));
        BENCH_ROW full = time_row(r, "log work of a poll, " + label + " log, vs full copy plus tail read",
                                  name("BM_log_work", size), name("BM_full_copy_and_tail", size), 1.0);
        full.target = "reported";
        list.push_back(full);
        list.push_back(writes_row(r, "bytes written per poll / log growth, " + label + " log",
                                  name("BM_log_work", size), name("BM_full_copy_and_tail", size)));
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    BENCH_DIR dir("poll");
    // No guest log lines to echo, and little guest CPU beside the measurements.
    use_vbox_standin(dir.path() + "/vbox", "guest-log-interval 100000\nguest-cpu-percent 1\n");
    for (long long size : SIZES) {
        if (!start_machine(dir.path(), size)) return 1;
    }
    int rc = run_benchmarks(argc, argv, rows);
    std::string output;
    for (auto& entry : machines)
        vbm_popen("VBoxManage -q controlvm " + vbox_quoted(entry.second.machine->vm_name) + " poweroff", output);
    if (chdir("/") != 0) rc = 1;
    machines.clear();
    return rc;
}
