/*
 * Points the standard error descriptor at a temporary file and later back again. saved_fd holds
 * the original descriptor during a capture and -1 otherwise, so it also tells whether one is open.
 */
#include "support/testing/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

int saved_fd = -1;
std::string capture_path;

}  // namespace

void capture_stderr() {
    if (saved_fd >= 0) abort();  // a second capture would lose the first one's output
    // Text buffered earlier belongs to the real standard error, not to the capture.
    fflush(stderr);
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/gp_stderr_XXXXXX";
    int fd = mkstemp(&pattern[0]);
    if (fd < 0) abort();
    capture_path = pattern;
    saved_fd = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

std::string captured_stderr() {
    if (saved_fd < 0) return std::string();
    // Buffered text has to reach the file before the descriptor is switched back.
    fflush(stderr);
    dup2(saved_fd, STDERR_FILENO);
    close(saved_fd);
    saved_fd = -1;
    std::ifstream in(capture_path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    unlink(capture_path.c_str());
    return text.str();
}
