/*
 * Derives a seed from the disk image's modification time and the clock, then turns one rand()
 * result into a bounded number of seconds.
 */
#include "driver/checkpoint_offset.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

unsigned int checkpoint_offset_seed(const char* disk_image, double now) {
    uint32_t now_whole = static_cast<uint32_t>(static_cast<int64_t>(now));
    struct stat st;
    if (stat(disk_image, &st) == 0) {
        return static_cast<uint32_t>(static_cast<int64_t>(st.st_mtime)) * now_whole;
    }
    return now_whole;
}

int draw_checkpoint_offset(unsigned int seed) {
    srand(seed);
    double r = static_cast<double>(rand()) / 2147483647.0;
    // Runs from 0 to 100000; the top value leaves 100000 % 600 = 400.
    int c = static_cast<int>(r * 100000);
    return c % 600;
}
