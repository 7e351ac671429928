#include "vbox/vbox_machine.h"

#include "guest_floppy/floppy_io.h"

VBOX_MACHINE::VBOX_MACHINE() = default;

// Defined here, where FloppyIO is complete, so that `floppy` can be deleted.
VBOX_MACHINE::~VBOX_MACHINE() = default;

int VBOX_MACHINE::write_floppy(const std::string& text) {
    if (enable_floppyio && floppy) {
        int sent = floppy->send(text);
        return sent < 0 ? sent : 0;
    }
    return 1;
}
