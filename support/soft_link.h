// Logical file names. A job's input and output files are named by logical
// names; the slot may hold, under such a name, a small file whose first line
// names the physical file: "<soft_link>/path/to/file</soft_link>".
#pragma once

#include <string>

// Resolves a logical name into `result` (size bytes, always terminated, cut
// to fit): the path inside the soft_link element of the file's first line, or
// the name unchanged when the name is a symbolic link, cannot be opened, or
// has no such element. 0, or -116 when name is null.
int kavro_resolve_filename(const char* name, char* result, int size);
// The same into a string; the link text is limited to 1023 characters.
int kavro_resolve_filename(const char* name, std::string& result);

// "projects/<name>" made from a project URL: the text after the first "://"
// with every character other than a letter, digit, "-", "." or "_" replaced
// by "_", and one trailing "_" dropped. Written into result (size bytes, cut).
void kavro_project_dir_name(const char* url, char* result, int size = 4096);
