// The cost of a supervised hour under QEMU: guestpilot (under the client
// stand-in, TCG forced) supervising a real QEMU running the test guest, whose
// agent works for the whole window, beside the bare
// timer program (the floor the required timers set), both sampled from /proc
// over the same window. QEMU's own CPU is the guest's work and is left out:
// what counts is guestpilot's own CPU, the CPU of the other processes it
// waited for, its wake-ups (context switches) and its peak memory. Then, for
// a shorter stretch, strace counts the processes it starts (none is the
// target: the polls talk to QEMU's monitor).
//
//   qemu_hour IMAGE [minutes]      (default 2; GUESTPILOT_BENCH_MINUTES too)
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "bench/bench_report.h"
#include "support/clock.h"

extern char** environ;

namespace {

struct SAMPLE {
    double own_cpu = 0;
    double children_cpu = 0;  // of the children it waited for (QEMU, still running, is not among them)
    double peak_rss = 0;      // bytes
    long long switches = 0;   // voluntary + involuntary, every thread
    bool ok = false;
};

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

long long status_field(const std::string& text, const char* name) {
    size_t at = text.find(name);
    return at == std::string::npos ? 0 : atoll(text.c_str() + at + strlen(name));
}

SAMPLE sample(pid_t pid) {
    SAMPLE s;
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t after = stat.rfind(')');
    if (after == std::string::npos) return s;
    std::vector<double> fields;
    std::istringstream in(stat.substr(after + 2));
    std::string field;
    while (in >> field) fields.push_back(atof(field.c_str()));
    if (fields.size() < 15) return s;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.own_cpu = (fields[11] + fields[12]) / tick;
    s.children_cpu = (fields[13] + fields[14]) / tick;
    s.peak_rss = static_cast<double>(status_field(read_text("/proc/" + std::to_string(pid) + "/status"), "VmHWM:")) * 1024;
    glob_t found;
    std::string pattern = "/proc/" + std::to_string(pid) + "/task/*/status";
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            std::string text = read_text(found.gl_pathv[i]);
            s.switches += status_field(text, "voluntary_ctxt_switches:") +
                          status_field(text, "nonvoluntary_ctxt_switches:");
        }
        globfree(&found);
    }
    s.ok = true;
    return s;
}

// The child of `parent` whose command is `name`; 0 when there is none.
pid_t child_named(pid_t parent, const char* name) {
    glob_t found;
    pid_t child = 0;
    if (glob("/proc/[0-9]*/stat", 0, nullptr, &found) != 0) return 0;
    for (size_t i = 0; i < found.gl_pathc && !child; ++i) {
        std::string stat = read_text(found.gl_pathv[i]);
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        int ppid = atoi(stat.c_str() + close + 4);
        if (ppid == parent && stat.compare(open + 1, close - open - 1, name) == 0) child = atoi(stat.c_str());
    }
    globfree(&found);
    return child;
}

bool copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in.good() || in.eof();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: qemu_hour IMAGE [minutes]\n");
        return 2;
    }
    const char* env_minutes = getenv("GUESTPILOT_BENCH_MINUTES");
    double minutes = argc > 2 ? atof(argv[2]) : env_minutes ? atof(env_minutes) : 2;
    if (minutes <= 0) minutes = 2;
    const double window = minutes * 60;

    BENCH_DIR dir("qemu_hour");
    const std::string slot = dir.path() + "/slot";
    mkdir(slot.c_str(), 0755);
    if (!copy_file(argv[1], slot + "/vm_image.vdi")) {
        fprintf(stderr, "cannot copy the guest image %s\n", argv[1]);
        return 1;
    }
    struct utimbuf epoch = {0, 0};
    utime((slot + "/vm_image.vdi").c_str(), &epoch);
    char job[512];
    snprintf(job, sizeof job,
             "<vbox_job>\n<hypervisor>qemu</hypervisor>\n<memory_size_mb>128</memory_size_mb>\n"
             "<job_duration>%d</job_duration>\n<enable_floppyio/>\n<enable_shared_directory/>\n"
             "<minimum_checkpoint_interval>86400</minimum_checkpoint_interval>\n</vbox_job>\n",
             static_cast<int>(window) + 1200);
    write_whole_file(slot + "/vbox_job.xml", job);

    const std::string build = bench_build_dir();
    // The guest's work, handed over in the project preferences as a project would.
    char work[160];
    snprintf(work, sizeof work, "<project_preferences><guest_agent>work %d\nprogress progress.txt 60\n</guest_agent></project_preferences>",
             static_cast<int>(window) + 900);
    pid_t client = start_program({build + "/testbed/client/bin/kavro-client", "--slot", slot, "--time-limit",
                          std::to_string(static_cast<int>(window) + 900), "--init-xml", work, "--",
                          build + "/bin/guestpilot", "--acceleration", "tcg"},
                         dir.path(), dir.path() + "/console.txt");
    pid_t guestpilot = 0;
    for (int i = 0; i < 100 && !guestpilot; ++i, kavro_sleep(0.1)) guestpilot = child_named(client, "guestpilot");
    pid_t floor_pid = start_program({build + "/bench/timer_floor"}, dir.path(), dir.path() + "/floor.txt");

    // Supervision starts once the guest has written to its console.
    const double give_up = monotonic_seconds() + 180;
    while (read_text(slot + "/stderr.txt").find("Guest Log:") == std::string::npos && monotonic_seconds() < give_up &&
           guestpilot > 0 && kill(guestpilot, 0) == 0)
        kavro_sleep(0.5);
    int failed = 0;
    std::vector<BENCH_ROW> rows;
    if (read_text(slot + "/stderr.txt").find("Guest Log:") == std::string::npos) {
        fprintf(stderr, "guestpilot did not start the guest; its log:\n%s\n", read_text(slot + "/stderr.txt").c_str());
        failed = 1;
    } else {
        kavro_sleep(5);
        SAMPLE first = sample(guestpilot), floor_first = sample(floor_pid);
        const double began = monotonic_seconds();
        kavro_sleep(window);
        SAMPLE last = sample(guestpilot), floor_last = sample(floor_pid);
        const double measured = monotonic_seconds() - began;

        // The processes it starts, over a shorter stretch under strace
        // (which slows it, so after the CPU window).
        const double traced_seconds = 30;
        const std::string trace = dir.path() + "/spawns.txt";
        const std::string command = "timeout " + std::to_string(static_cast<int>(traced_seconds)) +
                                    " strace -f -qq -e trace=fork,vfork,clone,clone3,execve -o " + trace + " -p " +
                                    std::to_string(guestpilot) + " >/dev/null 2>&1";
        const bool traced = system("command -v strace >/dev/null 2>&1") == 0 && system(command.c_str()) >= 0;
        long spawns = 0;
        {
            std::istringstream lines(read_text(trace));
            std::string line;
            // A thread's clone carries CLONE_THREAD; a new process does not.
            while (std::getline(lines, line))
                if ((line.find("fork(") != std::string::npos || line.find("clone") != std::string::npos ||
                     line.find("execve(") != std::string::npos) &&
                    line.find("CLONE_THREAD") == std::string::npos && line.find("resumed") == std::string::npos)
                    ++spawns;
        }

        if (!first.ok || !last.ok) {
            fprintf(stderr, "guestpilot ended during the measurement; its log:\n%s\n",
                    read_text(slot + "/stderr.txt").c_str());
            failed = 1;
        } else {
            const double hour = 3600 / measured;
            const double own = (last.own_cpu - first.own_cpu) * hour;
            const double children = (last.children_cpu - first.children_cpu) * hour;
            const double floor_cpu = (floor_last.own_cpu - floor_first.own_cpu) * hour;
            char label[96];
            snprintf(label, sizeof label, " (QEMU, TCG; measured over %.1f min, scaled to an hour)", measured / 60);

            BENCH_ROW cpu;
            cpu.measure = std::string("guestpilot own CPU + its other children's vs bare timers floor") + label;
            cpu.ours = format_per_hour(own + children, "CPU-s");
            cpu.reference = format_per_hour(floor_cpu, "CPU-s") + " (timer_floor)";
            cpu.ratio = floor_cpu > 0 ? (own + children) / floor_cpu : 0;
            cpu.target = "<= 1.50";
            cpu.met = floor_cpu > 0 && cpu.ratio <= 1.5;
            rows.push_back(cpu);

            BENCH_ROW split;
            split.measure = "  of which its children other than QEMU (QEMU's own CPU is the guest's)";
            split.ours = format_per_hour(children, "CPU-s");
            split.reference = format_per_hour(own, "CPU-s") + " (its own)";
            split.ratio = own > 0 ? children / own : 0;
            split.target = "reported";
            rows.push_back(split);

            BENCH_ROW wakeups;
            wakeups.measure = "guestpilot wake-ups (context switches, every thread) vs bare timers floor (QEMU)";
            wakeups.ours = format_per_hour(static_cast<double>(last.switches - first.switches) * hour, "switches");
            wakeups.reference = format_per_hour(static_cast<double>(floor_last.switches - floor_first.switches) * hour,
                                         "switches") + " (timer_floor)";
            wakeups.ratio = floor_last.switches > floor_first.switches
                                ? static_cast<double>(last.switches - first.switches) /
                                      static_cast<double>(floor_last.switches - floor_first.switches)
                                : 0;
            wakeups.target = "reported";
            rows.push_back(wakeups);

            BENCH_ROW spawned;
            spawned.measure = "processes guestpilot started while supervising QEMU (strace, " +
                              std::to_string(static_cast<int>(traced_seconds)) + " s)";
            spawned.ours = traced ? std::to_string(spawns) : "not measured (no strace)";
            spawned.reference = "0 (no process per poll)";
            spawned.ratio = static_cast<double>(spawns);
            spawned.target = "0";
            spawned.met = traced && spawns == 0;
            rows.push_back(spawned);

            BENCH_ROW rss;
            rss.measure = "guestpilot peak resident memory (VmHWM), QEMU";
            rss.ours = format_bytes(last.peak_rss);
            rss.reference = "6 MB";
            rss.ratio = last.peak_rss / (6.0 * 1024 * 1024);
            rss.target = "< 1.00";
            rss.met = rss.ratio < 1.0;
            rows.push_back(rss);
        }
    }
    // The client's stop is the volunteer's quit: SIGTERM, then SIGKILL.
    stop_program(client, 10);
    stop_program(floor_pid, 10);
    // A QEMU the stopped program left (a signal may end it before its power-off) goes too.
    const int qemu = atoi(read_text(slot + "/qemu/qemu.pid").c_str());
    if (qemu > 0 && read_text("/proc/" + std::to_string(qemu) + "/comm").rfind("qemu-system", 0) == 0) {
        fprintf(stderr, "note: QEMU %d outlived guestpilot's SIGTERM; killed\n", qemu);
        kill(qemu, SIGKILL);
    }
    if (!rows.empty()) record_rows(rows);
    return failed;
}
