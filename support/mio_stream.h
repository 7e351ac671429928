// MIO_STREAM: the text stream behind every XML file and message.
//
// A stream is bound to one source and one sink, chosen by the attach call:
//   attach_file    input from and output to an open FILE
//   attach_text    input from a NUL-terminated text in memory
//   attach_buffer  output appended to a caller's fixed buffer (cut to fit)
//   attach_string  output appended to a std::string
//   attach_sink    output through a caller-supplied printing function
//   attach_mfile   output into an MFILE (declared here, defined with MFILE
//                  in support/mfile.cpp: it stores the MFILE in `mfile` and
//                  installs a printing function with attach_sink)
// A sink installed with attach_sink (and so an MFILE) takes precedence over the
// FILE and the buffer; for input, an attached FILE takes precedence over a
// text. The stream owns nothing: the FILE, texts, buffers and
// sinks belong to the caller and must outlive the stream's use. Destroying
// the stream does nothing. A stream belongs to one thread.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

class MFILE;

// Prints `format` with `args` to `target`; returns what a printf would.
using MIO_SINK_PRINT = int (*)(void* target, const char* format, va_list args);

struct MIO_STREAM {
    // Set by attach_mfile; output then goes to the MFILE through sink_print.
    MFILE* mfile = nullptr;
    char* out_buffer = nullptr;      // buffer sink (caller-owned)
    int out_size = 0;                // its size in bytes
    const char* in_cursor = nullptr; // memory source: read position
    FILE* file = nullptr;            // FILE source and sink
    void* sink_target = nullptr;     // generic sink and its printing function
    MIO_SINK_PRINT sink_print = nullptr;

    void attach_file(FILE* f);
    void attach_text(const char* text);
    // Empties the buffer (first byte set to NUL) when size > 0.
    void attach_buffer(char* buffer, int size);
    void attach_string(std::string& out);
    void attach_sink(void* target, MIO_SINK_PRINT print_function);
    void attach_mfile(MFILE& mf);

    // printf-style output to the sink: sink_print if set, else vfprintf to
    // `file`, else appended to out_buffer so that the buffer's total never
    // exceeds out_size bytes with its terminator. Returns what the underlying
    // call returned (for the buffer, the length the text would have), -1 when
    // the stream has no sink.
    int print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprint(const char* format, va_list args);

    // One line into buf (size bytes). FILE source: fgets. Memory source: the
    // next line up to and including its newline, cut to size - 1 characters
    // (the rest of a long line is skipped); a last line without a newline is
    // never returned. Returns buf, or nullptr at end of input.
    char* read_line(char* buf, int size);

    // One character: FILE source as fgetc (0-255 or EOF); memory source -1 at
    // the terminating NUL (which is not passed), else the byte as a signed char
    // (0x80-0xFF come back negative, so 0xFF reads as -1) and the cursor moves on.
    // A stream with no source gives -1.
    int next_char();
    // Undoes the last next_char: ungetc for a FILE; the memory cursor moves back
    // one byte.
    void push_back(int c);
};
