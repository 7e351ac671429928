// The guest's serial console as the guest log: the lines QEMU has added to
// the console file since the last look, for the driver's log.
//
// The file is the guest's output, so each look reads at most a bounded
// number of bytes, a line is cut at a bounded length, and control characters
// are shown as '?'. An unfinished last line waits for the next look.
//
// Both copies are bounded. The console file is cut when it passes
// ROTATE_BYTES: its last ROTATE_BYTES become the ".old" file and it starts
// again empty (QEMU appends, so its writes go on at the new end). The echo
// into the program's log stops after ECHO_BUDGET bytes in one run of this
// program, so a chatty guest can cycle that log at most once and never pushes
// the run's own start-up lines out of it and its archive.
#pragma once

#include <string>
#include <vector>

class SERIAL_ECHO {
public:
    static constexpr size_t MAX_READ = 64 * 1024;
    static constexpr size_t MAX_LINE = 1024;
    static constexpr long long ROTATE_BYTES = 1024 * 1024;
    static constexpr size_t ECHO_BUDGET = 512 * 1024;
    // What each echoed line adds to the program's log besides its text (the
    // time stamp, the prefix, "Guest Log: ", the newline), at most.
    static constexpr size_t ECHO_LINE_OVERHEAD = 64;

    // The complete lines added to `path` since the last call.
    std::vector<std::string> take_new_lines(const std::string& path);
    // A new console file begins (QEMU was started again). The budget goes on.
    void reset();
    // Cuts `path` once it has reached ROTATE_BYTES, keeping its end as
    // `old_path` (replaced). True when it did; `skipped` is then the number
    // of bytes that had not been looked at (they are only in `old_path`).
    bool keep_bounded(const std::string& path, const std::string& old_path, long long& skipped);
    // True once ECHO_BUDGET is spent: take_new_lines returns no more lines
    // (it still follows the file).
    bool budget_spent() const { return budget_spent_; }

private:
    long long offset_ = 0;   // bytes of the file already looked at
    std::string partial_;    // the unfinished last line
    bool cutting_ = false;   // the current line is past MAX_LINE: the rest is dropped
    size_t echoed_ = 0;      // bytes of lines returned in this run
    bool budget_spent_ = false;
    void keep_line(std::vector<std::string>& lines);
};
