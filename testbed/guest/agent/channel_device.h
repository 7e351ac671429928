// Which block device carries the floppy channel. A PC has a floppy drive,
// /dev/fd0; arm64's virt machine has no floppy controller, so the host
// attaches the channel's image there as a small raw disk, found by its size:
// 28672 bytes, 56 sectors.
#pragma once

#include <string>

// The device's path: `dev`/fd0 when it exists, else `dev`/NAME for the first
// NAME (in name order) under `sys_block` whose size file says 56 sectors;
// "" when there is neither.
std::string find_channel_device(const std::string& dev = "/dev", const std::string& sys_block = "/sys/block");
