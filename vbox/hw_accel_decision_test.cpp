/*
 * Runs a table of inputs through hw_accel_disable_reasons and compares the whole returned mask, so
 * a surplus bit fails a row just as a missing one does. The rows sit on both sides of the version
 * boundary, 7.2.15 and 7.2.16, and combine rules where two bits must appear together.
 */
#include "vbox/hw_accel_decision.h"

#include <gtest/gtest.h>

TEST(HwAccelDisableReasons, EachRuleAndItsBoundaries) {
    const std::string vmx = "fpu vme de pse tsc msr pae mce cx8 apic sep vmx sse2";
    const std::string svm = "fpu svm lahf_lm";
    struct CASE {
        // Rows fill these fields by position, so a reordered or inserted field must be matched in
        // each row.
        std::string features; bool client_rules; int major, minor, release;
        bool extensions_disabled; const char* cpus; int reasons;
    };
    // With "fpu", client 7.0.0 and one CPU, the missing extensions give 1 and the old client gives
    // 8, so the mask is 9.
    const CASE cases[] = {
        {vmx, true, 7, 2, 16, false, "2", 0},
        {svm, true, 8, 0, 0, false, "1", 0},
        {"fpu sse2", true, 7, 2, 16, false, "2", HW_ACCEL_NO_CPU_EXTENSIONS},
        {"", true, 7, 2, 16, false, "2", HW_ACCEL_NO_CPU_EXTENSIONS},
        {vmx + " hypervisor", true, 7, 4, 0, false, "4", HW_ACCEL_UNDER_HYPERVISOR},
        {"hypervisor", true, 7, 4, 0, false, "4", HW_ACCEL_NO_CPU_EXTENSIONS | HW_ACCEL_UNDER_HYPERVISOR},
        // Client 7.2.16 and newer: only a failed earlier run counts.
        {vmx, true, 7, 2, 16, true, "1", HW_ACCEL_FAILED_BEFORE},
        {vmx, true, 7, 3, 0, true, "2", HW_ACCEL_FAILED_BEFORE},
        // Older clients: one CPU is the legacy fallback; the flag is not asked.
        {vmx, true, 7, 2, 15, true, "1", HW_ACCEL_LEGACY_FALLBACK},
        {vmx, true, 6, 12, 99, false, "1", HW_ACCEL_LEGACY_FALLBACK},
        {vmx, true, 7, 2, 15, false, "2", 0},
        {vmx, true, 7, 2, 15, false, "10", 0},
        // Features measured by the driver itself: the client rules are skipped.
        {vmx, false, 0, 0, 0, true, "1", 0},
        {"fpu", false, 0, 0, 0, false, "1", HW_ACCEL_NO_CPU_EXTENSIONS},
        {"fpu", true, 7, 0, 0, false, "1", HW_ACCEL_NO_CPU_EXTENSIONS | HW_ACCEL_LEGACY_FALLBACK},
    };
    for (const CASE& c : cases) {
        // A fresh input for each row keeps values from leaking between cases.
        HW_ACCEL_INPUT in;
        in.processor_features = c.features;
        in.apply_client_rules = c.client_rules;
        in.client_major = c.major;
        in.client_minor = c.minor;
        in.client_release = c.release;
        in.vm_extensions_disabled = c.extensions_disabled;
        in.vm_cpu_count = c.cpus;
        // EXPECT lets the later rows run after a mismatch, and the message spells out the inputs
        // because rows have no names.
        EXPECT_EQ(hw_accel_disable_reasons(in), c.reasons)
            << c.features << " rules=" << c.client_rules << " " << c.major << "." << c.minor << "."
            << c.release << " disabled=" << c.extensions_disabled << " cpus=" << c.cpus;
    }
}
