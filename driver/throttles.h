// The user's CPU and network limits, applied to the machine.
#pragma once

struct GLOBAL_PREFS;
class MACHINE;

// A preference that is not a number ("nan") counts as not set (0) in both.
// The CPU cap in whole percent: cpu_usage_limit, 0 meaning 100, at least 1.
int cpu_throttle_percent(const GLOBAL_PREFS& prefs);
// The network limit in bytes/s: the smaller positive one of the upload and
// download limits; 0 or less when neither is set (no limit).
double network_throttle_bytes(const GLOBAL_PREFS& prefs);

// Sets the CPU cap and the network throttle in whole KB/s: at least 1 for any
// limit, 0 (no limit) when none is set, so lifting a limit reaches the machine.
void set_throttles(const GLOBAL_PREFS& prefs, MACHINE& machine);
