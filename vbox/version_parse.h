// The VirtualBox version text and comparisons against it.
#pragma once

#include <string>

// The version out of `--version` output: the last line that begins with a
// digit (warnings may come first), with carriage returns and line feeds
// removed; when no line begins with a digit, the whole output with every
// carriage return and line feed removed.
std::string version_from_output(const std::string& output);

// Reads "%d.%d.%d" from the start of `version`; false when fewer than three.
bool parse_version_numbers(const std::string& version, int& major, int& minor, int& release);

// True when `version` is strictly newer than major.minor.release; false when
// it does not start with three dotted numbers that each fit an int.
bool version_is_newer(const std::string& version, int major, int minor, int release);
