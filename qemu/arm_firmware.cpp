/*
 * Finds a matching pair of UEFI images for an arm64 guest and gives a slot its own writable copy
 * of the variables image. The search yields paths or a text naming what is missing; the path in
 * `vars` can then be passed to the copy function. The copy is built under a ".partial" name and
 * renamed at the end, because an existing copy is accepted on a later run without a look at its
 * contents.
 */
#include "qemu/arm_firmware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/file_util.h"

namespace {

struct FIRMWARE_PLACE {
    const char* folder;
    const char* code;
    const char* vars;
};

// Debian and Ubuntu (qemu-efi-aarch64), Fedora (edk2-aarch64), Arch (edk2-armvirt).
const FIRMWARE_PLACE PLACES[] = {
    {"/usr/share/AAVMF", "AAVMF_CODE.fd", "AAVMF_VARS.fd"},
    {"/usr/share/edk2/aarch64", "QEMU_EFI-pflash.raw", "vars-template-pflash.raw"},
    {"/usr/share/edk2/aarch64", "QEMU_CODE.fd", "QEMU_VARS.fd"},
};

// stat() follows links, so a link to a regular file passes.
bool usable_image(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
           st.st_size <= ARM_FIRMWARE_MAX_BYTES && access(path.c_str(), R_OK) == 0;
}

bool all_zero(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (data[i]) return false;
    return true;
}

}  // namespace

ARM_FIRMWARE find_arm_firmware(const std::string& folder) {
    ARM_FIRMWARE found;
    // Code and variables must come from the same row. With `folder` given, the rows still supply
    // the file names, so every naming scheme is tried inside that one folder.
    for (const FIRMWARE_PLACE& place : PLACES) {
        const std::string dir = folder.empty() ? place.folder : folder;
        const std::string code = dir + "/" + place.code, vars = dir + "/" + place.vars;
        if (usable_image(code) && usable_image(vars)) {
            found.code = code;
            found.vars = vars;
            return found;
        }
    }
    found.missing = folder.empty()
                        ? std::string("the arm64 UEFI firmware (/usr/share/AAVMF/AAVMF_CODE.fd and AAVMF_VARS.fd; "
                                      "install the package ") + ARM_FIRMWARE_PACKAGE + ")"
                        : "the arm64 UEFI firmware in " + folder + " (" + ARM_FIRMWARE_FOLDER_VARIABLE +
                              "; AAVMF_CODE.fd and AAVMF_VARS.fd, as the package " + ARM_FIRMWARE_PACKAGE +
                              " installs them)";
    return found;
}

int make_firmware_vars_copy(const std::string& vars, const std::string& copy, std::string& why) {
    if (kavro_file_exists(copy.c_str())) return 0;
    const std::string partial = copy + ".partial";
    // A leftover from an interrupted run would make the O_EXCL open below fail.
    remove_file_retrying(partial.c_str());
    // The template may be a distribution's link; the copy is made fresh, never through one.
    const int in = open(vars.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > ARM_FIRMWARE_MAX_BYTES) {
        why = "cannot read the firmware's variables " + vars + (in < 0 ? ": " + std::string(strerror(errno)) : "");
        if (in >= 0) close(in);
        return -1;
    }
    const int out = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        why = "cannot make " + partial + ": " + strerror(errno);
        close(in);
        return -1;
    }
    std::vector<char> chunk(64 * 1024);
    long long total = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        total += n;
        // Counted again while reading, since the file can grow after fstat().
        if (total > ARM_FIRMWARE_MAX_BYTES) {
            ok = false;
            break;
        }
        // The template is mostly empty flash: those blocks stay holes.
        if (all_zero(chunk.data(), static_cast<size_t>(n))) {
            if (lseek(out, n, SEEK_CUR) < 0) ok = false;
        } else if (write(out, chunk.data(), static_cast<size_t>(n)) != n) {
            ok = false;
        }
        if (!ok) break;
    }
    // Seeking past the end does not lengthen a file. With 65536 data bytes followed by 65536 zero
    // bytes, the copy would end at 65536 without this call instead of 131072.
    if (ok && ftruncate(out, total) != 0) ok = false;
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file that later runs would keep.
    if (ok && fsync(out) != 0) ok = false;
    // Kept now because the closes and the removal below may change errno.
    const int saved = errno;
    close(in);
    if (close(out) != 0) ok = false;
    if (!ok || rename_file_retrying(partial.c_str(), copy.c_str()) != 0) {
        why = "cannot copy the firmware's variables to " + copy + ": " + strerror(saved ? saved : EIO);
        remove_file_retrying(partial.c_str());
        return -1;
    }
    return 0;
}
