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

// This process's CPU seconds for one process_tree_cpu_seconds scan of /proc,
// the work the program does every ten passes.
double scan_cpu_seconds(pid_t pid) {
    const int SCANS = 20;
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    double sum = 0;
    for (int i = 0; i < SCANS; ++i) sum += process_tree_cpu_seconds(pid);
    getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const struct rusage& r) {
        return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    return sum >= 0 ? (seconds(after) - seconds(before)) / SCANS : 0;
}

pid_t start(const std::vector<std::string>& args, const std::string& dir, const std::string& console) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    return pid;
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

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        kavro_sleep(0.1);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::string per_hour(double value, const char* unit) {
    char text[64];
    snprintf(text, sizeof text, "%.2f %s/h", value, unit);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const char* env_minutes = getenv("GUESTPILOT_BENCH_MINUTES");
    double minutes = argc > 1 ? atof(argv[1]) : env_minutes ? atof(env_minutes) : 10;
    if (minutes <= 0) minutes = 10;
    double window = minutes * 60;

    BENCH_DIR dir("hour");
    std::string slot = dir.path() + "/slot";
    mkdir(slot.c_str(), 0755);
    char script[128];
    snprintf(script, sizeof script, "guest-max-seconds %d\n", static_cast<int>(window) + 600);
    use_vbox_standin(dir.path() + "/vbox", script);
    char job[256];
    snprintf(job, sizeof job,
             "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
             "<job_duration>%d</job_duration>\n</vbox_job>\n",
             static_cast<int>(window) + 600);
    write_whole_file(slot + "/vbox_job.xml", job);
    write_whole_file(slot + "/vm_image.vdi", "<<< stand-in disk image >>>\n");
    struct utimbuf epoch = {0, 0};
    utime((slot + "/vm_image.vdi").c_str(), &epoch);

    std::string build = bench_build_dir();
    pid_t guestpilot = start({build + "/bin/guestpilot"}, slot, dir.path() + "/console.txt");
    pid_t floor_pid = start({build + "/bench/timer_floor"}, dir.path(), dir.path() + "/floor.txt");

    // Supervision starts once the machine's log exists and the program has
    // had a few seconds to enter its loop.
    std::string log;
    double give_up = monotonic_seconds() + 120;
    while ((log = find_vm_log(slot)).empty() && monotonic_seconds() < give_up) kavro_sleep(0.2);
    int failed = 0;
    if (log.empty() || waitpid(guestpilot, nullptr, WNOHANG) != 0) {
        fprintf(stderr, "guestpilot did not start the machine; its console:\n");
        if (system(("cat " + dir.path() + "/console.txt " + slot + "/stderr.txt 1>&2").c_str()) != 0) {
        }
        failed = 1;
    }
    std::vector<BENCH_ROW> rows;
    if (!failed) {
        kavro_sleep(5);
        SAMPLE first = sample(guestpilot), floor_first = sample(floor_pid);
        std::vector<double> threads_first = thread_cpu(guestpilot), floor_threads_first = thread_cpu(floor_pid);
        std::string calls_log = dir.path() + "/vbox/vboxmanage-calls.log";
        long long log_first = file_size(log), calls_first = file_size(calls_log);
        long long slot_first = slot_file_bytes(slot);
        double began = monotonic_seconds();
        for (int second = 1; monotonic_seconds() < began + window; ++second) {
            append_log_lines(log, GROWTH_PER_SECOND);
            double next = began + second;
            if (next > monotonic_seconds()) kavro_sleep(next - monotonic_seconds());
        }
        SAMPLE last = sample(guestpilot), floor_last = sample(floor_pid);
        std::vector<double> threads_last = thread_cpu(guestpilot), floor_threads_last = thread_cpu(floor_pid);
        double measured = monotonic_seconds() - began;
        long long log_growth = file_size(log) - log_first;
        long long calls_growth = file_size(calls_log) - calls_first;
        long long slot_growth = slot_file_bytes(slot) - slot_first;
        double scan = scan_cpu_seconds(guestpilot);
        if (!last.ok || !first.ok) {
            fprintf(stderr, "guestpilot ended during the measurement; its console:\n");
            if (system(("tail -50 " + slot + "/stderr.txt 1>&2").c_str()) != 0) {
            }
            failed = 1;
        } else {
            double hour = 3600 / measured;
            double own = (last.own_cpu - first.own_cpu) * hour;
            double floor_cpu = (floor_last.own_cpu - floor_first.own_cpu) * hour;
            double children = (last.children_cpu - first.children_cpu) * hour;
            double written = static_cast<double>(last.write_bytes - first.write_bytes) * hour;
            double growth = static_cast<double>(log_growth) * hour;
            char label[128];
            snprintf(label, sizeof label, " (measured over %.1f min, scaled to an hour)", measured / 60);

            BENCH_ROW cpu;
            cpu.measure = std::string("guestpilot own CPU vs bare timers floor") + label;
            cpu.ours = per_hour(own, "CPU-s");
            cpu.reference = per_hour(floor_cpu, "CPU-s") + " (timer_floor)";
            cpu.ratio = floor_cpu > 0 ? own / floor_cpu : 0;
            cpu.target = "<= 2.00";
            cpu.met = floor_cpu > 0 && cpu.ratio <= 2.0;
            rows.push_back(cpu);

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
            threads.measure = "  the same by thread";
            threads.ours = split;
            threads.reference = floor_split;
            threads.ratio = cpu.ratio;
            threads.target = "reported";
            rows.push_back(threads);

            // The /proc scan every ten passes, timed here on the same machine.
            double scans = scan * 360;
            BENCH_ROW scan_row;
            scan_row.measure = "  of which the process-tree scan of /proc every ten passes (360 an hour)";
            scan_row.ours = per_hour(scans, "CPU-s");
            scan_row.reference = per_hour(floor_cpu, "CPU-s") + " (timer_floor)";
            scan_row.ratio = floor_cpu > 0 ? scans / floor_cpu : 0;
            scan_row.target = "reported";
            rows.push_back(scan_row);

            BENCH_ROW without_scans = cpu;
            without_scans.measure = "  own CPU less those scans, vs bare timers floor";
            without_scans.ours = per_hour(own - scans, "CPU-s");
            without_scans.ratio = floor_cpu > 0 ? (own - scans) / floor_cpu : 0;
            without_scans.target = "reported";
            rows.push_back(without_scans);

            BENCH_ROW tool;
            tool.measure = "CPU of its VBoxManage children (stand-in)";
            tool.ours = per_hour(children, "CPU-s");
            tool.reference = cpu.ours + " (its own)";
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
    stop(guestpilot);
    stop(floor_pid);
    std::string output;
    if (system(("VBoxManage -q controlvm kavro_standalone poweroff >/dev/null 2>&1")) != 0) {
    }
    if (!rows.empty()) record_rows(rows);
    return failed;
}
