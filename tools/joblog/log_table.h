// The table of guestpilot's log lines that tell how a job went
// (log_classes.txt, built into the program).
#pragma once

#include <string>
#include <vector>

struct LOG_ROW {
    std::string name;         // the class or fact; "-" for none
    std::string kind;         // start, end, outcome, hypervisor, cpu, checkpoint
    std::string line;         // the pattern: * any text, # a number
    std::string description;
};

// The rows of a table text; a malformed row is reported in `error` (with its
// line number) and the rows read so far are returned.
std::vector<LOG_ROW> parse_log_table(const std::string& text, std::string* error = nullptr);

// The table built into the program.
const std::vector<LOG_ROW>& log_table();
const char* log_table_text();

// Whether the whole of `text` matches `pattern` (* any text, # an optional
// minus sign and one or more digits).
bool line_matches(const std::string& pattern, const std::string& text);

// The literal pieces of a pattern (the texts between its wildcards).
std::vector<std::string> pattern_pieces(const std::string& pattern);
