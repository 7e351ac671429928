#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/diagnostics.h"
#include "diagnostics/diagnostics_state.h"
#include "diagnostics/stream_redirect.h"
#include "support/directory_util.h"
#include "support/error_codes.h"
#include "support/file_util.h"

namespace {

void clear_texts(DIAGNOSTICS_STATE& s) {
    s.stdout_path[0] = s.stdout_archive_path[0] = '\0';
    s.stderr_path[0] = s.stderr_archive_path[0] = '\0';
    s.kavro_dir[0] = s.install_dir[0] = s.symstore[0] = s.proxy_address[0] = '\0';
    s.proxy_used = false;
}

bool both(int flags, int a, int b) { return (flags & a) && (flags & b); }

// "<dir>/<base>.txt" and "<dir>/<base>.old", or relative to the slot.
void make_paths(const char* dir, const char* base, char* path, char* archive) {
    if (dir) {
        snprintf(path, DIAG_PATH_SIZE, "%s/%s.txt", dir, base);
        snprintf(archive, DIAG_PATH_SIZE, "%s/%s.old", dir, base);
    } else {
        snprintf(path, DIAG_PATH_SIZE, "%s.txt", base);
        snprintf(archive, DIAG_PATH_SIZE, "%s.old", base);
    }
}

// The byte counter of an appended file starts at its size (0 when missing).
double existing_size(const char* path) {
    double size = 0;
    if (get_file_size(path, size)) return 0;
    return size;
}

void report_unopened(const char* path, const char* stream_name) {
    const int error = errno;
    fprintf(stderr, "Can't open %s (%s); writing to the %s this program was started with\n", path, strerror(error),
            stream_name);
}

}  // namespace

int kavro_diagnostics_init(int flags, const char* stdout_base, const char* stderr_base) {
    DIAGNOSTICS_STATE& s = diagnostics_state();
    if (s.initialized) return ERR_INVALID_PARAMETER;
    // The mark stays even when a later step fails, so a second call is refused.
    s.initialized = true;
    s.flags = flags;
    clear_texts(s);

    if (both(flags, DIAG_APPEND_STDERR, DIAG_TRUNCATE_STDERR) ||
        both(flags, DIAG_APPEND_STDOUT, DIAG_TRUNCATE_STDOUT)) {
        return ERR_INVALID_PARAMETER;
    }

    if (!stdout_base) stdout_base = "stdout";
    if (!stderr_base) stderr_base = "stderr";
    if (flags & DIAG_LOGS_IN_HOME) {
        // An unset HOME counts as empty rather than failing outright.
        const char* home = getenv("HOME");
        char dir[DIAG_PATH_SIZE];
        snprintf(dir, sizeof dir, "%s/.KAVRO", home ? home : "");
        if (!is_dir(dir)) kavro_mkdir(dir);  // a failure shows later, at the reopen
        make_paths(dir, stdout_base, s.stdout_path, s.stdout_archive_path);
        make_paths(dir, stderr_base, s.stderr_path, s.stderr_archive_path);
    } else {
        make_paths(nullptr, stdout_base, s.stdout_path, s.stdout_archive_path);
        make_paths(nullptr, stderr_base, s.stderr_path, s.stderr_archive_path);
    }

    if (flags & DIAG_COPY_STDERR_TO_OLD) kavro_copy(s.stderr_path, s.stderr_archive_path);
    if (flags & DIAG_COPY_STDOUT_TO_OLD) kavro_copy(s.stdout_path, s.stdout_archive_path);

    // A slot file that cannot be opened (a read-only slot, a folder in its
    // place, another owner) must not stop the program: its lines then go
    // where the stream already wrote, and the first of them says why.
    if (flags & (DIAG_APPEND_STDERR | DIAG_TRUNCATE_STDERR)) {
        const bool append = flags & DIAG_APPEND_STDERR;
        if (append) s.stderr_bytes = existing_size(s.stderr_path);
        s.stderr_stream = redirect_standard_stream(stderr, s.stderr_path, append);
        if (s.stderr_stream) {
            setbuf(s.stderr_stream, nullptr);
        } else {
            report_unopened(s.stderr_path, "standard error");
        }
    }
    if (flags & (DIAG_APPEND_STDOUT | DIAG_TRUNCATE_STDOUT)) {
        const bool append = flags & DIAG_APPEND_STDOUT;
        if (append) s.stdout_bytes = existing_size(s.stdout_path);
        s.stdout_stream = redirect_standard_stream(stdout, s.stdout_path, append);
        if (!s.stdout_stream) report_unopened(s.stdout_path, "standard output");
    }

    kavro_install_signal_handlers();

    if (flags & DIAG_READ_INIT_DATA) read_diagnostics_init_data(s);
    return 0;
}

int kavro_init_diagnostics(int flags) {
    return kavro_diagnostics_init(flags | DIAG_READ_INIT_DATA, "stdout", "stderr");
}

int kavro_init_graphics_diagnostics(int flags) {
    return kavro_diagnostics_init(flags | DIAG_READ_INIT_DATA, "stdoutgfx", "stderrgfx");
}

int kavro_finish_diagnostics() {
    diagnostics_state().initialized = false;
    return 0;
}

bool kavro_diagnostics_initialized() { return diagnostics_state().initialized; }

int kavro_diag_flags_set(int mask) { return diagnostics_state().flags & mask; }
