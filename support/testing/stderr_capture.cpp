#include "support/testing/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// One redirected descriptor: where it went and how to put it back.
struct CAPTURE {
    int fd;
    FILE* stream;
    int saved_fd;
    std::string path;
};

CAPTURE stderr_capture{STDERR_FILENO, stderr, -1, ""};
CAPTURE stdout_capture{STDOUT_FILENO, stdout, -1, ""};

void start(CAPTURE& c) {
    if (c.saved_fd >= 0) abort();  // a second capture would lose the first one's output
    fflush(c.stream);
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/gp_capture_XXXXXX";
    int fd = mkstemp(&pattern[0]);
    if (fd < 0) abort();
    c.path = pattern;
    c.saved_fd = dup(c.fd);
    dup2(fd, c.fd);
    close(fd);
}

std::string finish(CAPTURE& c) {
    if (c.saved_fd < 0) return std::string();
    fflush(c.stream);
    dup2(c.saved_fd, c.fd);
    close(c.saved_fd);
    c.saved_fd = -1;
    std::ifstream in(c.path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    unlink(c.path.c_str());
    return text.str();
}

}  // namespace

void capture_stderr() { start(stderr_capture); }
std::string captured_stderr() { return finish(stderr_capture); }
void capture_stdout() { start(stdout_capture); }
std::string captured_stdout() { return finish(stdout_capture); }
