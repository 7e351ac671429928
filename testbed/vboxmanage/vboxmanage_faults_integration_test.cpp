// The stand-in's refusals and scripted faults, as VirtualBox shows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testbed/vboxmanage/testing/standin_test_helpers.h"

namespace standin_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Adds nothing to the shared fixture; the type of its own gives the tests about refused commands
// their own suite name.
class StandinRefusals : public StandinTest {};

// Each case: what to do first, the refused command, and the result code group
// it must print (empty: refused without a code).
TEST_F(StandinRefusals, CommandsVirtualBoxRefusesAreRefused) {
    const std::string vm = "kavro_no";
    // An ASSERT that fails inside a helper only leaves the helper. This wrapper ends the test as
    // well, so the cases do not run against a machine that was not set up.
    ASSERT_NO_FATAL_FAILURE(create_vm(vm));
    // The second machine is there for the "disk of another machine" case. It gets a controller of
    // the same name, so that the refusal comes from the disk being in use and not from a missing
    // controller.
    ASSERT_EQ(0, vbm({"createvm", "--name", "kavro_other", "--basefolder", slot.path(), "--register"}).status);
    ASSERT_EQ(0, vbm({"storagectl", "kavro_other", "--name", "Hard Disk Controller", "--add", "ide"}).status);
    // `what` labels a failing case, `running` says that the machine must be up before the command,
    // and `code` is a piece of the expected output: a result code, or a message where the wording
    // matters more.
    struct CASE {
        const char* what;
        bool running;
        std::vector<std::string> command;
        std::string code;
    } cases[] = {
        {"unknown machine", false, {"modifyvm", "kavro_none", "--cpus", "1"}, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {"empty machine name", false, {"startvm", ""}, "Could not find a registered machine named ''"},
        {"second settings file", false,
         {"createvm", "--name", vm, "--basefolder", slot.path(), "--ostype", "Linux26", "--register"},
         "VBOX_E_FILE_ERROR (0x80bb0004)"},
        {"second controller of a name", false,
         {"storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"}, "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
        {"missing image", false,
         {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "1", "--device", "0", "--type",
          "hdd", "--medium", slot.file("nothing.vdi")},
         "Could not find file for the medium '" + slot.file("nothing.vdi") + "' (VERR_FILE_NOT_FOUND)"},
        {"disk of another machine", false,
         {"storageattach", "kavro_other", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
          "0", "--type", "hdd", "--medium", slot.file("vm_image.vdi")},
         "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
        {"port out of range", false,
         {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "2", "--device", "0", "--type",
          "dvddrive", "--medium", "emptydrive"},
         "E_INVALIDARG (0x80070057)"},
        {"attached medium", false, {"closemedium", "disk", slot.file("vm_image.vdi")}, "(0x80bb000c)"},
        {"same NAT host port", false, {"modifyvm", vm, "--natpf1", "web,tcp,127.0.0.1," + forward_port + ",,81"}, "(0x80070057)"},
        {"unknown bandwidth group", false, {"modifyvm", vm, "--nicbandwidthgroup1", "nope"}, "(0x80bb0001)"},
        {"restore without snapshot", false, {"snapshot", vm, "restorecurrent"}, ""},
        {"pause when stopped", false, {"controlvm", vm, "pause"}, ""},
        {"modifyvm while running", true, {"modifyvm", vm, "--cableconnected1", "off"},
         "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"},
        {"storagectl while running", true, {"storagectl", vm, "--name", "X", "--add", "sata"}, "(0x80bb0007)"},
        {"second start", true, {"startvm", vm, "--type", "headless"}, "(0x80bb0007)"},
        {"unregister while running", true, {"unregistervm", vm, "--delete"}, "(0x80bb0007)"},
        {"resume when running", true, {"controlvm", vm, "resume"}, "VBOX_E_INVALID_VM_STATE (0x80bb0002)"},
        {"restore while running", true, {"snapshot", vm, "restorecurrent"}, ""},
    };
    // The cases share one machine and none of them stops it, so those that need it stopped have to
    // come before the first one with `running` set. A new case for a stopped machine belongs above
    // that point.
    for (const CASE& c : cases) {
        // The first running case starts the machine and the later ones find it up. Starting it
        // each time would fail, as the "second start" case shows.
        if (c.running && state(vm) != "running") {
            ASSERT_EQ(0, vbm({"startvm", vm, "--type", "headless"}).status);
        }
        RUN run = vbm(c.command);
        EXPECT_NE(0, run.status) << c.what;
        if (c.code.empty()) {
            // Result codes are printed in the form "(0x80bb0007)", so the absence of "(0x" shows
            // that the refusal came without one.
            EXPECT_THAT(run.output, Not(HasSubstr("(0x"))) << c.what;
        } else {
            EXPECT_THAT(run.output, HasSubstr(c.code)) << c.what;
            EXPECT_THAT(run.output, HasSubstr("VBoxManage: error: ")) << c.what;
        }
    }
    // Refused commands changed nothing.
    RUN info = vbm({"showvminfo", vm, "--machinereadable"});
    // The refused modifyvm asked for "off", so "on" shows that it left no trace. The machine must
    // also have survived the refused unregistervm, and no refused storagectl may have added a
    // controller.
    EXPECT_EQ("on", field(info.output, "cableconnected1"));
    EXPECT_EQ("running", field(info.output, "VMState"));
    EXPECT_THAT(info.output, Not(HasSubstr("storagecontrollername2")));
}

// Counterpart to the modifyvm refusal above: a running machine takes its changes through controlvm
// and bandwidthctl, and showvminfo must report them at once.
TEST_F(StandinRefusals, RuntimeChangesGoThroughControlvm) {
    const std::string vm = "kavro_rt";
    ASSERT_NO_FATAL_FAILURE(create_vm(vm));
    // The group is assigned before the start because modifyvm is refused once the machine runs.
    ASSERT_EQ(0, vbm({"modifyvm", vm, "--nicbandwidthgroup1", vm + "_net"}).status);
    ASSERT_EQ(0, vbm({"startvm", vm}).status);
    EXPECT_EQ(0, vbm({"controlvm", vm, "setlinkstate1", "off"}).status);
    EXPECT_EQ(0, vbm({"controlvm", vm, "cpuexecutioncap", "40"}).status);
    EXPECT_EQ(0, vbm({"bandwidthctl", vm, "set", vm + "_net", "--limit", "100K"}).status);
    RUN info = vbm({"showvminfo", vm, "--machinereadable"});
    EXPECT_EQ("off", field(info.output, "cableconnected1"));
    EXPECT_EQ("kavro_rt_net", field(info.output, "nicbandwidthgroup1"));
    // cpuexecutioncap is compared as a whole line, line breaks included, so a value such as 400
    // would not pass for 40.
    EXPECT_THAT(info.output, HasSubstr("\ncpuexecutioncap=40\n"));
    // The "*" stands for the device name, here "E1000#0", which the caller need not know
    // beforehand.
    RUN stats = vbm({"debugvm", vm, "statistics", "--pattern", "/Devices/*/TransmitBytes"});
    EXPECT_THAT(stats.output, HasSubstr("<Counter c=\"0\" unit=\"bytes\" name=\"/Devices/E1000#0/TransmitBytes\"/>"));
    ASSERT_EQ(0, vbm({"controlvm", vm, "poweroff"}).status);
    // Powering off does not release the group: the network card's setting still names it, so
    // removal is refused with the "object in use" code.
    EXPECT_THAT(vbm({"bandwidthctl", vm, "remove", vm + "_net"}).output, HasSubstr("(0x80bb000c)"));
}

// The same shared fixture under a second suite name, for tests that mostly write a script first
// and then watch how commands or the guest react.
class StandinScript : public StandinTest {};

TEST_F(StandinScript, HostQueriesBreakAsScripted) {
    // An empty script stands for the healthy host, so the table shows the normal output next to
    // the scripted one.
    struct CASE {
        std::string script;
        std::vector<std::string> command;
        std::string expected;      // printed
        std::string not_expected;  // not printed ("" = no check)
    } cases[] = {
        {"", {"--version"}, "6.1.50r161033\n", ""},
        {"version 4.3.0r93012\nversion-warning WARNING: Environment variable LOGNAME or USER does not "
         "correspond to effective user id.\n",
         {"--version"},
         "WARNING: Environment variable LOGNAME or USER does not correspond to effective user id.\n4.3.0r93012\n", ""},
        {"", {"list", "hostinfo"}, "\nProcessor count: ", "WARNING"},
        {"hostinfo no-processor-count\n", {"list", "hostinfo"}, "Processor online count: ", "Processor count:"},
        {"hostinfo vboxdrv-warning\n", {"list", "hostinfo"}, "WARNING: The vboxdrv kernel module is not loaded.", ""},
        {"", {"list", "extpacks"}, "Oracle VM VirtualBox Extension Pack\n", ""},
        {"", {"list", "extpacks"}, "VRDE Module:  VBoxVRDP\n", ""},
        {"extpack none\n", {"list", "extpacks"}, "Extension Packs: 0\n", "VBoxVRDP"},
        {"bridgedifs eth7 eth8\n", {"list", "bridgedifs"}, "Name:            eth7\n", ""},
        {"guest-additions /opt/additions.iso\n", {"list", "systemproperties"},
         "Default Guest Additions ISO:     /opt/additions.iso\n", ""},
    };
    // The script is set anew for every case, the empty ones included, so that a case does not
    // inherit the directives of the one before it.
    for (const CASE& c : cases) {
        script(c.script);
        RUN run = vbm(c.command);
        // Even the broken answers exit with 0. The fault lies in the text alone, so a caller that
        // looks only at the status would miss it.
        EXPECT_EQ(0, run.status) << c.script;
        EXPECT_THAT(run.output, HasSubstr(c.expected)) << c.script;
        // Every string contains the empty one, so without this test a case with nothing to exclude
        // would fail.
        if (!c.not_expected.empty()) {
            EXPECT_THAT(run.output, Not(HasSubstr(c.not_expected))) << c.script;
        }
    }
    // Kept out of the table because its expected text is empty: a substring check would accept any
    // output there, so this one compares for equality.
    script("hostinfo empty\n");
    EXPECT_EQ("", vbm({"list", "hostinfo"}).output);
}

// Pins the usual order of the locale variables: LC_ALL decides before LC_MESSAGES, and that before
// LANG. An empty variable counts as not set, which is why the second and third cases fall through
// to the next one.
TEST_F(StandinScript, GermanHostTranslatesLabelsWhenTheLocaleSaysSo) {
    script("translations on\n");
    struct CASE {
        std::vector<std::string> env;
        bool german;
    } cases[] = {
        {{"LC_ALL=de_DE.UTF-8", "LANG=en_US.UTF-8"}, true},
        {{"LC_ALL=", "LC_MESSAGES=de_AT.UTF-8", "LANG=C"}, true},
        {{"LC_ALL=", "LC_MESSAGES=", "LANG=de_DE.UTF-8"}, true},
        {{"LC_ALL=C", "LANG=de_DE.UTF-8"}, false},
        {{"LC_ALL=", "LC_MESSAGES=en_GB.UTF-8", "LANG=de_DE.UTF-8"}, false},
    };
    // Both labels are checked in each case, so output that carries both, or neither, fails too.
    for (const CASE& c : cases) {
        std::string out = vbm({"list", "hostinfo"}, c.env).output;
        EXPECT_EQ(!c.german, out.find("Processor count:") != std::string::npos) << c.env[0] << c.env[1];
        EXPECT_EQ(c.german, out.find("Anzahl der Prozessoren:") != std::string::npos) << c.env[0] << c.env[1];
    }
    // Errors are translated only in their prefix: "Fehler" replaces "error" while the message
    // itself stays English.
    EXPECT_THAT(vbm({"showvminfo", "x"}, {"LANG=de_DE.UTF-8", "LC_ALL=", "LC_MESSAGES="}).output,
                HasSubstr("VBoxManage: Fehler: Could not find a registered machine named 'x'"));
    // The locale alone is not enough. With translations off, a German LC_ALL still gives the
    // English label.
    script("translations off\n");
    EXPECT_THAT(vbm({"list", "hostinfo"}, {"LC_ALL=de_DE.UTF-8"}).output, HasSubstr("Processor count:"));
}

TEST_F(StandinScript, CommandsFailAsOftenAsScripted) {
    // Four independent counters: one runs out after two uses, one has no end, and two are good for
    // one use each.
    script("fail 2 0x80BB0007 modifyvm * --cpus *\n"
           "fail always 0x80080005 list systemproperties\n"
           "fail 1 RPC_S_SERVER_UNAVAILABLE snapshot * restorecurrent\n"
           "fail 1 0x80004005 --version\n");
    const std::string vm = "kavro_flaky";
    // A plain createvm matches none of the four patterns, so the counts are still whole when the
    // checks begin.
    ASSERT_EQ(0, vbm({"createvm", "--name", vm, "--basefolder", slot.path(), "--register"}).status);
    // These two attempts use up "fail 2". The same command then has to succeed right after the
    // loop, which proves that the count ends where the script says.
    for (int attempt = 0; attempt < 2; ++attempt) {
        RUN refused = vbm({"modifyvm", vm, "--cpus", "2"});
        EXPECT_EQ(1, refused.status);
        EXPECT_THAT(refused.output, HasSubstr("The machine 'kavro_flaky' is already locked for a session"));
        EXPECT_THAT(refused.output, HasSubstr("(0x80bb0007)"));
    }
    EXPECT_EQ(0, vbm({"modifyvm", vm, "--cpus", "2"}).status);
    // The search text "\ncpus=" is 6 characters long, so the offset lands on the value, and one
    // digit is enough for the "2" that was set. The leading line break keeps keys that merely end
    // in "cpus=" from matching.
    EXPECT_EQ("2", vbm({"showvminfo", vm, "--machinereadable"}).output.substr(
                       vbm({"showvminfo", vm, "--machinereadable"}).output.find("\ncpus=") + 6, 1));
    EXPECT_EQ(0, vbm({"modifyvm", vm, "--memory", "64"}).status);
    // Repeating the query tells "always" from a small count; every round must fail with the same
    // code.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_THAT(vbm({"list", "systemproperties"}).output,
                    HasSubstr("Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed"));
    }
    RUN rpc = vbm({"snapshot", vm, "restorecurrent"});
    // The scripted name is printed in place of a number, so a caller that searches only for
    // "(0x...)" finds nothing in this error.
    EXPECT_THAT(rpc.output, HasSubstr("RPC_S_SERVER_UNAVAILABLE"));
    EXPECT_THAT(rpc.output, Not(HasSubstr("(0x")));
    // Even the version query can fail. Its single scripted failure is spent here, so the next call
    // gives the plain version again, compared as a whole.
    EXPECT_THAT(vbm({"--version"}).output, HasSubstr("(0x80004005)"));
    EXPECT_EQ("6.1.50r161033\n", vbm({"--version"}).output);
    // The call log records each result.
    EXPECT_THAT(TEMP_SLOT::read(home + "/vboxmanage-calls.log"),
                HasSubstr("argv: \"-q\" \"modifyvm\" \"kavro_flaky\" \"--cpus\" \"2\" | exit: 1 | code: 0x80bb0007\n"));
}

TEST_F(StandinScript, CommandsHangOrAnswerLateAsOftenAsScripted) {
    // The short hang-seconds replaces the default of 3600, with which the first command would wait
    // for an hour.
    script("hang 1 list vms\nhang-seconds 0.05\nslow 0.05 1 createvm *\n");
    RUN hung = vbm({"list", "vms"});
    // A hang ends in failure without any text, so the exit status is the only sign the caller
    // gets.
    EXPECT_EQ(1, hung.status);
    EXPECT_EQ("", hung.output) << "a hung command prints nothing";
    EXPECT_EQ(0, vbm({"list", "vms"}).status) << "once";
    const std::string vm = "kavro_late";
    // In contrast to the hang, a slow command does its work after the wait: it exits with 0, and
    // the machine shows up in the list below.
    EXPECT_EQ(0, vbm({"createvm", "--name", vm, "--basefolder", slot.path(), "--register"}).status);
    EXPECT_THAT(vbm({"list", "vms"}).output, HasSubstr("\"kavro_late\""));
    // The log states the wait in whole seconds, so 0.05 reads as 0. The code is zero although the
    // exit status is 1, because a hung command gives no result code.
    EXPECT_THAT(TEMP_SLOT::read(home + "/vboxmanage-calls.log"),
                HasSubstr("# hung for 0 s\nargv: \"-q\" \"list\" \"vms\" | exit: 1 | code: 0x00000000\n"));
}

TEST_F(StandinScript, ScriptLinesNotUnderstoodAreNotedInTheCallLog) {
    // Two known directives with bad arguments and one unknown directive; the parser lists them all
    // in the same way.
    script("fail 0 0x80BB0007 modifyvm *\nhostinfo broken\nfrobnicate\n");
    // Script mistakes do not make commands fail, so the call log is where a mistyped directive
    // becomes visible.
    EXPECT_EQ(0, vbm({"list", "hostinfo"}).status);
    std::string calls = TEMP_SLOT::read(home + "/vboxmanage-calls.log");
    // The text after "# " is the parser's own "line N: text" entry, so the number points to the
    // place in the script.
    EXPECT_THAT(calls, HasSubstr("# line 1: fail 0 0x80BB0007 modifyvm *\n"));
    EXPECT_THAT(calls, HasSubstr("# line 2: hostinfo broken\n"));
    EXPECT_THAT(calls, HasSubstr("# line 3: frobnicate\n"));
}

TEST_F(StandinScript, StartFailsWithTheHypervisorStatusInTheLog) {
    const std::string vm = "kavro_nostart";
    ASSERT_NO_FATAL_FAILURE(create_vm(vm));
    // One machine serves all the statuses. That works because a failed start leaves it in
    // "poweroff", from where the next round can start it again.
    for (std::string status : {"VERR_SVM_DISABLED", "VERR_VMX_NO_VMX", "VERR_VMX_IN_VMX_ROOT_MODE",
                               "VERR_EM_NO_MEMORY"}) {
        script("start-fails " + status + "\n");
        RUN run = vbm({"startvm", vm, "--type", "headless"});
        EXPECT_EQ(1, run.status) << status;
        // The expected text runs across the line break, which fixes the order: the status closes
        // the first error line and the Details line follows directly.
        EXPECT_THAT(run.output, HasSubstr("(" + status + ")\nVBoxManage: error: Details: code NS_ERROR_FAILURE "
                                          "(0x80004005), component ConsoleWrap, interface IConsole\n"));
        std::string log = vm_log(vm);
        // The log writes the code with a capital "0X", unlike the console output, so the two texts
        // cannot share one pattern.
        EXPECT_THAT(log, HasSubstr("Power up failed (vrc=" + status + ", rc=NS_ERROR_FAILURE (0X80004005))"));
        // The process id is logged even when the start fails, so its presence is no proof of a
        // running machine.
        EXPECT_THAT(log, HasSubstr("Process ID: "));
        EXPECT_EQ("poweroff", state(vm)) << status;
    }
}

TEST_F(StandinRefusals, ARunningMachineHoldsItsForwardedPortsAndASecondOneCannotStart) {
    const std::string first = "kavro_port_a", second = "kavro_port_b";
    ASSERT_NO_FATAL_FAILURE(create_vm(first));
    ASSERT_EQ(0, vbm({"createvm", "--name", second, "--basefolder", slot.path(), "--register"}).status);
    // A port that is free now (the stand-in then binds it on 127.0.0.1).
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and bind lets the system choose a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address));
    socklen_t length = sizeof address;
    // Reads back the port that the system chose; `address` held 0 until now.
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    std::string port = std::to_string(ntohs(address.sin_port));
    // The probe has to let go of the port, or the first startvm could not bind it.
    close(probe);
    // Both machines accept the same host port while they are off. The clash shows only at the
    // start, when the port is really taken.
    for (const std::string& vm : {first, second}) {
        ASSERT_EQ(0, vbm({"modifyvm", vm, "--natpf1", "web,tcp,127.0.0.1," + port + ",,80"}).status);
    }
    ASSERT_EQ(0, vbm({"startvm", first, "--type", "headless"}).status);
    RUN refused = vbm({"startvm", second, "--type", "headless"});
    EXPECT_EQ(1, refused.status);
    // The message names the host port first and then the guest port, 80, from the rule above.
    EXPECT_THAT(refused.output, HasSubstr("failed to set up redirection of " + port + " to 80"));
    EXPECT_THAT(refused.output, HasSubstr("VERR_NAT_REDIR_SETUP"));
    // The refused start must leave the second machine off, so that it can be started later without
    // any repair.
    EXPECT_EQ("poweroff", state(second));
    // Once the first is off, the port is free for the second.
    ASSERT_EQ(0, vbm({"controlvm", first, "poweroff"}).status);
    EXPECT_EQ(0, vbm({"startvm", second, "--type", "headless"}).status);
    // Tidies up after the checks, so its result is not looked at.
    vbm({"controlvm", second, "poweroff"});
}

TEST_F(StandinRefusals, DamagedRegistryIsReportedAndLeftAlone) {
    ASSERT_NO_FATAL_FAILURE(create_vm("kavro_damaged"));
    std::string registry = TEMP_SLOT::read(home + "/vboxmanage-registry.txt");
    // Cuts the registry off just before its "end" line, as if writing it had stopped early. What
    // remains still looks like ordinary entries.
    std::string damaged = registry.substr(0, registry.find("\nend\n"));
    TEMP_SLOT::write(home + "/vboxmanage-registry.txt", damaged);
    // A changing command is used on purpose: it would normally write the registry, which makes the
    // comparison at the end meaningful.
    RUN run = vbm({"modifyvm", "kavro_damaged", "--cpus", "1"});
    EXPECT_EQ(1, run.status);
    EXPECT_THAT(run.output, HasSubstr("is damaged"));
    EXPECT_THAT(run.output, HasSubstr("(0x80004005)"));
    // Compared in full: the damaged text must be neither repaired nor overwritten, so whatever it
    // still holds is kept.
    EXPECT_EQ(damaged, TEMP_SLOT::read(home + "/vboxmanage-registry.txt"));
}

TEST_F(StandinRefusals, BridgedMachineNeedsAnExistingHostInterface) {
    // Scripts the host's interface list, so the test does not depend on the interfaces of the
    // computer it runs on.
    script("bridgedifs eth7\n");
    const std::string vm = "kavro_bridged";
    ASSERT_NO_FATAL_FAILURE(create_vm(vm));
    ASSERT_EQ(0, vbm({"modifyvm", vm, "--nic1", "bridged", "--cableconnected1", "off"}).status);
    // An empty adapter name is accepted while the machine is configured. The interface is looked
    // up at startvm, which is where the error has to appear.
    ASSERT_EQ(0, vbm({"modifyvm", vm, "--bridgeadapter1", ""}).status);
    RUN refused = vbm({"startvm", vm, "--type", "headless"});
    EXPECT_EQ(1, refused.status);
    EXPECT_THAT(refused.output, HasSubstr("Nonexistent host networking interface, name '' "
                                          "(VERR_INTNET_FLT_IF_NOT_FOUND)"));
    EXPECT_THAT(refused.output, HasSubstr("(0x80004005)"));
    EXPECT_EQ("poweroff", state(vm));
    // Naming the one scripted interface is the only change, so the successful start shows that the
    // adapter was the sole obstacle.
    ASSERT_EQ(0, vbm({"modifyvm", vm, "--bridgeadapter1", "eth7"}).status);
    EXPECT_EQ(0, vbm({"startvm", vm, "--type", "headless"}).status);
    EXPECT_EQ("running", state(vm));
}

// Each guest ends by itself 0.2 seconds into its run. The final state has to tell an orderly
// power-off from an abort.
TEST_F(StandinScript, GuestEndsAsScripted) {
    struct CASE {
        std::string script;
        std::string final_state;
        std::string log_text;
    } cases[] = {
        {"guest-poweroff-after 0.2\n", "poweroff", "Console: Machine state changed to 'PoweredOff'"},
        {"guest-abort-after 0.2\n", "aborted", "Console: Machine state changed to 'Running'"},
    };
    const std::string vm = "kavro_ends";
    ASSERT_NO_FATAL_FAILURE(create_vm(vm));
    // Both cases use the same machine, so the second one also shows that it starts again after a
    // scripted power-off. The script is written before startvm so that it covers the whole run.
    for (const CASE& c : cases) {
        script(c.script);
        ASSERT_EQ(0, vbm({"startvm", vm, "--type", "headless"}).status) << c.script;
        int pid = vm_pid(vm);
        // The end comes at a time the test does not control, so it waits for the process to go
        // before it reads the state and the log.
        EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << c.script;
        EXPECT_EQ(c.final_state, state(vm)) << c.script;
        EXPECT_THAT(vm_log(vm), HasSubstr(c.log_text)) << c.script;
    }
}

TEST_F(StandinScript, KilledGuestReadsAborted) {
    const std::string vm = "kavro_killed";
    ASSERT_NO_FATAL_FAILURE(create_vm(vm));
    ASSERT_EQ(0, vbm({"startvm", vm, "--type", "headless"}).status);
    int pid = vm_pid(vm);
    ASSERT_TRUE(process_alive(pid));
    // SIGKILL cannot be caught, so the process has no chance to record its own end. "aborted" must
    // come from noticing that it is gone.
    kill(pid, SIGKILL);
    // Polled, because kill returns once the signal is sent and the process may vanish a little
    // later.
    EXPECT_TRUE(eventually([&] { return state(vm) == "aborted"; }));
    // An aborted machine starts again.
    EXPECT_EQ(0, vbm({"startvm", vm, "--type", "headless"}).status);
    EXPECT_EQ("running", state(vm));
}

TEST_F(StandinScript, IgnoredPowerOffLeavesTheMachineRunning) {
    script("ignore-poweroff\n");
    const std::string vm = "kavro_stubborn";
    ASSERT_NO_FATAL_FAILURE(create_vm(vm));
    ASSERT_EQ(0, vbm({"startvm", vm, "--type", "headless"}).status);
    // Taken while the machine is known to run; it serves both the check that the process lives on
    // and the kill at the end.
    int pid = vm_pid(vm);
    // The command reports success and full progress although the machine keeps running, so a
    // caller has to check the state afterwards.
    RUN off = vbm({"controlvm", vm, "poweroff"});
    EXPECT_EQ(0, off.status);
    EXPECT_THAT(off.output, HasSubstr("100%"));
    kavro_sleep(0.3);  // not a wait for something: shows the guest does NOT stop within a bound
    // Checked twice, by the reported state and by the process itself, since either could be wrong
    // alone.
    EXPECT_EQ("running", state(vm));
    EXPECT_TRUE(process_alive(pid));
    kill(pid, SIGKILL);  // what the program does when a machine will not stop
    EXPECT_TRUE(eventually([&] { return state(vm) == "aborted"; }));
}

TEST_F(StandinScript, GuestLogTextsAppearAsScripted) {
    script("guest-oom-after 0.1\nno-process-id\n");
    const std::string vm = "kavro_oom";
    ASSERT_NO_FATAL_FAILURE(create_vm(vm));
    ASSERT_EQ(0, vbm({"startvm", vm, "--type", "headless"}).status);
    // Waiting for this text first also makes the next check sound: the log has grown past its
    // beginning when the process id line is looked for.
    EXPECT_TRUE(eventually([&] { return vm_log(vm).find("EXIT_OUT_OF_MEMORY") != std::string::npos; }));
    EXPECT_THAT(vm_log(vm), Not(HasSubstr("Process ID:")));
    EXPECT_THAT(vm_log(vm), HasSubstr("VMMDev: Guest Log: "));
}

// A guest must not outlive the home directory that holds its registry, or removed test directories
// would leave processes behind.
TEST_F(StandinScript, GuestLeavesWhenItsRegistryIsGone) {
    const std::string vm = "kavro_orphan";
    ASSERT_NO_FATAL_FAILURE(create_vm(vm));
    ASSERT_EQ(0, vbm({"startvm", vm, "--type", "headless"}).status);
    int pid = vm_pid(vm);
    // Without this check, a guest that had died early would pass the test for the wrong reason.
    ASSERT_TRUE(process_alive(pid));
    remove_tree(home);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
}

}  // namespace
}  // namespace standin_testing
