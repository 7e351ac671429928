/*
 * Checks the command sequence that create_vm and register_vm send to VBoxManage, together with
 * their results, their log text and what they write back into the machine's record. A test sets
 * fields on a machine, scripts VBoxManage replies with `vbox.reply` where the outcome depends on
 * them, runs the method and then compares the trace. Replies must be scripted before the call they
 * are meant for. Tests that need several machines make a new TEMP_SLOT and a new VBOX_MACHINE for
 * each further one, so the lines read afterwards belong to that machine.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "vbox/testing/machine_fixture.h"
#include "support/testing/stderr_capture.h"


namespace {

// The name as it stands in a command line, with its quotes; it has to match the fixture's
// `vm_base_name`, which create_vm copies into `vm_name`.
const char VM[] = "\"kavro_0123456789abcdef\"";

// Puts the quoted name in place of the first "{vm}"; the 4 is the length of that placeholder. The
// text must contain it, since the result of `find` is used unchecked.
std::string vm(const std::string& rest) { return rest.substr(0, rest.find("{vm}")) + VM + rest.substr(rest.find("{vm}") + 4); }

}  // namespace

// The fixture supplies `machine`, `slot`, the scripted `vbox` and the `fake` clock. A test that
// builds its own VBOX_MACHINE gets none of the fixture's settings and must fill in the fields its
// steps read.
class CreateVmTest : public MachineTest {};

// The baseline with the optional equipment left off: the floppy, port forward, remote desktop and
// shared folder steps return 0 without a command, and the acceleration step finds no reason to add
// one.
TEST_F(CreateVmTest, PlainNatMachineRunsEveryStepInOrder) {
    capture_stderr();
    ASSERT_EQ(machine.create_vm(), 0);
    std::string log = captured_stderr();

    // Order and spelling both count, including the blank that ends most commands, so reordering
    // CREATION_STEPS or trimming a command's text means changing this list too.
    const std::vector<std::string> expected = {
        "createvm --name \"kavro_0123456789abcdef\" --basefolder \"" + slot + "\" --ostype \"Linux26_64\" --register",
        vm("modifyvm {vm} --description \"result_7_0\" "),
        vm("modifyvm {vm} --cpus 2 "),
        vm("modifyvm {vm} --memory 2048 "),
        vm("modifyvm {vm} --acpi on --ioapic on "),
        vm("modifyvm {vm} --boot1 disk --boot2 dvd --boot3 none --boot4 none "),
        vm("modifyvm {vm} --nic1 nat --natdnsproxy1 on --cableconnected1 off "),
        vm("modifyvm {vm} --usb off "),
        vm("modifyvm {vm} --uart1 off --uart2 off "),
        vm("modifyvm {vm} --lpt1 off --lpt2 off "),
        vm("modifyvm {vm} --audio none "),
        vm("modifyvm {vm} --clipboard disabled "),
        vm("modifyvm {vm} --draganddrop disabled "),
        vm("storagectl {vm} --name \"Hard Disk Controller\" --add \"ide\" --controller \"PIIX4\" --hostiocache off "),
        vm("storageattach {vm} --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd --setuuid \"\" --medium \"") +
            slot + "/vm_image.vdi\" ",
        vm("bandwidthctl {vm} add \"kavro_0123456789abcdef_net\" --type network --limit 1024G "),
        vm("modifyvm {vm} --nicbandwidthgroup1 \"kavro_0123456789abcdef_net\" "),
        // Last: the mark that the machine is complete.
        vm("setextradata {vm} \"guestpilot/creation\" \"complete\" "),
    };
    // Full equality also shows that nothing extra is traced: the showvminfo questions behind
    // required_once leave no line when its commands are answered.
    EXPECT_EQ(traced(), expected);
    EXPECT_EQ(machine.vm_name, "kavro_0123456789abcdef");
    EXPECT_NE(log.find(" Create VM. (kavro_0123456789abcdef, slot#3) \n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Setting Memory Size for VM. (2048MB)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n"), std::string::npos);
    // The hard disk goes in as an argument of its own, with an empty UUID value.
    bool saw_attach = false;
    // The trace holds text, while `calls()` holds separated arguments. Counting from
    // "storageattach" as 0, the name is 1, the controller 2 and 3, the port 4 and 5, the device 6
    // and 7, the type 8 and 9, so "--setuuid" is 10 and its empty value 11. If quoting lost the
    // empty value, "--medium" would slide into place 11.
    for (const auto& args : vbox.calls()) {
        if (args.size() > 11 && args[0] == "storageattach") {
            saw_attach = true;
            EXPECT_EQ(args[10], "--setuuid");
            EXPECT_EQ(args[11], "");
        }
    }
    // Without this the loop would pass even if no attach command had been seen.
    EXPECT_TRUE(saw_attach);
}

// Turns on the optional branches together, because they share things: the ISO image, cache disk
// and guest additions share one controller, and the web forward and remote desktop both pick a
// host port.
TEST_F(CreateVmTest, FullyEquippedMachine) {
    machine.enable_isocontextualization = true;
    machine.enable_cache_disk = true;
    machine.iso_image_filename = "context.iso";
    machine.cache_disk_filename = "cache.vdi";
    machine.enable_floppyio = true;
    machine.floppy_image_filename = "floppy.img";
    machine.enable_network = true;
    machine.pf_guest_port = 80;
    PORT_FORWARD remote;
    remote.host_port = 8022;
    remote.guest_port = 22;
    remote.is_remote = true;
    // Added before the call, so it keeps index 0; add_port_forwards appends the web forward behind
    // it at index 1.
    machine.port_forwards.push_back(remote);
    machine.enable_remotedesktop = true;
    machine.enable_shared_directory = true;
    // add_remote_desktop chooses a port only if the extension pack counts as installed; otherwise
    // it logs a note and returns 0, leaving no --vrde command to check.
    vbox.reply("* list extpacks*",
               "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVersion:      7.0.18\n"
               "VRDE Module:  VBoxVRDP\nUsable:       true\n");

    ASSERT_EQ(machine.create_vm(), 0);

    // The ISO image needs the SATA controller with three ports.
    EXPECT_TRUE(traced_contains("--add \"sata\" --controller \"IntelAHCI\" --hostiocache off --portcount 3"));
    // choose_disk_controller changes the machine's own record, and add_storage_controllers later
    // reads the type from there to decide on the port count.
    EXPECT_EQ(machine.vm_disk_controller_type, "sata");
    EXPECT_TRUE(traced_contains("storagectl " + std::string(VM) + " --name \"Floppy Controller\" --add floppy "));
    EXPECT_TRUE(traced_contains("--port 0 --device 0 --type dvddrive --medium \"" + slot + "/context.iso\" "));
    EXPECT_TRUE(traced_contains(
        "--port 2 --device 0 --type dvddrive --medium \"/usr/share/virtualbox/VBoxGuestAdditions.iso\" "));
    // The cache disk takes port 1, between the ISO image on 0 and the guest additions on 2, which
    // is why three ports are asked for.
    EXPECT_TRUE(traced_contains("--port 1 --device 0 --type hdd --setuuid \"\" --medium \"" + slot + "/cache.vdi\" "));
    // The ISO image replaces the disk image; attach_media never attaches both.
    EXPECT_FALSE(traced_contains("vm_image.vdi"));
    EXPECT_TRUE(traced_contains("--storagectl \"Floppy Controller\" --port 0 --device 0 --medium \"" + slot +
                                "/floppy.img\" "));
    EXPECT_TRUE(TEMP_SLOT::exists("floppy.img"));
    ASSERT_TRUE(machine.floppy);
    // The adapter is created with its cable off, and set_network_access(true) plugs it in at the
    // start of add_port_forwards.
    EXPECT_TRUE(traced_contains("modifyvm " + std::string(VM) + " --cableconnected1 on "));
    EXPECT_FALSE(machine.network_suspended);

    // The job's own forward got a free loopback port, kept for the state file.
    ASSERT_GT(machine.pf_host_port, 0);
    ASSERT_EQ(machine.port_forwards.size(), 2u);
    // The port is whatever was free on the host, so the test can only compare the places that must
    // agree: the record, the list and the command below.
    EXPECT_EQ(machine.port_forwards[1].host_port, machine.pf_host_port);
    // The rule begins with a comma because its name is left empty. A remote forward also leaves
    // the host address empty, where a local one is bound to 127.0.0.1.
    EXPECT_TRUE(traced_contains("--natpf1 \",tcp,,8022,,22\" "));
    EXPECT_TRUE(traced_contains("--natpf1 \",tcp,127.0.0.1," + std::to_string(machine.pf_host_port) + ",,80\" "));

    ASSERT_GT(machine.remote_desktop_port, 0);
    EXPECT_TRUE(traced_contains("--vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype null --vrdeport " +
                                std::to_string(machine.remote_desktop_port) + " "));
    std::vector<std::string> lines = traced();
    ASSERT_FALSE(lines.empty());
    ASSERT_GE(lines.size(), 2u);
    // The completion mark must stay behind the last real step, because is_half_made takes a
    // missing mark as a sign of an unfinished machine.
    EXPECT_EQ(lines[lines.size() - 2], "sharedfolder add " + std::string(VM) + " --name \"shared\" --hostpath \"" + slot + "/shared\"");
    EXPECT_EQ(lines.back(), "setextradata " + std::string(VM) + " \"guestpilot/creation\" \"complete\" ");
}

// The version test is strictly "newer than": 4.3.0 still gets --sataportcount and 4.3.1 gets
// --portcount, while 4.2.0 has no bandwidth group and 4.2.1 has one.
TEST_F(CreateVmTest, ControllerAndBandwidthGroupFollowTheVersion) {
    struct CASE {
        const char* version; bool iso; const char* model;
        const char* storage_tail; bool bandwidth_group;
    };
    const CASE cases[] = {
        {"4.3.1", true, "PIIX4", "--add \"sata\" --controller \"IntelAHCI\" --hostiocache off --portcount 3", true},
        {"4.3.0", true, "PIIX4", "--add \"sata\" --controller \"IntelAHCI\" --hostiocache off --sataportcount 3", true},
        {"4.2.0", false, "PIIX4", "--add \"ide\" --controller \"PIIX4\" --hostiocache off ", false},
        {"4.2.1", false, "PIIX4", "--add \"ide\" --controller \"PIIX4\" --hostiocache off ", true},
        // Only the default model is changed for the ISO image.
        {"7.0.18", true, "ICH6", "--add \"ide\" --controller \"ICH6\" --hostiocache off ", true},
    };
    for (const CASE& c : cases) {
        TEMP_SLOT fresh;
        VBOX_MACHINE m;
        // Linux26_64 needs the processor features in these facts; without them
        // apply_acceleration_rules would refuse the machine before any storage controller is
        // added.
        m.host_facts = machine.host_facts;
        m.vm_base_name = "kavro_x";
        m.vm_cpu_count = "2";
        m.os_name = "Linux26_64";
        m.virtualbox_version = c.version;
        m.enable_isocontextualization = c.iso;
        m.iso_image_filename = "context.iso";
        m.vm_disk_controller_model = c.model;
        ASSERT_EQ(m.create_vm(), 0) << c.version;
        bool storage_ok = false, group = false;
        for (const std::string& line : replay_lines()) {
            // The expected text must end the line, so an IDE case also proves that no port count
            // was appended. The size check comes first to keep the subtraction from wrapping below
            // zero.
            if (line.find("storagectl \"kavro_x\" --name \"Hard Disk Controller\"") != std::string::npos)
                storage_ok = line.size() >= strlen(c.storage_tail) &&
                             line.compare(line.size() - strlen(c.storage_tail), std::string::npos, c.storage_tail) == 0;
            if (line.find("bandwidthctl") != std::string::npos) group = true;
        }
        EXPECT_TRUE(storage_ok) << c.version << " " << c.model;
        EXPECT_EQ(group, c.bandwidth_group) << c.version;
    }
}

// Follows apply_acceleration_rules through its three outcomes: no reason and no command, a reason
// with a 32-bit guest and "--hwvirtex off", or a reason with an "_64" guest and
// ERR_INVALID_PARAMETER (-178).
TEST_F(CreateVmTest, HardwareAccelerationDecision) {
    struct CASE {
        // An empty `override_features` makes the host's own features count. `skip_rules` matters
        // only with an override, and `lines` names the reasons that must be logged, no more and no
        // fewer.
        const char* features; const char* os; const char* override_features; bool skip_rules;
        int major, minor, release; bool extensions_disabled; const char* cpus;
        int result; bool hwvirtex_off; std::vector<const char*> lines;
    };
    const char* no_ext = "Hardware acceleration CPU extensions not detected.";
    const char* hyper = "Running under Hypervisor.";
    const char* failed = "Hardware acceleration failed with previous execution.";
    const char* legacy = "Legacy fallback configuration detected.";
    const CASE cases[] = {
        {"fpu vmx", "Linux26_64", "", false, 8, 0, 0, false, "2", 0, false, {}},
        // A 64-bit guest cannot run without acceleration.
        {"fpu sse2 hypervisor", "Linux26_64", "", false, 7, 0, 0, false, "1", -178, false, {no_ext, hyper, legacy}},
        {"fpu sse2", "Linux26", "", false, 8, 0, 0, false, "2", 0, true, {no_ext}},
        {"fpu svm", "Linux26", "", false, 7, 2, 16, true, "2", 0, true, {failed}},
        // Features the driver measured itself replace the client's; the
        // client-version rules then stay out.
        {"fpu sse2", "Linux26_64", "fpu vmx", true, 7, 0, 0, true, "1", 0, false, {}},
        {"fpu vmx", "Linux26", "fpu", true, 7, 0, 0, false, "1", 0, true, {no_ext}},
    };
    for (const CASE& c : cases) {
        TEMP_SLOT fresh;
        VBOX_MACHINE m;
        m.host_facts.processor_features = c.features;
        m.host_facts.client_major = c.major;
        m.host_facts.client_minor = c.minor;
        m.host_facts.client_release = c.release;
        m.host_facts.vm_extensions_disabled = c.extensions_disabled;
        m.vm_base_name = "kavro_x";
        m.os_name = c.os;
        m.vm_cpu_count = c.cpus;
        m.virtualbox_version = "7.0.18";
        m.host_features_override = c.override_features;
        m.skip_client_version_rules = c.skip_rules;
        capture_stderr();
        int rc = m.create_vm();
        std::string log = captured_stderr();
        std::string label = std::string(c.features) + " / " + c.os + " / " + c.override_features;
        EXPECT_EQ(rc, c.result) << label;
        bool off = false, storage = false;
        for (const std::string& line : replay_lines()) {
            if (line.find("--hwvirtex off ") != std::string::npos) off = true;
            if (line.find("storagectl") != std::string::npos) storage = true;
        }
        EXPECT_EQ(off, c.hwvirtex_off) << label;
        // Storage controllers come after the acceleration step, so a refused machine must have no
        // storagectl line and an accepted one must.
        EXPECT_EQ(storage, c.result == 0) << label;
        size_t reasons = 0;
        for (const char* text : {no_ext, hyper, failed, legacy})
            if (log.find(text) != std::string::npos) ++reasons;
        // Comparing the count catches a reason that was logged but not listed; the loop below
        // catches one that was listed but not logged.
        EXPECT_EQ(reasons, c.lines.size()) << label << "\n" << log;
        for (const char* text : c.lines) EXPECT_NE(log.find(text), std::string::npos) << label << ": " << text;
        if (c.result == -178) {
            EXPECT_NE(log.find("ERROR: Invalid configuration.  VM type requires acceleration but the current "
                               "configuration cannot support it.\n"),
                      std::string::npos);
        }
    }
}

TEST_F(CreateVmTest, FailingStepEndsCreationButIgnoredStepsDoNot) {
    // The USB and description steps fail quietly; memory fails for good.
    vbox.reply("* --usb off*", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    vbox.reply("* --description *", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    // Attaching the bandwidth group is reported when it fails, and creation goes on.
    vbox.reply("* --nicbandwidthgroup1 *", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    machine.enable_shared_directory = true;
    capture_stderr();
    // Neither kind of failure stops creation: optional() ignores the result of a quiet step, and
    // add_bandwidth_group drops the result of its attach command after it has been reported.
    EXPECT_EQ(machine.create_vm(), 0);
    std::string reported = captured_stderr();
    EXPECT_EQ(reported.find("Error in modifyusb"), std::string::npos) << reported;
    EXPECT_EQ(reported.find("Error in modifydescription"), std::string::npos) << reported;
    // 0x80004005 read as a signed 32-bit number is -2147467259.
    EXPECT_NE(reported.find("Error in network throttle group (attach) for VM: -2147467259"), std::string::npos)
        << reported;
    // The shared folder step comes after the bandwidth group, so its command proves that creation
    // went on past the failure.
    EXPECT_TRUE(traced_contains("sharedfolder add"));

    TEMP_SLOT fresh;
    VBOX_MACHINE m;
    m.vm_base_name = "kavro_x";
    m.vm_cpu_count = "2";
    m.memory_size_mb = "4096";
    vbox.reply("* --memory *", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    // Drops the waits recorded for the first machine, so that the count at the end covers only
    // this one.
    fake.clock.clear_sleeps();
    capture_stderr();
    EXPECT_EQ(m.create_vm(), static_cast<int>(0x80004005u));
    std::string log = captured_stderr();
    EXPECT_NE(log.find("Error in modifymem for VM: -2147467259"), std::string::npos) << log;
    std::vector<std::string> lines = replay_lines();
    ASSERT_FALSE(lines.empty());
    // The memory command is the last line, so no later step ran after the required one failed.
    EXPECT_NE(lines.back().find("--memory 4096"), std::string::npos);
    EXPECT_EQ(lines.size(), 3u + 6u);  // create, description, cpus, then six memory attempts
    // Six attempts have five pauses of one second between them.
    EXPECT_EQ(fake.clock.sleeps(), std::vector<double>(5, 1.0));
}

// ERR_FWRITE (-105) is what creation returns; the -3 in the log is FloppyIO's own code for an
// image it could not make in a folder that does not exist.
TEST_F(CreateVmTest, FloppyImageThatCannotBeMadeEndsCreationBeforeAttaching) {
    machine.enable_floppyio = true;
    machine.floppy_image_filename = "no/such/folder/floppy.img";
    capture_stderr();
    EXPECT_EQ(machine.create_vm(), -105);
    std::string log = captured_stderr();
    EXPECT_NE(log.find(" Creating virtual floppy image failed.\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Error Code '-3' Error Message '"), std::string::npos) << log;
    // add_floppy stores the object before asking whether it is ready, so a failed one stays in the
    // machine. A set pointer therefore does not mean a usable floppy.
    EXPECT_TRUE(machine.floppy != nullptr);
    EXPECT_TRUE(traced_contains("--name \"Floppy Controller\" --add floppy "));
    // The controller was added several steps earlier with "--name"; only the attach command uses
    // "--storagectl" with this name.
    EXPECT_FALSE(traced_contains("--storagectl \"Floppy Controller\""));
}

// An empty interface list is no error: the adapter command is still sent, with "" as its value.
// When there are several interfaces, the first one listed, here eth0, is used.
TEST_F(CreateVmTest, BridgedModeWithoutInterfacesUsesAnEmptyName) {
    machine.network_bridged_mode = true;
    vbox.reply("* list bridgedifs*", "");
    ASSERT_EQ(machine.create_vm(), 0);
    EXPECT_TRUE(traced_contains(vm("modifyvm {vm} --nic1 bridged --cableconnected1 off ")));
    EXPECT_TRUE(traced_contains(vm("modifyvm {vm} --bridgeadapter1 \"\" ")));
    EXPECT_FALSE(traced_contains("--nic1 nat"));

    TEMP_SLOT fresh;
    VBOX_MACHINE m;
    m.vm_base_name = "kavro_x";
    m.network_bridged_mode = true;
    vbox.reply("* list bridgedifs*",
               "Name:            eth0\nGUID:            00000000-0000-0000-0000-000000000000\nDHCP:            Disabled\n\n"
               "Name:            wlan0\n");
    ASSERT_EQ(m.create_vm(), 0);
    EXPECT_TRUE(traced_contains("modifyvm \"kavro_x\" --bridgeadapter1 \"eth0\" "));
}

// Job texts may hold quotes, a semicolon, command substitutions, a backslash and a line break.
// Each must reach VBoxManage unchanged as one argument, with no part of it run by a shell.
TEST_F(CreateVmTest, HostileJobTextsStaySingleArguments) {
    const std::string hostile = "x\"; touch pwned_a; echo \"$(touch pwned_b)`touch pwned_c`\\\nnext";
    machine.os_name = hostile;
    machine.vm_description = hostile;
    machine.disk_image_filename = "disk " + hostile + ".vdi";
    ASSERT_EQ(machine.create_vm(), 0);
    bool saw_os = false, saw_description = false, saw_disk = false;
    for (const auto& args : vbox.calls()) {
        // Stopping one short of the end keeps `args[i + 1]` within the list.
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--ostype") saw_os = args[i + 1] == hostile;
            if (args[i] == "--description") saw_description = args[i + 1] == hostile;
            if (args[i] == "--medium") saw_disk = args[i + 1] == slot + "/disk " + hostile + ".vdi";
        }
    }
    EXPECT_TRUE(saw_os);
    EXPECT_TRUE(saw_description);
    EXPECT_TRUE(saw_disk);
    // The `touch` commands inside the text would leave these files behind if a shell had run them.
    for (const char* name : {"pwned_a", "pwned_b", "pwned_c"}) EXPECT_FALSE(TEMP_SLOT::exists(name)) << name;
}

// A bad count or size is the job's own fault: a final failure naming the
// value (-112), never the -178 that asks the volunteer to upgrade.
TEST_F(CreateVmTest, UnquotedNumbersMustBeDigits) {
    // The CPU count is checked first, so the memory cases need a good count to get as far as their
    // own check. "-1" fails because the minus sign is not a digit.
    struct Case {
        const char* cpus;
        const char* memory;
        const char* line;
    } cases[] = {
        {"2 --foo", "2048", " ERROR: Invalid CPU count '2 --foo' for VM.\n"},
        {"2;reboot", "2048", " ERROR: Invalid CPU count '2;reboot' for VM.\n"},
        {"2", "2048MB", " ERROR: Invalid memory size '2048MB' for VM.\n"},
        {"2", "-1", " ERROR: Invalid memory size '-1' for VM.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cpus) + " / " + c.memory);
        TEMP_SLOT fresh;
        VBOX_MACHINE m;
        m.vm_base_name = "kavro_x";
        m.vm_cpu_count = c.cpus;
        m.memory_size_mb = c.memory;
        capture_stderr();
        EXPECT_EQ(m.create_vm(), -112);
        std::string log = captured_stderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // The check is the first step, so a bad value ends creation before VBoxManage is asked for
        // anything and no machine is left registered.
        EXPECT_TRUE(replay_lines().empty());
    }
}

// An empty size passes the digit check and is handled in define_machine, which leaves the --memory
// command out instead of sending it without a value.
TEST_F(CreateVmTest, AMissingMemorySizeKeepsTheDefaultAndSaysSo) {
    machine.memory_size_mb = "";
    capture_stderr();
    ASSERT_EQ(machine.create_vm(), 0);
    std::string log = captured_stderr();
    for (const std::string& line : traced()) EXPECT_EQ(line.find("--memory"), std::string::npos) << line;
    EXPECT_NE(log.find(" NOTE: No memory size in the job file; the VM keeps VirtualBox's default.\n"),
              std::string::npos)
        << log;
}

TEST_F(CreateVmTest, RegisterVmNamesTheDefinitionFile) {
    // A leftover name must not matter, since register_vm sets `vm_name` from `vm_base_name` before
    // building the path.
    machine.vm_name = "something else";
    capture_stderr();
    EXPECT_EQ(machine.register_vm(), 0);
    std::string log = captured_stderr();
    EXPECT_EQ(machine.vm_name, machine.vm_base_name);
    EXPECT_EQ(traced(), std::vector<std::string>({"registervm \"" + slot +
                                                  "/kavro_0123456789abcdef/kavro_0123456789abcdef.vbox\" "}));
    EXPECT_NE(log.find(" Register VM. (kavro_0123456789abcdef, slot#3) \n"), std::string::npos);

    // Registering only sends the command; is_vm_file_present looks at the disk itself, so it stays
    // false until the file exists in the folder named after the machine.
    EXPECT_FALSE(machine.is_vm_file_present());
    mkdir("kavro_0123456789abcdef", 0755);
    TEMP_SLOT::write("kavro_0123456789abcdef/kavro_0123456789abcdef.vbox", "<VirtualBox/>");
    EXPECT_TRUE(machine.is_vm_file_present());
}
