// The surroundings a benchmark needs: a private temporary directory, the
// VirtualBox stand-in first on PATH with its own home, and helpers for files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The build tree the benchmark was built in (GUESTPILOT_BUILD_DIR overrides).
std::string bench_build_dir();

// A fresh directory under /tmp, removed with everything in it at the end.
class BENCH_DIR {
public:
    explicit BENCH_DIR(const char* label);
    ~BENCH_DIR();
    BENCH_DIR(const BENCH_DIR&) = delete;
    BENCH_DIR& operator=(const BENCH_DIR&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Puts the stand-in VBoxManage of the build tree first on PATH and makes
// `home` (created) its VBOX_USER_HOME. `script` is written as its script.
void use_vbox_standin(const std::string& home, const std::string& script);

// Appends `bytes` bytes of log-like lines (none of them guest log lines) to a
// file; creates it. False on a write error.
bool append_log_lines(const std::string& path, size_t bytes);

// Writes a whole file; false on error.
bool write_whole_file(const std::string& path, const std::string& text);

// Size of a file in bytes, -1 when it cannot be read.
long long file_size(const std::string& path);

// One field ("wchar", "write_bytes", ...) of /proc/<pid>/io; -1 when unreadable.
long long proc_io_field(int pid, const char* field);

// Starts `args` (the program searched on PATH) in `dir`, standard input from
// /dev/null and its output appended to `console`. The process id.
pid_t start_program(const std::vector<std::string>& args, const std::string& dir, const std::string& console);

// SIGTERM, then up to `grace_seconds` for it to end, then SIGKILL; reaps it.
void stop_program(pid_t pid, double grace_seconds);
