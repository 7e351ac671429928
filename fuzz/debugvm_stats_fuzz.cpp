// `debugvm statistics` output: the sum of the c="..." counters.
#include <cmath>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vbox/debugvm_stats_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const double sum = sum_statistics_counters(fuzz_text(data, size));
    fuzz_require(!std::isnan(sum), "counter sum is not a number");
    return 0;
}
