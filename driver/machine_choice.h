// The one place that names a hypervisor: it makes the job's machine.
#pragma once

#include <memory>
#include <string>

#include "machine/machine.h"

// The machine the job runs on (VirtualBox, driven through VBoxManage).
std::unique_ptr<MACHINE> make_machine();

// What VirtualBox's "--version" output says for a job file check: the
// version in `version`, and false when a job would be refused with it.
bool virtualbox_version_usable(const std::string& tool_output, std::string& version);
