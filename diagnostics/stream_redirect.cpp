/*
 * Swaps the file behind an open stdio stream by opening the new file first and then duplicating it
 * onto the stream's descriptor number.
 */
#include "diagnostics/stream_redirect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

FILE* redirect_standard_stream(FILE* standard, const char* path, bool append) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) return nullptr;
    // Text still buffered belongs to the old file, so it has to leave before dup2.
    fflush(standard);
    const int target = fileno(standard);
    if (dup2(fd, target) < 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    close(fd);
    clearerr(standard);
    return standard;
}
