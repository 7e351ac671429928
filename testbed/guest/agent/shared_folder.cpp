/*
 * Puts files into a host folder that is mounted just for the length of one write. write_file() has
 * mount_share() choose the filesystem type through kind(), passes the mount point to
 * write_file_replacing(), then unmounts whether or not the write worked. write_file_replacing()
 * knows nothing of mounts and works on any directory. Error text is stored through the `error`
 * pointer on failure, so callers must pass a valid one.
 */
#include "testbed/guest/agent/shared_folder.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The first line of a sysfs attribute, without the NUL some attributes end in.
std::string read_first_line(const std::string& path) {
    // A missing attribute is no error: the stream fails to open and the line stays empty.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    // getline stops at a line break, not at a NUL, so without the cut a tag read as "shared" plus
    // NUL would not equal "shared".
    size_t end = line.find('\0');
    if (end != std::string::npos) line.resize(end);
    return line;
}

// A virtio 9p device announces its tag in sysfs once its driver is bound.
bool has_9p_tag(const std::string& tag) {
    DIR* dir = opendir("/sys/bus/virtio/devices");
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string file = std::string("/sys/bus/virtio/devices/") + entry->d_name + "/mount_tag";
        if (read_first_line(file) == tag) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Reads errno, so it has to run before any clean-up call that may change it; the callers below
// build the message before close() and unlink().
std::string errno_text(const std::string& what) { return what + ": " + strerror(errno); }

bool make_parents(const std::string& dir, const std::string& name, std::string* error) {
    // For "out/deep/file" this makes "out", then "out/deep"; the last component is left to the
    // caller. EEXIST is also what a plain file in the way gives, and then the later open() fails.
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        std::string path = dir + "/" + name.substr(0, slash);
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = errno_text("cannot make " + path);
            return false;
        }
    }
    return true;
}

}  // namespace

bool write_file_replacing(const std::string& dir, const std::string& name, const std::string& content,
                          std::string* error) {
    if (!make_parents(dir, name, error)) return false;
    std::string path = dir + "/" + name;
    std::string temporary = path + ".agent-tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = errno_text("cannot create " + temporary);
        return false;
    }
    const char* data = content.data();
    size_t left = content.size();
    // write() may take fewer bytes than asked, so the rest is offered again. Empty content skips
    // the loop and leaves an empty file.
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = errno_text("cannot write " + temporary);
            close(fd);
            unlink(temporary.c_str());
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        *error = errno_text("cannot sync " + temporary);
        unlink(temporary.c_str());
        return false;
    }
    // Fails when `path` is an existing directory, for example; the temporary file is then removed.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *error = errno_text("cannot rename " + temporary);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

SHARED_FOLDER::SHARED_FOLDER(std::string tag, std::string mount_point)
    : tag_(std::move(tag)), mount_point_(std::move(mount_point)) {}

// 9p wins when both are present. The VirtualBox check looks for the guest device and not for the
// share name, so a wrong name is left for mount() to report.
std::string SHARED_FOLDER::kind() const {
    if (has_9p_tag(tag_)) return "9p";
    if (access("/dev/vboxguest", F_OK) == 0) return "vboxsf";
    return "";
}

bool SHARED_FOLDER::mount_share(std::string* error) {
    std::string type = kind();
    if (type.empty()) {
        *error = "no shared folder '" + tag_ + "' (neither a 9p tag nor VirtualBox's guest device)";
        return false;
    }
    // "trans=virtio" makes the 9p client take tag_ as a virtio mount tag instead of a network
    // address.
    const char* options = type == "9p" ? "trans=virtio,version=9p2000.L" : "";
    if (mount(tag_.c_str(), mount_point_.c_str(), type.c_str(), MS_NOSUID | MS_NODEV, options) != 0) {
        *error = errno_text("cannot mount the " + type + " share '" + tag_ + "'");
        return false;
    }
    return true;
}

void SHARED_FOLDER::unmount_share() {
    // Nothing of ours is open at this point; a busy share is let go lazily.
    if (umount2(mount_point_.c_str(), 0) != 0) umount2(mount_point_.c_str(), MNT_DETACH);
}

bool SHARED_FOLDER::write_file(const std::string& name, const std::string& content, std::string* error) {
    if (!mount_share(error)) return false;
    // The result is kept rather than returned at once, so that a failed write also reaches the
    // unmount.
    bool written = write_file_replacing(mount_point_, name, content, error);
    sync();
    unmount_share();
    return written;
}
