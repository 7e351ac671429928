// Queries: --version, list, showvminfo, showhdinfo, debugvm.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "testbed/vboxmanage/commands.h"
#include "testbed/vboxmanage/text_util.h"

namespace standin {

// Answers the read-only queries of a VBoxManage command line by composing text from three sources:
// the script's settings, the machine and medium registry, and the Linux host itself. The command
// functions check their arguments, resolve a machine or medium where one is named, and hand back
// an exit code; helpers in the anonymous namespaces build the reports and print them through the
// invocation. Layout matters, because callers parse this output by label, column and key. Listing
// the running machines may also refresh the stored machine states, in which case the registry is
// marked as touched.
const char kProgressLine[] = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

// The version goes last, so a caller that wants the number has to read the final line whenever a
// warning is configured.
int command_version(INVOCATION& inv) {
    if (!inv.script.version_warning.empty()) inv.print(inv.script.version_warning + "\n");
    inv.print(inv.script.version + "\n");
    return EXIT_OK;
}

namespace {

// Used as an snprintf format with one string argument, the kernel release. Keep exactly one %s,
// double any literal percent sign, and keep the filled text under the 512-byte buffer in
// list_hostinfo, or its end is cut off.
const char kVboxdrvWarning[] =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel (%s) or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n"
    "\n"
    "           sudo /sbin/vboxconfig\n"
    "\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

std::string kernel_release() {
    struct utsname u;
    if (uname(&u) != 0) return "unknown";
    return u.release;
}

// Takes the text after the colon on the first "model name" line, so the first listed processor
// speaks for all of them. Architectures whose cpuinfo has no such line get the fallback text.
std::string cpu_description() {
    std::string cpuinfo;
    if (read_file("/proc/cpuinfo", &cpuinfo)) {
        std::istringstream in(cpuinfo);
        std::string line;
        while (std::getline(in, line)) {
            if (starts_with(line, "model name")) {
                size_t colon = line.find(':');
                if (colon != std::string::npos) return trim(line.substr(colon + 1));
            }
        }
    }
    return "Unknown CPU";
}

// The script's mode selects the shape of the report: "empty" prints nothing, "vboxdrv-warning"
// puts the warning in front of the full report, and "no-processor-count" drops one line. Other
// values give the plain full report.
void list_hostinfo(INVOCATION& inv) {
    const std::string& mode = inv.script.hostinfo;
    if (mode == "empty") return;
    char line[512];
    if (mode == "vboxdrv-warning") {
        snprintf(line, sizeof line, kVboxdrvWarning, kernel_release().c_str());
        inv.print(line);
    }
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell. The configured count is corrected first because the
    // online count falls back to it, and at least one processor must be listed below.
    if (cpus < 1) cpus = 1;
    if (online < 1) online = cpus;
    struct sysinfo si;
    double total_mb = 0, free_mb = 0;
    if (sysinfo(&si) == 0) {
        // sysinfo counts memory in units of mem_unit bytes. Converting to double before
        // multiplying avoids integer overflow: 4194304 units of 4096 bytes give 16384 MB. If
        // sysinfo fails, both sizes stay 0.
        total_mb = static_cast<double>(si.totalram) * si.mem_unit / (1024.0 * 1024.0);
        free_mb = static_cast<double>(si.freeram + si.bufferram) * si.mem_unit / (1024.0 * 1024.0);
    }
    std::string out = inv.tr("Host Information:") + "\n\n";
    out += inv.tr("Host time: ") + iso_time(wall_seconds(), true) + "\n";
    out += inv.tr("Processor online count: ") + std::to_string(online) + "\n";
    if (mode != "no-processor-count") {
        out += inv.tr("Processor count: ") + std::to_string(cpus) + "\n";
    }
    std::string description = cpu_description();
    for (long i = 0; i < cpus; ++i) {
        // The translated labels serve as snprintf formats, so a translation has to keep the single
        // %u that receives the zero-based processor number.
        std::string speed = inv.tr("Processor#%u speed: ");
        std::string desc = inv.tr("Processor#%u description: ");
        snprintf(line, sizeof line, speed.c_str(), static_cast<unsigned>(i));
        out += std::string(line) + "2600 MHz\n";
        snprintf(line, sizeof line, desc.c_str(), static_cast<unsigned>(i));
        out += std::string(line) + "        " + description + "\n";
    }
    out += inv.tr("Memory size: ") + std::to_string(static_cast<long>(total_mb)) + " MByte\n";
    out += inv.tr("Memory available: ") + std::to_string(static_cast<long>(free_mb)) + " MByte\n";
    out += inv.tr("Operating system: ") + "Linux\n";
    out += inv.tr("Operating system version: ") + kernel_release() + "\n";
    inv.print(out);
}

// The installed pack's name; empty when there is none.
std::string extpack_name(const SCRIPT& script) {
    if (script.extpack == "none") return "";
    // A setting other than "none" and "vnc" counts as the Oracle pack, whose name then depends on
    // the scripted version.
    if (script.extpack == "vnc") return "VNC";
    int major = 0, minor = 0, release = 0;
    script_version_numbers(script, &major, &minor, &release);
    // Compares major before minor: 7.0.20 keeps the older name, while 7.1.0 and 8.0.0 take the
    // newer one.
    bool renamed = major > 7 || (major == 7 && minor >= 1);
    return renamed ? "Oracle VirtualBox Extension Pack" : "Oracle VM VirtualBox Extension Pack";
}

// The listing as each release prints it: up to 6.1 labels padded to 14
// columns; 7.x pads to 16 and adds "Crypto Module:"; 7.1 renamed the Oracle
// pack; from 7.2.6 the remote desktop server is part of VirtualBox and the
// pack lists no module for it.
void list_extpacks(INVOCATION& inv) {
    if (inv.script.extpack == "none") {
        inv.print(inv.tr("Extension Packs: ") + "0\n");
        return;
    }
    int major = 0, minor = 0, release = 0;
    script_version_numbers(inv.script, &major, &minor, &release);
    std::string revision = "0";
    // The revision is whatever follows the first 'r' in the version, so "6.1.4r12345" yields
    // "12345". Without an 'r' it stays "0".
    size_t r = inv.script.version.find('r');
    if (r != std::string::npos) revision = inv.script.version.substr(r + 1);
    // Compares the parts in order and lets the first difference decide. Against 7.2.6, version
    // 7.10.0 passes because 10 > 2, and 7.2.5 fails because 5 < 6.
    auto at_least = [&](int a, int b, int c) {
        if (major != a) return major > a;
        if (minor != b) return minor > b;
        return release >= c;
    };
    const bool wide = at_least(7, 0, 0);
    const bool vnc = inv.script.extpack == "vnc";
    const bool vrdp_built_in = at_least(7, 2, 6);
    std::string name = extpack_name(inv.script);
    // The order of the tests matters. The VNC text does not depend on the version, so it comes
    // first; 7.2.6 and later also satisfy the 7.x test, so the narrower condition must precede the
    // wider one.
    std::string description = vnc ? "VNC plugin module"
                              : vrdp_built_in ? "Oracle Cloud Infrastructure integration, PXE ROM."
                              : wide ? "Oracle Cloud Infrastructure integration, VirtualBox RDP, PXE ROM, Disk Encryption, "
                                       "full VM encryption."
                                     : "USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, "
                                       "Disk Encryption, NVMe.";
    std::string vrde = vnc ? "VBoxVNC" : vrdp_built_in ? "" : "VBoxVRDP";
    char number[32];
    snprintf(number, sizeof number, "%d.%d.%d", major, minor, release);
    // Pads the label to the column width and appends the value. With an empty value the 7.x layout
    // leaves the label bare ("Edition:"), while the older one still pads it to 14 columns. resize
    // would also cut a longer label; "Crypto Module:" has exactly 14 characters and is printed in
    // the 16-column layout.
    auto field = [&](const char* label, const std::string& value) {
        std::string line = label;
        if (!value.empty() || !wide) line.resize(wide ? 16 : 14, ' ');
        return line + value + "\n";
    };
    std::string out = inv.tr("Extension Packs: ") + "1\n" + "Pack no. 0:   " + name + "\n";
    out += field("Version:", number);
    out += field("Revision:", revision);
    out += field("Edition:", "");
    out += field("Description:", description);
    out += field("VRDE Module:", vrde);
    if (wide) out += field("Crypto Module:", vnc || vrdp_built_in ? "" : "VBoxPuelCrypto");
    // The older layout is spelled out because its "true" is followed by a space, which field would
    // not add.
    out += wide ? field("Usable:", "true") + "Why unusable:\n" : "Usable:       true \nWhy unusable: \n";
    inv.print(out);
}

}  // namespace

// With the override flag set, the script's list is returned even when it is empty, which lets a
// script describe a host without bridgeable interfaces. Otherwise the kernel's interfaces are
// listed without the loopback; a failed query gives an empty list.
std::vector<std::string> host_interfaces(const SCRIPT& script) {
    if (script.bridged_override) return script.bridged_interfaces;
    std::vector<std::string> names;
    struct if_nameindex* list = if_nameindex();
    if (!list) return names;
    // The array ends with an entry whose index is 0 and whose name is null. Names are copied into
    // strings here because if_freenameindex releases the originals.
    for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name; ++i) {
        if (std::string(i->if_name) != "lo") names.push_back(i->if_name);
    }
    if_freenameindex(list);
    return names;
}

namespace {

std::string interface_ipv4(const std::string& name) {
    std::string address = "0.0.0.0";
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return address;
    for (struct ifaddrs* a = all; a; a = a->ifa_next) {
        // getifaddrs reports an interface once per address, and ifa_addr may be null, so it has to
        // be tested before the family is read.
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && name == a->ifa_name) {
            char text[INET_ADDRSTRLEN];
            auto* in = reinterpret_cast<struct sockaddr_in*>(a->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) address = text;
            // Leaves the loop rather than the function, so the list is still freed below.
            break;
        }
    }
    freeifaddrs(all);
    return address;
}

void list_bridgedifs(INVOCATION& inv) {
    std::string out;
    int index = 0;
    for (const std::string& name : host_interfaces(inv.script)) {
        std::string mac;
        read_file("/sys/class/net/" + name + "/address", &mac);
        mac = trim(mac);
        // An interface without a hardware address still gets a well-formed value on its
        // HardwareAddress line.
        if (mac.empty()) mac = "00:00:00:00:00:00";
        char guid[64];
        // The identity comes from the position in the list, not from the name: the first entry is
        // 316f6e65-0000-4000-8000-000000000001, the second 316f6e66-0000-4000-8000-000000000002.
        // Reordering the interfaces therefore changes their GUIDs.
        snprintf(guid, sizeof guid, "%08x-0000-4000-8000-%012x", 0x316f6e65 + index, index + 1);
        out += "Name:            " + name + "\n";
        out += std::string("GUID:            ") + guid + "\n";
        out += "DHCP:            Disabled\n";
        out += "IPAddress:       " + interface_ipv4(name) + "\n";
        out += "NetworkMask:     255.255.255.0\n";
        out += "IPV6Address:     \n";
        out += "IPV6NetworkMaskPrefixLength: 0\n";
        out += "HardwareAddress: " + mac + "\n";
        out += "MediumType:      Ethernet\n";
        out += "Wireless:        No\n";
        out += "Status:          Up\n";
        out += "VBoxNetworkName: HostInterfaceNetworking-" + name + "\n\n";
        ++index;
    }
    inv.print(out);
}

}  // namespace

// The guest additions image: the script's, else the one installed beside
// the executable (share/VBoxGuestAdditions.iso next to the bin folder).
std::string guest_additions_path(const INVOCATION& inv) {
    if (!inv.script.guest_additions.empty()) return inv.script.guest_additions;
    // Going up twice removes the file name and then its folder: /opt/vb/bin/VBoxManage leads to
    // /opt/vb/share/VBoxGuestAdditions.iso. Whether the image exists is not checked here.
    return dirname_of(dirname_of(inv.executable)) + "/share/VBoxGuestAdditions.iso";
}

namespace {

// The limits are fixed text and do not follow the scripted version. The machine folder, the pack
// name and the guest additions path are filled in from the invocation.
void list_systemproperties(INVOCATION& inv) {
    std::string out =
        "API version:                     6_1\n"
        "Minimum guest RAM size:          4 Megabytes\n"
        "Maximum guest RAM size:          2097152 Megabytes\n"
        "Minimum video RAM size:          0 Megabytes\n"
        "Maximum video RAM size:          256 Megabytes\n"
        "Maximum guest monitor count:     64\n"
        "Minimum guest CPU count:         1\n"
        "Maximum guest CPU count:         32\n"
        "Virtual disk limit (info):       2199022206976 Bytes\n"
        "Maximum Serial Port count:       4\n"
        "Maximum Parallel Port count:     2\n"
        "Maximum Boot Position:           4\n"
        "Maximum IDE Port count:          2\n"
        "Maximum Devices per IDE Port:    2\n"
        "Maximum SATA Port count:         30\n"
        "Maximum Devices per SATA Port:   1\n"
        "Maximum Floppy Port count:       1\n"
        "Maximum Devices per Floppy Port: 2\n";
    out += inv.tr("Default machine folder:          ") + inv.home + "/VirtualBox VMs\n";
    out += "Exclusive HW virtualization use: on\n"
           "Default hard disk format:        VDI\n"
           "VRDE auth library:               VBoxAuth\n"
           "Webservice auth. library:        VBoxAuth\n";
    // With no pack installed the name is empty and the line ends after its label.
    out += std::string("Remote desktop ExtPack:          ") +
           extpack_name(inv.script) + "\n";
    out += "Log history count:               3\n"
           "Default frontend:                \n"
           "Autostart database path:         \n";
    out += inv.tr("Default Guest Additions ISO:     ") + guest_additions_path(inv) + "\n";
    inv.print(out);
}

void list_runningvms(INVOCATION& inv) {
    for (MACHINE& m : inv.registry().machines) {
        // The stored state may be out of date, so it is refreshed before the session test. The
        // registry is touched just when the refresh reports a change.
        if (refresh_machine_state(inv.home, &m)) inv.touch();
        if (m.has_session()) inv.print("\"" + m.name + "\" {" + m.uuid + "}\n");
    }
}

// Needs no refresh, since names and UUIDs do not depend on whether a machine runs.
void list_vms(INVOCATION& inv) {
    for (const MACHINE& m : inv.registry().machines) {
        inv.print("\"" + m.name + "\" {" + m.uuid + "}\n");
    }
}

}  // namespace

// Accepts one subject with options before or after it; a second subject is a syntax error. The
// long and sorted options are accepted without changing the output. With no subject at all, the
// empty name falls through to the unknown-subcommand error.
int command_list(INVOCATION& inv) {
    std::string what;
    for (size_t i = 1; i < inv.args.size(); ++i) {
        if (inv.args[i] == "--long" || inv.args[i] == "-l" || inv.args[i] == "--sorted" ||
            inv.args[i] == "-s") {
            continue;
        }
        if (!what.empty()) return inv.syntax_error("Too many parameters");
        what = inv.args[i];
    }
    if (what == "hostinfo") list_hostinfo(inv);
    else if (what == "extpacks") list_extpacks(inv);
    else if (what == "bridgedifs") list_bridgedifs(inv);
    else if (what == "systemproperties") list_systemproperties(inv);
    else if (what == "runningvms") list_runningvms(inv);
    else if (what == "vms") list_vms(inv);
    else return inv.syntax_error("Unknown subcommand '" + what + "'");
    return EXIT_OK;
}

namespace {

// An unregistered UUID gives an empty location rather than an error, so the report that asks for
// it can continue.
std::string medium_location(INVOCATION& inv, const std::string& uuid) {
    MEDIUM* m = inv.registry().find_medium_by_uuid(uuid);
    return m ? m->location : std::string();
}

// Writes one key=value pair per line, with text quoted and several numbers bare. The fallback
// values passed to setting have to agree with the other readers of the same key: human_readable
// uses the same defaults for memory and cpus, and command_debugvm those for nic1 and
// cableconnected1.
void machine_readable(INVOCATION& inv, MACHINE& m) {
    std::ostringstream o;
    auto q = [](const std::string& v) { return "\"" + v + "\""; };
    o << "name=" << q(m.name) << "\n";
    o << "groups=\"/\"\n";
    o << "ostype=" << q(m.setting("ostype")) << "\n";
    o << "UUID=" << q(m.uuid) << "\n";
    o << "CfgFile=" << q(m.settings_file) << "\n";
    o << "SnapFldr=" << q(m.folder() + "/Snapshots") << "\n";
    o << "LogFldr=" << q(m.log_folder()) << "\n";
    o << "hardwareuuid=" << q(m.uuid) << "\n";
    o << "memory=" << m.setting("memory", "128") << "\n";
    o << "pagefusion=\"off\"\nvram=8\n";
    o << "cpuexecutioncap=" << m.setting("cpuexecutioncap", "100") << "\n";
    o << "hpet=\"off\"\nchipset=\"piix3\"\nfirmware=\"BIOS\"\n";
    o << "cpus=" << m.setting("cpus", "1") << "\n";
    // Long mode is derived from the guest type: an ostype such as "Ubuntu_64" gives "on".
    o << "pae=\"off\"\nlongmode=" << q(contains(m.setting("ostype"), "_64") ? "on" : "off") << "\n";
    for (int i = 1; i <= 4; ++i) {
        std::string key = "boot" + std::to_string(i);
        o << key << "=" << q(m.setting(key, "none")) << "\n";
    }
    o << "acpi=" << q(m.setting("acpi", "on")) << "\n";
    o << "ioapic=" << q(m.setting("ioapic", "off")) << "\n";
    o << "biossystemtimeoffset=0\nrtcuseutc=\"off\"\n";
    o << "hwvirtex=" << q(m.setting("hwvirtex", "on")) << "\n";
    o << "nestedpaging=\"on\"\nlargepages=\"off\"\nvtxvpid=\"on\"\nvtxux=\"on\"\n";
    o << "VMState=" << q(m.state) << "\n";
    inv.notes.push_back("state: " + m.state);  // what the caller learnt, for the tests
    o << "VMStateChangeTime=" << q(iso_time(m.state_changed_at, false)) << "\n";
    o << "monitorcount=1\naccelerate3d=\"off\"\naccelerate2dvideo=\"off\"\n";
    int index = 0;
    for (const CONTROLLER& c : m.controllers) {
        std::string n = std::to_string(index++);
        o << "storagecontrollername" << n << "=" << q(c.name) << "\n";
        o << "storagecontrollertype" << n << "=" << q(c.model) << "\n";
        o << "storagecontrollerinstance" << n << "=\"0\"\n";
        // SATA reports the 30 ports that the system properties also give as its maximum; other
        // buses report their own port count.
        o << "storagecontrollermaxportcount" << n << "=" << q(c.bus == "sata" ? "30" : std::to_string(c.port_count)) << "\n";
        o << "storagecontrollerportcount" << n << "=" << q(std::to_string(c.port_count)) << "\n";
        o << "storagecontrollerbootable" << n << "=\"on\"\n";
    }
    for (const ATTACHMENT& a : m.attachments) {
        // Controller "SATA", port 0, device 0 gives the key "SATA-0-0" and, when a medium is
        // attached, a second key "SATA-ImageUUID-0-0". An empty drive gets the first key alone.
        std::string slot = a.controller + "-" + std::to_string(a.port) + "-" + std::to_string(a.device);
        if (a.medium.empty()) {
            o << q(slot) << "=\"emptydrive\"\n";
        } else {
            o << q(slot) << "=" << q(medium_location(inv, a.medium)) << "\n";
            o << q(a.controller + "-ImageUUID-" + std::to_string(a.port) + "-" + std::to_string(a.device))
              << "=" << q(a.medium) << "\n";
        }
    }
    std::string nic = m.setting("nic1", "nat");
    if (nic == "nat") o << "natnet1=\"nat\"\n";
    if (nic == "bridged") o << "bridgeadapter1=" << q(m.setting("bridgeadapter1")) << "\n";
    // Six characters of the machine's UUID complete the address, so it stays the same between
    // calls: a UUID starting 1a2b3c4d gives 0800271a2b3c.
    o << "macaddress1=\"080027" << m.uuid.substr(0, 6) << "\"\n";
    o << "cableconnected1=" << q(m.setting("cableconnected1", "on")) << "\n";
    o << "nic1=" << q(nic) << "\n";
    o << "nictype1=\"82540EM\"\n";
    o << "nicspeed1=" << q(m.setting("nicspeed1", "0")) << "\n";
    if (!m.setting("nicbandwidthgroup1").empty()) {
        o << "nicbandwidthgroup1=" << q(m.setting("nicbandwidthgroup1")) << "\n";
    }
    int rule = 0;
    for (const NAT_RULE& r : m.nat_rules) {
        o << "Forwarding(" << rule++ << ")=" << q(r.name + "," + r.protocol + "," + r.host_ip + "," +
                                                  std::to_string(r.host_port) + "," + r.guest_ip + "," +
                                                  std::to_string(r.guest_port))
          << "\n";
    }
    for (int i = 2; i <= 8; ++i) o << "nic" << i << "=\"none\"\n";
    o << "uart1=" << q(m.setting("uart1", "off")) << "\nuart2=" << q(m.setting("uart2", "off")) << "\n";
    o << "lpt1=" << q(m.setting("lpt1", "off")) << "\nlpt2=" << q(m.setting("lpt2", "off")) << "\n";
    o << "audio=" << q(m.setting("audio", "default")) << "\n";
    o << "clipboard=" << q(m.setting("clipboard", "disabled")) << "\n";
    o << "draganddrop=" << q(m.setting("draganddrop", "disabled")) << "\n";
    if (m.has_session()) o << "SessionName=\"headless\"\n";
    o << "vrde=" << q(m.setting("vrde", "off")) << "\n";
    if (m.setting("vrde") == "on") {
        // The configured port is reported under vrdeports; vrdeport itself is a fixed -1.
        o << "vrdeport=-1\nvrdeports=" << q(m.setting("vrdeport", "3389")) << "\n";
        o << "vrdeaddress=\"\"\nvrdeauthtype=" << q(m.setting("vrdeauthtype", "null")) << "\n";
    }
    o << "usb=" << q(m.setting("usb", "off")) << "\nehci=\"off\"\nxhci=\"off\"\n";
    // Shared folders are numbered from 1, unlike controllers and forwarding rules, which start at
    // 0.
    int folder = 1;
    for (const SHARED_FOLDER& f : m.shared_folders) {
        o << "SharedFolderNameMachineMapping" << folder << "=" << q(f.name) << "\n";
        o << "SharedFolderPathMachineMapping" << folder << "=" << q(f.host_path) << "\n";
        ++folder;
    }
    if (!m.setting("description").empty()) o << "description=" << q(m.setting("description")) << "\n";
    o << "GuestMemoryBalloon=0\n";
    // The snapshot trailer, as VirtualBox prints it for a chain.
    std::string suffix;
    // An empty parent marks the root snapshot, so the walk starts there.
    std::string parent;
    // Each round finds the first snapshot whose parent is the one just printed, and lengthens the
    // suffix: SnapshotName, SnapshotName-1, SnapshotName-1-1. Where a snapshot has several
    // children, the first in the list is followed. The loop ends when no child is found, so the
    // parent links must not form a cycle.
    for (;;) {
        const SNAPSHOT* next = nullptr;
        for (const SNAPSHOT& s : m.snapshots) {
            if (s.parent == parent) {
                next = &s;
                break;
            }
        }
        if (!next) break;
        o << "SnapshotName" << suffix << "=" << q(next->name) << "\n";
        o << "SnapshotUUID" << suffix << "=" << q(next->uuid) << "\n";
        parent = next->uuid;
        suffix += "-1";
    }
    if (SNAPSHOT* current = m.find_snapshot(m.current_snapshot)) {
        o << "CurrentSnapshotName=" << q(current->name) << "\n";
        o << "CurrentSnapshotUUID=" << q(current->uuid) << "\n";
    }
    inv.print(o.str());
}

// Translates the stored state for human readers. A state missing from the table is returned
// unchanged.
std::string state_text(const MACHINE& m) {
    static const std::pair<const char*, const char*> names[] = {
        {"poweroff", "powered off"}, {"running", "running"}, {"paused", "paused"},
        {"saved", "saved"},          {"aborted", "aborted"},
    };
    for (const auto& n : names) {
        if (m.state == n.first) return n.second;
    }
    return m.state;
}

void human_readable(INVOCATION& inv, MACHINE& m) {
    std::ostringstream o;
    o << "Name:                        " << m.name << "\n";
    o << "Groups:                      /\n";
    o << "Guest OS:                    " << m.setting("ostype") << "\n";
    o << "UUID:                        " << m.uuid << "\n";
    o << "Config file:                 " << m.settings_file << "\n";
    o << "Snapshot folder:             " << m.folder() << "/Snapshots\n";
    o << "Log folder:                  " << m.log_folder() << "\n";
    o << "Memory size                  " << m.setting("memory", "128") << "MB\n";
    o << "Number of CPUs:              " << m.setting("cpus", "1") << "\n";
    o << "State:                       " << state_text(m) << " (since "
      << iso_time(m.state_changed_at, false) << ")\n";
    inv.print(o.str());
}

}  // namespace

// The machine comes first and options follow it. Options are checked before the machine is looked
// up, so a bad option is reported even for an unknown machine. "--details" is accepted but does
// not alter the report.
int command_showvminfo(INVOCATION& inv) {
    if (inv.args.size() < 2) return inv.syntax_error("Incorrect number of parameters");
    bool machinereadable = false;
    for (size_t i = 2; i < inv.args.size(); ++i) {
        if (inv.args[i] == "--machinereadable") machinereadable = true;
        else if (inv.args[i] != "--details") return inv.syntax_error("Invalid parameter '" + inv.args[i] + "'");
    }
    MACHINE* m = inv.machine_argument(1);
    if (!m) {
        return inv.machine_not_found(inv.args[1], "VBoxManageInfo.cpp", 2719,
                                     "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())");
    }
    if (machinereadable) machine_readable(inv, *m);
    else human_readable(inv, *m);
    return EXIT_OK;
}

namespace {

// A stable stand-in identity for an image that is not registered (VirtualBox
// would read it from the image header).
std::string path_uuid(const std::string& path) {
    uint64_t h1 = 1469598103934665603ull, h2 = 1099511628211ull;
    // Reading the bytes as unsigned keeps the result independent of whether plain char is signed.
    // The 64-bit products wrap around, which is well defined for unsigned types.
    for (unsigned char c : path) {
        h1 = (h1 ^ c) * 1099511628211ull;
        h2 = (h2 + c) * 6364136223846793005ull + 1442695040888963407ull;
    }
    char text[40];
    // The literal 4 and 8 fill the version and variant digits, giving the form of a random UUID.
    // The text is 36 characters long and fits the buffer with its terminator. The same path gives
    // the same UUID on each call, so nothing has to be stored.
    snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(h1 >> 32),
             static_cast<unsigned>(h1 >> 16) & 0xffffu, static_cast<unsigned>(h1) & 0xfffu,
             static_cast<unsigned>(h2 >> 52) & 0xfffu,
             static_cast<unsigned long long>(h2 & 0xffffffffffffull));
    return text;
}

}  // namespace

int command_showhdinfo(INVOCATION& inv) {
    if (inv.args.size() != 2) return inv.syntax_error("Incorrect number of parameters");
    const std::string& target = inv.args[1];
    // A UUID is looked up as typed, while a path is made absolute first so that a relative one can
    // match a registered location.
    MEDIUM* medium = inv.registry().find_medium("hdd", looks_like_uuid(target) ? target : absolute_path(target));
    std::string location = medium ? medium->location : absolute_path(target);
    struct stat st;
    // The file must exist even for a registered medium, because the sizes below come from it.
    if (stat(location.c_str(), &st) != 0) {
        // An unregistered UUID was turned into a path above, where normally no file exists, so it
        // ends up here and gets the UUID message. A missing file, registered or not, gets the path
        // message instead.
        if (looks_like_uuid(target) && !medium) {
            return inv.com_error("Could not find an open hard disk with UUID {" + strip_braces(target) + "}",
                                 VBOX_E_OBJECT_NOT_FOUND, "VirtualBoxWrap", "IVirtualBox",
                                 "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                                 "fForceNewUuidOnOpen, pMedium.asOutParam())",
                                 187, "VBoxManageDisk.cpp");
        }
        return inv.medium_not_found(location);
    }
    // Whole megabytes, rounded down: 1572864 bytes show as 1. Capacity and size on disk both use
    // this file length.
    long long megabytes = static_cast<long long>(st.st_size / (1024 * 1024));
    std::ostringstream o;
    o << "UUID:           " << (medium ? medium->uuid : path_uuid(location)) << "\n";
    o << "Parent UUID:    base\n";
    // The medium counts as locked as soon as the registry names a machine using it; an
    // unregistered image is shown as "created".
    o << "State:          " << (medium && !inv.registry().machines_using(medium->uuid).empty() ? "locked write" : "created") << "\n";
    o << "Type:           normal (base)\n";
    o << "Location:       " << location << "\n";
    o << "Storage format: VDI\n";
    o << "Format variant: dynamic default\n";
    o << "Capacity:       " << megabytes << " MBytes\n";
    o << "Size on disk:   " << megabytes << " MBytes\n";
    o << "Encryption:     disabled\n";
    if (medium) {
        std::vector<std::string> users = inv.registry().machines_using(medium->uuid);
        for (size_t i = 0; i < users.size(); ++i) {
            // The label appears once, and further machines are indented to the same 16th column.
            o << (i == 0 ? "In use by VMs:  " : "                ") << users[i] << "\n";
        }
    }
    inv.print(o.str());
    return EXIT_OK;
}

// Checks run in a fixed order: machine, subcommand, options, then the session. A stopped machine
// is therefore reported after the arguments have proved valid.
int command_debugvm(INVOCATION& inv) {
    if (inv.args.size() < 3) return inv.syntax_error("Incorrect number of parameters");
    MACHINE* m = inv.machine_argument(1);
    if (!m) return inv.machine_not_found(inv.args[1], "VBoxManageDebugVM.cpp", 1186);
    if (inv.args[2] != "statistics") return inv.syntax_error("Invalid parameter '" + inv.args[2] + "'");
    std::string pattern;
    for (size_t i = 3; i < inv.args.size(); ++i) {
        // Needs a following value, so a trailing "--pattern" falls through to the
        // invalid-parameter error. If it is repeated, the last one wins.
        if (inv.args[i] == "--pattern" && i + 1 < inv.args.size()) pattern = inv.args[++i];
        else if (inv.args[i] != "--reset" && inv.args[i] != "--descriptions") {
            return inv.syntax_error("Invalid parameter '" + inv.args[i] + "'");
        }
    }
    if (!m->has_session()) return inv.not_running(*m);
    double seconds = wall_seconds() - m->started_at;
    // The wall clock can be set back after the machine started; without this the counters would
    // turn negative.
    if (seconds < 0) seconds = 0;
    bool connected = m->setting("cableconnected1", "on") == "on" && m->setting("nic1", "nat") != "none";
    // Totals are computed from the running time at each query, not accumulated: 90 seconds at a
    // rate of 1000 give 90000. Disconnecting the cable turns the whole total to 0, and
    // reconnecting restores the amount for the full elapsed time.
    long long received = connected ? static_cast<long long>(seconds * inv.script.receive_rate) : 0;
    long long sent = connected ? static_cast<long long>(seconds * inv.script.transmit_rate) : 0;
    struct COUNTER {
        std::string name;
        long long value;
        const char* unit;
    } counters[] = {
        {"/Devices/E1000#0/ReceiveBytes", received, "bytes"},
        {"/Devices/E1000#0/TransmitBytes", sent, "bytes"},
        {"/Devices/E1000#0/ReceiveOverflows", 0, "count"},
        {"/Devices/E1000#0/TransmitOverflows", 0, "count"},
    };
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    for (const COUNTER& c : counters) {
        // Without a pattern every counter is printed. If none matches, the caller still gets a
        // complete, empty Statistics element.
        if (!pattern.empty() && !glob_match(pattern, c.name)) continue;
        out += "<Counter c=\"" + std::to_string(c.value) + "\" unit=\"" + c.unit + "\" name=\"" + c.name + "\"/>\n";
    }
    out += "</Statistics>\n";
    inv.print(out);
    return EXIT_OK;
}

}  // namespace standin
