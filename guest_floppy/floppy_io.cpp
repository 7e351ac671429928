/*
 * Carries messages over a buffered iostream laid on a plain file descriptor. Construction opens
 * the image, picks the offsets for one end of the channel and optionally zeroes the image; sending
 * and receiving then use those offsets. Each transfer moves a whole text area first and touches
 * its sync byte afterwards, and in synchronized mode both poll a sync byte through the same wait
 * loop. Failures detected here pass through set_error, and the recorded code blocks further
 * transfers until it is cleared.
 */
#include "guest_floppy/floppy_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <vector>

#include "guest_floppy/floppy_layout.h"
#include "support/clock.h"

namespace {

using floppy_layout::kAreaSize;
using floppy_layout::kGuestToHostSync;
using floppy_layout::kHostToGuestSync;
using floppy_layout::kImageSize;
constexpr double kSyncPollSeconds = 0.25;

const char kNotReady[] = "Stream is not ready!";
const char kBadWhileSending[] = "I/O Stream reported no-good state while sending!";
const char kBadWhileReceiving[] = "I/O Stream reported no-good state while receiving!";
const char kBadWhileWaiting[] = "I/O Stream reported no-good state while waiting for sync!";
const char kSyncTimeout[] = "Timed-out while waiting for sync!";
const char kCreateFailed[] = "Error while creating floppy I/O file!";
const char kCreateFailedNoCreate[] =
    "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
    "specified!";

}  // namespace

// The full text is built here so that what(), which must not throw, only hands out a pointer. Code
// -2 with the time-out message gives "Timed-out while waiting for sync!. Error code = -2".
FloppyIOException::FloppyIOException(int code_, const std::string& message_)
    : code(code_), message(message_) {
    text_ = message + ". Error code = " + std::to_string(code);
}

FloppyIOException::~FloppyIOException() = default;

const char* FloppyIOException::what() const noexcept { return text_.c_str(); }

// A constructor that throws gets no destructor, but its members are still
// destroyed: the stream and its buffer are released either way.
FloppyIO::FloppyIO(const char* filename, int flags) { open_image(filename, flags); }

// Opens by descriptor because the standard file streams offer no way to ask for O_CLOEXEC. Members
// are assigned only on success, so a failed attempt leaves `stream` as it was and open_image can
// try again.
bool FloppyIO::open_stream(const char* filename, bool create, bool truncate) {
    int open_flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0) | (truncate ? O_TRUNC : 0);
    int fd = -1;
    do {
        fd = open(filename, open_flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // The buffer owns the descriptor from here and closes it when destroyed.
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer(
        new __gnu_cxx::stdio_filebuf<char>(fd, std::ios_base::in | std::ios_base::out | std::ios_base::binary));
    // A buffer that did not open has not taken over the descriptor, so it is closed by hand.
    if (!buffer->is_open()) {
        buffer.reset();
        close(fd);
        return false;
    }
    // The iostream only borrows the buffer; file_ has to keep it alive for as long as the stream
    // exists.
    stream.reset(new std::iostream(buffer.get()));
    file_ = std::move(buffer);
    return true;
}

void FloppyIO::open_image(const char* filename, int flags) {
    bool must_clear = !(flags & F_NOCLEAR);

    // The stream is told to raise its own failures only after the open
    // sequence: raising from the first open would make the F_NOCREATE
    // fallback (create the missing image) unreachable and would bypass the
    // -3 errors below.
    if (flags & F_NOCREATE) {
        if (!open_stream(filename, false, false)) {
            if (!open_stream(filename, true, true)) {
                // Set before set_error so that the -3 is raised too; there is no stream yet whose
                // exception mask could be set.
                use_exceptions = (flags & F_THROW) != 0;
                set_error(-3, kCreateFailedNoCreate);
                return;
            }
            // The image was just created empty, so it is zero-filled to its full size even when
            // F_NOCLEAR was given.
            must_clear = true;
        }
    } else if (!open_stream(filename, true, true)) {
        use_exceptions = (flags & F_THROW) != 0;
        set_error(-3, kCreateFailed);
        return;
    }
    if (flags & F_THROW) {
        use_exceptions = true;
        stream->exceptions(std::ios_base::badbit | std::ios_base::failbit);
    }

    input_size = kAreaSize;
    output_size = kAreaSize;
    image_size = kImageSize;
    // The two ends mirror each other: what one side writes at 14335 with its sync byte at 28671,
    // the other side reads from there.
    if (flags & F_GUEST) {
        output_offset = floppy_layout::kGuestToHostOffset;
        input_offset = floppy_layout::kHostToGuestOffset;
        output_sync_offset = kGuestToHostSync;
        input_sync_offset = kHostToGuestSync;
    } else {
        output_offset = floppy_layout::kHostToGuestOffset;
        input_offset = floppy_layout::kGuestToHostOffset;
        output_sync_offset = kHostToGuestSync;
        input_sync_offset = kGuestToHostSync;
    }
    synchronized = (flags & F_SYNC) != 0;
    sync_timeout = 5;

    // Comes last because clear_image needs image_size and reports its errors according to
    // use_exceptions.
    if (must_clear) clear_image();
}

FloppyIO::~FloppyIO() {
    if (stream) {
        try {
            // Switches off the stream's own exceptions, so a failing flush here only sets state
            // bits.
            stream->exceptions(std::ios_base::goodbit);
            stream->flush();
        } catch (...) {
            // A destructor must not throw; the image is closed either way.
        }
        stream.reset();  // before the buffer it writes to
    }
    // file_ closes the image as it goes.
}

bool FloppyIO::stream_good() const { return stream && stream->good(); }

bool FloppyIO::ready() const { return error_code == 0 && stream_good(); }

// The newest code replaces the old one while the messages nest: a send after an uncleared time-out
// leaves -4 and "Stream is not ready! (Timed-out while waiting for sync!)". The exception carries
// only the new message, not the chain.
int FloppyIO::set_error(int code, const std::string& message) {
    error_code = code;
    if (error_message.empty()) {
        error_message = message;
    } else {
        error_message = message + " (" + error_message + ")";
    }
    if (use_exceptions) throw FloppyIOException(code, message);
    return code;
}

void FloppyIO::clear_error() {
    error_code = 0;
    error_message.clear();
    // Without this the stream's failure bits would keep ready() false even though error_code is 0
    // again.
    if (stream) stream->clear();
}

// The zeros cover both sync bytes as well, so messages pending in either direction are dropped.
void FloppyIO::clear_image() {
    if (!ready()) {
        set_error(-4, kNotReady);
        return;
    }
    std::vector<char> zeros(static_cast<size_t>(image_size), '\0');
    stream->seekp(0);
    stream->write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    stream->flush();
}

int FloppyIO::send(const std::string& text) {
    if (!ready()) return set_error(-4, kNotReady);

    // The whole area is written, not just the text, so nothing of a longer earlier message stays
    // behind the new one. Cutting at 14334 characters leaves at least one NUL at the end.
    std::vector<char> area(static_cast<size_t>(output_size), '\0');
    size_t length = text.size();
    if (length > static_cast<size_t>(output_size - 1)) length = static_cast<size_t>(output_size - 1);
    std::memcpy(area.data(), text.data(), length);

    if (!stream_good()) return set_error(-1, kBadWhileSending);
    stream->seekp(output_offset);
    stream->write(area.data(), static_cast<std::streamsize>(area.size()));
    if (!stream_good()) return set_error(-1, kBadWhileSending);

    // Follows the text so that the sync byte announces an area that has already been written to
    // the stream.
    stream->seekp(output_sync_offset);
    stream->put(1);
    stream->flush();
    // The buffered bytes reach the image only now: a full disk shows here.
    if (!stream_good()) return set_error(-1, kBadWhileSending);

    if (synchronized) {
        // The receiver lowers the byte to 0 when it takes the message. On a time-out the result is
        // -2, but the text and its raised sync byte stay in the image.
        int status = wait_for_sync(output_sync_offset, 0, sync_timeout);
        if (status < 0) return status;
    }
    return static_cast<int>(length);
}

// Without F_SYNC the input sync byte is not checked: the call returns whatever text the area
// holds, and 0 for an area that starts with a NUL.
int FloppyIO::receive(std::string* text) {
    if (!ready()) return set_error(-4, kNotReady);
    if (synchronized) {
        int status = wait_for_sync(input_sync_offset, 1, sync_timeout);
        if (status < 0) return status;
    }
    if (!stream_good()) return set_error(-1, kBadWhileReceiving);

    std::vector<char> area(static_cast<size_t>(input_size), '\0');
    stream->seekg(input_offset);
    stream->read(area.data(), static_cast<std::streamsize>(area.size()));
    // A short read (an image cut shorter by someone) is a failure, not a
    // message: the area's text would be incomplete.
    if (!stream_good()) return set_error(-1, kBadWhileReceiving);

    // Lowered only after the area has been read completely, since a 0 tells a waiting sender that
    // its message was taken.
    stream->seekp(input_sync_offset);
    stream->put(0);
    stream->flush();

    size_t length = strnlen(area.data(), area.size());
    if (text) text->assign(area.data(), length);
    return static_cast<int>(length);
}

// An empty message and a failure both give an empty string; error_code tells them apart. With
// F_THROW a recorded error leaves as an exception instead.
std::string FloppyIO::receive() {
    std::string text;
    if (receive(&text) < 0) return std::string();
    return text;
}

// Both times are cut to whole seconds, so a time-out of 5 really lasts between 5 and 6: starting
// at 10.9 the deadline is 15, and the wait gives up once the clock reaches 16. A time-out of 0 or
// less waits without limit.
int FloppyIO::wait_for_sync(int offset, char expected, int timeout_seconds) {
    double deadline = std::floor(monotonic_seconds()) + timeout_seconds;
    for (;;) {
        if (timeout_seconds > 0 && std::floor(monotonic_seconds()) > deadline) {
            return set_error(-2, kSyncTimeout);
        }
        if (!stream_good()) return set_error(-1, kBadWhileWaiting);
        // Needed on every pass: get() moves the position past the byte, and the seek also makes
        // the file buffer fetch it again, so the peer's change can be seen.
        stream->seekg(offset);
        char byte = 0;
        stream->get(byte);
        if (!stream_good()) return set_error(-1, kBadWhileWaiting);
        if (byte == expected) return 0;
        kavro_sleep(kSyncPollSeconds);
    }
}
