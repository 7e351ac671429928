#include "driver/machine_choice.h"

#include "vbox/vbox_machine.h"

std::unique_ptr<MACHINE> make_machine() { return std::unique_ptr<MACHINE>(new VBOX_MACHINE()); }
