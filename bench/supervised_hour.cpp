// The cost of a supervised hour: guestpilot (standalone) supervising a
// stand-in machine whose VBox.log grows by 1 MB a minute, sampled from /proc,
// beside the bare timer program (the floor the required timers set), both
// over the same window. Results are scaled to one hour and printed as rows.
//
//   supervised_hour [minutes]     (default 10; GUESTPILOT_BENCH_MINUTES too)
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "bench/bench_report.h"
#include "support/clock.h"
#include "support/process_table.h"

extern char** environ;

namespace {

const double MB = 1024.0 * 1024.0;
const size_t GROWTH_PER_SECOND = (1 << 20) / 60;

struct SAMPLE {
    double own_cpu = 0;       // user + system seconds of the process itself
    double children_cpu = 0;  // of its children it waited for (the VBoxManage runs)
    double peak_rss = 0;      // bytes (VmHWM)
    long long write_bytes = 0;
    long long wchar = 0;
    bool ok = false;
};

SAMPLE sample(pid_t pid) {
    SAMPLE s;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return s;
    char text[2048] = {};
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char* after = strrchr(text, ')');
    if (!after) return s;
    // Fields after the command: state is field 3; utime, stime, cutime,
    // cstime are fields 14 to 17.
    std::vector<double> fields;
    for (const char* p = after + 1; *p;) {
        while (*p == ' ') ++p;
        if (!*p) break;
        fields.push_back(atof(p));
        while (*p && *p != ' ') ++p;
    }
    if (fields.size() < 15) return s;
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.own_cpu = (fields[11] + fields[12]) / tick;
    s.children_cpu = (fields[13] + fields[14]) / tick;
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    if ((f = fopen(path, "r"))) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "VmHWM:", 6) == 0) s.peak_rss = atof(line + 6) * 1024;
        fclose(f);
    }
    s.write_bytes = proc_io_field(pid, "write_bytes");
    s.wchar = proc_io_field(pid, "wchar");
    s.ok = true;
    return s;
}

// CPU seconds of each thread of a process, in the order /proc lists them
// (the main thread first).
std::vector<double> thread_cpu(pid_t pid) {
    std::vector<double> seconds;
    char dir_path[64];
    snprintf(dir_path, sizeof dir_path, "/proc/%d/task", pid);
    glob_t found;
    std::string pattern = std::string(dir_path) + "/*/stat";
    if (glob(pattern.c_str(), 0, nullptr, &found) != 0) return seconds;
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (size_t i = 0; i < found.gl_pathc; ++i) {
        FILE* f = fopen(found.gl_pathv[i], "r");
        if (!f) continue;
        char text[2048] = {};
        size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[n] = '\0';
        const char* after = strrchr(text, ')');
        unsigned long long utime = 0, stime = 0;
        if (after && sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
            seconds.push_back(static_cast<double>(utime + stime) / tick);
    }
    globfree(&found);
    return seconds;
}

// This process's CPU seconds for one reading of the tree's CPU time by
// `reading`, the work the program does every ten passes.
double scan_cpu_seconds(pid_t pid, double (*reading)(int)) {
    const int SCANS = 20;
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    double sum = 0;
    for (int i = 0; i < SCANS; ++i) sum += reading(pid);
    getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const struct rusage& r) {
        return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    return sum >= 0 ? (seconds(after) - seconds(before)) / SCANS : 0;
}

// Total size of the regular files directly in the slot (the log copy, the
// program's own log, the trace files, the state file): what the program
// wrote there, byte for byte, as it only appends or rewrites small files.
long long slot_file_bytes(const std::string& slot) {
    long long total = 0;
    DIR* dir = opendir(slot.c_str());
    if (!dir) return 0;
    while (struct dirent* entry = readdir(dir)) {
        std::string path = slot + "/" + entry->d_name;
        struct stat info;
        if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) total += info.st_size;
    }
    closedir(dir);
    return total;
}

std::string find_vm_log(const std::string& slot) {
    glob_t found;
    std::string pattern = slot + "/*/Logs/VBox.log";
    std::string path;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0) path = found.gl_pathv[0];
    globfree(&found);
    return path;
}

size_t count_lines(const std::string& path, const char* prefix) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return 0;
    size_t n = 0;
    char line[8192];
    size_t length = strlen(prefix);
    bool at_start = true;
    while (fgets(line, sizeof line, f)) {
        if (at_start && strncmp(line, prefix, length) == 0) ++n;
        at_start = strchr(line, '\n') != nullptr;
    }
    fclose(f);
    return n;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double minimum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double maximum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// A slot with the job (running for `seconds` and more) and the stand-in's
// home beside it.
std::string prepare_slot(const BENCH_DIR& dir, double seconds, bool every_pass) {
    std::string slot = dir.path() + "/slot";
    mkdir(slot.c_str(), 0755);
    char script[128];
    snprintf(script, sizeof script, "guest-max-seconds %d\n", static_cast<int>(seconds) + 600);
    use_vbox_standin(dir.path() + "/vbox", script);
    char job[320];
    snprintf(job, sizeof job,
             "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
             "<job_duration>%d</job_duration>\n%s</vbox_job>\n",
             static_cast<int>(seconds) + 600, every_pass ? "<poll_every_pass/>\n" : "");
    write_whole_file(slot + "/vbox_job.xml", job);
    write_whole_file(slot + "/vm_image.vdi", "<<< stand-in disk image >>>\n");
    struct utimbuf epoch = {0, 0};
    utime((slot + "/vm_image.vdi").c_str(), &epoch);
    return slot;
}

// The machine's VBox.log once guestpilot has started the machine; "" when it
// did not within `limit` seconds.
std::string wait_for_machine(const std::string& slot, pid_t guestpilot, double limit) {
    std::string log;
    double give_up = monotonic_seconds() + limit;
    while ((log = find_vm_log(slot)).empty() && monotonic_seconds() < give_up) kavro_sleep(0.2);
    if (waitpid(guestpilot, nullptr, WNOHANG) != 0) return "";
    return log;
}

// Grows the log by 1 MB a minute for `seconds`; with `natural`, leaves it
// as the machine writes it (the stand-in's own lines only).
void supervise(const std::string& log, double seconds, bool natural = false) {
    double began = monotonic_seconds();
    for (int second = 1; monotonic_seconds() < began + seconds; ++second) {
        if (!natural) append_log_lines(log, GROWTH_PER_SECOND);
        double next = began + second;
        if (next > monotonic_seconds()) kavro_sleep(next - monotonic_seconds());
    }
}

// The "calls" column of the "total" line of strace -c.
double strace_total_calls(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[512];
    double calls = -1;
    while (fgets(line, sizeof line, f)) {
        std::vector<std::string> fields;
        for (char* word = strtok(line, " \t\n"); word; word = strtok(nullptr, " \t\n")) fields.push_back(word);
        if (fields.size() >= 5 && fields.back() == "total") calls = atof(fields[3].c_str());
    }
    fclose(f);
    return calls;
}

// One figure per monitoring pass over `seconds` of supervision (one pass a
// second), printed on standard output: "syscalls", the main thread's system
// calls (strace -c attached for the window; the timer thread is not
// traced), or "instructions", those executed inside monitor_pass (callgrind,
// counters zeroed at the start of the window and dumped at its end). The log
// grows by 1 MB a minute, or with `natural` only by the machine's own lines.
int per_pass(const std::string& what, double seconds, bool every_pass, bool natural) {
    BENCH_DIR dir("pass");
    std::string slot = prepare_slot(dir, seconds + 600, every_pass);
    std::string build = bench_build_dir();
    std::string out = dir.path() + "/tool.out";
    bool instructions = what == "instructions";
    std::vector<std::string> command = {build + "/bin/guestpilot"};
    if (instructions)
        command.insert(command.begin(), {"valgrind", "--tool=callgrind", "--toggle-collect=*monitor_pass*",
                                         "--callgrind-out-file=" + out});
    pid_t guestpilot = start_program(command, slot, dir.path() + "/console.txt");
    std::string log = wait_for_machine(slot, guestpilot, instructions ? 600 : 120);
    double figure = -1;
    if (!log.empty()) {
        kavro_sleep(instructions ? 20 : 5);
        std::string pid = std::to_string(guestpilot);
        if (instructions) {
            if (system(("callgrind_control -z " + pid + " >/dev/null").c_str()) == 0) {
                supervise(log, seconds, natural);
                if (system(("callgrind_control -d " + pid + " >/dev/null").c_str()) == 0) {
                    std::string dumps = out + ".*";
                    glob_t found;
                    if (glob(dumps.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
                        std::string annotate = std::string("callgrind_annotate ") + found.gl_pathv[found.gl_pathc - 1] +
                                               " | awk '/PROGRAM TOTALS/ { gsub(\",\", \"\", $1); print $1 }'";
                        FILE* p = popen(annotate.c_str(), "r");
                        double total = 0;
                        if (p && fscanf(p, "%lf", &total) == 1) figure = total / seconds;
                        if (p) pclose(p);
                    }
                    globfree(&found);
                }
            }
        } else {
            pid_t tracer = start_program({"strace", "-c", "-p", pid, "-o", out}, dir.path(), dir.path() + "/strace.txt");
            supervise(log, seconds, natural);
            kill(tracer, SIGINT);
            waitpid(tracer, nullptr, 0);
            double calls = strace_total_calls(out);
            if (calls >= 0) figure = calls / seconds;
        }
    }
    stop_program(guestpilot, 5);
    if (system("VBoxManage -q controlvm kavro_standalone poweroff >/dev/null 2>&1") != 0) {
    }
    if (figure < 0) {
        fprintf(stderr, "no %s figure; guestpilot's console:\n", what.c_str());
        if (system(("tail -30 " + dir.path() + "/console.txt " + slot + "/stderr.txt 1>&2").c_str()) != 0) {
        }
        return 1;
    }
    printf("%.1f\n", figure);
    return 0;
}

}  // namespace

//   supervised_hour [minutes]
//   supervised_hour --per-pass syscalls|instructions SECONDS [every-pass] [natural]
int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "--per-pass") == 0) {
        bool every_pass = false, natural = false;
        for (int i = 4; i < argc; ++i) {
            every_pass = every_pass || strcmp(argv[i], "every-pass") == 0;
            natural = natural || strcmp(argv[i], "natural") == 0;
        }
        return per_pass(argv[2], atof(argv[3]), every_pass, natural);
    }
    const char* env_minutes = getenv("GUESTPILOT_BENCH_MINUTES");
    double minutes = argc > 1 ? atof(argv[1]) : env_minutes ? atof(env_minutes) : 10;
    if (minutes <= 0) minutes = 10;
    double window = minutes * 60;

    BENCH_DIR dir("hour");
    std::string slot = prepare_slot(dir, window, false);
    std::string build = bench_build_dir();
    pid_t guestpilot = start_program({build + "/bin/guestpilot"}, slot, dir.path() + "/console.txt");
    pid_t floor_pid = start_program({build + "/bench/timer_floor"}, dir.path(), dir.path() + "/floor.txt");

    // Supervision starts once the machine's log exists and the program has
    // had a few seconds to enter its loop.
    std::string log = wait_for_machine(slot, guestpilot, 120);
    int failed = 0;
    if (log.empty()) {
        fprintf(stderr, "guestpilot did not start the machine; its console:\n");
        if (system(("cat " + dir.path() + "/console.txt " + slot + "/stderr.txt 1>&2").c_str()) != 0) {
        }
        failed = 1;
    }
    std::vector<BENCH_ROW> rows;
    if (!failed) {
        kavro_sleep(5);
        std::string calls_log = dir.path() + "/vbox/vboxmanage-calls.log";
        // The window is cut into WINDOWS equal parts; both programs run
        // throughout and are sampled at every boundary, so each part gives
        // one ratio taken over the same seconds for both.
        const char* env_windows = getenv("GUESTPILOT_BENCH_WINDOWS");
        int windows = env_windows ? atoi(env_windows) : 5;
        if (windows < 5) windows = 5;
        std::vector<SAMPLE> ours_at, floor_at;
        std::vector<double> times_at;
        ours_at.push_back(sample(guestpilot));
        floor_at.push_back(sample(floor_pid));
        times_at.push_back(monotonic_seconds());
        std::vector<double> threads_first = thread_cpu(guestpilot), floor_threads_first = thread_cpu(floor_pid);
        long long log_first = file_size(log);
        size_t runs_first = count_lines(calls_log, "argv: "), queries_first = count_lines(calls_log, "# state: ");
        long long calls_first = file_size(calls_log);
        long long slot_first = slot_file_bytes(slot);
        double began = monotonic_seconds();
        for (int second = 1; monotonic_seconds() < began + window; ++second) {
            append_log_lines(log, GROWTH_PER_SECOND);
            const size_t taken = ours_at.size();  // boundaries sampled so far, the start included
            if (static_cast<int>(taken) < windows &&
                monotonic_seconds() >= began + window * static_cast<double>(taken) / windows) {
                ours_at.push_back(sample(guestpilot));
                floor_at.push_back(sample(floor_pid));
                times_at.push_back(monotonic_seconds());
            }
            double next = began + second;
            if (next > monotonic_seconds()) kavro_sleep(next - monotonic_seconds());
        }
        ours_at.push_back(sample(guestpilot));
        floor_at.push_back(sample(floor_pid));
        times_at.push_back(monotonic_seconds());
        const SAMPLE& first = ours_at.front();
        const SAMPLE& last = ours_at.back();
        std::vector<double> threads_last = thread_cpu(guestpilot), floor_threads_last = thread_cpu(floor_pid);
        double measured = times_at.back() - times_at.front();
        long long log_growth = file_size(log) - log_first;
        size_t runs = count_lines(calls_log, "argv: ") - runs_first;
        size_t queries = count_lines(calls_log, "# state: ") - queries_first;
        long long calls_growth = file_size(calls_log) - calls_first;
        long long slot_growth = slot_file_bytes(slot) - slot_first;
        double scan = scan_cpu_seconds(guestpilot, process_tree_cpu_seconds);
        double full_scan = scan_cpu_seconds(guestpilot, process_tree_cpu_seconds_full_scan);
        bool all_ok = true;
        for (const SAMPLE& x : ours_at) all_ok = all_ok && x.ok;
        if (!all_ok) {
            fprintf(stderr, "guestpilot ended during the measurement; its console:\n");
            if (system(("tail -50 " + slot + "/stderr.txt 1>&2").c_str()) != 0) {
            }
            failed = 1;
        } else {
            double hour = 3600 / measured;
            double own = (last.own_cpu - first.own_cpu) * hour;
            double floor_cpu = (floor_at.back().own_cpu - floor_at.front().own_cpu) * hour;
            double children = (last.children_cpu - first.children_cpu) * hour;
            double written = static_cast<double>(last.write_bytes - first.write_bytes) * hour;
            double growth = static_cast<double>(log_growth) * hour;

            // Per part: own, own + children and the floor, per hour.
            std::vector<double> own_w, total_w, floor_w, own_ratio, total_ratio;
            for (size_t i = 1; i < ours_at.size(); ++i) {
                double span = times_at[i] - times_at[i - 1];
                if (span <= 0) continue;
                double h = 3600 / span;
                double o = (ours_at[i].own_cpu - ours_at[i - 1].own_cpu) * h;
                double c = (ours_at[i].children_cpu - ours_at[i - 1].children_cpu) * h;
                double f = (floor_at[i].own_cpu - floor_at[i - 1].own_cpu) * h;
                own_w.push_back(o);
                total_w.push_back(o + c);
                floor_w.push_back(f);
                if (f > 0) {
                    own_ratio.push_back(o / f);
                    total_ratio.push_back((o + c) / f);
                }
            }
            char label[160];
            snprintf(label, sizeof label, ", median of %zu windows of %.1f min (ratios %.2f-%.2f)", own_ratio.size(),
                     measured / 60 / static_cast<double>(own_w.size() ? own_w.size() : 1), minimum(own_ratio),
                     maximum(own_ratio));
            BENCH_ROW cpu;
            cpu.measure = std::string("guestpilot own CPU vs bare timers floor") + label;
            cpu.ours = format_per_hour(median(own_w), "CPU-s");
            cpu.reference = format_per_hour(median(floor_w), "CPU-s") + " (timer_floor)";
            cpu.ratio = median(own_ratio);
            cpu.target = "<= 1.50";
            cpu.met = !own_ratio.empty() && cpu.ratio <= 1.5;
            rows.push_back(cpu);

            snprintf(label, sizeof label, ", median of %zu windows (ratios %.2f-%.2f)", total_ratio.size(),
                     minimum(total_ratio), maximum(total_ratio));
            BENCH_ROW total = cpu;
            total.measure = std::string("guestpilot own CPU + its VBoxManage children vs bare timers floor") + label;
            total.ours = format_per_hour(median(total_w), "CPU-s");
            total.ratio = median(total_ratio);
            total.target = "<= 2.00";
            total.met = !total_ratio.empty() && total.ratio <= 2.0;
            rows.push_back(total);

            BENCH_ROW run_row;
            run_row.measure = "VBoxManage runs per supervised hour (stand-in call log)";
            char count[96];
            snprintf(count, sizeof count, "%.0f runs/h (%.0f state queries/h)", static_cast<double>(runs) * hour,
                     static_cast<double>(queries) * hour);
            run_row.ours = count;
            run_row.reference = "3600 runs/h (one state query a pass)";
            run_row.ratio = static_cast<double>(runs) * hour / 3600;
            run_row.target = "<= 400 runs/h";
            run_row.met = static_cast<double>(runs) * hour <= 400;
            rows.push_back(run_row);

            // Where the difference goes: the main thread (the monitoring
            // loop and the interval timer's handler) and the timer thread.
            auto delta = [hour](const std::vector<double>& a, const std::vector<double>& b, size_t i) {
                return i < a.size() && i < b.size() ? (b[i] - a[i]) * hour : 0.0;
            };
            char split[256];
            snprintf(split, sizeof split, "main %.2f + timer thread %.2f CPU-s/h",
                     delta(threads_first, threads_last, 0), delta(threads_first, threads_last, 1));
            char floor_split[256];
            snprintf(floor_split, sizeof floor_split, "main %.2f + timer thread %.2f CPU-s/h (timer_floor)",
                     delta(floor_threads_first, floor_threads_last, 0),
                     delta(floor_threads_first, floor_threads_last, 1));
            BENCH_ROW threads;
            threads.measure = "  own CPU by thread, over the whole window (ratio of the whole window)";
            threads.ours = split;
            threads.reference = floor_split;
            threads.ratio = floor_cpu > 0 ? own / floor_cpu : 0;
            threads.target = "reported";
            rows.push_back(threads);

            // The CPU-time reading every ten passes, timed here on the same
            // machine: the walk of the machine's tree the program does, and
            // the scan of every process it falls back to.
            char scan_text[128];
            snprintf(scan_text, sizeof scan_text, "%.2f CPU-s/h (full scan: %.2f CPU-s/h)", scan * 360,
                     full_scan * 360);
            BENCH_ROW scan_row;
            scan_row.measure = "  of which the machine's CPU time, read every ten passes (360 an hour)";
            scan_row.ours = scan_text;
            scan_row.reference = format_per_hour(floor_cpu, "CPU-s") + " (timer_floor, whole window)";
            scan_row.ratio = floor_cpu > 0 ? scan * 360 / floor_cpu : 0;
            scan_row.target = "reported";
            rows.push_back(scan_row);

            BENCH_ROW tool;
            tool.measure = "CPU of its VBoxManage children (stand-in), over the whole window";
            tool.ours = format_per_hour(children, "CPU-s");
            tool.reference = format_per_hour(own, "CPU-s") + " (its own)";
            tool.ratio = own > 0 ? children / own : 0;
            tool.target = "reported";
            rows.push_back(tool);

            BENCH_ROW rss;
            rss.measure = "guestpilot peak resident memory (VmHWM)";
            rss.ours = format_bytes(last.peak_rss);
            rss.reference = "6 MB";
            rss.ratio = last.peak_rss / (6 * MB);
            rss.target = "< 1.00";
            rss.met = rss.ratio < 1.0;
            rows.push_back(rss);

            BENCH_ROW disk;
            disk.measure = "bytes written to disk (write_bytes, VBoxManage runs included) vs VBox.log growth + 1 MB";
            disk.ours = format_bytes(written) + "/h";
            // A full copy each second copies the whole log 3600 times; over
            // the hour its size averages the start plus half the growth.
            double full_copies = (static_cast<double>(log_first) + growth / 2) * 3600;
            disk.reference = format_bytes(growth) + "/h + 1 MB (a full copy each second: " +
                             format_bytes(full_copies) + "/h)";
            disk.ratio = written / (growth + MB);
            disk.target = "<= 1.00";
            disk.met = disk.ratio <= 1.0;
            rows.push_back(disk);

            // The stand-in VBoxManage appends a line to its call log on every
            // run (VirtualBox's tool does not); the kernel counts what reaped
            // children wrote as the parent's.
            double standin = static_cast<double>(calls_growth) * hour;
            BENCH_ROW own_disk = disk;
            own_disk.measure = "  the same less the stand-in's own call log";
            own_disk.ours = format_bytes(written - standin) + "/h";
            own_disk.ratio = (written - standin) / (growth + MB);
            own_disk.met = own_disk.ratio <= 1.0;
            rows.push_back(own_disk);

            BENCH_ROW slot_bytes = disk;
            slot_bytes.measure = "  bytes added to the slot's files (what the program itself wrote there)";
            slot_bytes.ours = format_bytes(static_cast<double>(slot_growth) * hour) + "/h";
            slot_bytes.ratio = static_cast<double>(slot_growth) * hour / (growth + MB);
            slot_bytes.met = slot_bytes.ratio <= 1.0;
            rows.push_back(slot_bytes);

            BENCH_ROW chars;
            chars.measure = "bytes passed to write() (wchar) vs VBox.log growth + 1 MB";
            chars.ours = format_bytes(static_cast<double>(last.wchar - first.wchar) * hour) + "/h";
            chars.reference = disk.reference;
            chars.ratio = static_cast<double>(last.wchar - first.wchar) * hour / (growth + MB);
            chars.target = "reported";
            rows.push_back(chars);
        }
    }
    stop_program(guestpilot, 5);
    stop_program(floor_pid, 5);
    std::string output;
    if (system(("VBoxManage -q controlvm kavro_standalone poweroff >/dev/null 2>&1")) != 0) {
    }
    if (!rows.empty()) record_rows(rows);
    return failed;
}
