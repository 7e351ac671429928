// The exclusive lock file that keeps a second instance of the program out of
// a slot. The lock is an fcntl write lock over the whole file: it guards
// against other processes, not against threads of this one, and it vanishes
// with the descriptor (so a crashed holder never leaves the slot locked).
#pragma once

class LOCK_FILE {
public:
    int fd = -1;          // descriptor of the open lock file; -1 when none is open
    bool locked = false;  // true while the lock is held

    LOCK_FILE() = default;
    // Closes the descriptor (releasing the lock); the file stays.
    ~LOCK_FILE();
    LOCK_FILE(const LOCK_FILE&) = delete;
    LOCK_FILE& operator=(const LOCK_FILE&) = delete;

    // Opens (creating with mode 0664) the file if none is open yet, and takes
    // the lock without waiting. 0; -121 when the file cannot be opened; -154
    // when another process holds the lock.
    int lock(const char* path);
    // Releases the lock, closes the file and deletes it. Always 0.
    int unlock(const char* path);
};

// Locks "<directory>/lockfile" with the process's one LOCK_FILE (kept until
// exit). 0; -194 when another process holds it; -121 when it cannot be opened.
int lock_directory(const char* directory);

// lock_directory, retried once a second until more than timeout seconds have
// passed; then the last status.
int lock_directory_waiting(const char* directory, double timeout);
