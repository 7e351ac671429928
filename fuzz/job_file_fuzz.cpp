// vbox_job.xml from any bytes, read from the slot as the driver reads it.
// Whatever it accepts keeps memory_size_mb decimal and every forward on a
// real TCP port.
#include "driver/job_file.h"
#include "fuzz/fuzz_support.h"
#include "machine/job_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    fuzz_write_file("vbox_job.xml", data, size);
    VBOX_JOB job;
    parse_job_file(job);
    for (char c : job.memory_size_mb) fuzz_require(c >= '0' && c <= '9', "memory_size_mb not decimal");
    fuzz_require(job.port_forwards.size() <= 65535u * 64u, "port forwards without bound");
    for (const PORT_FORWARD& pf : job.port_forwards) {
        fuzz_require(pf.host_port <= 65535 && pf.guest_port <= 65535, "forward past port 65535");
    }
    return 0;
}
