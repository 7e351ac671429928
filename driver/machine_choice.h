// The one place that names a hypervisor: it makes the job's machine.
#pragma once

#include <memory>
#include <string>

#include "machine/machine.h"

// The machine the job runs on (VirtualBox, driven through VBoxManage).
std::unique_ptr<MACHINE> make_machine();

// The VirtualBox version out of `VBoxManage --version` output, read as the
// VirtualBox machine reads it.
std::string virtualbox_version_from_output(const std::string& output);
// False, with `refusal` set, when the VirtualBox machine would not run jobs
// with this version.
bool virtualbox_version_usable(const std::string& version, VERSION_REFUSAL& refusal);
