// Reading a decimal int as sscanf's "%d" does (leading white space, an
// optional sign, digits), without its undefined behaviour on overflow: values
// beyond the int range are clamped.
#pragma once

// Reads at `p`; on success sets `value`, moves `p` past the number and
// returns true. On failure `p` and `value` are unchanged.
bool scan_decimal(const char*& p, int& value);
