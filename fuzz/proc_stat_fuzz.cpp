// One /proc/<pid>/stat text: the command name between the first "(" and the
// last ")", and the 37 fields after it.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "support/process_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const std::string text = fuzz_text(data, size);
    PROCESS_RECORD record;
    if (parse_stat_line(text.c_str(), 4242, record)) {
        fuzz_require(memchr(record.command, 0, sizeof record.command) != nullptr,
                     "command name not terminated");
        fuzz_require(record.children.empty(), "children filled by the parser");
    }
    return 0;
}
