/*
 * Creates, attaches, detaches and removes shared memory in two forms: System V segments found by
 * key, and files mapped into memory. Creating a System V segment ends in the same attach that a
 * peer uses. Failures to create or attach come back as error codes, while the detach calls pass on
 * the system's own result.
 */
#include "client_runtime/shm_segment.h"

#include "support/error_codes.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int attach_shmem(key_t key, void** address) {
    // Size 0 without IPC_CREAT only looks up an existing segment, whatever its size, and never
    // makes one.
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as address -1, not as null.
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *address = p;
    return 0;
}

int create_shmem(key_t key, int size, gid_t group_id, void** address) {
    int id = shmget(key, size, IPC_CREAT | 0666);
    // Second try with access for the owner only, in case the wider mode was refused.
    if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        fprintf(stderr, "shmem size: %d\n", size);
        return ERR_SHMGET;
    }
    // Group 0 means the segment's group is left as it is.
    if (group_id != 0) {
        struct shmid_ds info;
        // IPC_SET also writes owner and mode, so the current values are read first and only the
        // group is changed.
        if (shmctl(id, IPC_STAT, &info) != 0) {
            perror("shmget: shmctl STAT");
            return ERR_SHMGET;
        }
        info.shm_perm.gid = group_id;
        if (shmctl(id, IPC_SET, &info) != 0) {
            perror("shmget: shmctl IPC_SET");
            return ERR_SHMGET;
        }
    }
    return attach_shmem(key, address);
}

int destroy_shmem(key_t key) {
    int id = shmget(key, 0, 0);
    // No segment under this key counts as already destroyed.
    if (id < 0) return 0;
    struct shmid_ds info;
    if (shmctl(id, IPC_STAT, &info) != 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    // Only marks the segment: it lives on until the last process detaches.
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        perror("shmctl RMID");
        return ERR_SHMCTL;
    }
    return 0;
}

int detach_shmem(void* address) { return shmdt(address); }

int print_shmem_info(key_t key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds info;
    if (shmctl(id, IPC_STAT, &info) != 0) return ERR_SHMCTL;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", static_cast<unsigned>(key), id,
            static_cast<int>(info.shm_segsz), static_cast<int>(info.shm_nattch));
    return 0;
}

namespace {

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

int attach_shmem_mmap(const char* path, void** address) {
    *address = nullptr;
    int fd = open_retrying(path, O_RDWR, 0);
    if (fd < 0) return ERR_SHMGET;
    struct stat st;
    // An empty file is refused here, since mmap cannot map a length of 0.
    if (fstat(fd, &st) != 0 || st.st_size == 0) {
        close(fd);
        return ERR_SHMGET;
    }
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *address = p;
    return 0;
}

int create_shmem_mmap(const char* path, size_t size, void** address) {
    *address = nullptr;
    if (size == 0) return ERR_SHMGET;
    int fd = open_retrying(path, O_RDWR | O_CREAT, 0666);
    if (fd < 0) return ERR_SHMGET;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return ERR_SHMGET;
    }
    // Only a file that is too short is extended; for 8192 bytes the write lands at offset 8191. A
    // longer file keeps its length, and existing contents are not cleared.
    if (static_cast<size_t>(st.st_size) < size) {
        // Writing the last byte gives the file its full length, so every
        // mapped page has backing store.
        char zero = 0;
        if (lseek(fd, static_cast<off_t>(size - 1), SEEK_SET) < 0 || write(fd, &zero, 1) != 1) {
            close(fd);
            return ERR_SHMGET;
        }
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *address = p;
    return 0;
}

// The size must be the mapped length, because munmap works on an address range.
int detach_shmem_mmap(void* address, size_t size) { return munmap(address, size); }

// Leaves the file in place and reports success.
int destroy_shmem_mmap(const char*) { return 0; }
