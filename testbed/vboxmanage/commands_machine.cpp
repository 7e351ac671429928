// Machine definitions: createvm, registervm, unregistervm, modifyvm.
#include <unistd.h>

#include <set>

#include "testbed/vboxmanage/commands.h"
#include "testbed/vboxmanage/text_util.h"

namespace standin {

// A machine whose folder is gone is skipped, so saving does not bring a deleted folder back. The
// result of the write is dropped, and callers succeed whether or not the file was written.
void save_settings_file(INVOCATION& inv, const MACHINE& machine) {
    if (!is_directory(machine.folder())) return;
    write_file_atomically(machine.settings_file, format_settings_file(machine, inv.registry()));
}

// Parses the options first, then checks the name, type and target path, and touches the disk only
// after that. The machine record is built in memory and reaches the registry only with --register.
int command_createvm(INVOCATION& inv) {
    std::string name, basefolder, ostype = "Other";
    bool do_register = false;
    for (size_t i = 1; i < inv.args.size(); ++i) {
        const std::string& a = inv.args[i];
        // An option that needs a value but comes last matches no branch below, so a final "--name"
        // is reported as an invalid parameter.
        bool has_value = i + 1 < inv.args.size();
        if (a == "--name" && has_value) name = inv.args[++i];
        else if (a == "--basefolder" && has_value) basefolder = inv.args[++i];
        else if (a == "--ostype" && has_value) ostype = inv.args[++i];
        else if (a == "--register") do_register = true;
        else return inv.syntax_error("Invalid parameter '" + a + "'");
    }
    if (name.empty()) return inv.syntax_error("Parameter --name is required");
    // Only an explicit empty --ostype gets here, since the default is "Other".
    if (ostype.empty()) {
        return inv.com_error("Guest OS type '' is invalid", E_INVALIDARG, "VirtualBoxWrap", "IVirtualBox",
                             "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
                             "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())",
                             318, "VBoxManageMisc.cpp");
    }
    if (basefolder.empty()) basefolder = inv.home + "/VirtualBox VMs";
    // The path is made absolute before it goes into the record. A base folder /vms and the name a
    // give the settings file /vms/a/a.vbox.
    basefolder = absolute_path(basefolder);
    std::string folder = basefolder + "/" + name;
    std::string settings = folder + "/" + name + ".vbox";
    // Checked on disk and not in the registry, so the file of an unregistered machine is not
    // overwritten either. It comes before the directory is made, so a refusal leaves nothing
    // behind.
    if (file_exists(settings)) {
        return inv.com_error("Machine settings file '" + settings + "' already exists", VBOX_E_FILE_ERROR,
                             "MachineWrap", "IMachine",
                             "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
                             "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())",
                             318, "VBoxManageMisc.cpp");
    }
    if (!make_directories(folder)) {
        return inv.com_error("Could not create the directory '" + folder + "' (VERR_ACCESS_DENIED)",
                             VBOX_E_FILE_ERROR, "MachineWrap", "IMachine", "SaveSettings()", 340,
                             "VBoxManageMisc.cpp");
    }
    MACHINE m;
    m.uuid = new_uuid();
    m.name = name;
    m.settings_file = settings;
    m.state = "poweroff";
    m.state_changed_at = wall_seconds();
    // Settings are kept as text, numbers included, under the option names that modifyvm takes
    // without their dashes; a new default must use the same spelling to be replaced there.
    m.settings = {{"ostype", ostype},  {"memory", "128"},   {"cpus", "1"},      {"acpi", "on"},
                  {"ioapic", "off"},   {"boot1", "floppy"}, {"boot2", "dvd"},   {"boot3", "disk"},
                  {"boot4", "none"},   {"nic1", "nat"},     {"cableconnected1", "on"},
                  {"hwvirtex", "on"},  {"usb", "off"},      {"audio", "default"}, {"cpuexecutioncap", "100"}};
    // Without --register the machine exists only as its settings file, which registervm can read
    // in later.
    if (do_register) {
        inv.registry().machines.push_back(m);
        inv.touch();
    }
    save_settings_file(inv, m);
    inv.print("Virtual machine '" + name + "' is created" + (do_register ? " and registered" : "") +
              ".\nUUID: " + m.uuid + "\nSettings file: '" + settings + "'\n");
    return EXIT_OK;
}

// Reads a settings file back into a machine record, joins its media with those already known, and
// adds it to the registry. Every check that can fail comes before the first change, so a refused
// file leaves the registry as it was.
int command_registervm(INVOCATION& inv) {
    if (inv.args.size() != 2) return inv.syntax_error("Incorrect number of parameters");
    std::string path = absolute_path(inv.args[1]);
    const char* context = "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())";
    std::string text;
    if (!read_file(path, &text)) {
        return inv.com_error("Runtime error opening '" + path + "' for reading: -102 (File not found.).",
                             VBOX_E_FILE_ERROR, "MachineWrap", "IMachine", context, 121, "VBoxManageMisc.cpp");
    }
    MACHINE m;
    std::vector<MEDIUM> media;
    if (!parse_settings_file(text, &m, &media)) {
        return inv.com_error("Invalid machine settings file '" + path + "'", VBOX_E_FILE_ERROR, "MachineWrap",
                             "IMachine", context, 121, "VBoxManageMisc.cpp");
    }
    // The uuid identifies a machine in the registry, and unregistervm erases by it, so two records
    // must not share one.
    if (inv.registry().find_machine(m.uuid)) {
        return inv.com_error("Trying to open a VM config '" + path +
                                 "' which has the same UUID as an existing virtual machine",
                             VBOX_E_OBJECT_IN_USE, "VirtualBoxWrap", "IVirtualBox",
                             "RegisterMachine(machine)", 126, "VBoxManageMisc.cpp");
    }
    // The path just read wins over anything parsed from the file, so later saves go back to the
    // file that was registered.
    m.settings_file = path;
    // Attachments name media by uuid, but a medium counts as known by its type and location. If
    // the registry already has it, the attachment is pointed at the registry's uuid; an attachment
    // with no matching entry in the file is left unchanged.
    for (ATTACHMENT& a : m.attachments) {
        if (a.medium.empty()) continue;
        for (const MEDIUM& stored : media) {
            if (stored.uuid != a.medium) continue;
            MEDIUM* known = inv.registry().find_medium(stored.type, stored.location);
            if (known) {
                a.medium = known->uuid;
            } else {
                MEDIUM added = stored;
                // The same uuid at another location belongs to a different medium, so this one
                // gets a new uuid and the attachment follows. A second attachment of the same
                // medium then finds it by location and takes that new uuid.
                if (inv.registry().find_medium_by_uuid(added.uuid)) added.uuid = new_uuid();
                a.medium = added.uuid;
                inv.registry().media.push_back(added);
            }
            // The attachment's uuid may just have been replaced, so comparing it with the
            // remaining entries could match the wrong one.
            break;
        }
    }
    // A settings file cannot bring a live process with it, so process data is cleared and a state
    // such as "running" becomes "poweroff". Only "saved" is kept.
    m.pid = 0;
    m.pid_start.clear();
    if (m.state != "saved") m.state = "poweroff";
    inv.registry().machines.push_back(m);
    inv.touch();
    return EXIT_OK;
}

// Takes the machine out of the registry and, with --delete, removes its files too. A machine with
// a session is refused before anything changes.
int command_unregistervm(INVOCATION& inv) {
    if (inv.args.size() < 2) return inv.syntax_error("Incorrect number of parameters");
    bool delete_files = false;
    for (size_t i = 2; i < inv.args.size(); ++i) {
        if (inv.args[i] == "--delete") delete_files = true;
        else return inv.syntax_error("Invalid parameter '" + inv.args[i] + "'");
    }
    MACHINE* m = inv.machine_argument(1);
    if (!m) {
        return inv.machine_not_found(inv.args[1], "VBoxManageMisc.cpp", 153,
                                     "FindMachine(Bstr(VMName).raw(), machine.asOutParam())");
    }
    if (m->has_session()) {
        return inv.com_error("Cannot unregister the machine '" + m->name + "' while it is locked",
                             VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine",
                             "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))",
                             157, "VBoxManageMisc.cpp");
    }
    // `m` points into the registry's vector, and the erase below would leave it on another machine
    // or past the end. All later steps use this copy.
    MACHINE machine = *m;
    for (size_t i = 0; i < inv.registry().machines.size(); ++i) {
        if (inv.registry().machines[i].uuid == machine.uuid) {
            inv.registry().machines.erase(inv.registry().machines.begin() + static_cast<long>(i));
            break;
        }
    }
    inv.touch();
    // The marker's path depends on the uuid, so it is removed here and a machine registered again
    // with that uuid does not meet an old one.
    unlink(exit_marker_path(inv.home, machine.uuid).c_str());
    // Without --delete the settings file is written once more and the media stay in the registry,
    // so registervm can bring the machine back.
    if (!delete_files) {
        save_settings_file(inv, machine);
        return EXIT_OK;
    }
    // Deleting removes the hard disks still attached (not DVD or floppy
    // images), the settings file, the logs and the snapshot folder.
    for (const ATTACHMENT& a : machine.attachments) {
        if (a.type != "hdd" || a.medium.empty()) continue;
        // The machine is already out of the registry, so any user found here is another one, and a
        // disk shared with it is kept. Moving this above the erase would make each disk look used
        // by the machine being deleted.
        if (!inv.registry().machines_using(a.medium).empty()) continue;
        if (MEDIUM* medium = inv.registry().find_medium_by_uuid(a.medium)) {
            // The location is read before remove_medium, after which the pointer must not be used.
            // If the disk was attached twice, the second round finds no medium and does nothing.
            unlink(medium->location.c_str());
            inv.registry().remove_medium(a.medium);
        }
    }
    unlink(machine.settings_file.c_str());
    unlink((machine.settings_file + "-prev").c_str());
    remove_tree(machine.log_folder());
    remove_tree(machine.folder() + "/Snapshots");
    // rmdir removes only an empty directory, so a folder that still holds other files stays, and
    // that is not treated as an error.
    rmdir(machine.folder().c_str());
    inv.print(kProgressLine);
    return EXIT_OK;
}

namespace {

// The comparison is exact and case-sensitive; a caller that accepts "TCP" has to lower the value
// first.
bool one_of(const std::string& value, std::initializer_list<const char*> choices) {
    for (const char* c : choices) {
        if (value == c) return true;
    }
    return false;
}

// Both ends belong to the range, and text that parse_int rejects is out of range whatever the
// limits are.
bool int_in_range(const std::string& value, long long low, long long high) {
    long long n = 0;
    return parse_int(value, &n) && n >= low && n <= high;
}

// Adds or deletes a NAT rule; returns 0 or an exit status after printing.
int apply_natpf(INVOCATION& inv, MACHINE& m, const std::string& option, std::string value,
                std::vector<std::string>& args, size_t& i) {
    const char* context = "AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), RTStrToUInt16(strHostPort), "
                          "Bstr(strGuestIp).raw(), RTStrToUInt16(strGuestPort))";
    // The rule's name is a further argument. `i` is the caller's own loop index, so advancing it
    // here keeps modifyvm from reading the name as the next option.
    if (value == "delete") {
        if (i + 1 >= args.size()) return inv.syntax_error("Missing argument to '" + option + " delete'");
        std::string name = args[++i];
        for (size_t r = 0; r < m.nat_rules.size(); ++r) {
            if (m.nat_rules[r].name == name) {
                m.nat_rules.erase(m.nat_rules.begin() + static_cast<long>(r));
                return 0;
            }
        }
        return inv.com_error("A NAT rule of this name does not exist", E_INVALIDARG, "NATEngineWrap",
                             "INATEngine", "RemoveRedirect(Bstr(ValueUnion.psz).raw())", 1836,
                             "VBoxManageModifyVM.cpp");
    }
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        // Splits at every comma and keeps empty fields, since the position gives the meaning:
        // "ssh,tcp,,2222,,22" yields six parts with both addresses empty.
        size_t comma = value.find(',', start);
        parts.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Addresses are not checked and may be empty; both ports must be from 1 to 65535, so 0 is
    // refused. The count is tested first because the other tests index into `parts`.
    if (parts.size() != 6 || !one_of(lower(parts[1]), {"tcp", "udp"}) ||
        !int_in_range(parts[3], 1, 65535) || !int_in_range(parts[5], 1, 65535)) {
        inv.error_line("Invalid port-forwarding rule '" + value + "'");
        return EXIT_SYNTAX;
    }
    NAT_RULE rule;
    rule.protocol = lower(parts[1]);
    rule.host_ip = parts[2];
    rule.host_port = atoi(parts[3].c_str());
    rule.guest_ip = parts[4];
    rule.guest_port = atoi(parts[5].c_str());
    // An empty name is derived from the protocol and ports: ",tcp,,2222,,22" becomes
    // "tcp_2222_22". This happens before the duplicate check, so derived names can clash as well.
    rule.name = parts[0].empty() ? rule.protocol + "_" + parts[3] + "_" + parts[5] : parts[0];
    for (const NAT_RULE& r : m.nat_rules) {
        if (r.name == rule.name) {
            return inv.com_error("A NAT rule of this name already exists", E_INVALIDARG, "NATEngineWrap",
                                 "INATEngine", context, 1813, "VBoxManageModifyVM.cpp");
        }
        if (r.protocol == rule.protocol && r.host_port == rule.host_port && r.host_ip == rule.host_ip) {
            return inv.com_error("A NAT rule for this host port and this host IP already exists", E_INVALIDARG,
                                 "NATEngineWrap", "INATEngine", context, 1813, "VBoxManageModifyVM.cpp");
        }
    }
    m.nat_rules.push_back(rule);
    return 0;
}

}  // namespace

// Applies a list of options to one machine, all or nothing. The loop edits a copy, and any return
// from inside it drops the copy, including changes made by earlier options of the same command.
int command_modifyvm(INVOCATION& inv) {
    if (inv.args.size() < 2) return inv.syntax_error("Not enough parameters");
    MACHINE* found = inv.machine_argument(1);
    if (!found) return inv.machine_not_found(inv.args[1], "VBoxManageModifyVM.cpp", 547);
    // modifyvm needs the machine's write lock, which a running (or paused)
    // machine's session holds.
    if (found->has_session()) return inv.machine_locked(*found, "VBoxManageModifyVM.cpp", 557);
    if (found->state == "saved") {
        return inv.com_error("The machine is not mutable (state is Saved)", VBOX_E_INVALID_VM_STATE, "MachineWrap",
                             "IMachine", "", 0, "");
    }
    MACHINE m = *found;  // applied only when every option succeeded
    std::vector<std::string>& args = inv.args;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (!starts_with(option, "--")) return inv.syntax_error("Invalid parameter '" + option + "'");
        std::string key = option.substr(2);
        // Every option here takes a value, so this is tested before the name is looked at: an
        // unknown option in last place is reported as missing its argument.
        if (i + 1 >= args.size()) return inv.syntax_error("Missing argument to '" + option + "'");
        std::string value = args[++i];
        // Captures by reference, so the message shows the option and value of the current round. A
        // bad value gives EXIT_FAILED, whereas an unknown option gives EXIT_SYNTAX.
        auto invalid = [&]() {
            inv.error_line("Invalid " + option + " argument '" + value + "'");
            return EXIT_FAILED;
        };
        // These are stored without a check, and an empty value is accepted too.
        if (key == "description" || key == "bridgeadapter1" || key == "vrdeextpack" ||
            key == "vrdeauthlibrary" || key == "ostype") {
            m.settings[key] = value;
        } else if (key == "cpus") {
            if (!int_in_range(value, 1, 32)) return invalid();
            m.settings[key] = value;
        } else if (key == "memory") {
            if (!int_in_range(value, 4, 2097152)) return invalid();
            m.settings[key] = value;
        } else if (key == "cpuexecutioncap") {
            if (!int_in_range(value, 1, 100)) return invalid();
            m.settings[key] = value;
        } else if (key == "nicspeed1") {
            if (!int_in_range(value, 0, 100000000)) return invalid();
            m.settings[key] = value;
        } else if (key == "vrdeport") {
            // Any text that is not empty passes, so a port list or range is accepted as well as a
            // single number.
            if (value.empty()) return invalid();
            m.settings[key] = value;
        } else if (one_of(key, {"acpi", "ioapic", "hwvirtex", "usb", "vrde", "natdnsproxy1",
                                "cableconnected1"})) {
            if (!one_of(value, {"on", "off"})) return invalid();
            m.settings[key] = value;
        } else if (one_of(key, {"boot1", "boot2", "boot3", "boot4"})) {
            if (!one_of(value, {"none", "floppy", "dvd", "disk", "net"})) return invalid();
            m.settings[key] = value;
        } else if (key == "nic1") {
            if (!one_of(value, {"none", "null", "nat", "bridged", "intnet", "hostonly", "generic", "natnetwork"})) {
                return invalid();
            }
            m.settings[key] = value;
        } else if (one_of(key, {"uart1", "uart2", "lpt1", "lpt2"})) {
            if (value != "off") {
                // "<I/O base> <IRQ>": the second value follows.
                if (i + 1 >= args.size()) return inv.syntax_error("Missing argument to '" + option + "'");
                // Both words are stored as one setting: "--uart1 0x3F8 4" gives "0x3F8 4", while
                // "off" takes no second word. Neither word is checked.
                value += " " + args[++i];
            }
            m.settings[key] = value;
        } else if (key == "audio") {
            if (!one_of(value, {"none", "null", "oss", "alsa", "pulse", "default", "coreaudio", "dsound"})) {
                return invalid();
            }
            m.settings[key] = value;
        } else if (key == "clipboard" || key == "draganddrop") {
            if (!one_of(value, {"disabled", "hosttoguest", "guesttohost", "bidirectional"})) return invalid();
            m.settings[key] = value;
        } else if (key == "vrdeauthtype") {
            if (!one_of(value, {"null", "external", "guest"})) return invalid();
            m.settings[key] = value;
        } else if (key == "nicbandwidthgroup1") {
            // Apart from "none", the group must already exist on this machine; groups of other
            // machines do not count.
            bool known = value == "none";
            for (const BANDWIDTH_GROUP& g : m.bandwidth_groups) known = known || g.name == value;
            if (!known) {
                return inv.com_error("The bandwidth group '" + value + "' does not exist", VBOX_E_OBJECT_NOT_FOUND,
                                     "BandwidthControlWrap", "IBandwidthControl",
                                     "GetBandwidthGroup(Bstr(ValueUnion.psz).raw(), bwGroup.asOutParam())",
                                     2420, "VBoxManageModifyVM.cpp");
            }
            // "None" is stored as the absence of the key, so readers need not handle it as a group
            // name.
            if (value == "none") m.settings.erase(key);
            else m.settings[key] = value;
        } else if (key == "natpf1") {
            // The index goes in by reference because "delete" uses up one more argument. A rule
            // added by an earlier --natpf1 is already in `m`, so duplicates within one command are
            // caught as well.
            int status = apply_natpf(inv, m, option, value, args, i);
            if (status != 0) return status;
        } else {
            inv.error_line("Unknown option: " + option);
            return EXIT_SYNTAX;
        }
    }
    *found = m;
    // Reached only when every option was accepted. `found` was still valid for the assignment
    // because the loop changes the copy and leaves the registry's machine list alone.
    inv.touch();
    save_settings_file(inv, m);
    return EXIT_OK;
}

}  // namespace standin

namespace standin {

namespace {

// Extra data lives among the machine's settings under this prefix, so it is
// saved with the machine and comes back with registervm, as VirtualBox keeps
// it in the settings file.
const char kExtraDataPrefix[] = "extradata:";

}  // namespace

// setextradata VM KEY [VALUE]: without a value the key is removed.
int command_setextradata(INVOCATION& inv) {
    // There is no session or state check as in modifyvm, so extra data can also be changed while
    // the machine runs.
    if (inv.args.size() < 3) return inv.syntax_error("Not enough parameters");
    MACHINE* m = inv.machine_argument(1);
    if (!m) return inv.machine_not_found(inv.args[1], "VBoxManageMisc.cpp", 675);
    // The prefix keeps user keys apart from real settings: the key "memory" is stored as
    // "extradata:memory" and leaves the memory size alone.
    const std::string key = kExtraDataPrefix + inv.args[2];
    // The number of arguments decides, not the text: an empty fourth argument stores an empty
    // value and does not remove the key.
    if (inv.args.size() > 3) {
        m->settings[key] = inv.args[3];
    } else {
        // Erasing a key that is not there does nothing, so removing it twice succeeds as well.
        m->settings.erase(key);
    }
    inv.touch();
    save_settings_file(inv, *m);
    return EXIT_OK;
}

// getextradata VM KEY: "Value: V", or "No value set!" (exit status 0 both).
int command_getextradata(INVOCATION& inv) {
    if (inv.args.size() < 3) return inv.syntax_error("Not enough parameters");
    MACHINE* m = inv.machine_argument(1);
    if (!m) return inv.machine_not_found(inv.args[1], "VBoxManageMisc.cpp", 614);
    // Looks up with find and not with operator[], which would add an empty setting for each
    // unknown key. A stored empty value prints "Value: " and so stays distinct from a missing one.
    auto it = m->settings.find(kExtraDataPrefix + inv.args[2]);
    inv.print(it == m->settings.end() ? "No value set!\n" : "Value: " + it->second + "\n");
    return EXIT_OK;
}

}  // namespace standin
