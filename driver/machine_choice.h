// The one place that names a hypervisor: it makes the job's machine.
#pragma once

#include <memory>

#include "machine/machine.h"

// The machine the job runs on (VirtualBox, driven through VBoxManage).
std::unique_ptr<MACHINE> make_machine();
