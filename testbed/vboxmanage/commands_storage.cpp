// Storage and the other machine devices: storagectl, storageattach,
// closemedium, bandwidthctl, sharedfolder.
#include <unistd.h>

#include "testbed/vboxmanage/commands.h"
#include "testbed/vboxmanage/text_util.h"

namespace standin {

namespace {

// Changes a machine's devices, namely storage controllers, attached media, bandwidth groups and
// shared folders, and unregisters media. The commands share one shape: parse the options, find the
// machine, check the request against the registry, change it, then call touch and, for machine
// changes, save_settings_file. Controllers are bound by the table of bus rules, which sets models,
// ports and devices. Attachments refer to a controller by name and to a medium by UUID, so code
// that removes a controller or renumbers a medium must bring the attachments along.
struct BUS_RULES {
    // Written in lower case, since bus_rules lowers its input before comparing.
    const char* bus;
    const char* default_model;
    // Ports a new controller starts with; --portcount may then change it between 1 and max_ports.
    int default_ports;
    int max_ports;
    // A count, so valid device numbers run from 0 to one less.
    int devices_per_port;
    // An initializer list does not own its elements. They last here because the rows are
    // initialized in place in a table of static lifetime; a row assigned from a temporary list
    // would be left dangling.
    std::initializer_list<const char*> models;
};

// In the sas row the port maximum is above the default, 255 against 8. In the other rows the two
// are equal, so there --portcount can lower the number but not raise it.
const BUS_RULES kBuses[] = {
    {"ide", "PIIX4", 2, 2, 2, {"PIIX3", "PIIX4", "ICH6"}},
    {"sata", "IntelAhci", 30, 30, 1, {"IntelAhci", "IntelAHCI"}},
    {"scsi", "LsiLogic", 16, 16, 1, {"LsiLogic", "LSILogic", "BusLogic"}},
    {"sas", "LsiLogicSas", 8, 255, 1, {"LsiLogicSas", "LSILogicSAS"}},
    {"floppy", "I82078", 1, 1, 2, {"I82078"}},
};

// Finds the row for a bus name in whatever case it was typed. The pointer leads into the static
// table and stays valid; an unknown name gives null.
const BUS_RULES* bus_rules(const std::string& bus) {
    for (const BUS_RULES& b : kBuses) {
        if (lower(bus) == b.bus) return &b;
    }
    return nullptr;
}

const char kStorageFile[] = "VBoxManageStorageController.cpp";

// Returns true when no session holds the machine. Otherwise it reports the lock, puts the exit
// status into *status and returns false; on true, *status is left untouched.
bool mutable_or_report(INVOCATION& inv, const MACHINE& m, int* status) {
    if (m.has_session()) {
        *status = inv.machine_locked(m, kStorageFile, 1030);
        return false;
    }
    return true;
}

}  // namespace

// Works in one of three ways: --remove drops a controller, --add creates one, and without either
// the remaining options change an existing one. Options given with --add are applied to the new
// controller in the same run.
int command_storagectl(INVOCATION& inv) {
    if (inv.args.size() < 2) return inv.syntax_error("Incorrect number of parameters");
    MACHINE* found = inv.machine_argument(1);
    if (!found) return inv.machine_not_found(inv.args[1], kStorageFile, 1012);
    std::string name, add, model, hostiocache, portcount;
    bool remove = false;
    for (size_t i = 2; i < inv.args.size(); ++i) {
        const std::string& a = inv.args[i];
        bool has_value = i + 1 < inv.args.size();
        // A value option at the very end has no value, fails these tests and ends as an invalid
        // parameter.
        if (a == "--name" && has_value) name = inv.args[++i];
        else if (a == "--add" && has_value) add = inv.args[++i];
        else if (a == "--controller" && has_value) model = inv.args[++i];
        else if (a == "--hostiocache" && has_value) hostiocache = inv.args[++i];
        else if ((a == "--portcount" || a == "--sataportcount") && has_value) portcount = inv.args[++i];
        else if (a == "--remove") remove = true;
        else return inv.syntax_error("Invalid parameter '" + a + "'");
    }
    if (name.empty()) return inv.syntax_error("Storage controller name not specified");
    int status = 0;
    // Comes after parsing, so syntax errors are reported even for a locked machine.
    if (!mutable_or_report(inv, *found, &status)) return status;
    MACHINE& m = *found;
    // Removal is decided first, and the other options have no effect beside it.
    if (remove) {
        for (size_t i = 0; i < m.controllers.size(); ++i) {
            if (m.controllers[i].name != name) continue;
            m.controllers.erase(m.controllers.begin() + static_cast<long>(i));
            // Attachments know their controller by name, so those of the removed one go with it.
            // Otherwise they would name a missing controller, or turn up on a later one of the
            // same name. The media stay registered.
            std::vector<ATTACHMENT> kept;
            for (const ATTACHMENT& a : m.attachments) {
                if (a.controller != name) kept.push_back(a);
            }
            m.attachments = kept;
            inv.touch();
            save_settings_file(inv, m);
            return EXIT_OK;
        }
        return inv.com_error("Could not find a storage controller named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND,
                             "MachineWrap", "IMachine", "RemoveStorageController(Bstr(pszCtl).raw())", 1071,
                             kStorageFile);
    }
    CONTROLLER* controller = m.find_controller(name);
    if (!add.empty()) {
        const BUS_RULES* rules = bus_rules(add);
        if (!rules) {
            inv.error_line("Invalid --add argument '" + add + "'");
            return EXIT_FAILED;
        }
        if (controller) {
            return inv.com_error("Storage controller named '" + name + "' already exists", VBOX_E_OBJECT_IN_USE,
                                 "MachineWrap", "IMachine",
                                 "AddStorageController(Bstr(pszCtl).raw(), StorageBus_" + add + ", ctl.asOutParam())",
                                 1086, kStorageFile);
        }
        CONTROLLER c;
        c.name = name;
        // Takes the table's spelling, not the user's, because storageattach compares the bus
        // directly with "floppy".
        c.bus = rules->bus;
        c.model = rules->default_model;
        c.port_count = rules->default_ports;
        m.controllers.push_back(c);
        // Taken after push_back, since adding an element may move the list and make earlier
        // pointers into it invalid.
        controller = &m.controllers.back();
        inv.touch();
    }
    if (!controller) {
        return inv.com_error("Could not find a storage controller named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND,
                             "MachineWrap", "IMachine",
                             "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())", 1119, kStorageFile);
    }
    // Looked up from the controller itself, so the limits also hold when an existing one is
    // changed without --add.
    const BUS_RULES* rules = bus_rules(controller->bus);
    int result = EXIT_OK;
    // As VirtualBox does, a controller that was added stays even when a later
    // option of the same command fails.
    if (!model.empty()) {
        bool fits = false;
        // Case does not matter for the match, but the model is stored as the user typed it.
        for (const char* candidate : rules->models) fits = fits || lower(model) == lower(candidate);
        if (fits) {
            controller->model = model;
        } else {
            inv.error_line("Invalid --type argument '" + model + "'");
            result = EXIT_FAILED;
        }
    }
    // The options are applied in a fixed order, whatever their order on the command line: model,
    // host cache, port count. The first bad one stops those after it, while earlier changes stay.
    if (result == EXIT_OK && !hostiocache.empty()) {
        if (hostiocache == "on" || hostiocache == "off") {
            controller->host_io_cache = hostiocache == "on";
        } else {
            inv.error_line("Invalid --hostiocache argument '" + hostiocache + "'");
            result = EXIT_FAILED;
        }
    }
    if (result == EXIT_OK && !portcount.empty()) {
        long long n = 0;
        // For a sata controller 30 is accepted and 31 refused, as is 0 or text that is no number.
        if (!parse_int(portcount, &n) || n < 1 || n > rules->max_ports) {
            result = inv.com_error("Invalid port count " + portcount + " (must be in range [1, " +
                                       std::to_string(rules->max_ports) + "])",
                                   E_INVALIDARG, "StorageControllerWrap", "IStorageController",
                                   "COMSETTER(PortCount)(u32)", 1143, kStorageFile);
        } else {
            controller->port_count = static_cast<int>(n);
        }
    }
    // Reached after a bad option too, because a controller added above or an option already
    // applied has to be saved.
    inv.touch();
    save_settings_file(inv, m);
    return result;
}

// Fills, replaces or empties one slot, which is given by controller, port and device. The checks
// run from the slot to the device type to the medium, and the attachment list is changed at the
// end.
int command_storageattach(INVOCATION& inv) {
    if (inv.args.size() < 2) return inv.syntax_error("Incorrect number of parameters");
    MACHINE* found = inv.machine_argument(1);
    if (!found) return inv.machine_not_found(inv.args[1], kStorageFile, 322);
    // Port and device stay text until the controller is known and are quoted as typed in the range
    // error. Left out, both mean 0.
    std::string controller_name, port_text = "0", device_text = "0", type, medium_arg, setuuid;
    bool has_setuuid = false, has_medium = false;
    for (size_t i = 2; i < inv.args.size(); ++i) {
        const std::string& a = inv.args[i];
        bool has_value = i + 1 < inv.args.size();
        if (a == "--storagectl" && has_value) controller_name = inv.args[++i];
        else if (a == "--port" && has_value) port_text = inv.args[++i];
        else if (a == "--device" && has_value) device_text = inv.args[++i];
        else if (a == "--type" && has_value) type = inv.args[++i];
        else if (a == "--medium" && has_value) { medium_arg = inv.args[++i]; has_medium = true; }
        else if (a == "--setuuid" && has_value) { setuuid = inv.args[++i]; has_setuuid = true; }
        else if ((a == "--mtype" || a == "--nonrotational" || a == "--discard") && has_value) ++i;
        else return inv.syntax_error("Invalid parameter '" + a + "'");
    }
    if (controller_name.empty()) return inv.syntax_error("Storage controller name not specified");
    if (!has_medium) return inv.syntax_error("Medium not specified");
    MACHINE& m = *found;
    if (m.has_session()) return inv.machine_locked(m, kStorageFile, 360);
    CONTROLLER* controller = m.find_controller(controller_name);
    if (!controller) {
        return inv.com_error("Could not find a storage controller named '" + controller_name + "'",
                             VBOX_E_OBJECT_NOT_FOUND, "MachineWrap", "IMachine",
                             "GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())", 383,
                             kStorageFile);
    }
    const BUS_RULES* rules = bus_rules(controller->bus);
    // Parsed as long long and compared before being narrowed to int, so a huge number is refused
    // and not wrapped into range. An ide controller with two ports takes ports 0 and 1 with
    // devices 0 and 1.
    long long port = -1, device = -1;
    if (!parse_int(port_text, &port) || !parse_int(device_text, &device) || port < 0 ||
        port >= controller->port_count || device < 0 || device >= rules->devices_per_port) {
        return inv.com_error("The port and/or device parameter are out of range: port=" + port_text +
                                 " (must be in range [0, " + std::to_string(controller->port_count - 1) +
                                 "]), device=" + device_text + " (must be in range [0, " +
                                 std::to_string(rules->devices_per_port - 1) + "])",
                             E_INVALIDARG, "MachineWrap", "IMachine", "", 0, "");
    }
    // The slot's present occupant, if there is one. The index is needed for erase and means
    // something just when existing is set.
    ATTACHMENT* existing = nullptr;
    size_t existing_index = 0;
    for (size_t i = 0; i < m.attachments.size(); ++i) {
        ATTACHMENT& a = m.attachments[i];
        if (a.controller == controller_name && a.port == port && a.device == device) {
            existing = &a;
            existing_index = i;
        }
    }
    // Emptying a slot that is already empty succeeds as well. The medium remains registered;
    // closemedium is what removes it.
    if (medium_arg == "none") {
        if (existing) m.attachments.erase(m.attachments.begin() + static_cast<long>(existing_index));
        inv.touch();
        save_settings_file(inv, m);
        return EXIT_OK;
    }
    // Without --type the slot keeps the type it has, and a floppy controller implies "fdd". An
    // empty slot on another bus gives no hint, so the type is required.
    if (type.empty()) {
        if (existing) type = existing->type;
        else if (controller->bus == "floppy") type = "fdd";
        else return inv.syntax_error("Argument --type must be specified");
    }
    // The registry sorts media under other words than the attachments do: "dvddrive" looks among
    // "dvd" and "fdd" among "floppy".
    std::string medium_type;
    if (type == "hdd") medium_type = "hdd";
    else if (type == "dvddrive") medium_type = "dvd";
    else if (type == "fdd") medium_type = "floppy";
    else {
        inv.error_line("Invalid --type argument '" + type + "'");
        return EXIT_FAILED;
    }
    // True when exactly one side is about floppies, such as a hard disk on a floppy controller or
    // an "fdd" on sata.
    if ((controller->bus == "floppy") != (type == "fdd")) {
        return inv.com_error("Invalid machine state: device type " + type + " is not supported by controller '" +
                                 controller_name + "'",
                             E_INVALIDARG, "MachineWrap", "IMachine", "", 0, "");
    }
    // Built completely before the slot is touched, so an error on the way leaves the old
    // attachment in place. For "emptydrive" its medium stays empty.
    ATTACHMENT attachment;
    attachment.controller = controller_name;
    attachment.port = static_cast<int>(port);
    attachment.device = static_cast<int>(device);
    attachment.type = type;
    if (medium_arg != "emptydrive") {
        if (medium_type == "hdd" && medium_arg == "emptydrive") return inv.syntax_error("Hard disks cannot be empty");
        std::string location = medium_arg;
        // The default lies two levels above the executable, so /x/bin/VBoxManage leads to
        // /x/share/VBoxGuestAdditions.iso. A path in the script replaces it.
        if (medium_arg == "additions") {
            // The guest additions image VirtualBox ships.
            location = dirname_of(dirname_of(inv.executable)) + "/share/VBoxGuestAdditions.iso";
            if (!inv.script.guest_additions.empty()) location = inv.script.guest_additions;
        }
        // Text that looks like a UUID is tried as one first. If no medium has it, it is treated as
        // a path like other text.
        MEDIUM* medium = looks_like_uuid(location) ? inv.registry().find_medium(medium_type, location) : nullptr;
        if (!medium) {
            location = absolute_path(location);
            medium = inv.registry().find_medium(medium_type, location);
        }
        if (!medium || !file_exists(medium->location)) {
            if (!file_exists(location)) return inv.medium_not_found(location);
        }
        // A hard disk may belong to one machine at a time, so attachments of the others are
        // searched. This machine is skipped, which lets a disk move between its slots. DVD and
        // floppy images may be shared.
        if (medium_type == "hdd" && medium) {
            for (const MACHINE& other : inv.registry().machines) {
                if (other.uuid == m.uuid) continue;
                for (const ATTACHMENT& a : other.attachments) {
                    if (a.medium == medium->uuid) {
                        return inv.com_error("Medium '" + medium->location + "' is already attached to virtual machine '" +
                                                 other.name + "'",
                                             VBOX_E_OBJECT_IN_USE, "MachineWrap", "IMachine",
                                             "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, pMedium2Mount)",
                                             776, kStorageFile);
                    }
                }
            }
        }
        // An image file not yet known is registered on the way, with a new UUID. The pointer is
        // taken again after the list has grown.
        if (!medium) {
            inv.registry().media.push_back(MEDIUM{new_uuid(), medium_type, location});
            medium = &inv.registry().media.back();
        } else if (has_setuuid && medium_type == "hdd") {
            // A new identity, as --setuuid "" writes one into the image.
            std::string fresh = setuuid.empty() ? new_uuid() : strip_braces(setuuid);
            // Attachments find their medium by UUID, so those that hold the old one are rewritten
            // before the medium itself changes. In the other order the comparison would no longer
            // match them.
            for (MACHINE& owner : inv.registry().machines) {
                for (ATTACHMENT& a : owner.attachments) {
                    if (a.medium == medium->uuid) a.medium = fresh;
                }
            }
            medium->uuid = fresh;
        }
        // Read after a possible change of UUID, so the attachment gets the new one.
        attachment.medium = medium->uuid;
    }
    if (existing) *existing = attachment;
    else m.attachments.push_back(attachment);
    inv.touch();
    save_settings_file(inv, m);
    return EXIT_OK;
}

// Unregisters a medium and, with --delete, removes its file. A medium still attached to a machine
// is refused.
int command_closemedium(INVOCATION& inv) {
    std::string type = "hdd", target;
    bool delete_file = false;
    for (size_t i = 1; i < inv.args.size(); ++i) {
        const std::string& a = inv.args[i];
        // Kind, --delete and target may come in any order, and the last kind named counts. The
        // first other word is the target, and a second one is an error.
        if (a == "disk") type = "hdd";
        else if (a == "dvd") type = "dvd";
        else if (a == "floppy") type = "floppy";
        else if (a == "--delete") delete_file = true;
        else if (target.empty()) target = a;
        else return inv.syntax_error("Invalid parameter '" + a + "'");
    }
    if (target.empty()) return inv.syntax_error("Disk name or UUID required");
    // UUIDs go to the lookup unchanged, while paths are made absolute first so that a relative one
    // does not depend on the working directory.
    MEDIUM* medium = inv.registry().find_medium(type, looks_like_uuid(target) ? target : absolute_path(target));
    if (!medium) {
        // VirtualBox opens an unregistered image in order to close it.
        std::string location = absolute_path(target);
        // A UUID that is not registered gives no file to open, so it fails here; a path must lead
        // to an existing file.
        if (looks_like_uuid(target) || !file_exists(location)) return inv.medium_not_found(location);
        if (delete_file) {
            unlink(location.c_str());
            inv.print(kProgressLine);
        }
        // Nothing was registered, so the registry is unchanged and touch is not needed.
        return EXIT_OK;
    }
    // Closing a medium in use would leave attachments with a UUID that no longer leads anywhere.
    std::vector<std::string> users = inv.registry().machines_using(medium->uuid);
    if (!users.empty()) {
        return inv.com_error("Medium '" + medium->location + "' cannot be closed because it is still attached to " +
                                 std::to_string(users.size()) + " virtual machines",
                             VBOX_E_OBJECT_IN_USE, "MediumWrap", "IMedium", "Close()", 1680, "VBoxManageDisk.cpp");
    }
    // Copied first, because medium points into the registry and must not be used once it has been
    // removed.
    std::string location = medium->location;
    inv.registry().remove_medium(medium->uuid);
    inv.touch();
    if (delete_file) {
        unlink(location.c_str());
        inv.print(kProgressLine);
    }
    return EXIT_OK;
}

namespace {

// Accepts digits followed by at most one unit letter. "10M" splits into two digits and "M" and
// passes; "10MB", "M" and an empty limit fail.
bool valid_limit(const std::string& limit) {
    if (limit.empty()) return false;
    size_t digits = 0;
    while (digits < limit.size() && isdigit(static_cast<unsigned char>(limit[digits]))) ++digits;
    if (digits == 0) return false;
    std::string unit = limit.substr(digits);
    return unit.empty() || unit == "k" || unit == "K" || unit == "m" || unit == "M" || unit == "g" || unit == "G";
}

}  // namespace

// Lists, adds, changes or removes a machine's bandwidth groups. There is no session check here, so
// groups can also be changed while the machine runs.
int command_bandwidthctl(INVOCATION& inv) {
    if (inv.args.size() < 3) return inv.syntax_error("Too few parameters");
    MACHINE* found = inv.machine_argument(1);
    if (!found) return inv.machine_not_found(inv.args[1], "VBoxManageBandwidthControl.cpp", 242);
    MACHINE& m = *found;
    const std::string& action = inv.args[2];
    // Handled before the next count check, since a list needs no group name.
    if (action == "list") {
        for (const BANDWIDTH_GROUP& g : m.bandwidth_groups) {
            inv.print("Name: '" + g.name + "', Type: " + (g.type == "network" ? "Network" : "Disk") +
                      ", Limit: " + g.limit + "\n");
        }
        return EXIT_OK;
    }
    if (inv.args.size() < 4) return inv.syntax_error("Too few parameters");
    std::string group = inv.args[3], type, limit;
    for (size_t i = 4; i < inv.args.size(); ++i) {
        const std::string& a = inv.args[i];
        bool has_value = i + 1 < inv.args.size();
        if (a == "--type" && has_value) type = inv.args[++i];
        else if (a == "--limit" && has_value) limit = inv.args[++i];
        else return inv.syntax_error("Invalid parameter '" + a + "'");
    }
    // Looked up once for the three actions below, which differ in whether the group must exist:
    // add requires that it does not, set and remove that it does.
    BANDWIDTH_GROUP* existing = nullptr;
    size_t index = 0;
    for (size_t i = 0; i < m.bandwidth_groups.size(); ++i) {
        if (m.bandwidth_groups[i].name == group) {
            existing = &m.bandwidth_groups[i];
            index = i;
        }
    }
    const char* file = "VBoxManageBandwidthControl.cpp";
    if (action == "add") {
        // Leaving out --type gives an empty type, which fails here too, so add needs both type and
        // limit.
        if (type != "network" && type != "disk") return inv.syntax_error("Invalid type '" + type + "' specified");
        if (!valid_limit(limit)) return inv.syntax_error("Limit '" + limit + "' is invalid");
        if (existing) {
            return inv.com_error("Bandwidth group named '" + group + "' already exists", VBOX_E_OBJECT_IN_USE,
                                 "BandwidthControlWrap", "IBandwidthControl",
                                 "CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)", 105, file);
        }
        m.bandwidth_groups.push_back(BANDWIDTH_GROUP{group, type, limit});
    } else if (action == "set") {
        // The limit is checked before the group, so a bad limit on a missing group is reported as
        // a syntax error.
        if (!valid_limit(limit)) return inv.syntax_error("Limit '" + limit + "' is invalid");
        if (!existing) {
            return inv.com_error("The bandwidth group '" + group + "' does not exist", VBOX_E_OBJECT_NOT_FOUND,
                                 "BandwidthControlWrap", "IBandwidthControl",
                                 "GetBandwidthGroup(name.raw(), bwGroup.asOutParam())", 160, file);
        }
        // Stored as text with its unit, just as list prints it.
        existing->limit = limit;
    } else if (action == "remove") {
        if (!existing) {
            return inv.com_error("The bandwidth group '" + group + "' does not exist", VBOX_E_OBJECT_NOT_FOUND,
                                 "BandwidthControlWrap", "IBandwidthControl", "DeleteBandwidthGroup(name.raw())",
                                 192, file);
        }
        // The first network adapter refers to its group by name, and removing the group would
        // leave that setting pointing at nothing.
        if (m.setting("nicbandwidthgroup1") == group) {
            return inv.com_error("The bandwidth group '" + group + "' is still in use", VBOX_E_OBJECT_IN_USE,
                                 "BandwidthControlWrap", "IBandwidthControl", "DeleteBandwidthGroup(name.raw())",
                                 192, file);
        }
        m.bandwidth_groups.erase(m.bandwidth_groups.begin() + static_cast<long>(index));
    } else {
        return inv.syntax_error("Invalid parameter '" + action + "'");
    }
    inv.touch();
    save_settings_file(inv, m);
    return EXIT_OK;
}

// Adds or removes a shared folder. Unlike the other machine commands here, the action comes before
// the machine, so the machine is argument 2.
int command_sharedfolder(INVOCATION& inv) {
    if (inv.args.size() < 3) return inv.syntax_error("Not enough parameters");
    const std::string& action = inv.args[1];
    MACHINE* found = inv.machine_argument(2);
    if (!found) return inv.machine_not_found(inv.args[2], "VBoxManageMisc.cpp", 1030);
    MACHINE& m = *found;
    std::string name, hostpath;
    for (size_t i = 3; i < inv.args.size(); ++i) {
        const std::string& a = inv.args[i];
        bool has_value = i + 1 < inv.args.size();
        if (a == "--name" && has_value) name = inv.args[++i];
        else if (a == "--hostpath" && has_value) hostpath = inv.args[++i];
        else if (a == "--readonly" || a == "--automount" || a == "--transient") continue;
        else return inv.syntax_error("Invalid parameter '" + a + "'");
    }
    if (name.empty()) return inv.syntax_error("No name specified");
    if (m.has_session()) return inv.machine_locked(m, "VBoxManageMisc.cpp", 1059);
    // The list's size stands for "not found", being an index no folder can have.
    size_t index = m.shared_folders.size();
    for (size_t i = 0; i < m.shared_folders.size(); ++i) {
        if (m.shared_folders[i].name == name) index = i;
    }
    if (action == "add") {
        if (hostpath.empty()) return inv.syntax_error("No host path specified");
        if (index != m.shared_folders.size()) {
            return inv.com_error("Shared folder named '" + name + "' already exists", VBOX_E_OBJECT_IN_USE,
                                 "MachineWrap", "IMachine",
                                 "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, fAutoMount)",
                                 1088, "VBoxManageMisc.cpp");
        }
        // The check for an empty path above makes reading the first character valid.
        if (hostpath[0] != '/') {
            return inv.com_error("Shared folder path '" + hostpath + "' is not absolute", E_INVALIDARG, "MachineWrap",
                                 "IMachine", "CreateSharedFolder(...)", 1088, "VBoxManageMisc.cpp");
        }
        // Checked when the folder is added; a directory that disappears later is not noticed here.
        if (!is_directory(hostpath)) {
            return inv.com_error("Shared folder path '" + hostpath + "' does not exist on the host", VBOX_E_FILE_ERROR,
                                 "MachineWrap", "IMachine", "CreateSharedFolder(...)", 1088, "VBoxManageMisc.cpp");
        }
        m.shared_folders.push_back(SHARED_FOLDER{name, hostpath});
    } else if (action == "remove") {
        if (index == m.shared_folders.size()) {
            return inv.com_error("Could not find a shared folder named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND,
                                 "MachineWrap", "IMachine", "RemoveSharedFolder(Bstr(name).raw())", 1130,
                                 "VBoxManageMisc.cpp");
        }
        // The test above has ruled out the "not found" index, which must not be passed to erase.
        m.shared_folders.erase(m.shared_folders.begin() + static_cast<long>(index));
    } else {
        return inv.syntax_error("Invalid parameter '" + action + "'");
    }
    // Reached just after a real change, as the error paths have returned before.
    inv.touch();
    save_settings_file(inv, m);
    return EXIT_OK;
}

}  // namespace standin
