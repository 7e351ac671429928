/*
 * Checks the seed against an image file whose modification time is set by hand, and the draw over
 * a spread of seeds for its range and repeatability.
 */
#include "driver/checkpoint_offset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "support/testing/temp_slot.h"

namespace {

TEST(CheckpointOffset, SeedComesFromTheImagesTimeAndTheCurrentTime) {
    TEMP_SLOT slot;
    const double now = 1700000123.9;
    EXPECT_EQ(1700000123u, checkpoint_offset_seed("vm_image.vdi", now)) << "no image: the current time";

    TEMP_SLOT::write("vm_image.vdi", "disk");
    struct utimbuf times = {0, 0};
    ASSERT_EQ(0, utime("vm_image.vdi", &times));
    EXPECT_EQ(0u, checkpoint_offset_seed("vm_image.vdi", now)) << "an image of the epoch always seeds 0";

    times.modtime = 3;
    ASSERT_EQ(0, utime("vm_image.vdi", &times));
    // The full product is 5100000369; less 2^32 it is 805033073, the value expected here.
    EXPECT_EQ(static_cast<unsigned int>(3u * 1700000123u), checkpoint_offset_seed("vm_image.vdi", now))
        << "32-bit product, wrapping";
}

TEST(CheckpointOffset, IsAlwaysWholeSecondsBelow600AndRepeatableForOneSeed) {
    // Steps of 7 give 286 seeds, from 0 to 1995.
    for (unsigned int seed = 0; seed < 2000; seed += 7) {
        int offset = draw_checkpoint_offset(seed);
        ASSERT_GE(offset, 0) << seed;
        ASSERT_LT(offset, 600) << seed;
    }
    // Each call seeds the generator anew, so earlier draws have no influence.
    EXPECT_EQ(draw_checkpoint_offset(0), draw_checkpoint_offset(0));
}

}  // namespace
