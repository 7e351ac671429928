// FloppyIO::receive on an image file of any size and content, from either
// side, with and without exceptions and with the sync wait. With F_THROW the
// file stream raises its own failures too (a short image fails a read).
#include <ios>
#include <string>

#include "fuzz/fuzz_support.h"
#include "guest_floppy/floppy_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const uint8_t mode = fuzz_take_byte(data, size);
    fuzz_write_file("floppy.img", data, size);

    int flags = F_NOCREATE | F_NOCLEAR;
    if (mode & 1) flags |= F_GUEST;
    if (mode & 2) flags |= F_SYNC;
    if (mode & 4) flags |= F_THROW;
    try {
        FloppyIO floppy("floppy.img", flags);
        std::string text = "unchanged";
        const int n = floppy.receive(&text);
        if (n >= 0) {
            fuzz_require(static_cast<size_t>(n) == text.size(), "length differs from the text");
            fuzz_require(n <= floppy.input_size, "text longer than its area");
        } else {
            fuzz_require(text == "unchanged", "text changed on failure");
        }
        floppy.receive();
    } catch (const FloppyIOException& e) {
        fuzz_require((flags & F_THROW) != 0, "raised without F_THROW");
        (void)e.what();
    } catch (const std::ios_base::failure&) {
        fuzz_require((flags & F_THROW) != 0, "stream failure raised without F_THROW");
    }
    return 0;
}
