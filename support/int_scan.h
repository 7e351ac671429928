// Reading a decimal int out of a text the way sscanf's "%d" does (leading
// white space, an optional sign, digits), without its undefined behaviour on
// overflow: a number outside the int range is not read at all, so no caller
// ever works on a value the text did not hold.
#pragma once

// Reads at `p`. When the number fits an int, sets `value`, moves `p` past it
// and returns true; otherwise (no digit, or out of range) leaves both and
// returns false.
bool scan_int(const char*& p, int& value);
