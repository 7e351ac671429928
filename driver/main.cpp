// guestpilot: runs one job of the platform inside a virtual machine, under VirtualBox or QEMU.
#include "driver/driver_phases.h"

int main(int argc, char** argv) { return run_guestpilot(argc, argv); }
