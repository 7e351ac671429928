/*
 * Turns a growing console file into complete lines by resuming at a saved offset and carrying the
 * unfinished line from one call to the next.
 */
#include "qemu/serial_echo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void SERIAL_ECHO::reset() {
    offset_ = 0;
    partial_.clear();
    cutting_ = false;
}

std::vector<std::string> SERIAL_ECHO::take_new_lines(const std::string& path) {
    std::vector<std::string> lines;
    // O_NOFOLLOW makes open fail on a symbolic link, and the check below turns away whatever is
    // not a regular file.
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
    // Only the bytes really read are counted, so a short read goes on from there next time.
    offset_ += n;
    for (ssize_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (c == '\n') {
            if (!partial_.empty()) lines.push_back(partial_);
            partial_.clear();
            cutting_ = false;
            continue;
        }
        if (c == '\r' || cutting_) continue;
        // The first 1024 characters stay in partial_ and are delivered when the newline comes.
        if (partial_.size() >= MAX_LINE) {
            cutting_ = true;
            continue;
        }
        partial_ += (c < 0x20 && c != '\t') || c == 0x7f ? '?' : static_cast<char>(c);
    }
    return lines;
}
