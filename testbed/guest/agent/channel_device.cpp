/*
 * Looks for the channel's block device in two steps: a floppy drive node under `dev` wins at once,
 * otherwise the disks listed under `sys_block` are compared by size. Nothing is cached, so a
 * caller can ask again while devices are still appearing.
 */
#include "testbed/guest/agent/channel_device.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace {

// The image's size in the 512-byte sectors /sys/block/NAME/size counts.
constexpr long kChannelSectors = 28672 / 512;

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

long sectors_of(const std::string& size_file) {
    std::ifstream in(size_file);
    long sectors = -1;
    if (!(in >> sectors)) return -1;
    return sectors;
}

}  // namespace

std::string find_channel_device(const std::string& dev, const std::string& sys_block) {
    if (exists(dev + "/fd0")) return dev + "/fd0";
    std::vector<std::string> names;
    if (DIR* dir = opendir(sys_block.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    // readdir gives names in no set order; sorting makes the choice repeatable when two disks have
    // the channel's size.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (sectors_of(sys_block + "/" + name + "/size") == kChannelSectors && exists(dev + "/" + name)) {
            return dev + "/" + name;
        }
    }
    return "";
}
