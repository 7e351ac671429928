// A driver phase that names the VirtualBox machine: the include check refuses it.
#include "machine/machine.h"
#include "vbox/vbox_machine.h"
