// Where things lie on the floppy image, for both ends of the channel:
//
//   offset 0      14335 bytes  host -> guest text
//   offset 14335  14335 bytes  guest -> host text
//   offset 28670  1 byte       sync of host -> guest
//   offset 28671  1 byte       sync of guest -> host
//
// Each text area is NUL-padded; a sync byte is 1 while its area holds a
// message the receiver has not taken yet.
#pragma once

namespace floppy_layout {

constexpr int kImageSize = 28672;
constexpr int kAreaSize = 14335;
constexpr int kHostToGuestOffset = 0;
constexpr int kGuestToHostOffset = kAreaSize;
constexpr int kHostToGuestSync = 2 * kAreaSize;
constexpr int kGuestToHostSync = 2 * kAreaSize + 1;

static_assert(kGuestToHostSync + 1 == kImageSize, "the sync bytes end the image");

}  // namespace floppy_layout
