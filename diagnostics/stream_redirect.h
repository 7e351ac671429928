// Pointing standard output or error at a file in the slot.
#pragma once

#include <cstdio>

// Opens `path` (appending, or truncated) and puts it under the stream's
// descriptor; the stream object stays the same. On failure nothing changes,
// the stream still writes where it did (a failed freopen would have closed
// it already), and nullptr comes back with errno set.
FILE* redirect_standard_stream(FILE* standard, const char* path, bool append);
