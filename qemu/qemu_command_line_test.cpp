/*
 * Checks the argument vector built from a QEMU_LAUNCH by reading it back much as QEMU would,
 * without starting QEMU. Each composing test takes a small valid launch, changes a few fields,
 * composes it and looks up the words that follow an option. Options such as -device and -blockdev
 * occur several times, so lookups go by occurrence number and the tests depend on the order in
 * which the composer adds them. Values in option strings are split at single commas and -blockdev
 * values are parsed as JSON, which shows whether an odd name stayed one value. Refusals are tested
 * by calling the composer directly.
 */
#include "qemu/qemu_command_line.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using ::testing::ElementsAre;

namespace {

// Fills the fields the composer insists on, plus a name and a second CPU. The rest keeps the
// struct's defaults: the pc machine, TCG, an IDE disk, the sandbox on, and no floppy, share,
// network or VNC. A test therefore sets only what it is about; changing a value here shifts the
// expected strings of many tests.
QEMU_LAUNCH basic_launch() {
    QEMU_LAUNCH launch;
    launch.name = "kavro_job";
    launch.memory_size_mb = "256";
    launch.cpu_count = 2;
    launch.disk_image = "vm_image.qcow2";
    launch.serial_log = "qemu/serial.log";
    launch.monitor_socket = "qemu/monitor.sock";
    launch.pid_file = "qemu/qemu.pid";
    return launch;
}

// For launches that must be accepted. A refusal is reported with the composer's own error text,
// but EXPECT_EQ lets the test go on, with an empty vector, since every check comes before the
// first word is added.
std::vector<std::string> compose(const QEMU_LAUNCH& launch) {
    std::vector<std::string> args;
    std::string error;
    EXPECT_EQ(0, compose_qemu_command_line(launch, args, error)) << error;
    return args;
}

// The value after the first occurrence of `option`, "" when absent.
std::string value_of(const std::vector<std::string>& args, const std::string& option, int nth = 0) {
    // The bound i + 1 keeps an option that is the last word, such as -no-reboot, from being read
    // past the end. nth counts down only on a match, because && stops at a differing word: with
    // nth = 1 the first match lowers it to 0 and the second one returns.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option && nth-- == 0) return args[i + 1];
    // An option with an empty value would look the same as an absent one. The loops that collect
    // every -device rely on this result to stop.
    return "";
}

// QEMU's reading of an option string: keys split at single commas, ",," is a comma.
std::vector<std::string> option_parts(const std::string& text) {
    // Starts with one empty part so that back() is valid from the first character; an empty text
    // gives one empty part, not none.
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < text.size(); ++i) {
        // Pairs are taken from the left before a single comma is considered, so "a,,b,c" becomes
        // "a,b" and "c". The order of the two tests matters: with the single comma first, a
        // doubled one would split the value.
        if (text[i] == ',' && i + 1 < text.size() && text[i + 1] == ',') {
            parts.back() += ',';
            // Steps over the second comma of the pair, which would otherwise be read as a
            // separator.
            ++i;
        } else if (text[i] == ',') {
            parts.emplace_back();
        } else {
            parts.back() += text[i];
        }
    }
    return parts;
}

TEST(QemuCommandLine, ABasicMachine) {
    std::vector<std::string> args = compose(basic_launch());
    EXPECT_EQ("qemu-system-x86_64", args[0]);
    EXPECT_EQ("tcg", value_of(args, "-accel"));
    EXPECT_EQ("256", value_of(args, "-m"));
    EXPECT_EQ("2", value_of(args, "-smp"));
    EXPECT_EQ("guest=kavro_job", value_of(args, "-name"));
    // On the pc machine the disk is the first -blockdev, as firmware nodes are added only for
    // aarch64.
    nlohmann::json disk = nlohmann::json::parse(value_of(args, "-blockdev"));
    EXPECT_EQ("qcow2", disk["driver"]);
    EXPECT_EQ("disk0", disk["node-name"]);
    EXPECT_EQ("vm_image.qcow2", disk["file"]["filename"]);
    // IDE uses the pc machine's own controller, so no controller device comes before the disk and
    // the first -device is the disk itself.
    EXPECT_EQ("ide-hd,drive=disk0,bus=ide.0,bootindex=0", value_of(args, "-device"));
    EXPECT_EQ("file,id=serial0,path=qemu/serial.log,append=on", value_of(args, "-chardev"));
    // The serial console's chardev is added before the monitor's, hence occurrence 1.
    EXPECT_EQ("socket,id=monitor0,path=qemu/monitor.sock,server=on,wait=off", value_of(args, "-chardev", 1));
    EXPECT_EQ("qemu/qemu.pid", value_of(args, "-pidfile"));
    EXPECT_NE(args.end(), std::find(args.begin(), args.end(), "-no-reboot"));
    EXPECT_NE(args.end(), std::find(args.begin(), args.end(), "-nodefaults"));
    EXPECT_EQ("", value_of(args, "-netdev"));
    EXPECT_EQ("", value_of(args, "-fsdev"));
}

// Compares whole words, so it finds a bare option or a complete value but not a part of an option
// string.
bool has(const std::vector<std::string>& args, const std::string& item) {
    return std::find(args.begin(), args.end(), item) != args.end();
}

// Each hardening item of the line, and the seccomp filter left out only for
// a QEMU built without one.
TEST(QemuCommandLine, TheLineIsHardened) {
    QEMU_LAUNCH launch = basic_launch();
    launch.network = QEMU_NETWORK::FORWARDS_ONLY;
    std::vector<std::string> args = compose(launch);
    EXPECT_TRUE(has(args, "-no-user-config"));
    EXPECT_EQ("on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny", value_of(args, "-sandbox"));
    EXPECT_EQ("pc,dump-guest-core=off", value_of(args, "-machine"));
    EXPECT_EQ("PIIX4_PM.disable_s4=1", value_of(args, "-global"));
    EXPECT_EQ("", value_of(args, "-global", 1));  // suspend to RAM stays, to be seen and woken
    nlohmann::json disk = nlohmann::json::parse(value_of(args, "-blockdev"));
    // The key must be looked for first: operator[] on a non-const json object inserts a null for a
    // missing key, so is_null() alone would also pass when "backing" was never written.
    ASSERT_TRUE(disk.contains("backing"));
    EXPECT_TRUE(disk["backing"].is_null());
    // Occurrence 0 is the disk. The empty romfile= at the end is what leaves the card without a
    // boot ROM.
    EXPECT_EQ("virtio-net-pci,netdev=net0,romfile=", value_of(args, "-device", 1));
    // The options QEMU reads before anything else come first.
    EXPECT_EQ("-no-user-config", args[1]);

    launch.sandbox = false;
    EXPECT_FALSE(has(compose(launch), "-sandbox"));
}

// No display server unless the job asks for the remote desktop, and then only
// a Unix socket (in the owner-only folder), never a TCP port.
// The disk copy of an earlier version holds checkpoints of a machine with an
// e1000 and its boot ROM: only such a machine can restore them.
TEST(QemuCommandLine, AnEarlierVersionsAdapterKeepsItsBootRom) {
    QEMU_LAUNCH launch = basic_launch();
    launch.network = QEMU_NETWORK::FORWARDS_ONLY;
    launch.network_device = QEMU_LEGACY_NETWORK_DEVICE;
    launch.network_boot_rom = true;
    // With network_boot_rom set the composer leaves out the romfile= suffix altogether, so QEMU
    // loads the card's default ROM.
    EXPECT_EQ("e1000,netdev=net0", value_of(compose(launch), "-device", 1));
}

TEST(QemuCommandLine, AConsoleOnlyWhenAskedAndOnlyOnAUnixSocket) {
    QEMU_LAUNCH launch = basic_launch();
    std::vector<std::string> args = compose(launch);
    EXPECT_FALSE(has(args, "-vnc"));
    EXPECT_FALSE(has(args, "-spice"));
    EXPECT_EQ("none", value_of(args, "-display"));
    // The comma is deliberate: the composer writes "unix:qemu/vnc,,sock", and option_parts must
    // give back one part with a single comma.
    launch.vnc_socket = "qemu/vnc,sock";
    args = compose(launch);
    EXPECT_THAT(option_parts(value_of(args, "-vnc")), ElementsAre("unix:qemu/vnc,sock"));
}

TEST(QemuCommandLine, KvmWhenAsked) {
    QEMU_LAUNCH launch = basic_launch();
    launch.use_kvm = true;
    EXPECT_EQ("kvm", value_of(compose(launch), "-accel"));
}

// Compares the full list of -device values, order included: a controller has to come before the
// disk, whose bus= names it. The nvme row has an empty bus, so its disk gets no bus= at all.
TEST(QemuCommandLine, EachControllerTypeGetsItsDevices) {
    struct CASE {
        const char* type;
        std::vector<std::string> devices;
    } cases[] = {
        {"ide", {"ide-hd,drive=disk0,bus=ide.0,bootindex=0"}},
        {"IDE", {"ide-hd,drive=disk0,bus=ide.0,bootindex=0"}},
        {"sata", {"ich9-ahci,id=ahci0", "ide-hd,drive=disk0,bus=ahci0.0,bootindex=0"}},
        {"scsi", {"lsi53c895a,id=scsi0", "scsi-hd,drive=disk0,bus=scsi0.0,bootindex=0"}},
        {"sas", {"virtio-scsi-pci,id=scsi0", "scsi-hd,drive=disk0,bus=scsi0.0,bootindex=0"}},
        {"virtio-scsi", {"virtio-scsi-pci,id=scsi0", "scsi-hd,drive=disk0,bus=scsi0.0,bootindex=0"}},
        {"pcie", {"nvme,serial=guestpilot0,drive=disk0,bootindex=0"}},
        {"floppy", {"ide-hd,drive=disk0,bus=ide.0,bootindex=0"}},  // not a disk controller: the default
    };
    for (const auto& c : cases) {
        QEMU_LAUNCH launch = basic_launch();
        launch.disk_controller_type = c.type;
        std::vector<std::string> args = compose(launch);
        std::vector<std::string> devices;
        // The basic launch has no floppy, share or network, so what is collected here is just the
        // disk and, where one is added, its controller.
        for (int i = 0; !value_of(args, "-device", i).empty(); ++i) devices.push_back(value_of(args, "-device", i));
        EXPECT_EQ(c.devices, devices) << c.type;
    }
    // Starts as true so that the false below must have been written by the lookup; the second call
    // then has to turn it back. The returned row is not needed here.
    bool known = true;
    qemu_disk_mapping("floppy", known);
    EXPECT_FALSE(known);
    qemu_disk_mapping("SATA", known);
    EXPECT_TRUE(known);
}

TEST(QemuCommandLine, FloppyShareAndNetwork) {
    QEMU_LAUNCH launch = basic_launch();
    launch.floppy_image = "floppy.img";
    launch.shared_folder = "shared";
    launch.network = QEMU_NETWORK::FORWARDS_ONLY;
    launch.port_forwards = {{8080, 80, false}, {2222, 22, true}};
    std::vector<std::string> args = compose(launch);
    // Occurrence 1, after the disk's own -blockdev.
    nlohmann::json floppy = nlohmann::json::parse(value_of(args, "-blockdev", 1));
    EXPECT_EQ("raw", floppy["driver"]);
    EXPECT_EQ("floppy.img", floppy["file"]["filename"]);
    EXPECT_EQ(true, floppy["file"]["cache"]["direct"]);
    EXPECT_EQ(false, floppy["file"]["cache"]["no-flush"]);
    EXPECT_EQ("floppy,unit=0,drive=floppy0,write-cache=off", value_of(args, "-device", 1));
    EXPECT_EQ("local,id=share0,path=shared,security_model=mapped-xattr,multidevs=remap", value_of(args, "-fsdev"));
    EXPECT_EQ("virtio-9p-pci,fsdev=share0,mount_tag=shared", value_of(args, "-device", 2));
    EXPECT_EQ("user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:8080-:80,hostfwd=tcp::2222-:22",
              value_of(args, "-netdev"));
    // The devices are numbered in the order they are added: 0 the disk, 1 the floppy, 2 the share,
    // 3 the network card.
    EXPECT_EQ("virtio-net-pci,netdev=net0,romfile=", value_of(args, "-device", 3));
}

// With passt the card is on the socket QEMU inherits; the forwards are
// passt's and no user networking (with its host mapping) is set up.
TEST(QemuCommandLine, ThroughPasstTheCardIsOnTheInheritedSocket) {
    QEMU_LAUNCH launch = basic_launch();
    launch.network = QEMU_NETWORK::PASST;
    // Given on purpose although the composer must not place it: the loop at the end searches every
    // word for a trace of it.
    launch.port_forwards = {{8080, 80, false}};
    std::vector<std::string> args = compose(launch);
    // The 3 is QEMU_INHERITED_FD; whoever starts QEMU has to put the socket at that number.
    EXPECT_EQ("stream,id=net0,addr.type=fd,addr.str=3", value_of(args, "-netdev"));
    EXPECT_EQ("virtio-net-pci,netdev=net0,romfile=", value_of(args, "-device", 1));
    for (const std::string& arg : args) EXPECT_EQ(std::string::npos, arg.find("hostfwd")) << arg;
}

// Sets both firmware paths, which aarch64 requires, and turns on the floppy, share and network so
// that their aarch64 forms all appear. VNC stays off, so there is no screen device until a test
// asks for one.
QEMU_LAUNCH arm_launch() {
    QEMU_LAUNCH launch = basic_launch();
    launch.binary = "qemu-system-aarch64";
    launch.guest_architecture = "aarch64";
    launch.firmware_code = "/usr/share/AAVMF/AAVMF_CODE.fd";
    launch.firmware_vars = "qemu/efi-vars.fd";
    launch.floppy_image = "floppy.img";
    launch.shared_folder = "shared";
    launch.network = QEMU_NETWORK::PASST;
    return launch;
}

// The arm64 machine: virt under UEFI, its firmware's code read only and the
// slot's copy of its variables writable, every device on virtio (the floppy
// image a raw disk without any host cache), the same hardening, and nothing
// of the pc machine.
TEST(QemuCommandLine, AnArmMachine) {
    std::vector<std::string> args = compose(arm_launch());
    EXPECT_EQ("qemu-system-aarch64", args[0]);
    EXPECT_EQ("-no-user-config", args[1]);
    EXPECT_TRUE(has(args, "-nodefaults"));
    EXPECT_EQ("on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny", value_of(args, "-sandbox"));
    // Splitting the value also shows that the two pflash entries carry node names, which must
    // match the node-name of the firmware -blockdev entries checked below.
    EXPECT_THAT(option_parts(value_of(args, "-machine")),
                ElementsAre("virt", "gic-version=max", "dump-guest-core=off", "pflash0=firmware0", "pflash1=efivars0"));
    EXPECT_EQ("tcg", value_of(args, "-accel"));
    EXPECT_EQ("max", value_of(args, "-cpu"));
    EXPECT_FALSE(has(args, "-global"));
    EXPECT_FALSE(has(args, "-vga"));

    // The -blockdev order on this machine is firmware code, firmware variables, disk, floppy, so
    // the disk is occurrence 2 here and not 0 as on pc.
    nlohmann::json code = nlohmann::json::parse(value_of(args, "-blockdev", 0));
    EXPECT_EQ("firmware0", code["node-name"]);
    EXPECT_EQ("raw", code["driver"]);
    EXPECT_EQ(true, code["read-only"]);
    // Read-only is set on both layers, the raw node and the file node beneath it.
    EXPECT_EQ(true, code["file"]["read-only"]);
    EXPECT_EQ("/usr/share/AAVMF/AAVMF_CODE.fd", code["file"]["filename"]);
    nlohmann::json vars = nlohmann::json::parse(value_of(args, "-blockdev", 1));
    EXPECT_EQ("efivars0", vars["node-name"]);
    EXPECT_EQ("raw", vars["driver"]);
    // Asks with contains() since reading the key with operator[] would create it. The guest must
    // be able to write its variables.
    EXPECT_FALSE(vars.contains("read-only"));
    EXPECT_EQ("qemu/efi-vars.fd", vars["file"]["filename"]);
    nlohmann::json disk = nlohmann::json::parse(value_of(args, "-blockdev", 2));
    EXPECT_EQ("disk0", disk["node-name"]);
    EXPECT_EQ("qcow2", disk["driver"]);
    EXPECT_TRUE(disk["backing"].is_null());
    nlohmann::json floppy = nlohmann::json::parse(value_of(args, "-blockdev", 3));
    EXPECT_EQ("raw", floppy["driver"]);
    EXPECT_EQ("floppy.img", floppy["file"]["filename"]);
    EXPECT_EQ(true, floppy["file"]["cache"]["direct"]);
    EXPECT_EQ(false, floppy["file"]["cache"]["no-flush"]);

    std::vector<std::string> devices;
    for (int i = 0; !value_of(args, "-device", i).empty(); ++i) devices.push_back(value_of(args, "-device", i));
    EXPECT_THAT(devices, ElementsAre("virtio-blk-pci,drive=disk0,bootindex=0",
                                     "virtio-blk-pci,drive=floppy0,write-cache=off",
                                     "virtio-9p-pci,fsdev=share0,mount_tag=shared",
                                     "virtio-net-pci,netdev=net0,romfile="));
    EXPECT_EQ("stream,id=net0,addr.type=fd,addr.str=3", value_of(args, "-netdev"));
    EXPECT_EQ("none", value_of(args, "-display"));
    EXPECT_FALSE(has(args, "-vnc"));
    EXPECT_EQ("chardev:serial0", value_of(args, "-serial"));
    EXPECT_EQ("socket,id=monitor0,path=qemu/monitor.sock,server=on,wait=off", value_of(args, "-chardev", 1));
    EXPECT_TRUE(has(args, "-no-reboot"));
}

// Under KVM (an ARM host) the guest gets the host's processor; the remote
// desktop adds the one screen virt can show, on the Unix socket only; the
// job's disk controller type has no say (virt's disk is virtio).
TEST(QemuCommandLine, AnArmMachineUnderKvmWithItsScreen) {
    QEMU_LAUNCH launch = arm_launch();
    launch.use_kvm = true;
    launch.vnc_socket = "qemu/vnc.sock";
    // The aarch64 branch never consults the mapping table, so this must add no AHCI controller and
    // leave the disk on virtio.
    launch.disk_controller_type = "sata";
    std::vector<std::string> args = compose(launch);
    EXPECT_EQ("kvm", value_of(args, "-accel"));
    EXPECT_EQ("host", value_of(args, "-cpu"));
    EXPECT_EQ("unix:qemu/vnc.sock", value_of(args, "-vnc"));
    EXPECT_TRUE(has(args, "virtio-gpu-pci"));
    EXPECT_EQ("virtio-blk-pci,drive=disk0,bootindex=0", value_of(args, "-device"));
    EXPECT_FALSE(has(args, "ich9-ahci,id=ahci0"));
}

TEST(QemuCommandLine, AnArmMachineNeedsItsFirmwareAndAKnownArchitecture) {
    struct CASE {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; each one spoils
        // a single field of an otherwise valid launch.
        void (*change)(QEMU_LAUNCH&);
    } cases[] = {
        {"no firmware code", [](QEMU_LAUNCH& l) { l.firmware_code = ""; }},
        {"no variables copy", [](QEMU_LAUNCH& l) { l.firmware_vars = ""; }},
        {"another architecture", [](QEMU_LAUNCH& l) { l.guest_architecture = "riscv64"; }},
    };
    for (const auto& c : cases) {
        QEMU_LAUNCH launch = arm_launch();
        c.change(launch);
        std::vector<std::string> args;
        std::string error;
        EXPECT_EQ(-1, compose_qemu_command_line(launch, args, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    // Hostile firmware names stay single values inside the JSON.
    QEMU_LAUNCH launch = arm_launch();
    // Pasted into the JSON text unescaped, this would end the filename and add a read-only key of
    // its own. The serializer escapes the quotes, so parsing gives the same string back.
    launch.firmware_vars = "v\",\"read-only\":true,\"x\":\"";
    std::vector<std::string> args = compose(launch);
    EXPECT_EQ(launch.firmware_vars, nlohmann::json::parse(value_of(args, "-blockdev", 1))["file"]["filename"]);
}

TEST(QemuCommandLine, OptionValuesDoubleTheirCommas) {
    EXPECT_EQ("", qemu_option_value(""));
    EXPECT_EQ("plain", qemu_option_value("plain"));
    EXPECT_EQ("a,,b", qemu_option_value("a,b"));
    // Each comma is doubled without regard to its neighbours, so a value must pass through the
    // function exactly once; a second pass would turn ",," into ",,,,".
    EXPECT_EQ(",,,,", qemu_option_value(",,"));
}

// Outside names built to add options of their own stay single values.
TEST(QemuCommandLine, HostileNamesAddNoOption) {
    QEMU_LAUNCH launch = basic_launch();
    launch.name = "job,debug-threads=on";
    // Quotes are the threat in a JSON value, commas in an option string, so the disk's name tries
    // the first and the names below mostly the second.
    launch.disk_image = "disk\",\"driver\":\"raw,file=/etc/passwd";
    launch.floppy_image = "f,readonly=off";
    launch.shared_folder = "/slot,x/shared,security_model=passthrough";
    launch.share_security_model = "mapped-file";
    launch.serial_log = "serial,append=off";
    launch.monitor_socket = "m.sock,server=off";
    std::vector<std::string> args = compose(launch);

    EXPECT_THAT(option_parts(value_of(args, "-name")), ElementsAre("guest=job,debug-threads=on"));
    nlohmann::json disk = nlohmann::json::parse(value_of(args, "-blockdev"));
    EXPECT_EQ("qcow2", disk["driver"]);
    EXPECT_EQ(launch.disk_image, disk["file"]["filename"]);
    EXPECT_EQ(launch.floppy_image, nlohmann::json::parse(value_of(args, "-blockdev", 1))["file"]["filename"]);
    // The path keeps its own "security_model=passthrough" as text, and the real security_model
    // remains a separate part after it.
    EXPECT_THAT(option_parts(value_of(args, "-fsdev")),
                ElementsAre("local", "id=share0", "path=/slot,x/shared,security_model=passthrough",
                            "security_model=mapped-file", "multidevs=remap"));
    // The path's "append=off" stays inside the path part, and the composer's append=on still
    // stands alone.
    EXPECT_THAT(option_parts(value_of(args, "-chardev")),
                ElementsAre("file", "id=serial0", "path=serial,append=off", "append=on"));
    EXPECT_THAT(option_parts(value_of(args, "-chardev", 1)),
                ElementsAre("socket", "id=monitor0", "path=m.sock,server=off", "server=on", "wait=off"));
}

TEST(QemuCommandLine, FieldsThatCannotBePlacedAreRefused) {
    // The memory cases meet different checks: "256,slots=4" has characters that are not digits,
    // while "99999999999" is all digits but 11 long, over the limit of 9. The port cases are
    // refused even though the basic launch has no network, because forwards are checked whatever
    // the network is.
    struct CASE {
        const char* what;
        void (*change)(QEMU_LAUNCH&);
    } cases[] = {
        {"empty memory", [](QEMU_LAUNCH& l) { l.memory_size_mb = ""; }},
        {"zero memory", [](QEMU_LAUNCH& l) { l.memory_size_mb = "0"; }},
        {"memory with a suffix", [](QEMU_LAUNCH& l) { l.memory_size_mb = "256,slots=4"; }},
        {"huge memory", [](QEMU_LAUNCH& l) { l.memory_size_mb = "99999999999"; }},
        {"no CPU", [](QEMU_LAUNCH& l) { l.cpu_count = 0; }},
        {"no disk", [](QEMU_LAUNCH& l) { l.disk_image = ""; }},
        {"no monitor", [](QEMU_LAUNCH& l) { l.monitor_socket = ""; }},
        {"host port 0", [](QEMU_LAUNCH& l) { l.port_forwards = {{0, 22, false}}; }},
        {"guest port too big", [](QEMU_LAUNCH& l) { l.port_forwards = {{2222, 70000, false}}; }},
    };
    for (const auto& c : cases) {
        // A fresh launch for each case, so that one spoiled field cannot hide whether the next is
        // refused.
        QEMU_LAUNCH launch = basic_launch();
        c.change(launch);
        std::vector<std::string> args;
        std::string error;
        EXPECT_EQ(-1, compose_qemu_command_line(launch, args, error)) << c.what;
        // The -1 alone is not enough: callers need a reason to report.
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

}  // namespace
