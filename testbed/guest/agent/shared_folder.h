// The job's shared folder as the guest sees it: QEMU's virtio 9p share or
// VirtualBox's shared folder, whichever the machine has. It is mounted only
// for each access and unmounted right after: QEMU refuses to save a snapshot
// while a 9p share is mounted.
#pragma once

#include <string>

class SHARED_FOLDER {
public:
    // `tag`: the 9p mount tag or the VirtualBox share name; `mount_point`:
    // an existing empty directory.
    SHARED_FOLDER(std::string tag, std::string mount_point);

    // "9p", "vboxsf" or "" when the machine offers no shared folder with
    // this tag (looked up on each call: drivers may bind late).
    std::string kind() const;

    // Mounts the folder, writes `content` to `name` (written aside and
    // renamed, its directories made), unmounts. False with `error` set on
    // failure.
    bool write_file(const std::string& name, const std::string& content, std::string* error);

private:
    bool mount_share(std::string* error);
    void unmount_share();

    std::string tag_;
    std::string mount_point_;
};

// Writes `content` to `dir`/`name` through a temporary file in the same
// directory, synced and renamed, so a reader never sees half of it. Makes
// the directories of `name` first. False with `error` set on failure.
bool write_file_replacing(const std::string& dir, const std::string& name, const std::string& content,
                          std::string* error);
