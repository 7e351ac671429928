// The common ground of the machine tests that run against the VirtualBox
// stand-in: its VBoxManage first on PATH, a VirtualBox home of the test's own
// inside a fresh slot, a 4 KiB disk image, client init data that allows
// hardware virtualization, and the fake clock. Each fake sleep also lets
// `real_pause_ms` real milliseconds pass so the stand-in's guest process makes
// progress. The environment and the init data are restored afterwards.
//
// Run through ctest: the stand-in is found by GUESTPILOT_BUILD_DIR.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_runner.h"

// Puts an environment variable back (or unsets it) when the scope ends.
class SAVED_ENV {
public:
    explicit SAVED_ENV(const char* name) : name_(name) {
        const char* value = getenv(name);
        had_ = value != nullptr;
        if (had_) value_ = value;
    }
    ~SAVED_ENV() {
        if (had_) {
            setenv(name_, value_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    SAVED_ENV(const SAVED_ENV&) = delete;
    SAVED_ENV& operator=(const SAVED_ENV&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string value_;
};

class STANDIN_MACHINE_TEST : public ::testing::Test {
protected:
    // Subclasses that add their own set-up call this first and return when
    // HasFatalFailure() is true.
    void SetUp() override {
        const char* build = getenv("GUESTPILOT_BUILD_DIR");
        ASSERT_NE(build, nullptr) << "run through ctest (GUESTPILOT_BUILD_DIR)";
        std::string bin = std::string(build) + "/testbed/vboxmanage/bin";
        ASSERT_EQ(access((bin + "/VBoxManage").c_str(), X_OK), 0) << bin;
        const char* path = getenv("PATH");
        setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        home = slot.file("vbox_home");
        mkdir(home.c_str(), 0755);
        setenv("VBOX_USER_HOME", home.c_str(), 1);

        facts.client_major = 8;
        facts.processor_features = "fpu pae vmx sse2";
        machine.host_facts = facts;

        fake.clock.on_sleep([this](double) {
            if (real_pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(real_pause_ms));
        });
        TEMP_SLOT::write("vm_image.vdi", std::string(4096, '\0'));
    }
    void TearDown() override {}

    // The stand-in's script of injected failures, in this test's home.
    void script(const std::string& text) const { TEMP_SLOT::write(home + "/vboxmanage-script.txt", text); }

    // Runs the tool directly, as a check from outside the machine object.
    static std::string tool(const std::string& arguments) {
        std::string output;
        vbm_popen("VBoxManage -q " + arguments, output);
        return output;
    }

    TEMP_SLOT slot;
    SAVED_ENV saved_path_{"PATH"};
    SAVED_ENV saved_home_{"VBOX_USER_HOME"};
    FAKE_CLOCK_SCOPE fake;
    // Not a synchronisation: the code under test waits on its own condition
    // in fake time; this only lets the stand-in's real processes run meanwhile.
    int real_pause_ms = 20;
    std::string home;
    // The client's facts every machine of the test is given.
    MACHINE_HOST_FACTS facts;
    VBOX_MACHINE machine;
};
