// The agent's answer to the host on the floppy.
#pragma once

#include <cstdint>
#include <string>

#include "testbed/guest/agent/plan.h"

// CRC-32 as zlib and cksum -a crc32b compute it (reflected, 0xEDB88320).
uint32_t crc32_of(const std::string& data);

// "guest-agent done\n", then "user-data-bytes N\n", "user-data-crc32
// xxxxxxxx\n" (lower-case hex) of the message received, "work-seconds S\n"
// (CPU work done, two decimals), "work-result xxxxxxxxxxxxxxxx\n" and each
// answer line of the plan followed by "\n".
std::string answer_text(const AGENT_PLAN& plan, const std::string& message, double work_seconds,
                        uint64_t work_result);
