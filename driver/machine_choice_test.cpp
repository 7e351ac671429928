#include "driver/machine_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(MachineChoice, TheCommandLineHoldsOverTheJobFileAndVirtualBoxIsTheDefault) {
    struct Case {
        const char* command_line;
        const char* job_file;
        const char* acceleration;
        const char* hypervisor;
        const char* source;
        const char* mode;
        size_t notes;
    } cases[] = {
        {"", "", "", "virtualbox", "", "auto", 0},
        {"", "qemu", "", "qemu", "the job file", "auto", 0},
        {"qemu", "", "tcg", "qemu", "the command line", "tcg", 0},
        {"qemu", "virtualbox", "KVM", "qemu", "the command line", "kvm", 0},
        {"virtualbox", "qemu", "", "virtualbox", "the command line", "auto", 0},
        // A command line value that names nothing is passed over, with a note.
        {"xen", "qemu", "", "qemu", "the job file", "auto", 1},
        {"xen", "", "fast", "virtualbox", "", "auto", 2},
        // The job file's own bad value is left to its parser.
        {"", "kvm", "", "virtualbox", "", "auto", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command_line) + "|" + c.job_file + "|" + c.acceleration);
        std::vector<std::string> notes;
        MACHINE_CHOICE choice = choose_machine(c.command_line, c.job_file, c.acceleration, notes);
        EXPECT_EQ(c.hypervisor, choice.hypervisor);
        EXPECT_EQ(c.source, choice.source);
        EXPECT_EQ(c.mode, choice.acceleration);
        EXPECT_EQ(c.notes, notes.size());
    }
}

TEST(MachineChoice, EachHypervisorMakesItsOwnMachine) {
    MACHINE_CHOICE qemu;
    qemu.hypervisor = "qemu";
    // VirtualBox's session lock result means something to its machine only.
    const int session_locked = static_cast<int>(0x80BB0007);
    EXPECT_FALSE(make_machine(qemu)->is_session_lock_error(session_locked));
    std::unique_ptr<MACHINE> vbox = make_machine();
    EXPECT_TRUE(vbox->is_session_lock_error(session_locked));
    VERSION_REFUSAL refusal;
    EXPECT_TRUE(vbox->check_version(refusal));
    // Only the VirtualBox machine has these version rules.
    std::string version;
    EXPECT_FALSE(virtualbox_version_usable("4.3.0\n", version));
    EXPECT_EQ("4.3.0", version);
}

}  // namespace
