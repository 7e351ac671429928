// A message channel to the guest through a floppy-disk image file.
//
// The image (28672 bytes) holds two NUL-padded text areas of 14335 bytes, one
// per direction, and one sync byte per direction: 1 while its area holds a
// message the receiver has not taken yet. The same class serves both ends;
// F_GUEST selects the guest's layout (areas and sync bytes swapped). The
// offsets are in floppy_layout.h.
//
// Errors are recorded in the object (error_code, error_message; a later error
// chains the earlier message in parentheses) and, with F_THROW, also raised as
// FloppyIOException. Once an error is recorded the object is not ready and
// every send, receive or clear fails with -4 until clear_error. There is no
// lock: the sync bytes are the only coordination between the two processes.
// Waits (F_SYNC) go through the clock seam, 0.25 s apart, 5 s time-out.
#pragma once

#include <exception>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>

// Do not clear the image after opening.
constexpr int F_NOCLEAR = 1;
// Open an existing image without truncating it; create (and clear) it only
// when it cannot be opened. Without it the file is always created or truncated.
constexpr int F_NOCREATE = 2;
// send waits until the peer took the message; receive waits for a message.
constexpr int F_SYNC = 4;
// Raise every error as FloppyIOException.
constexpr int F_THROW = 8;
// Use the guest side's layout.
constexpr int F_GUEST = 16;

class FloppyIOException : public std::exception {
public:
    FloppyIOException(int code, const std::string& message);
    ~FloppyIOException() override;
    // The message, ". Error code = " and the code in decimal; valid as long
    // as the exception object lives.
    const char* what() const noexcept override;

    int code;
    std::string message;

private:
    std::string text_;
};

class FloppyIO {
public:
    // Opens (or creates) the image `filename` with the FloppyIO flags above.
    // A failed open records -3 and leaves the object not ready.
    FloppyIO(const char* filename, int flags = 0);
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // Writes `text` (cut to 14334 characters) to the output area and raises
    // the output sync byte. Returns the characters written or a negative code.
    int send(const std::string& text);
    // Reads the input area into `text` (up to its first NUL) and lowers the
    // input sync byte. Returns the text's length or a negative code; `text`
    // is left unchanged on failure.
    int receive(std::string* text);
    // The received text itself; empty on failure (see error_code).
    std::string receive();
    // Fills the whole image with zero bytes; records -4 when not ready.
    void clear_image();
    // Forgets the recorded error and resets the stream's state flags.
    void clear_error();
    // True when no error is recorded and the stream is good.
    bool ready() const;

    int input_offset = 0;
    int input_size = 0;
    int output_offset = 0;
    int output_size = 0;
    int input_sync_offset = 0;
    int output_sync_offset = 0;
    bool synchronized = false;
    int sync_timeout = 5;
    int error_code = 0;
    std::string error_message;
    bool use_exceptions = false;
    // The image's stream. Its descriptor is close-on-exec: the VirtualBox
    // tools and the machine process started later must not inherit it.
    std::unique_ptr<std::iostream> stream;
    int image_size = 0;

private:
    // The construction steps; may throw with F_THROW.
    void open_image(const char* filename, int flags);
    // Waits until the byte at `offset` equals `expected`; 0 or -1/-2.
    int wait_for_sync(int offset, char expected, int timeout_seconds);
    // Records (code, message) and returns code, or raises with F_THROW.
    int set_error(int code, const std::string& message);
    bool stream_good() const;
    // Opens the image (creating it when `create`, emptying it when
    // `truncate`) and sets up stream; false when it cannot be opened.
    bool open_stream(const char* filename, bool create, bool truncate);

    std::unique_ptr<std::streambuf> file_;  // the buffer under stream
};
