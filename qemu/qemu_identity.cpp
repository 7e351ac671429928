/*
 * Proves that a process is a QEMU started for a slot before any signal goes to it. Both signalling
 * entry points go through signal_if, which opens a pidfd, runs the proof and then sends. The proof
 * reads the process's entry under proc_root: program, owner, working directory and command line. A
 * null slot pointer switches the directory test from "is this slot" to "has been removed", which
 * is how the sweep finds leftovers.
 */
#include "qemu/qemu_identity.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qemu/qemu_process.h"
#include "qemu/qemu_slot_files.h"

namespace {

// QEMU's command lines here are a few kB; a longer one is not ours.
constexpr size_t MAX_COMMAND_LINE_BYTES = 64 * 1024;

std::string process_file(const std::string& proc_root, int pid, const char* name) {
    return proc_root + "/" + std::to_string(pid) + "/" + name;
}

// Read directly: /proc files show a size of 0, so size-first readers get nothing.
bool read_command_line(const std::string& path, std::string& text) {
    text.clear();
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return false;
    char buffer[4096];
    size_t n;
    // The size is tested before each append, so text can pass the limit by at most one buffer
    // (65536 + 4096 bytes). That excess is what lets the return below tell a too long command line
    // from one that just fits.
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0 && text.size() <= MAX_COMMAND_LINE_BYTES)
        text.append(buffer, n);
    fclose(f);
    return !text.empty() && text.size() <= MAX_COMMAND_LINE_BYTES;
}

// Where the process must be: in the directory `slot` (device and inode), or,
// with `slot` null, in a directory that has been removed.
bool qemu_of_this_user_in(int pid, const struct stat* slot, const std::string& proc_root) {
    if (pid <= 0 || !is_qemu_process(pid, proc_root)) return false;
    struct stat owner;
    if (stat((proc_root + "/" + std::to_string(pid)).c_str(), &owner) != 0 || owner.st_uid != geteuid()) return false;
    struct stat cwd;
    if (stat(process_file(proc_root, pid, "cwd").c_str(), &cwd) != 0 || !S_ISDIR(cwd.st_mode)) return false;
    // stat follows the cwd link to the directory itself, so a removed directory that is still in
    // use can be examined; its link count is then 0.
    if (slot ? (cwd.st_dev != slot->st_dev || cwd.st_ino != slot->st_ino) : cwd.st_nlink != 0) return false;
    std::string command_line;
    return read_command_line(process_file(proc_root, pid, "cmdline"), command_line) &&
           names_slot_monitor(command_line);
}

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    // The same errno a kernel without the call gives, so signal_if handles both cases alike.
    errno = ENOSYS;
    return -1;
#endif
}

int send_through(int pidfd, int pid, int signal) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) return syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 ? 0 : errno;
#else
    (void)pidfd;
#endif
    return kill(pid, signal) == 0 ? 0 : errno;
}

// The signal, once the process is pinned by a pidfd and proven.
int signal_if(int pid, int signal, const struct stat* slot, const std::string& proc_root) {
    const int pidfd = open_pidfd(pid);
    // ENOSYS alone allows going on without a pidfd. After any other failure, such as a process
    // already gone, a plain kill could reach a new owner of the id.
    if (pidfd < 0 && errno != ENOSYS) return ESRCH;
    int rc = qemu_of_this_user_in(pid, slot, proc_root) ? send_through(pidfd, pid, signal) : ESRCH;
    if (pidfd >= 0) close(pidfd);
    return rc;
}

}  // namespace

bool names_slot_monitor(const std::string& command_line) {
    std::vector<std::string> args;
    size_t start = 0;
    // Each NUL ends an argument, so the final one adds no empty entry: "a\0b\0" gives "a" and "b".
    while (start < command_line.size()) {
        size_t end = command_line.find('\0', start);
        if (end == std::string::npos) end = command_line.size();
        args.push_back(command_line.substr(start, end - start));
        start = end + 1;
    }
    const std::string monitor = std::string("path=") + QEMU_MONITOR_SOCKET;
    bool names_monitor = false, names_pid_file = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-pidfile" && i + 1 < args.size() && args[i + 1] == QEMU_PID_FILE) names_pid_file = true;
        // One of the comma-separated options of the argument, whole.
        for (size_t at = args[i].find(monitor); at != std::string::npos; at = args[i].find(monitor, at + 1)) {
            const size_t after = at + monitor.size();
            // In "socket,path=qemu/monitor.sock" the match starts at 7, after a comma, and ends at
            // 29, the argument's size, so it counts. "xpath=" fails on the left side and
            // "monitor.sock2" on the right.
            if ((at == 0 || args[i][at - 1] == ',') && (after == args[i].size() || args[i][after] == ','))
                names_monitor = true;
        }
    }
    return names_monitor && names_pid_file;
}

bool is_slot_qemu(int pid, const std::string& slot, const std::string& proc_root) {
    struct stat here;
    return stat(slot.c_str(), &here) == 0 && qemu_of_this_user_in(pid, &here, proc_root);
}

int signal_slot_qemu(int pid, int signal, const std::string& slot, const std::string& proc_root) {
    struct stat here;
    // Must return here: passing a null slot on would ask for a removed directory instead.
    if (stat(slot.c_str(), &here) != 0) return ESRCH;
    return signal_if(pid, signal, &here, proc_root);
}

std::vector<int> end_qemu_of_removed_slots(const std::string& proc_root) {
    std::vector<int> ended;
    DIR* dir = opendir(proc_root.c_str());
    if (!dir) return ended;
    const uid_t me = geteuid();
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        // Names like "self" parse as 0 and "12ab" stops at 'a', so both are skipped. The upper
        // bound keeps the later casts to int lossless.
        if (pid <= 0 || pid > 0x3fffffff || *end != '\0' || pid == getpid()) continue;
        // Most processes are someone else's: that look costs one stat.
        struct stat owner;
        if (stat((proc_root + "/" + entry->d_name).c_str(), &owner) != 0 || owner.st_uid != me) continue;
        // An id is listed once SIGKILL was sent; the process may still be on its way out.
        if (signal_if(static_cast<int>(pid), SIGKILL, nullptr, proc_root) == 0) ended.push_back(static_cast<int>(pid));
    }
    closedir(dir);
    return ended;
}
