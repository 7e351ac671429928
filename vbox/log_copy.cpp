#include "vbox/log_copy.h"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "support/error_codes.h"
#include "support/file_util.h"

namespace {

class FD {
public:
    explicit FD(int fd) : fd_(fd) {}
    ~FD() {
        if (fd_ >= 0) close(fd_);
    }
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

const off_t BOUNDARY_BYTES = 64;

// Copies source bytes [from, end) onto the destination descriptor (less when
// the source ends first; what it gains meanwhile waits for the next call).
// `boundary` comes in as the BOUNDARY_BYTES (or fewer) source bytes before
// `from` and goes out as those before the offset reached, taken from the
// bytes copied, so no read is spent on either. Returns the offset reached, or
// -1 on a read or write error.
off_t copy_range(int source, off_t from, off_t end, int destination, std::string& boundary) {
    char buffer[65536];
    off_t at = from;
    while (at < end) {
        size_t wanted = end - at < static_cast<off_t>(sizeof buffer) ? static_cast<size_t>(end - at) : sizeof buffer;
        ssize_t n = pread(source, buffer, wanted, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        if (!write_all_bytes(destination, buffer, static_cast<size_t>(n))) return -1;
        at += n;
        if (n >= BOUNDARY_BYTES) {
            boundary.assign(buffer + n - BOUNDARY_BYTES, static_cast<size_t>(BOUNDARY_BYTES));
        } else {
            boundary.append(buffer, static_cast<size_t>(n));
            if (boundary.size() > static_cast<size_t>(BOUNDARY_BYTES))
                boundary.erase(0, boundary.size() - static_cast<size_t>(BOUNDARY_BYTES));
        }
    }
    return at;
}

// The bytes of the source just before `end` (at most BOUNDARY_BYTES).
bool read_boundary(int source, off_t end, std::string& bytes) {
    off_t start = end > BOUNDARY_BYTES ? end - BOUNDARY_BYTES : 0;
    bytes.assign(static_cast<size_t>(end - start), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = pread(source, &bytes[got], bytes.size() - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Forgets what the copy mirrored, but not how often it was started over.
void reset_copy_state(LOG_COPY_STATE& state) {
    unsigned long generation = state.generation;
    state = LOG_COPY_STATE();
    state.generation = generation;
}

}  // namespace

LOG_IDENTITY log_identity(const std::string& path) {
    LOG_IDENTITY identity;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return identity;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.known = true;
    return identity;
}

LOG_IDENTITY copied_identity(const LOG_COPY_STATE& state) {
    LOG_IDENTITY identity;
    if (!state.valid) return identity;
    identity.device = state.device;
    identity.inode = state.inode;
    identity.known = true;
    return identity;
}

bool same_file(const LOG_IDENTITY& a, const LOG_IDENTITY& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

int update_log_copy(const std::string& source, const std::string& destination, LOG_COPY_STATE& state) {
    FD in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat source_info;
    if (in.get() < 0 || fstat(in.get(), &source_info) != 0) {
        reset_copy_state(state);
        return ERR_FOPEN;
    }
    // Append only when the copy still mirrors this very file (same identity,
    // not shrunk) and nobody changed the copy since.
    struct stat copy_info;
    bool append = state.valid && state.device == source_info.st_dev && state.inode == source_info.st_ino &&
                  source_info.st_size >= state.copied && stat(destination.c_str(), &copy_info) == 0 &&
                  copy_info.st_size == state.copied;
    std::string boundary;
    if (append && !(read_boundary(in.get(), state.copied, boundary) && boundary == state.boundary)) append = false;
    if (append && source_info.st_size == state.copied) return 0;

    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    FD out(open(destination.c_str(), flags, 0666));
    if (out.get() < 0) {
        reset_copy_state(state);
        return ERR_FOPEN;
    }
    // When appending, the boundary just checked is the source's bytes before
    // the offset the copy starts from.
    if (!append) boundary.clear();
    // A regular file is copied up to the size just seen; anything else (no
    // meaningful size) to its end.
    off_t end = S_ISREG(source_info.st_mode) ? source_info.st_size : std::numeric_limits<off_t>::max();
    off_t reached = copy_range(in.get(), append ? state.copied : 0, end, out.get(), boundary);
    if (reached < 0) {
        reset_copy_state(state);
        return ERR_FOPEN;
    }
    state.device = source_info.st_dev;
    state.inode = source_info.st_ino;
    state.copied = reached;
    state.boundary.swap(boundary);
    state.valid = true;
    if (!append) ++state.generation;
    return 0;
}

bool read_file_range(const std::string& path, off_t offset, size_t size, std::string& text) {
    FD in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return false;
    std::string buffer;
    try {
        buffer.resize(size);
    } catch (const std::exception&) {
        return false;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(in.get(), &buffer[got], size - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    buffer.resize(got);
    text.swap(buffer);
    return true;
}

int read_file_tail(const std::string& path, size_t max_bytes, std::string& text, struct stat* status) {
    FD in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info;
    if (in.get() < 0 || fstat(in.get(), &info) != 0) return ERR_FOPEN;
    if (status) *status = info;
    // The size and the offset stay 64-bit: in a 32-bit build a log of 4 GiB
    // or more would otherwise wrap and give its head instead of its tail.
    const uint64_t size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    const size_t wanted = size < max_bytes ? static_cast<size_t>(size) : max_bytes;
    const off_t offset = static_cast<off_t>(size - wanted);
    std::string buffer;
    try {
        buffer.resize(wanted);
    } catch (const std::exception&) {  // a whole huge log in a 32-bit process
        return ERR_MALLOC;
    }
    size_t got = 0;
    while (got < wanted) {
        ssize_t n = pread(in.get(), &buffer[got], wanted - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    buffer.resize(got);
    text.swap(buffer);
    return 0;
}
