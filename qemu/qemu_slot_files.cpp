/*
 * Prepares the owner-only folder and builds the qemu-img command that copies a source image. The
 * format is judged by the file name alone, and an empty one has to be turned away before
 * convert_image_arguments, which does not check it.
 */
#include "qemu/qemu_slot_files.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qemu/qemu_command_line.h"

int make_private_folder(const std::string& path, std::string& why) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot create " + path + ": " + strerror(errno);
        return -1;
    }
    // EEXIST only says that the name is taken. lstat does not follow a link, so a link to a folder
    // is refused too.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = path + " is not a folder";
        return -1;
    }
    if (st.st_uid != geteuid()) {
        why = path + " belongs to another user";
        return -1;
    }
    // The umask can take bits from the mode given to mkdir, so a new folder may need this as well.
    if ((st.st_mode & 0777) != 0700 && chmod(path.c_str(), 0700) != 0) {
        why = "cannot make " + path + " owner-only: " + strerror(errno);
        return -1;
    }
    return 0;
}

static bool ends_with(const std::string& text, const char* suffix) {
    // The length test keeps the pointer inside the text: "vdi" (3) cannot end with ".vdi" (4).
    size_t n = strlen(suffix);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

std::string source_image_format(const std::string& filename) {
    if (ends_with(filename, ".vdi")) return "vdi";
    if (ends_with(filename, ".img") || ends_with(filename, ".raw")) return "raw";
    return "";
}

// The target is an argument of its own, so its commas need no doubling, and "--" keeps a leading
// dash from making it an option.
std::vector<std::string> convert_image_arguments(const std::string& qemu_img, const std::string& source,
                                                 const std::string& format, const std::string& target) {
    // --image-opts: the source is named by options, so no part of its name
    // is taken for a protocol ("nbd:", "json:") or an option.
    return {qemu_img, "convert", "--image-opts", "-O", "qcow2", "--",
            "driver=" + qemu_option_value(format) + ",file.driver=file,file.filename=" + qemu_option_value(source),
            target};
}
