// A VBOX_MACHINE in a fresh temporary slot, with the fake clock and a
// scripted VBoxManage installed: the common ground of the operation tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"
#include "vbox/testing/fake_vboxmanage.h"
#include "vbox/vbox_machine.h"

class MachineTest : public ::testing::Test {
protected:
    MachineTest() {
        machine.host_facts.slot = 3;
        machine.host_facts.client_major = 8;
        machine.host_facts.client_minor = 0;
        machine.host_facts.client_release = 2;
        machine.host_facts.processor_features = "fpu vme de pse msr pae vmx sse2";
        machine.get_slot_directory(slot);
        machine.vm_base_name = "kavro_0123456789abcdef";
        machine.vm_description = "result_7_0";
        machine.vm_cpu_count = "2";
        machine.memory_size_mb = "2048";
        machine.os_name = "Linux26_64";
        machine.disk_image_filename = "vm_image.vdi";
        machine.virtualbox_version = "7.0.18r162988";
        machine.virtualbox_guest_additions = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
    }

    // The command lines traced so far, without the "VBoxManage -q " prefix.
    std::vector<std::string> traced() const {
        std::vector<std::string> lines;
        for (const std::string& line : replay_lines())
            lines.push_back(line.compare(0, 14, "VBoxManage -q ") == 0 ? line.substr(14) : line);
        return lines;
    }
    // Whether some traced line contains `text`.
    bool traced_contains(const std::string& text) const {
        for (const std::string& line : traced())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Writes the machine log where VirtualBox keeps it: {vm}/Logs/VBox.log.
    void write_vm_log(const std::string& text) const {
        std::string folder = machine.vm_base_name;
        mkdir(folder.c_str(), 0755);
        mkdir((folder + "/Logs").c_str(), 0755);
        TEMP_SLOT::write(folder + "/Logs/VBox.log", text);
    }
    static std::string showvminfo(const std::string& state) {
        return "name=\"kavro_0123456789abcdef\"\nVMState=\"" + state +
               "\"\nVMStateChangeTime=\"2026-12-22T06:00:00.000000000\"\n";
    }

    TEMP_SLOT temp_slot;
    FAKE_CLOCK_SCOPE fake;
    FAKE_VBOXMANAGE vbox;
    VBOX_MACHINE machine;
    std::string slot;
};
