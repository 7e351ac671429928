// `showvminfo --machinereadable`: the machine state line and its flags, the
// name line and the not-found verdict.
#include <string>

#include "fuzz/fuzz_support.h"
#include "vbox/host_query_parse.h"
#include "vbox/vm_state_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const std::string output = fuzz_text(data, size);
    // A starting value that must survive a failed parse; the else branch compares against it to
    // catch a state written without a match.
    std::string state = "unchanged";
    if (parse_vm_state(output, state)) {
        VM_STATE_FLAGS flags = vm_state_flags(state);
        // A known state may have no flag set, but an unknown one must have all five false.
        fuzz_require(flags.known || !(flags.online || flags.suspended || flags.saving ||
                                      flags.restoring || flags.crashed),
                     "unknown state sets flags");
    } else {
        fuzz_require(state == "unchanged", "state changed without a state line");
    }
    vminfo_names_machine(output, "guestpilot_vm");
    vminfo_says_not_found(output);
    return 0;
}
