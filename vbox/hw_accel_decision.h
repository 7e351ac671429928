// Whether a new machine must run without hardware virtualization, and why.
#pragma once

#include <string>

// One bit per reason; several may hold at once.
enum HW_ACCEL_REASON {
    HW_ACCEL_NO_CPU_EXTENSIONS = 1,   // the features list neither "vmx" nor "svm"
    HW_ACCEL_UNDER_HYPERVISOR = 2,    // the features list "hypervisor"
    HW_ACCEL_FAILED_BEFORE = 4,       // client 7.2.16+ reports a failed earlier run
    HW_ACCEL_LEGACY_FALLBACK = 8,     // client older than 7.2.16 and one CPU
};

struct HW_ACCEL_INPUT {
    std::string processor_features;  // lower case, as the host reports them
    // The client-version rules hold only for features reported by the client;
    // with features the driver measured itself there is no client to ask.
    bool apply_client_rules = true;
    int client_major = 0, client_minor = 0, client_release = 0;
    bool vm_extensions_disabled = false;
    std::string vm_cpu_count;
};

// The reasons that hold (0: acceleration may stay on).
int hw_accel_disable_reasons(const HW_ACCEL_INPUT& input);
