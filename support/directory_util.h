// Directory utilities: creation, scans, emptying, sizes, paths and free space.
// Statuses are 0 or a negative code of support/error_codes.h.
#pragma once

#include <dirent.h>

#include <string>

// 0 if the path already is a directory (not a link to one); otherwise creates
// it with permission bits 0771 whatever the file-creation mask; -192 on failure.
int kavro_mkdir(const char* path);

// Removes an empty directory; -227 on failure.
int remove_directory(const char* path);

// Directory scans. open_directory gives null when the directory cannot be
// opened; both next forms and close_directory accept a null handle.
DIR* open_directory(const char* path);
// Next name that does not begin with "." (hidden names are skipped as well as
// "." and ".."); false at the end.
bool next_directory_entry(DIR* dir, std::string& name);
// Next name other than "." and "..", copied (cut to size) into out when out is
// not null; 0, or -143 at the end.
int next_directory_entry(char* out, DIR* dir, int size);
void close_directory(DIR* dir);

// True when the directory cannot be opened or holds only "." and "..".
bool directory_is_empty(const char* path);

// Deletes everything inside the directory, recursively; the directory itself
// remains. Links are removed, never followed. 0 (also when the directory
// cannot be opened) or the status of the first deletion that failed.
int empty_directory(const char* path);

// Sum of the sizes of the regular files in the directory, and below it when
// recurse; links count for nothing. 0, or -111 when it cannot be opened.
int directory_size(const char* path, double& size, bool recurse);

// Creates base/<each directory component of relative> in turn, not the last
// component (a file name). 0, -118 when the two together reach 4096 bytes, or
// the first failure of kavro_mkdir.
int make_parent_directories(const char* base, const char* relative);

// The working directory into a 4096-byte buffer; returns the buffer ("" on failure).
char* current_directory(char* buffer);

// The working directory followed by "/" and relative (when not empty), cut to size.
void absolute_path(const char* relative, char* out, int size = 4096);

// Size and free space (for unprivileged users) in bytes of the file system
// holding path. 0, or -236 after a perror("statvfs") line.
int filesystem_space(double& total, double& free_bytes, const char* path);
