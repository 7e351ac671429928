// MFILE collects a whole output text in memory and writes it to its file in
// one piece on flush or close, so a reader of the file never sees a
// half-written document. A MIO_STREAM attached to an MFILE prints into it.
//
// Running out of memory while appending ends the process (status 1) after a
// message on standard error. An MFILE belongs to one thread.
#pragma once

#include <cstdarg>
#include <cstdio>

class MFILE {
public:
    char* buf;  // the text so far, NUL-terminated after len bytes; owned; may be null
    int len;    // bytes collected
    FILE* f;    // the target file, set by open

    // Starts with a 65,536-byte buffer and no file.
    MFILE();
    // Frees the buffer; does not flush or close the file (call close for that).
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // Opens the target with kavro_fopen; -108 when that fails.
    int open(const char* path, const char* mode);

    // Formats through a 100,000-byte scratch buffer and appends the text up to
    // its first NUL. Returns the formatted length; a text of 100,000 characters
    // or more is refused with -1 (three lines on standard error).
    int vprintf(const char* format, va_list args);
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Appends size x count bytes; returns count.
    int write(const void* data, int size, int count);
    // Appends the text; returns its length.
    int puts(const char* text);
    // Appends one character; returns it.
    int _putchar(char c);

    // Writes the collected text to the file (the text is dropped from memory
    // even when that fails), then fflush and fsync. 0, -105 (short write),
    // -216 (fflush) or -217 (fsync). Only after a successful open.
    int flush();
    // When a file is open: flush (its failure is not reported), fclose. Then
    // frees the buffer. Always 0.
    int close();
    // Hands the buffer and its length to the caller, who frees the text; the
    // object is left with no buffer and len 0.
    void take_buffer(char*& data, int& length);
    // ftell of the file (the collected text not counted), -1 with no file.
    long tell() const;

private:
    // Grows buf to hold `more` further bytes and a NUL; false when out of memory.
    bool grow(size_t more);
    void append(const char* data, size_t n);
};
