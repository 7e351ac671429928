// Reading the outputs of the environment and registration queries.
#pragma once

#include <string>

// `list extpacks`: the Oracle extension pack with its remote desktop module.
bool extpacks_include_remote_desktop(const std::string& output);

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
