/*
 * Takes and releases fcntl write locks, either through a LOCK_FILE the caller owns or through one
 * kept for the whole process. The directory functions build on LOCK_FILE::lock, and the waiting
 * form repeats the attempt with pauses measured on the monotonic clock.
 */
#include "support/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/clock.h"
#include "support/error_codes.h"
#include "support/file_util.h"

LOCK_FILE::~LOCK_FILE() {
    if (fd >= 0) close(fd);
}

int LOCK_FILE::lock(const char* path) {
    // A refused lock leaves the descriptor open, so a retry skips the open and only asks for the
    // lock again.
    if (fd < 0) {
        if (!path) return ERR_OPEN;
        fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
        if (fd < 0) return ERR_OPEN;
    }
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;  // to the end, however the file grows
    if (fcntl(fd, F_SETLK, &request) != 0) return ERR_FCNTL;
    locked = true;
    return 0;
}

int LOCK_FILE::unlock(const char* path) {
    if (fd >= 0) close(fd);
    fd = -1;
    if (path) remove_file_retrying(path);
    locked = false;
    return 0;
}

namespace {

LOCK_FILE* directory_lock = nullptr;

void close_directory_lock() {
    // Closing the descriptor drops the lock; the file itself stays on disk.
    if (directory_lock && directory_lock->fd >= 0) {
        close(directory_lock->fd);
        directory_lock->fd = -1;
        directory_lock->locked = false;
    }
}

}  // namespace

int lock_directory(const char* directory) {
    if (!directory) return ERR_NULL_POINTER;
    if (!directory_lock) {
        // Never destroyed: it must outlive every other static of the process.
        directory_lock = new LOCK_FILE;
        atexit(close_directory_lock);
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", directory, "lockfile");
    int status = directory_lock->lock(path);
    // Only a refused lock means another instance; an open failure keeps its own code.
    return status == ERR_FCNTL ? ERR_ALREADY_RUNNING : status;
}

int lock_directory_waiting(const char* directory, double timeout) {
    double start = monotonic_seconds();
    int status = lock_directory(directory);
    while (status != 0) {
        // Checked after a failed attempt, so even a zero timeout gets one try.
        if (monotonic_seconds() - start > timeout) return status;
        kavro_sleep(1);
        status = lock_directory(directory);
    }
    return 0;
}
