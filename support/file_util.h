// File utilities for a slot directory that other processes touch at the same
// time: one status convention (0 or a negative code of support/error_codes.h),
// retries where a concurrent holder can make a call fail for a moment, and
// descriptors that programs started later do not inherit.
//
// Paths are NUL-terminated byte strings; relative ones are relative to the
// working directory (the slot).
#pragma once

#include <cstdio>
#include <string>

// Path of the last file remove_file_retrying failed to delete ("" until then).
// Part of the program's exported interface.
extern "C" char kavro_failed_file[4096];

// Existence and type tests; a path that cannot be examined gives false.
bool kavro_file_exists(const char* path);       // stat: a dangling link does not exist
bool path_entry_exists(const char* path);       // lstat: the entry itself, link or not
bool is_dir(const char* path);                  // lstat: a link to a directory is not one
bool is_dir_following_links(const char* path);  // stat: the target is a directory
bool is_regular_file(const char* path);         // lstat
bool is_regular_file_following_links(const char* path);  // stat
bool is_symbolic_link(const char* path);

// fopen with close-on-exec. A read mode on a missing file gives null at once;
// an open interrupted by a signal (EINTR) is retried up to 5 times after a
// random pause of 0-1 s; any other failure gives null after one such pause.
FILE* kavro_fopen(const char* path, const char* mode);

// Copies the contents, then (best effort) the owner, group and permission
// bits. 0; -108 when either file cannot be opened; -105 on a short write.
int kavro_copy(const char* source, const char* destination);

// Deletes a file, retrying with random pauses of 0-2 s for up to 5 s while a
// concurrent holder keeps it. 0 also when there is nothing to delete (missing
// path, dangling link). -110 with the path copied into kavro_failed_file.
int remove_file_retrying(const char* path);

// Renames, falling back to the mv program (run directly with an argument
// vector, never through a shell) when rename fails, e.g. across file
// systems; retried with random pauses of 0-2 s for up to 5 s. 0 or -109.
int rename_file_retrying(const char* old_path, const char* new_path);

// Writes all `size` bytes to the descriptor, resuming after short writes and
// writes interrupted by a signal (EINTR). False on any other error, or when
// the descriptor takes no bytes at all (so a stuck one cannot spin forever).
bool write_all_bytes(int fd, const char* data, size_t size);

// Size in bytes; -161 when the path cannot be examined.
int get_file_size(const char* path, double& size);

// Reads the whole file, or when max_len is not 0 and the file is larger, its
// first (or with tail its last) max_len bytes, into a new NUL-terminated
// buffer the caller frees. 0; -161 (no such file), -108 (cannot open),
// -101 (no memory). On failure *buffer is untouched.
int read_whole_file(const char* path, char** buffer, unsigned max_len = 0, bool tail = false);
int read_file_into_string(const char* path, std::string& text, unsigned max_len = 0, bool tail = false);

// 0 when the path exists (as an entry); otherwise creates it empty; -1 if that fails.
int create_empty_file(const char* path);

// Sets the file's length; -218 on failure.
int truncate_file(const char* path, double size);

// Changes the file's group (owner unchanged) unless group_id is 0; -223 on failure.
int set_file_group(const char* path, unsigned int group_id);
