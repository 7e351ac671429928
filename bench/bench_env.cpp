#include "bench/bench_env.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/clock.h"

#ifndef GUESTPILOT_BENCH_BUILD_DIR
#define GUESTPILOT_BENCH_BUILD_DIR "."
#endif

namespace {

// remove() takes both files and empty directories; a nonzero result would stop the nftw walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

std::string bench_build_dir() {
    const char* dir = getenv("GUESTPILOT_BUILD_DIR");
    return dir && *dir ? dir : GUESTPILOT_BENCH_BUILD_DIR;
}

BENCH_DIR::BENCH_DIR(const char* label) {
    std::string pattern = std::string("/tmp/gp_bench_") + label + "_XXXXXX";
    // mkdtemp writes the chosen name over the XXXXXX, so it needs a writable, terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
    if (!made) {
        perror("mkdtemp");
        exit(1);
    }
    path_ = made;
}

// FTW_DEPTH visits a directory after its contents, when it is empty and can be removed. FTW_PHYS
// keeps the walk from following symbolic links out of the tree.
BENCH_DIR::~BENCH_DIR() { nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void use_vbox_standin(const std::string& home, const std::string& script) {
    mkdir(home.c_str(), 0755);
    std::string bin = bench_build_dir() + "/testbed/vboxmanage/bin";
    const char* path = getenv("PATH");
    setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    write_whole_file(home + "/vboxmanage-script.txt", script);
}

bool append_log_lines(const std::string& path, size_t bytes) {
    static const char LINE[] =
        "00:00:42.123456 PGM: ring-3 statistics sample, nothing the wrapper reads, padding out the log\n";
    const size_t line_size = sizeof LINE - 1;
    std::string chunk;
    chunk.reserve(65536 + line_size);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    while (bytes > 0 && ok) {
        chunk.clear();
        while (chunk.size() < 65536 && chunk.size() < bytes) chunk.append(LINE, line_size);
        // Whole lines overshoot the request, so the last chunk is cut and its final byte made a
        // newline. For 100 bytes, two 94-byte lines give 188, cut to 100.
        if (chunk.size() > bytes) {
            chunk.resize(bytes);
            chunk.back() = '\n';
        }
        ok = write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
        bytes -= chunk.size();
    }
    return close(fd) == 0 && ok;
}

bool write_whole_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

long long file_size(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

long long proc_io_field(int pid, const char* field) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/io", pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long long value = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f)) {
        // The colon check demands the whole field name, so "write" does not match "write_bytes:".
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            value = atoll(line + n + 1);
            break;
        }
    }
    fclose(f);
    return value;
}

pid_t start_program(const std::vector<std::string>& args, const std::string& dir, const std::string& console) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // The console is opened before chdir, so a relative path is resolved from the caller's
        // directory. _exit leaves the stdio buffers inherited from the parent unflushed.
        if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stop_program(pid_t pid, double grace_seconds) {
    // A failed fork gives -1, and kill would take 0 or -1 as a whole group of processes.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const double deadline = monotonic_seconds() + grace_seconds;
    while (monotonic_seconds() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        kavro_sleep(0.1);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}
