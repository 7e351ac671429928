#include <sys/stat.h>

#include <cstdio>

#include "diagnostics/diagnostics.h"
#include "diagnostics/diagnostics_state.h"
#include "support/error_codes.h"
#include "support/file_util.h"

namespace {

// Archives a grown file and restarts it empty. The reopen closes the old file.
int cycle(FILE*& stream, FILE* standard, const char* path, const char* archive, double& bytes) {
    if (!stream) return ERR_FOPEN;
    fflush(stream);
    kavro_copy(path, archive);
    bytes = 0;
    stream = freopen(path, "w", standard);
    if (!stream) return ERR_FOPEN;
    return 0;
}

// The counter becomes the file's real size: every line written to the stream
// counts (the program's own, a child's, a guest's echo), not only trace lines.
void count_real_size(FILE* stream, double& bytes) {
    if (!stream) return;
    fflush(stream);
    struct stat st;
    if (fstat(fileno(stream), &st) == 0) bytes = static_cast<double>(st.st_size);
}

}  // namespace

int kavro_cycle_logs() {
    DIAGNOSTICS_STATE& s = diagnostics_state();
    if (s.flags & DIAG_APPEND_STDERR) count_real_size(s.stderr_stream, s.stderr_bytes);
    if (s.flags & DIAG_APPEND_STDOUT) count_real_size(s.stdout_stream, s.stdout_bytes);
    if ((s.flags & DIAG_APPEND_STDERR) && s.stderr_bytes > s.max_stderr_size) {
        int retval = cycle(s.stderr_stream, stderr, s.stderr_path, s.stderr_archive_path, s.stderr_bytes);
        if (retval) return retval;
        // A reopen makes the stream buffered again; standard error stays
        // unbuffered so that nothing is lost when the process dies.
        setbuf(s.stderr_stream, nullptr);
    }
    if ((s.flags & DIAG_APPEND_STDOUT) && s.stdout_bytes > s.max_stdout_size) {
        int retval = cycle(s.stdout_stream, stdout, s.stdout_path, s.stdout_archive_path, s.stdout_bytes);
        if (retval) return retval;
    }
    return 0;
}

void kavro_set_max_log_sizes(int max_stdout_size, int max_stderr_size) {
    DIAGNOSTICS_STATE& s = diagnostics_state();
    if (max_stdout_size) s.max_stdout_size = max_stdout_size;
    if (max_stderr_size) s.max_stderr_size = max_stderr_size;
}
