// VBox.log text: the hypervisor's process id, line time stamps and the guest
// lines newer than the last one echoed (the mark only moves forward).
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/int_scan.h"
#include "vbox/vbox_log_parse.h"
#include "vbox/vm_process_id_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const std::string log = fuzz_text(data, size);

    int pid = -7;
    if (parse_vm_process_id(log, pid) == 0) {
        fuzz_require(pid > 0, "process id not positive");
    } else {
        fuzz_require(pid == -7, "process id changed on failure");
    }

    VBOX_TIMESTAMP stamp;
    parse_log_timestamp(log, stamp);

    VBOX_TIMESTAMP last;
    const std::vector<std::string> lines = take_new_guest_lines(log, last);
    for (const std::string& line : lines) {
        fuzz_require(line.compare(0, 10, "Guest Log:") == 0, "echoed line is no guest line");
    }
    const VBOX_TIMESTAMP mark = last;
    const std::vector<std::string> again = take_new_guest_lines(log, last);
    fuzz_require(again.empty(), "guest lines echoed twice");
    fuzz_require(!is_timestamp_newer(mark, last), "time stamp mark moved back");

    const char* p = log.c_str();
    int value = 0;
    scan_int(p, value);
    return 0;
}
