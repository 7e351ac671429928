// Reading the outputs of the environment and registration queries.
#pragma once

#include <string>

// `list extpacks`: an Oracle extension pack (under either of its names) whose
// remote desktop module is VBoxVRDP.
bool extpacks_include_remote_desktop(const std::string& output);
// From 7.2.6 VirtualBox ships the remote desktop server itself and the pack no
// longer carries it. `version` is the version query's text ("7.2.6r172322").
bool remote_desktop_built_in(const std::string& version);
// Remote desktop can be enabled: built in, or provided by the Oracle pack.
bool remote_desktop_available(const std::string& version, const std::string& extpacks_output);

// `list hostinfo`: the outcome of the readiness check.
struct HOSTINFO_VERDICT {
    bool empty = false;              // no output at all
    bool has_processor_count = false;
    bool kernel_module_missing = false;
};
HOSTINFO_VERDICT read_hostinfo_output(const std::string& output);

// The value after the first `label` up to the line end, trimmed. False when
// the label is missing. (`list bridgedifs` "Name:", `list systemproperties`
// "Default Guest Additions ISO:".)
bool find_labelled_value(const std::string& output, const std::string& label, std::string& value);

// `showvminfo --machinereadable`: the line name="{name}" is present.
bool vminfo_names_machine(const std::string& output, const std::string& name);
// The machine is unknown to VirtualBox.
bool vminfo_says_not_found(const std::string& output);

// `showhdinfo`: the disk is registered (no file error, not found or UUID mismatch).
bool hdinfo_says_registered(const std::string& output);
// The UUID after "(UUID: " up to the next ")"; false when there is none.
bool hdinfo_owner_uuid(const std::string& output, std::string& uuid);
