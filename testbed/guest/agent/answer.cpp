/*
 * Computes the checksum of the received message bit by bit and formats it with the work figures
 * and the plan's own lines into one text block.
 */
#include "testbed/guest/agent/answer.h"

#include <cinttypes>
#include <cstdio>

uint32_t crc32_of(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only for a set bit, without a branch.
        for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

std::string answer_text(const AGENT_PLAN& plan, const std::string& message, double work_seconds,
                        uint64_t work_result) {
    char line[128];
    std::string text = "guest-agent done\n";
    snprintf(line, sizeof(line), "user-data-bytes %zu\nuser-data-crc32 %08" PRIx32 "\n", message.size(),
             crc32_of(message));
    text += line;
    snprintf(line, sizeof(line), "work-seconds %.2f\nwork-result %016" PRIx64 "\n", work_seconds, work_result);
    text += line;
    for (const std::string& answer : plan.answer_lines) text += answer + "\n";
    return text;
}
