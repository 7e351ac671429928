// The files the guest writes into the shared folder: its progress file and a
// trickle trigger file. The progress taken stays within 0..1; a trigger is
// sent whole (it is small here) and deleted.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "driver/side_channels.h"
#include "driver/testing/fake_job.h"
#include "fuzz/fuzz_support.h"
#include "machine/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const uint8_t mode = fuzz_take_byte(data, size);
    mkdir("shared", 0755);
    MACHINE_CONFIG vm;
    if (mode & 1) {
        vm.fraction_done_filename = "shared/progress";
        fuzz_write_file("shared/progress", data, size);
        double fraction = (mode & 2) ? 0.25 : -1;
        const double start = fraction;
        read_fraction_done(fraction, vm);
        fuzz_require(fraction >= 0 && fraction <= 1, "progress outside 0..1");
        // The read that skips an unchanged file takes what the plain one took.
        PROGRESS_FILE_SEEN seen;
        double cached = start;
        for (int pass = 0; pass < 3; ++pass) read_fraction_done(cached, vm, seen);
        fuzz_require(cached == fraction, "the cached progress read differs from the plain one");
    } else {
        vm.trickle_trigger_files.push_back("result");
        fuzz_write_file("shared/result", data, size);
        FAKE_JOB actions;
        DRIVER_STATE state;
        check_trickle_triggers(vm, "shared", state, actions);
        fuzz_require(access("shared/result", F_OK) != 0, "trigger file left behind");
        fuzz_require(actions.trickles.size() == 1, "trigger not sent once");
        fuzz_require(actions.trickles[0].first == "result", "trigger sent under another variety");
        fuzz_require_equal(fuzz_text(data, size), actions.trickles[0].second, "trigger text changed");
    }
    return 0;
}
