/*
 * Plays a running virtual machine as one long-lived process, without running a real guest system.
 * It loads the script, installs signal handlers, writes the log header, reports to its starter and
 * then loops in steps of about 0.1 seconds. The handlers only set flags, which the loop reads on
 * its next pass. Two clocks drive it: the time since the start, which sets the overall limit, and
 * run_seconds_, which stands still during a pause and so postpones the scripted events. Marker
 * files in the home directory record a pause, a guru meditation or a power-off for other processes
 * to read.
 */
#include "testbed/vboxmanage/guest_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_floppy/floppy_io.h"
#include "support/clock.h"
#include "testbed/vboxmanage/registry.h"
#include "testbed/vboxmanage/script.h"
#include "testbed/vboxmanage/text_util.h"

namespace standin {

// The detail is used for the missing network interface alone. Otherwise the status picks the
// sentence: "VERR_NO_MEMORY" gives "Out of memory (VERR_NO_MEMORY)", and a status outside the
// table gets the general sentence with its name in brackets.
std::string power_up_failure_text(const std::string& status, const std::string& detail) {
    if (status == "VERR_INTNET_FLT_IF_NOT_FOUND") {
        return "Nonexistent host networking interface, name '" + detail + "' (" + status + ")";
    }
    struct KNOWN {
        const char* status;
        const char* text;
    } known[] = {
        {"VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS)"},
        {"VERR_SVM_NO_SVM", "AMD-V is not available"},
        {"VERR_SVM_IN_USE", "AMD-V is being used by another hypervisor"},
        {"VERR_VMX_NO_VMX", "VT-x is not available"},
        {"VERR_VMX_IN_VMX_ROOT_MODE", "VT-x is being used by another hypervisor"},
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x is disabled in the BIOS"},
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes"},
        {"VERR_EM_NO_MEMORY", "Unable to allocate and lock memory. The virtual machine will be paused"},
        {"VERR_NO_MEMORY", "Out of memory"},
    };
    for (const KNOWN& k : known) {
        if (status == k.status) return std::string(k.text) + " (" + status + ")";
    }
    return "The virtual machine failed to power up (" + status + ")";
}

namespace {

// Holds the wanted state, not a count of signals: a SIGUSR1 and a SIGUSR2 that arrive within one
// pass cancel out, and no state line is logged. self_pause() sets the same flag, so SIGUSR2 ends
// that pause too.
volatile sig_atomic_t g_pause_requested = 0;
// Nothing clears this flag, so a stop request stands even if a resume signal follows it.
volatile sig_atomic_t g_stop_requested = 0;

void on_pause(int) { g_pause_requested = 1; }
void on_resume(int) { g_pause_requested = 0; }
void on_stop(int) { g_stop_requested = 1; }

// The zeroed flags keep the handler installed after it has run, and let a signal interrupt a
// blocking call without restarting it.
void install(int signal_number, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

class GUEST {
public:
    // Reads argv[2] to argv[10] without checking them; run_guest_process() makes sure beforehand
    // that they exist.
    GUEST(char** argv)
        : home_(argv[2]), uuid_(argv[3]), name_(argv[4]), log_path_(argv[5]), floppy_(argv[6]),
          shared_(argv[7]), ready_fd_(atoi(argv[8])), mode_(argv[9]), detail_(argv[10]) {}

    int run();

private:
    void log(const std::string& text);
    void guest_log(const std::string& who, const std::string& text);
    void header();
    void answer(const char* reply);
    bool world_is_gone() const;
    void power_off(const char* why);
    void guru_meditation();
    void self_pause();
    void note(const std::string& event);
    void check_floppy();
    void write_shared(const std::string& name, const std::string& content);
    void scripted_events();

    std::string home_, uuid_, name_, log_path_, floppy_, shared_;
    int ready_fd_;
    std::string mode_;
    std::string detail_;
    SCRIPT script_;
    int log_fd_ = -1;
    // Monotonic time at the start of run(). log() subtracts it, so it must be set before the first
    // line is logged.
    double started_ = 0;
    double run_seconds_ = 0;     // time not paused
    double next_guest_line_ = 0;
    bool oom_written_ = false;
    bool self_paused_ = false;
    // Both vectors run parallel to the script's lists, one flag for each entry at the same index.
    // run() must size them before scripted_events() reads them.
    std::vector<bool> files_done_;
    std::vector<bool> lines_done_;
};

// Hours are not wrapped at 24, and a negative time counts as zero. For 3661.5 seconds, micros is
// 3661500000, which gives 1 hour, 1 minute, 1 second and 500000: "01:01:01.500000".
std::string elapsed_stamp(double seconds) {
    if (seconds < 0) seconds = 0;
    long long micros = static_cast<long long>(seconds * 1e6);
    char text[32];
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%06lld", micros / 3600000000ll, (micros / 60000000ll) % 60,
             (micros / 1000000ll) % 60, micros % 1000000ll);
    return text;
}

void GUEST::log(const std::string& text) {
    if (log_fd_ < 0) return;
    std::string line = elapsed_stamp(monotonic_seconds() - started_) + " " + text + "\n";
    ssize_t ignored = write(log_fd_, line.data(), line.size());
    (void)ignored;
}

// The line carries both clocks. Ten seconds after the start, with four of them paused, log()
// stamps it 00:00:10 while the text itself says 00:00:06.
void GUEST::guest_log(const std::string& who, const std::string& text) {
    std::string padded = who;
    // Short names are filled up to 8 characters so that the texts line up; longer names are kept
    // whole.
    if (padded.size() < 8) padded.resize(8, ' ');
    log("VMMDev: Guest Log: " + elapsed_stamp(run_seconds_) + " " + padded + " " + text);
}

void GUEST::header() {
    int major = 0, minor = 0, release = 0;
    script_version_numbers(script_, &major, &minor, &release);
    std::string revision = "0";
    // The revision is whatever follows the first "r" of the version: "7.0.10r123" gives "123", and
    // a version without an "r" gives "0".
    size_t r = script_.version.find('r');
    if (r != std::string::npos) revision = script_.version.substr(r + 1);
    char first[128];
    snprintf(first, sizeof first, "VirtualBox VM %d.%d.%d r%s linux.amd64 (Jan  1 2026 00:00:00) release log",
             major, minor, release, revision.c_str());
    struct utsname u;
    std::string kernel = uname(&u) == 0 ? u.release : "unknown";
    log(first);
    log("Log opened " + iso_time(now_seconds(), true));
    log("Build Type: release");
    log("OS Product: Linux");
    log("OS Release: " + kernel);
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder = length > 0 ? dirname_of(std::string(self, static_cast<size_t>(length))) : ".";
    log("Executable: " + folder + "/VBoxHeadless");
    if (!script_.no_process_id) log("Process ID: " + std::to_string(getpid()));
    log("Package type: LINUX_64BITS_GENERIC");
    log("Installed Extension Packs:");
    if (script_.extpack != "none") {
        bool renamed = major > 7 || (major == 7 && minor >= 1);
        // The pack's name changes from 7.1 on, its module from 7.2.6 on. So 7.2.4 has the new name
        // with module "VBoxVRDP", and 7.2.6 has the new name with an empty module. The "vnc" pack
        // ignores both rules.
        bool built_in = major > 7 || (major == 7 && (minor > 2 || (minor == 2 && release >= 6)));
        const char* name = script_.extpack == "vnc" ? "VNC"
                           : renamed                ? "Oracle VirtualBox Extension Pack"
                                                    : "Oracle VM VirtualBox Extension Pack";
        const char* module = script_.extpack == "vnc" ? "VBoxVNC" : built_in ? "" : "VBoxVRDP";
        char pack[200];
        snprintf(pack, sizeof pack, "  %s (Version: %d.%d.%d r%s; VRDE Module: %s)", name, major, minor, release,
                 revision.c_str(), module);
        log(pack);
    } else {
        log("  None installed!");
    }
    log(std::string("Console: Machine state changed to '") + (mode_ == "restore" ? "Restoring" : "Starting") + "'");
}

// The starter gets one reply at most: the descriptor is closed and set to -1, so a second call
// does nothing.
void GUEST::answer(const char* reply) {
    if (ready_fd_ < 0) return;
    ssize_t ignored = write(ready_fd_, reply, strlen(reply));
    (void)ignored;
    close(ready_fd_);
    ready_fd_ = -1;
}

// The loss of either one is enough: the registry file or the folder that holds the log.
bool GUEST::world_is_gone() const {
    return !file_exists(registry_path(home_)) || !is_directory(dirname_of(log_path_));
}

// The state is left for VBoxManage before the log says so, as VirtualBox's
// service knows a state before the machine's log shows it.
void GUEST::power_off(const char* why) {
    make_directories(home_ + "/vboxmanage-run");
    write_file_atomically(exit_marker_path(home_, uuid_), "poweroff\n");
    log(why);
    log("Console: Machine state changed to 'Stopping'");
    log("Console: Machine state changed to 'PoweredOff'");
}

// The moment of a machine's own event, in the call log among the commands.
void GUEST::note(const std::string& event) {
    std::string line = "# guest: " + event + "\n";
    // The file is opened afresh for each event and written by one appending write, since commands
    // log to it at the same time.
    int fd = open((home_ + "/vboxmanage-calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

// VirtualBox pauses a machine itself when the host runs out of disk or
// memory; the machine stays paused until it is resumed.
void GUEST::self_pause() {
    make_directories(home_ + "/vboxmanage-run");
    write_file_atomically(state_marker_path(home_, uuid_), "paused\n");
    log("VMSetError: Host out of disk space (VERR_DISK_FULL); the virtual machine is paused");
    log("Console: Machine state changed to 'Paused'");
    note("paused");
    // From here on the main loop treats this like a pause by SIGUSR1.
    g_pause_requested = 1;
}

// The machine stops, its process does not: it waits, doing nothing, until it
// is powered off (or its registry goes away).
void GUEST::guru_meditation() {
    // The wait below looks at neither the pause flag nor guest_max_seconds, so the time limit does
    // not end a machine in this state.
    make_directories(home_ + "/vboxmanage-run");
    write_file_atomically(state_marker_path(home_, uuid_), "gurumeditation\n");
    log("!!");
    log("!! VCPU0: Guru Meditation -2701 (VERR_TRPM_PANIC)");
    log("!!");
    log("Console: Machine state changed to 'GuruMeditation'");
    note("guru meditation");
    while (!g_stop_requested && !world_is_gone()) kavro_sleep(0.1);
    // The wait also ends when the registry or log folder is gone; then no power-off was asked for
    // and none is logged.
    if (g_stop_requested) {
        log("Console: Power off requested");
        log("Console: Machine state changed to 'Stopping'");
        log("Console: Machine state changed to 'PoweredOff'");
    }
}

void GUEST::write_shared(const std::string& name, const std::string& content) {
    // Without a shared folder the content is dropped, and the log names the file.
    if (shared_.empty()) {
        log("VMMDev: Guest Log: no shared folder for '" + name + "'");
        return;
    }
    std::string path = shared_ + "/" + name;
    // The name may contain folders, such as "out/result.txt", which have to exist before the file
    // is written.
    make_directories(dirname_of(path));
    // Written aside and renamed, so the host never reads half a file.
    write_file_atomically(path, content);
}

void GUEST::check_floppy() {
    if (floppy_.empty()) return;
    int fd = open(floppy_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char sync = 0;
    // This runs on each unpaused pass, so a single byte is read first and FloppyIO is set up only
    // if that byte is 1. A failed read or a file too short to hold the byte counts as nothing
    // waiting.
    bool waiting = pread(fd, &sync, 1, 28670) == 1 && sync == 1;
    close(fd);
    if (!waiting) return;
    FloppyIO floppy(floppy_.c_str(), F_GUEST | F_NOCREATE | F_NOCLEAR);
    std::string text;
    if (!floppy.ready() || floppy.receive(&text) < 0) {
        guest_log("floppy", "read failed: " + floppy.error_message);
        return;
    }
    write_shared(script_.floppy_copy, text);
    guest_log("floppy", "received " + std::to_string(text.size()) + " characters");
}

void GUEST::scripted_events() {
    // A negative time switches the event off. The flag is needed because the condition stays true
    // on all later passes.
    if (!oom_written_ && script_.oom_after >= 0 && run_seconds_ >= script_.oom_after) {
        oom_written_ = true;
        guest_log("kernel", "Out of memory: Killed process 1 (init) EXIT_OUT_OF_MEMORY");
    }
    for (size_t i = 0; i < script_.guest_lines.size(); ++i) {
        const GUEST_LINE& g = script_.guest_lines[i];
        // An entry is written on the first pass at or after its time. Entries that fall due in the
        // same pass come out in script order, even if their times are the other way round.
        if (!lines_done_[i] && run_seconds_ >= g.at_seconds) {
            lines_done_[i] = true;
            guest_log("main", g.text);
        }
    }
    for (size_t i = 0; i < script_.guest_files.size(); ++i) {
        const GUEST_FILE& g = script_.guest_files[i];
        if (!files_done_[i] && run_seconds_ >= g.at_seconds) {
            files_done_[i] = true;
            write_shared(g.name, g.content);
            guest_log("main", "wrote " + g.name);
        }
    }
}

int GUEST::run() {
    script_ = load_script(home_);
    files_done_.assign(script_.guest_files.size(), false);
    lines_done_.assign(script_.guest_lines.size(), false);
    // The handlers must be in place before answer("ok"): a starter may send a signal as soon as it
    // has the reply, and the default action would kill the process.
    install(SIGUSR1, on_pause);
    install(SIGUSR2, on_resume);
    install(SIGTERM, on_stop);
    install(SIGINT, on_stop);
    install(SIGHUP, on_stop);
    // If the reader of ready_fd_ has gone, write() then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    started_ = monotonic_seconds();
    log_fd_ = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    header();

    if (starts_with(mode_, "fail:")) {
        // "fail:" has 5 characters and the rest is the status: "fail:VERR_NO_MEMORY" gives
        // "VERR_NO_MEMORY". This path replies to the starter and returns 1 without leaving an exit
        // marker.
        std::string status = mode_.substr(5);
        log("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
            "aComponent={ConsoleWrap} aText={" + power_up_failure_text(status, detail_) + "}, preserve=false aResultDetail=-4009");
        log("Console: Machine state changed to 'PoweredOff'");
        log("Power up failed (vrc=" + status + ", rc=NS_ERROR_FAILURE (0X80004005))");
        answer("fail");
        return 1;
    }
    log("Console: Machine state changed to 'Running'");
    answer("ok");

    const double tick = 0.1;
    bool was_paused = false;
    next_guest_line_ = script_.guest_log_interval;
    guest_log("main", "guest started");
    double last = monotonic_seconds();
    for (;;) {
        // Tested ahead of the paused branch, so that a paused machine can still be powered off.
        if (g_stop_requested) {
            power_off("Console: Power off requested");
            return 0;
        }
        if (world_is_gone()) return 0;
        bool paused = g_pause_requested != 0;
        if (paused != was_paused) {
            log(std::string("Console: Machine state changed to '") + (paused ? "Paused" : "Running") + "'");
            was_paused = paused;
        }
        double now = monotonic_seconds();
        if (!paused) run_seconds_ += now - last;
        // Moves on during a pause as well; otherwise the whole pause would be added to
        // run_seconds_ on the first pass after it.
        last = now;
        // Paused time counts towards this limit, and the test comes before the paused branch, so a
        // machine that is never resumed ends too.
        if (now - started_ > script_.guest_max_seconds) {
            power_off("Console: Guest powered off after the stand-in's time limit");
            return 0;
        }
        if (paused) {
            kavro_sleep(tick);
            continue;
        }
        // The order of these tests decides between events that fall due together. With a power-off
        // and a guest line both set to 3 seconds, the power-off returns first and the line is not
        // written.
        if (script_.abort_after >= 0 && run_seconds_ >= script_.abort_after) {
            note("aborted");
            // Leaves without calling power_off(), so there is neither an exit marker nor a closing
            // state line.
            _exit(134);
        }
        // After a resume run_seconds_ is still past pause_after; without self_paused_ the machine
        // would pause again at once.
        if (!self_paused_ && script_.pause_after >= 0 && run_seconds_ >= script_.pause_after) {
            self_paused_ = true;
            self_pause();
            was_paused = true;  // its state line is written
            continue;
        }
        if (script_.guru_meditation_after >= 0 && run_seconds_ >= script_.guru_meditation_after) {
            guru_meditation();
            return 0;
        }
        if (script_.poweroff_after >= 0 && run_seconds_ >= script_.poweroff_after) {
            guest_log("main", "shutting down");
            note("powered off");
            power_off("Console: Guest requested power off (ACPI)");
            return 0;
        }
        scripted_events();
        check_floppy();
        if (run_seconds_ >= next_guest_line_) {
            guest_log("main", "uptime " + std::to_string(static_cast<long>(run_seconds_)) + " s");
            // The interval is added to the planned time and not to the current one, so late passes
            // do not add up: an interval of 10 plans lines for 10, 20 and 30 seconds.
            next_guest_line_ += script_.guest_log_interval;
        }
        // A little real work, so the machine's CPU time grows.
        double busy_until = monotonic_seconds() + tick * script_.guest_cpu_percent / 100.0;
        // At 25 percent the loop below keeps the processor busy for 0.1 * 25 / 100 = 0.025
        // seconds.
        volatile unsigned long spin = 0;
        while (monotonic_seconds() < busy_until) ++spin;
        // Sleeps for what is left of the 0.1 seconds, counted from the time taken early in this
        // pass. At 100 percent or more nothing is left, and the next pass starts at once.
        double rest = last + tick - monotonic_seconds();
        if (rest > 0) kavro_sleep(rest);
    }
}

}  // namespace

int run_guest_process(int argc, char** argv) {
    // The constructor reads up to argv[10], so 11 entries are needed. The 2 differs from the 1 of
    // a failed power-up and the 0 of a run that ended normally.
    if (argc < 11) return 2;
    GUEST guest(argv);
    return guest.run();
}

}  // namespace standin
