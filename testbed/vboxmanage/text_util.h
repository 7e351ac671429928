// Small text helpers of the VirtualBox stand-in.
#pragma once

#include <string>
#include <vector>

namespace standin {

// Escapes backslash, tab, CR and LF so a value fits one tab-separated field.
std::string escape_field(const std::string& value);
std::string unescape_field(const std::string& field);
// Splits on tabs (fields are escaped, so a tab is always a separator).
std::vector<std::string> split_tabs(const std::string& line);
std::string join_tabs(const std::vector<std::string>& fields);

std::string trim(const std::string& text);
bool starts_with(const std::string& text, const std::string& prefix);
bool contains(const std::string& text, const std::string& part);
std::string lower(const std::string& text);

// A C-style double-quoted rendering of one argument (for the call log).
std::string quote_argument(const std::string& argument);

// A random version-4 UUID in lower case, without braces.
std::string new_uuid();
// Strips surrounding braces from a UUID text.
std::string strip_braces(const std::string& text);
bool looks_like_uuid(const std::string& text);

// Glob match ('*' and '?', '*' also across '/').
bool glob_match(const std::string& pattern, const std::string& text);

// Decimal integer parse of the whole text; false when it is not one.
bool parse_int(const std::string& text, long long* value);

// The ISO 8601 UTC form VirtualBox prints ("2026-12-22T06:00:00.123000000Z"
// when `with_zone`, without the Z otherwise).
std::string iso_time(double epoch_seconds, bool with_zone);

// Whole-file helpers; write_file_atomically writes a temporary file beside
// `path`, syncs it and renames it over `path`.
bool read_file(const std::string& path, std::string* content);
bool write_file_atomically(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
// mkdir -p; true when the directory exists afterwards.
bool make_directories(const std::string& path);
std::string dirname_of(const std::string& path);
std::string basename_of(const std::string& path);
// Makes a path absolute against the working directory.
std::string absolute_path(const std::string& path);
// Removes a file or a whole directory tree; missing paths are fine.
void remove_tree(const std::string& path);

}  // namespace standin
