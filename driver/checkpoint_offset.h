// The random offset added to the first checkpoint interval of a run, so that
// the jobs of one host do not all take their snapshots at the same moment.
#pragma once

// The seed for the C library's generator: the product (32-bit, wrapping) of the
// disk image's modification time and the current time in whole seconds, or the
// current time alone when the image cannot be examined. An image whose
// modification time is the epoch therefore always gives 0.
unsigned int checkpoint_offset_seed(const char* disk_image, double now);

// Seeds rand() with `seed` and draws the offset: whole seconds from 0 to 599.
int draw_checkpoint_offset(unsigned int seed);
