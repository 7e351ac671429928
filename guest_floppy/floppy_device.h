// The guest's end of the floppy channel on the floppy block device itself.
//
// FloppyIO works through a buffered file stream, which a guest cannot use on
// its drive: Linux's floppy driver keeps its own copy of every track it read,
// so a reader sees the host's later writes only after an FDFLUSH ioctl (on a
// descriptor opened read-write), and the guest's own writes reach the image
// only once they are synced. Both sync bytes sit in the image's last sector,
// so lowering or raising one is a read-modify-write of that sector right
// after a flush, which keeps the host's byte as the host left it.
//
// Where a machine has no floppy controller (arm64's virt) the same image is a
// small raw disk, and the block layer's page cache plays the driver's part:
// BLKFLSBUF takes the place of FDFLUSH there.
//
// Same layout as FloppyIO with F_GUEST: the host's message in the first area,
// the answer in the second. On a regular file (the unit tests) the flush is
// skipped; everything else is the same.
#pragma once

#include <string>

class FloppyDevice {
public:
    // Opens `path` read-write; ready() is false (and error() says why) when it
    // cannot be opened or is shorter than an image.
    explicit FloppyDevice(const char* path);
    ~FloppyDevice();
    FloppyDevice(const FloppyDevice&) = delete;
    FloppyDevice& operator=(const FloppyDevice&) = delete;

    bool ready() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

    // 1 and the host's text (up to its first NUL) when the host has raised its
    // sync byte; the byte is then lowered. 0 when no message waits, -1 on an
    // I/O failure (see error()).
    int take_message(std::string* text);
    // Writes `text` (cut to the area less one byte) into the answer area, syncs
    // it, then raises the answer's sync byte. The characters written or -1.
    int send_answer(const std::string& text);

private:
    enum class Kind { file, floppy_drive, disk };

    // Drops the cached copy of the disk (the floppy driver's, or the page
    // cache of any other block device) so the next read asks the drive; a
    // no-op on a regular file.
    bool flush_cache();
    bool read_at(long offset, char* data, long size);
    bool write_at(long offset, const char* data, long size);
    // Sets one byte of the last sector, keeping the rest as the disk has it.
    bool set_sync_byte(long offset, char value);
    int fail(const std::string& what);

    int fd_ = -1;
    Kind kind_ = Kind::file;
    std::string error_;
};
