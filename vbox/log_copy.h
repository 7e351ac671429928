// Keeping a slot copy of a growing log file cheaply.
//
// The copy grows by what the source gained since the last call; it is copied
// whole only when the source shrank or was replaced (another file now has its
// name, or the bytes last copied are no longer where they were: the file was
// rewritten in place). So a poll once a second costs what the log grew, not
// its size.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

struct LOG_COPY_STATE {
    dev_t device = 0;
    ino_t inode = 0;
    off_t copied = 0;   // bytes of the source already in the copy
    bool valid = false; // the copy mirrors the source identified above
    std::string boundary;  // the last bytes copied (at most 64), to notice a rewrite
    // How often the copy was started over (whole copies); kept when the rest
    // is reset, so a reader can tell that bytes it saw before are gone.
    unsigned long generation = 0;
};

// Which file a path names (VBox.log is renamed to VBox.log.1 when a machine
// starts, and a new VBox.log begins).
struct LOG_IDENTITY {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;  // false: the file did not exist
};
LOG_IDENTITY log_identity(const std::string& path);
// The source file the copy mirrors; unknown when the last update failed.
LOG_IDENTITY copied_identity(const LOG_COPY_STATE& state);
bool same_file(const LOG_IDENTITY& a, const LOG_IDENTITY& b);

// Brings `destination` up to date with `source`. 0 on success; -108 when the
// source cannot be read or the copy cannot be written (state then reset so the
// next call copies whole).
int update_log_copy(const std::string& source, const std::string& destination,
                    LOG_COPY_STATE& state);

// Reads `size` bytes of a file from `offset` (fewer where it ends). False when
// the file cannot be opened or read.
bool read_file_range(const std::string& path, off_t offset, size_t size, std::string& text);

// Reads at most the last `max_bytes` of a file with one positioned read.
// 0, or -108 when the file cannot be opened. `info`, when given, receives the
// file's status as the read found it.
int read_file_tail(const std::string& path, size_t max_bytes, std::string& text, struct stat* info = nullptr);
