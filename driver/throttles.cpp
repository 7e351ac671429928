#include "driver/throttles.h"

#include <climits>
#include <cmath>

#include "machine/machine.h"
#include "records/global_prefs.h"
#include "support/numbers.h"

namespace {

// A preference that is not a number (the XML reader takes "nan" as one)
// counts as not set; converting it to an int would give any value at all.
double unset_if_nan(double value) { return std::isnan(value) ? 0 : value; }

}  // namespace

int cpu_throttle_percent(const GLOBAL_PREFS& prefs) {
    double limit = unset_if_nan(prefs.cpu_usage_limit);
    if (limit == 0) limit = 100;
    if (limit < 1) limit = 1;
    return clamp_to_int(limit);
}

double network_throttle_bytes(const GLOBAL_PREFS& prefs) {
    double limit = unset_if_nan(prefs.max_bytes_sec_up);
    double down = unset_if_nan(prefs.max_bytes_sec_down);
    if (down && (limit == 0 || limit > down)) limit = down;
    return limit;
}

void set_throttles(const GLOBAL_PREFS& prefs, MACHINE& machine) {
    machine.set_cpu_cap(cpu_throttle_percent(prefs));
    double limit = network_throttle_bytes(prefs);
    // 0 lifts the limit: without the call an earlier limit (of this run, or
    // kept in the machine's settings from an earlier one) stays in force. A
    // limit under 1 KB/s is 1 KB/s, not 0, which would mean none at all.
    int kilobytes = limit > 0 ? clamp_to_int(limit / 1024) : 0;
    if (limit > 0 && kilobytes < 1) kilobytes = 1;
    machine.set_bandwidth_limit(kilobytes);
}
