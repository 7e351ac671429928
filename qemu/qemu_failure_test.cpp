/*
 * Feeds sample QEMU messages and errno values to the classifiers and checks the class or verdict
 * that comes back. The message tests walk tables of cases and print the failing text, so a new
 * message needs just a new row. No QEMU is started and no files are read.
 */
#include "qemu/qemu_failure.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

// The KVM_CREATE_VM row also contains "failed to initialize kvm", so it fails if the pattern table
// is reordered to put the general KVM messages first. The signal 15 row and the empty text expect
// NONE.
TEST(QemuFailure, StartUpMessagesByClass) {
    struct CASE {
        const char* text;
        QEMU_START_FAILURE failure;
    } cases[] = {
        {"Could not access KVM kernel module: No such file or directory\n"
         "qemu-system-x86_64: failed to initialize kvm: No such file or directory",
         QEMU_START_FAILURE::NO_USABLE_KVM},
        {"qemu-system-x86_64: failed to initialize kvm: Permission denied", QEMU_START_FAILURE::NO_USABLE_KVM},
        {"qemu-system-x86_64: -accel kvm: invalid accelerator kvm", QEMU_START_FAILURE::NO_USABLE_KVM},
        {"ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy\n"
         "qemu-system-x86_64: failed to initialize kvm: Device or resource busy",
         QEMU_START_FAILURE::KVM_HELD},
        {"qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory",
         QEMU_START_FAILURE::NOT_ENOUGH_MEMORY},
        {"qemu-system-x86_64: -blockdev {...}: Could not open 'disk.qcow2': Permission denied",
         QEMU_START_FAILURE::UNREADABLE_IMAGE},
        {"qemu-system-x86_64: -blockdev {...}: Image is not in qcow2 format", QEMU_START_FAILURE::UNREADABLE_IMAGE},
        {"qemu-img: Could not open 'vm_image.vdi': Could not open 'vm_image.vdi': No such file or directory",
         QEMU_START_FAILURE::UNREADABLE_IMAGE},
        {"qemu-system-x86_64: Failed to get \"write\" lock\nIs another process using the image [disk.qcow2]?",
         QEMU_START_FAILURE::UNREADABLE_IMAGE},
        {"qemu-system-x86_64: terminating on signal 15 from pid 1", QEMU_START_FAILURE::NONE},
        {"", QEMU_START_FAILURE::NONE},
    };
    // EXPECT_EQ compares these const char* values as pointers. That works because both sides come
    // from qemu_start_failure_name, which returns the same literal for the same class; an expected
    // string written out here could differ in address though its text were equal.
    for (const auto& c : cases)
        EXPECT_EQ(qemu_start_failure_name(c.failure), qemu_start_failure_name(classify_qemu_failure(c.text))) << c.text;
}

// One unknown line is enough for false, as the warning after a VNC line shows. The last row has
// the VNC text in mid-line, which must not pass as the routine message.
TEST(QemuFailure, WhatACleanRunPrintsIsInformational) {
    struct CASE {
        const char* text;
        bool informational;
    } cases[] = {
        {"", true},
        {"VNC server running on 127.0.0.1:5900\n", true},
        {"VNC server running on ::1:5901\n\nqemu-system-x86_64: terminating on signal 15 from pid 4242 (guestpilot)\n",
         true},
        {"VNC server running on 127.0.0.1:5900\nqemu-system-x86_64: warning: host doesn't support requested feature\n",
         false},
        {"qemu-system-x86_64: -blockdev {...}: Could not open 'disk.qcow2': Permission denied", false},
        {"some VNC server running on 127.0.0.1:5900", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.informational, qemu_messages_are_informational(c.text)) << c.text;
}

// ENOMEM stands for the errors that say nothing about the program file itself.
TEST(QemuFailure, SpawnErrors) {
    EXPECT_EQ(QEMU_START_FAILURE::MISSING_BINARY, classify_spawn_error(ENOENT));
    EXPECT_EQ(QEMU_START_FAILURE::MISSING_BINARY, classify_spawn_error(EACCES));
    EXPECT_EQ(QEMU_START_FAILURE::NONE, classify_spawn_error(ENOMEM));
}

}  // namespace
