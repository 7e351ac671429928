// Creating, attaching and removing the segment that holds the channels.
//
// Two forms: a System V segment named by a key, and a file mapped shared into
// memory. The application only attaches; creating and destroying serve the
// client's side. Results are 0 or ERR_SHMGET, ERR_SHMCTL or ERR_SHMAT
// (support/error_codes.h); a message naming a failed system call is written to
// standard error with the system's error text appended.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Attaches the existing segment of `key` read-write; *address is set only on success.
int attach_shmem(key_t key, void** address);

// Gets or creates the segment (0666, or 0600 when that is refused), hands it
// to group `group_id` when that is not 0, then attaches it.
int create_shmem(key_t key, int size, gid_t group_id, void** address);

// Marks the segment of `key` for removal; 0 when there is none.
int destroy_shmem(key_t key);

// Detaches; the system call's result.
int detach_shmem(void* address);

// Writes the segment's key, id, size and attach count to standard error.
int print_shmem_info(key_t key);

// Maps the whole existing, non-empty file shared and read-write.
// *address is nullptr on failure.
int attach_shmem_mmap(const char* path, void** address);

// Opens or creates the file (0666), extends it to `size` bytes when shorter
// (a longer file keeps its size), and maps `size` bytes of it.
// *address is nullptr on failure.
int create_shmem_mmap(const char* path, size_t size, void** address);

// Unmaps; the system call's result.
int detach_shmem_mmap(void* address, size_t size);

// The file stays for its owner to remove; always 0.
int destroy_shmem_mmap(const char* path);
