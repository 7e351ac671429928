// Numbers that come from outside (preferences, init data, job files) on their
// way into ints and command lines.
#pragma once

#include <string>

// `value` truncated toward zero into an int, defined for any double: NaN
// gives 0, values beyond the int range give INT_MIN or INT_MAX.
int clamp_to_int(double value);

// True when `text` holds nothing but the decimal digits 0-9 (the empty text
// included): what may be placed in a command line without quotes, where a
// blank or a sign would change the command.
bool has_only_digits(const std::string& text);
