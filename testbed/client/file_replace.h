// Whole-file writes for the stand-in's own files (the init data it hands the
// program, the report it leaves for the tests): the text goes to a temporary
// name beside the file first and is renamed over it, so a reader never sees
// half a file.
#pragma once

#include <string>

// Writes `text` to `path` + `temporary_suffix`, then renames it to `path`.
// False when the temporary cannot be written or the rename fails.
bool replace_file_contents(const std::string& path, const std::string& text, const std::string& temporary_suffix);
