// vbox_checkpoint.txt from any bytes, read the way the driver resumes a job:
// either all four values are taken or the job starts from zero.
#include "driver/state_file.h"
#include "fuzz/fuzz_support.h"
#include "machine/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    fuzz_write_file(STATE_FILE_NAME, data, size);
    STATE_FILE_VALUES values;
    const bool complete = read_state_file(STATE_FILE_NAME, values);

    MACHINE_CONFIG vm;
    vm.pf_host_port = 8080;
    vm.remote_desktop_port = 3389;
    double elapsed = -1, cpu = -1;
    read_checkpoint(elapsed, cpu, vm);
    if (complete) {
        fuzz_require(vm.pf_host_port == values.pf_host_port, "web port not taken from the file");
    } else {
        fuzz_require(elapsed == 0 && cpu == 0 && vm.pf_host_port == 0 && vm.remote_desktop_port == 0,
                     "an incomplete state file left values behind");
    }
    return 0;
}
