/*
 * Turns the reported processor features and client version into a mask of reasons, each rule
 * adding its bit independently of the others.
 */
#include "vbox/hw_accel_decision.h"

namespace {

bool contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

bool client_at_least_7_2_16(const HW_ACCEL_INPUT& in) {
    // The first differing part decides: 8.0.0 passes despite its lower minor, 6.12.99 does not.
    if (in.client_major != 7) return in.client_major > 7;
    if (in.client_minor != 2) return in.client_minor > 2;
    return in.client_release >= 16;
}

}  // namespace

int hw_accel_disable_reasons(const HW_ACCEL_INPUT& in) {
    int reasons = 0;
    const std::string& features = in.processor_features;
    if (!contains(features, "vmx") && !contains(features, "svm")) reasons |= HW_ACCEL_NO_CPU_EXTENSIONS;
    if (contains(features, "hypervisor")) reasons |= HW_ACCEL_UNDER_HYPERVISOR;
    if (in.apply_client_rules) {
        bool recent = client_at_least_7_2_16(in);
        if (recent && in.vm_extensions_disabled) reasons |= HW_ACCEL_FAILED_BEFORE;
        // Compared as text, so "10" or an empty count never matches.
        if (!recent && in.vm_cpu_count == "1") reasons |= HW_ACCEL_LEGACY_FALLBACK;
    }
    return reasons;
}
