/*
 * Exchanges single messages with the host through pread and pwrite at absolute offsets, without
 * waiting for the other side. The constructor opens and classifies the path once, and that kind
 * later selects how cached data is dropped before a read. Taking a message and sending an answer
 * both flush, read, work on a copy in memory and end by rewriting the last sector, where the sync
 * bytes lie. The low-level helpers report failure as false with errno set, which the public
 * methods turn into error text and -1.
 */
#include "guest_floppy/floppy_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "guest_floppy/floppy_layout.h"

namespace {

constexpr long kAreaSize = floppy_layout::kAreaSize;
constexpr long kImageSize = floppy_layout::kImageSize;
constexpr long kSectorSize = 512;
constexpr long kHostToGuestSync = floppy_layout::kHostToGuestSync;
constexpr long kGuestToHostSync = floppy_layout::kGuestToHostSync;
constexpr long kAnswerOffset = floppy_layout::kGuestToHostOffset;
// 28672 - 512 = 28160, so the sync bytes at 28670 and 28671 are bytes 510 and 511 of this sector.
constexpr long kLastSector = kImageSize - kSectorSize;

}  // namespace

FloppyDevice::FloppyDevice(const char* path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error_ = std::string("cannot open ") + path + ": " + strerror(errno);
        return;
    }
    struct stat st {};
    // A block device reports no useful st_size, so the length check below applies only to other
    // kinds of file.
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        kind_ = major(st.st_rdev) == FLOPPY_MAJOR ? Kind::floppy_drive : Kind::disk;
    } else if (fstat(fd, &st) != 0 || st.st_size < kImageSize) {
        error_ = std::string(path) + " is not a floppy image (shorter than 28672 bytes)";
        close(fd);
        return;
    }
    // Stored only after the checks pass: an early return leaves fd_ at -1, which keeps ready()
    // false and gives the destructor nothing to close.
    fd_ = fd;
}

FloppyDevice::~FloppyDevice() {
    if (fd_ >= 0) close(fd_);
}

// Reads errno, so call it straight after the failing step, before another call can overwrite it.
int FloppyDevice::fail(const std::string& what) {
    error_ = what + ": " + strerror(errno);
    return -1;
}

bool FloppyDevice::flush_cache() {
    switch (kind_) {
    case Kind::floppy_drive: return ioctl(fd_, FDFLUSH) == 0;
    case Kind::disk: return ioctl(fd_, BLKFLSBUF, 0) == 0;
    case Kind::file: break;
    }
    return true;
}

bool FloppyDevice::read_at(long offset, char* data, long size) {
    while (size > 0) {
        ssize_t n = pread(fd_, data, static_cast<size_t>(size), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Reaching the end sets no errno; EIO gives fail() a meaningful reason to print.
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        offset += n;
        size -= n;
    }
    return true;
}

bool FloppyDevice::write_at(long offset, const char* data, long size) {
    while (size > 0) {
        ssize_t n = pwrite(fd_, data, static_cast<size_t>(size), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        offset += n;
        size -= n;
    }
    // send_answer relies on this sync to get its text out before the sync byte is raised.
    return fsync(fd_) == 0;
}

// `offset` counts from the start of the image and must lie in the last sector: 28671 becomes index
// 511.
bool FloppyDevice::set_sync_byte(long offset, char value) {
    char sector[kSectorSize];
    if (!flush_cache() || !read_at(kLastSector, sector, kSectorSize)) return false;
    sector[offset - kLastSector] = value;
    return write_at(kLastSector, sector, kSectorSize);
}

int FloppyDevice::take_message(std::string* text) {
    if (!ready()) return -1;
    if (!flush_cache()) return fail(kind_ == Kind::disk ? "BLKFLSBUF failed" : "FDFLUSH failed");
    std::vector<char> image(static_cast<size_t>(kImageSize));
    if (!read_at(0, image.data(), kImageSize)) return fail("reading the floppy failed");
    if (image[kHostToGuestSync] != 1) return 0;
    // The bound matters when the host's text fills all 14335 bytes and leaves no NUL.
    if (text) text->assign(image.data(), strnlen(image.data(), kAreaSize));
    if (!set_sync_byte(kHostToGuestSync, 0)) return fail("lowering the host's sync byte failed");
    return 1;
}

int FloppyDevice::send_answer(const std::string& text) {
    if (!ready()) return -1;
    // The answer area spans sectors 27 to 55; the first and the last of them
    // hold bytes of the host's area and the sync bytes, kept as read.
    const long first = (kAnswerOffset / kSectorSize) * kSectorSize;
    // 14335 / 512 is 27, so `first` is 13824, the span is 14848 bytes (29 sectors) and the answer
    // starts at its byte 511.
    std::vector<char> span(static_cast<size_t>(kImageSize - first));
    if (!flush_cache() || !read_at(first, span.data(), static_cast<long>(span.size()))) {
        return fail("reading the floppy failed");
    }
    size_t length = std::min(text.size(), static_cast<size_t>(kAreaSize - 1));
    char* area = span.data() + (kAnswerOffset - first);
    std::memset(area, 0, static_cast<size_t>(kAreaSize));
    std::memcpy(area, text.data(), length);
    if (!write_at(first, span.data(), static_cast<long>(span.size()))) return fail("writing the answer failed");
    // Raised only once the text is on the disk, so the host never takes half of it.
    if (!set_sync_byte(kGuestToHostSync, 1)) return fail("raising the answer's sync byte failed");
    return static_cast<int>(length);
}
