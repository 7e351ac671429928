/*
 * Follows a growing console file by byte offset and turns its new bytes into cleaned,
 * length-limited lines. take_new_lines reads one chunk per call and hands each finished line to
 * keep_line, which charges it to the budget. The offset, the unfinished line and the cutting flag
 * carry over between calls, so one object must stay with one file. keep_bounded empties a file
 * that has grown too large and moves the offset back to its start.
 */
#include "qemu/serial_echo.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void SERIAL_ECHO::keep_line(std::vector<std::string>& lines) {
    if (partial_.empty()) return;
    // Counted as the log holds it: a short line costs its prefix too.
    const size_t cost = partial_.size() + ECHO_LINE_OVERHEAD;
    // Once one line fails to fit, later shorter ones are refused too. One-character lines cost 65
    // each, so 8065 fit in 524288 bytes.
    if (!budget_spent_ && echoed_ + cost <= ECHO_BUDGET) {
        echoed_ += cost;
        lines.push_back(partial_);
    } else {
        budget_spent_ = true;
    }
    partial_.clear();
}

void SERIAL_ECHO::reset() {
    offset_ = 0;
    partial_.clear();
    cutting_ = false;
}

std::vector<std::string> SERIAL_ECHO::take_new_lines(const std::string& path) {
    std::vector<std::string> lines;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return lines;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return lines;
    }
    // A file that shrank is a new console file.
    if (st.st_size < offset_) reset();
    if (st.st_size == offset_) {
        close(fd);
        return lines;
    }
    std::string buffer(MAX_READ, '\0');
    ssize_t n = pread(fd, &buffer[0], buffer.size(), offset_);
    close(fd);
    if (n <= 0) return lines;
    offset_ += n;
    for (ssize_t i = 0; i < n; i++) {
        // Unsigned, so bytes from 0x80 up are not taken for control characters and pass unchanged.
        unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (c == '\n') {
            keep_line(lines);
            cutting_ = false;
            continue;
        }
        if (c == '\r' || cutting_) continue;
        if (partial_.size() >= MAX_LINE) {
            cutting_ = true;
            continue;
        }
        partial_ += (c < 0x20 && c != '\t') || c == 0x7f ? '?' : static_cast<char>(c);
    }
    return lines;
}

bool SERIAL_ECHO::keep_bounded(const std::string& path, const std::string& old_path, long long& skipped) {
    skipped = 0;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < ROTATE_BYTES) {
        close(fd);
        return false;
    }
    const long long keep = std::min<long long>(st.st_size, ROTATE_BYTES);
    std::string tail(static_cast<size_t>(keep), '\0');
    // With 1048586 bytes in the file, reading starts at byte 10.
    const ssize_t n = pread(fd, &tail[0], tail.size(), st.st_size - keep);
    // What the guest writes between the read and the cut is lost: a moment's
    // output, once per ROTATE_BYTES.
    const int cut = ftruncate(fd, 0);
    close(fd);
    if (cut != 0) return false;
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // Written under another name first, so a failed write leaves the previous old_path in place.
    const std::string partial = old_path + ".partial";
    int out = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out >= 0) {
        const bool whole = write(out, tail.data(), tail.size()) == static_cast<ssize_t>(tail.size());
        close(out);
        if (!whole || rename(partial.c_str(), old_path.c_str()) != 0) unlink(partial.c_str());
    }
    // Must precede the offset's return to 0: size 1048586 with 5 bytes read gives 1048581.
    skipped = std::max<long long>(0, st.st_size - offset_);
    offset_ = 0;  // the unfinished line, if any, goes on in the emptied file
    return true;
}
