// The environment the VirtualBox tool runs with.
//
// Its output is parsed for English texts ("Processor count:", "does not have
// any snapshots", ...), and the tool translates its messages on a host with
// another language. So messages are forced to English while the character set
// stays the host's (non-ASCII slot and home paths keep working):
// LC_MESSAGES=C; a set LC_ALL moves into LC_CTYPE (it would override
// LC_MESSAGES) and is removed. Everything else is inherited unchanged.
#pragma once

#include <string>
#include <vector>

// From a NAME=VALUE list (e.g. environ, null-terminated), the list to run with.
std::vector<std::string> vbox_tool_environment(char* const* environment);
