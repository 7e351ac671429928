/*
 * Runs the guestpilot binary in throwaway directories for end-to-end tests and collects what it
 * did. Each JOB_SLOT makes its own temporary root holding a slot directory and a console file,
 * with a VirtualBox home inside it or shared with other slots. Tests fill the slot with input
 * files, then start a program through spawn, which sets up its environment, working directory and
 * standard streams. wait_for reaps the process under a time limit and reports how it ended.
 * Afterwards tests examine log text, recorded VBoxManage calls and directory listings, until the
 * destructor copies out the logs and deletes the root.
 */
#include "tests/e2e/e2e_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <map>

#include "support/testing/temp_slot.h"

extern char** environ;

namespace e2e {

namespace {

// An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so the pattern
// goes into a writable, null-terminated buffer and the final name is read back from there.
std::string make_root() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/gp_e2e_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// A file that is missing or cannot be opened yields an empty string, so callers can ask for logs
// that were not written yet but cannot tell them from empty ones.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The steady clock keeps time limits correct when the system's wall clock is adjusted.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string build_dir() {
    const char* dir = getenv("GUESTPILOT_BUILD_DIR");
    if (!dir || !*dir) throw std::runtime_error("GUESTPILOT_BUILD_DIR is not set");
    return dir;
}

std::string guestpilot_path() { return build_dir() + "/bin/guestpilot"; }
std::string vboxmanage_dir() { return build_dir() + "/testbed/vboxmanage/bin"; }

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The slot and home paths are built from root, so root must be declared before them in the class:
// members are initialised in declaration order.
JOB_SLOT::JOB_SLOT() : root(make_root()), slot(root + "/slot"), home(root + "/vbox") {
    mkdir(slot.c_str(), 0755);
    mkdir(home.c_str(), 0755);
}

// Several slots can use one VirtualBox home this way. The mkdir fails harmlessly when the
// directory exists already, and a home outside this root outlives the slot.
JOB_SLOT::JOB_SLOT(const std::string& shared_home) : root(make_root()), slot(root + "/slot"), home(shared_home) {
    mkdir(slot.c_str(), 0755);
    mkdir(home.c_str(), 0755);
}

JOB_SLOT::~JOB_SLOT() {
    // Logs are copied out of the slot, so this has to come before the tree is removed.
    keep_logs();
    remove_tree(root);
    // A guest process notices its registry is gone within a moment; the
    // scenario's directory is gone already, so nothing else can be left.
}

void JOB_SLOT::write(const std::string& name, const std::string& content) const {
    write_file(slot + "/" + name, content);
}
std::string JOB_SLOT::read(const std::string& name) const { return read_file(slot + "/" + name); }
bool JOB_SLOT::exists(const std::string& name) const {
    struct stat st;
    // With lstat the link itself is examined, so a dangling symbolic link still counts as
    // existing.
    return lstat((slot + "/" + name).c_str(), &st) == 0;
}
void JOB_SLOT::remove(const std::string& name) const { unlink((slot + "/" + name).c_str()); }
void JOB_SLOT::make_dir(const std::string& name) const { mkdir((slot + "/" + name).c_str(), 0755); }

void JOB_SLOT::write_job(const std::string& options) const {
    write("vbox_job.xml", "<vbox_job>\n" + options + "</vbox_job>\n");
}

void JOB_SLOT::write_disk_image() const {
    write("vm_image.vdi", "<<< stand-in disk image >>>\n");
    // Pins access and modification time to 0, so the image's timestamp is the same however often
    // it is written.
    struct utimbuf epoch = {0, 0};
    utime((slot + "/vm_image.vdi").c_str(), &epoch);
}

void JOB_SLOT::write_vbox_script(const std::string& text) const {
    write_file(home + "/vboxmanage-script.txt", text);
}

std::string JOB_SLOT::log() const { return read_file(root + "/console.txt") + read("stderr.txt"); }

std::vector<std::string> JOB_SLOT::vbox_calls() const {
    std::vector<std::string> calls;
    std::istringstream in(read_file(home + "/vboxmanage-calls.log"));
    std::string line;
    while (std::getline(in, line)) {
        // A match at position 0 is a prefix test; other lines in the log are skipped.
        if (line.rfind("argv: ", 0) != 0) continue;
        size_t end = line.find(" | exit: ");
        // For "argv: list vms | exit: 0", end is 14 and the text taken is 8 characters from
        // position 6: "list vms". Without an exit part the rest of the line is kept.
        calls.push_back(line.substr(6, end == std::string::npos ? std::string::npos : end - 6));
    }
    return calls;
}

// Counts the calls that contain all the given parts, in whatever order they appear. An empty list
// of parts matches every call.
size_t JOB_SLOT::count_calls(const std::vector<std::string>& parts) const {
    size_t n = 0;
    for (const std::string& call : vbox_calls()) {
        bool all = true;
        for (const std::string& part : parts) all = all && call.find(part) != std::string::npos;
        if (all) n++;
    }
    return n;
}

std::vector<std::string> JOB_SLOT::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // Both variables are added again below, and leaving the inherited copies in would give
        // duplicate entries. The compared lengths include the equals sign, so a name that merely
        // starts with PATH is kept.
        if (!strncmp(*e, "PATH=", 5) || !strncmp(*e, "VBOX_USER_HOME=", 15)) continue;
        env.push_back(*e);
    }
    const char* path = getenv("PATH");
    // The build tree's directory comes first, so its VBoxManage is found ahead of an installed
    // one.
    env.push_back("PATH=" + vboxmanage_dir() + ":" + (path ? path : "/usr/bin:/bin"));
    env.push_back("VBOX_USER_HOME=" + home);
    return env;
}

// Starts the program without waiting; the caller must reap the returned pid. The argument and
// environment pointers refer into the local string vectors, which therefore must not change once
// the pointers are taken. Everything is prepared before fork, leaving the child little to do
// before execve.
pid_t JOB_SLOT::spawn(const std::string& program, const std::vector<std::string>& args,
                      const std::string& output, int terminal) const {
    std::vector<std::string> env_text = environment();
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(&e[0]);
    env.push_back(nullptr);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string console = output.empty() ? root + "/console.txt" : output;

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // On a terminal, all three: as a person's shell starts a program.
        int in = terminal >= 0 ? dup(terminal) : open("/dev/null", O_RDONLY);
        // Appending lets successive programs in one slot share console.txt without overwriting
        // earlier output.
        int out = terminal >= 0 ? terminal : open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Status 126 means the child's setup failed, and 127 below that execve did. _exit skips
        // the exit handlers and stream buffers copied from the test process.
        if (in < 0 || out < 0 || chdir(slot.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execve(program.c_str(), argv.data(), env.data());
        _exit(127);
    }
    return pid;
}

pid_t JOB_SLOT::start_guestpilot(const std::vector<std::string>& args) const {
    return spawn(guestpilot_path(), args, "");
}

RUN_RESULT JOB_SLOT::run(const std::string& program, const std::vector<std::string>& args, double limit) const {
    return wait_for(spawn(program, args, ""), limit);
}

RUN_RESULT JOB_SLOT::run_guestpilot(const std::vector<std::string>& args, double limit) const {
    return run(guestpilot_path(), args, limit);
}

RUN_RESULT JOB_SLOT::run_guestpilot_on_terminal(const std::vector<std::string>& args, double limit,
                                                std::string& seen) const {
    // Close-on-exec keeps these descriptors out of the child; the dup2 copies on 0, 1 and 2 do not
    // inherit the flag.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) throw std::runtime_error("no pseudo-terminal");
    RUN_RESULT result = wait_for(spawn(guestpilot_path(), args, "", terminal), limit);
    close(terminal);
    seen.clear();
    char block[4096];
    struct pollfd p = {master, POLLIN, 0};
    // The program has finished by now, so a zero timeout suffices: the loop drains what the
    // terminal still holds and stops when nothing is readable.
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        // The global qualifier is needed because the member function read would otherwise hide the
        // system call.
        ssize_t n = ::read(master, block, sizeof(block));
        if (n <= 0) break;
        seen.append(block, static_cast<size_t>(n));
    }
    close(master);
    return result;
}

void JOB_SLOT::keep_logs() const {
    // Each scenario's log, for the log reader's check over the whole layer:
    // <build>/e2e-logs/<suite>.<test>[.N]/stderr.txt (and stderr.old).
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Read directly because build_dir() throws, and this runs from the destructor. Without a
    // running test or a build directory, no logs are kept.
    const char* build = getenv("GUESTPILOT_BUILD_DIR");
    if (!test || !build || !*build) return;
    static std::map<std::string, int> slots_per_test;
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Parameterised test names contain slashes, which would otherwise act as directory separators.
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    // The first slot of a test gets the plain name, the second the suffix ".1", the third ".2".
    int n = slots_per_test[name]++;
    if (n) name += "." + std::to_string(n);
    std::string dir = std::string(build) + "/e2e-logs";
    mkdir(dir.c_str(), 0755);
    dir += "/" + name;
    // Clears what an earlier run left under the same name; the directory is made again only if
    // there is a regular file to copy.
    remove_tree(dir);
    bool made = false;
    for (const char* file : {"stderr.txt", "stderr.old"}) {
        struct stat st;
        if (lstat((slot + "/" + file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!made) made = mkdir(dir.c_str(), 0755) == 0;
        write_file(dir + "/" + file, read_file(slot + "/" + file));
    }
}

// Goes one level deep. A directory "a" holding "b" gives "a/" and "a/b"; the inner name gets no
// trailing slash even if it is a directory too. Sorting is needed because readdir promises no
// order.
std::vector<std::string> JOB_SLOT::listing() const {
    std::vector<std::string> names;
    for (const std::string& top : list_dir(slot)) {
        struct stat st;
        bool dir = lstat((slot + "/" + top).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        names.push_back(dir ? top + "/" : top);
        if (dir) {
            for (const std::string& inner : list_dir(slot + "/" + top)) names.push_back(top + "/" + inner);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string JOB_SLOT::vboxmanage(const std::vector<std::string>& args, int* status) const {
    std::string output = root + "/vboxmanage-output.txt";
    // spawn opens its output for appending, so text from the previous call must go first.
    unlink(output.c_str());
    RUN_RESULT r = wait_for(spawn(vboxmanage_dir() + "/VBoxManage", args, output), 30);
    if (status) *status = r.exit_status;
    return read_file(output);
}

// Polls every 50 ms, so the measured seconds can exceed the real run time by about that much. Past
// the limit the process is killed and then reaped with a blocking wait, which leaves no zombie.
// Only one of exit_status and signal is filled in; the other keeps its initial value.
RUN_RESULT wait_for(pid_t pid, double limit) {
    RUN_RESULT result;
    double start = monotonic_seconds();
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (monotonic_seconds() - start > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timed_out = true;
            break;
        }
        sleep_seconds(0.05);
    }
    result.seconds = monotonic_seconds() - start;
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

int checkpoint_offset_from_log(const std::string& log) {
    const std::string key = "Feature: Checkpoint interval offset (";
    size_t at = log.find(key);
    if (at == std::string::npos) return -1;
    // atoi stops at the first non-digit, so "(37 s)" gives 37. Only the first occurrence in the
    // log is used, and -1 means there was none.
    return atoi(log.c_str() + at + key.size());
}

// Counts without overlap: "aa" occurs twice in "aaaa". The needle must not be empty, since the
// search advances by its length.
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
    return n;
}

}  // namespace e2e
