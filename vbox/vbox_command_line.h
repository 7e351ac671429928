// Composing and splitting VBoxManage command lines.
//
// The command templates place values in double quotes. vbox_escape_quoted
// escapes the four characters a shell would interpret inside double quotes
// (" $ ` \) with a backslash, so the composed line reads as the user would
// type it. split_vbox_command_line undoes exactly that quoting to get the argument
// vector that is spawned (no shell is involved): double-quoted parts with
// backslash escapes, bare words split on blanks, adjacent parts joined.
#pragma once

#include <string>
#include <vector>

// The value with " $ ` and \ preceded by a backslash.
std::string vbox_escape_quoted(const std::string& value);
// The escaped value in double quotes: "value".
std::string vbox_quoted(const std::string& value);

// Splits a composed line into arguments. Returns false (and leaves `args`
// empty) when a double quote is not closed.
bool split_vbox_command_line(const std::string& line, std::vector<std::string>& args);
