// The guest's serial console as the guest log: the lines QEMU has added to
// the console file since the last look, for the driver's log.
//
// The file is the guest's output, so each look reads at most a bounded
// number of bytes, a line is cut at a bounded length, and control characters
// are shown as '?'. An unfinished last line waits for the next look.
#pragma once

#include <string>
#include <vector>

class SERIAL_ECHO {
public:
    static constexpr size_t MAX_READ = 64 * 1024;
    static constexpr size_t MAX_LINE = 1024;

    // The complete lines added to `path` since the last call.
    std::vector<std::string> take_new_lines(const std::string& path);
    // A new console file begins (QEMU was started again).
    void reset();

private:
    long long offset_ = 0;   // bytes of the file already looked at
    std::string partial_;    // the unfinished last line
    bool cutting_ = false;   // the current line is past MAX_LINE: the rest is dropped
};
