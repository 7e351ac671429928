/*
 * Gathers output in one heap buffer and passes it to the file only on flush or close. Every
 * appending method first calls grow to reserve room and then append to copy, so the buffer stays
 * NUL-terminated at len. The buffer and the file are independent: text can be collected with no
 * file open, and an append after close or take_buffer starts a new buffer.
 */
#include "support/mfile.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "support/error_codes.h"
#include "support/file_util.h"
#include "support/mio_stream.h"

namespace {

constexpr size_t INITIAL_SIZE = 65536;
constexpr int SCRATCH_SIZE = 100000;

// Fits the MIO_SINK_PRINT signature. The target must be the MFILE that attach_mfile registered,
// since the cast is unchecked.
int print_to_mfile(void* target, const char* format, va_list args) {
    return static_cast<MFILE*>(target)->vprintf(format, args);
}

}  // namespace

void MIO_STREAM::attach_mfile(MFILE& mf) {
    mfile = &mf;
    attach_sink(&mf, print_to_mfile);
}

// A failed allocation is tolerated here, as grow calls realloc, which allocates afresh when given
// null.
MFILE::MFILE() : buf(static_cast<char*>(malloc(INITIAL_SIZE))), len(0), f(nullptr) {
    if (buf) buf[0] = '\0';
}

MFILE::~MFILE() { free(buf); }

int MFILE::open(const char* path, const char* mode) {
    f = kavro_fopen(path, mode);
    if (!f) return ERR_FOPEN;
    // Only close or take_buffer, or a failed first allocation, leaves no buffer; text collected
    // before open is otherwise kept.
    if (!buf) {
        buf = static_cast<char*>(malloc(INITIAL_SIZE));
        len = 0;
        if (buf) buf[0] = '\0';
    }
    return 0;
}

bool MFILE::grow(size_t more) {
    // Keeps len plus the NUL within an int; written as a subtraction so that the check itself
    // cannot overflow.
    if (more > static_cast<size_t>(INT_MAX) - 1 - static_cast<size_t>(len)) return false;
    // Text, addition and NUL: len 10 and 5 more bytes need 16.
    size_t need = static_cast<size_t>(len) + more + 1;
    if (!buf && need < INITIAL_SIZE) need = INITIAL_SIZE;
    // Held in a separate pointer because a failed realloc leaves the old block valid and still
    // owned.
    char* grown = static_cast<char*>(realloc(buf, need));
    if (!grown) return false;
    buf = grown;
    return true;
}

// Relies on a preceding grow(n). The new text starts on the old NUL, which is how consecutive
// pieces join up.
void MFILE::append(const char* data, size_t n) {
    memcpy(buf + len, data, n);
    len += static_cast<int>(n);
    buf[len] = '\0';
}

int MFILE::vprintf(const char* format, va_list args) {
    // On the heap: the runtime's timer thread has a small stack.
    char* scratch = static_cast<char*>(malloc(SCRATCH_SIZE));
    if (!scratch) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", len, 0);
        exit(1);
    }
    int k = vsnprintf(scratch, SCRATCH_SIZE, format, args);
    // vsnprintf returns the untruncated length, so k equal to SCRATCH_SIZE already means that the
    // last character was lost to the NUL.
    if (k < 0 || k >= SCRATCH_SIZE) {
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, SCRATCH_SIZE);
        free(scratch);
        return -1;
    }
    size_t n = strlen(scratch);
    if (!grow(n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", len, static_cast<int>(n));
        exit(1);
    }
    append(scratch, n);
    free(scratch);
    return k;
}

int MFILE::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int k = vprintf(format, args);
    va_end(args);
    return k;
}

int MFILE::write(const void* data, int size, int count) {
    // Multiplied as size_t, so 50000 x 50000 does not overflow an int; grow then refuses it.
    size_t n = size > 0 && count > 0 ? static_cast<size_t>(size) * static_cast<size_t>(count) : 0;
    if (!grow(n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n", len,
                static_cast<unsigned long>(size), static_cast<unsigned long>(count));
        exit(1);
    }
    if (n) append(static_cast<const char*>(data), n);
    return count;
}

int MFILE::puts(const char* text) {
    size_t n = strlen(text);
    if (!grow(n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", len, static_cast<int>(n));
        exit(1);
    }
    append(text, n);
    return static_cast<int>(n);
}

int MFILE::_putchar(char c) {
    if (!grow(1)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", len);
        exit(1);
    }
    append(&c, 1);
    return c;
}

int MFILE::flush() {
    size_t n = len > 0 && buf ? fwrite(buf, 1, static_cast<size_t>(len), f) : 0;
    size_t wanted = static_cast<size_t>(len);
    // Emptied before the result is checked, so a later flush cannot write the same text twice.
    len = 0;
    if (buf) buf[0] = '\0';
    if (n != wanted) return ERR_FWRITE;
    if (fflush(f) != 0) return ERR_FFLUSH;
    // fsync acts only on what the kernel has, so fflush must come first.
    if (fsync(fileno(f)) != 0) return ERR_FSYNC;
    return 0;
}

int MFILE::close() {
    if (f) {
        flush();
        fclose(f);
        f = nullptr;
    }
    free(buf);
    buf = nullptr;
    len = 0;
    return 0;
}

void MFILE::take_buffer(char*& data, int& length) {
    data = buf;
    length = len;
    // With buf null the destructor frees nothing, and the text has a single owner.
    buf = nullptr;
    len = 0;
}

long MFILE::tell() const { return f ? ftell(f) : -1; }
