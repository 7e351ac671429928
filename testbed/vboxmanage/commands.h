// The sub-commands of the stand-in, one handler each. A handler gets the
// invocation (arguments after the sub-command's name start at args[1]) and
// returns VBoxManage's exit status.
#pragma once

#include <string>
#include <vector>

#include "testbed/vboxmanage/invocation.h"

namespace standin {

int command_version(INVOCATION& inv);
int command_list(INVOCATION& inv);
int command_showvminfo(INVOCATION& inv);
int command_showhdinfo(INVOCATION& inv);
int command_debugvm(INVOCATION& inv);

int command_createvm(INVOCATION& inv);
int command_registervm(INVOCATION& inv);
int command_unregistervm(INVOCATION& inv);
int command_modifyvm(INVOCATION& inv);
int command_setextradata(INVOCATION& inv);
int command_getextradata(INVOCATION& inv);

int command_storagectl(INVOCATION& inv);
int command_storageattach(INVOCATION& inv);
int command_closemedium(INVOCATION& inv);

int command_bandwidthctl(INVOCATION& inv);
int command_sharedfolder(INVOCATION& inv);

int command_startvm(INVOCATION& inv);
int command_controlvm(INVOCATION& inv);

int command_snapshot(INVOCATION& inv);

// Rewrites the machine's settings file from its record (best effort, as
// VirtualBox saves settings after every change).
void save_settings_file(INVOCATION& inv, const MACHINE& machine);

// The host interfaces a bridged adapter may use: the script's, else the
// host's own (all but "lo").
std::vector<std::string> host_interfaces(const SCRIPT& script);

// The progress line VirtualBox prints for long operations.
extern const char kProgressLine[];

}  // namespace standin
