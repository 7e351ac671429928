#include "support/directory_util.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/bounded_string.h"
#include "support/error_codes.h"
#include "support/file_util.h"

namespace {

constexpr int PATH_SIZE = 4096;

bool is_dot_or_dot_dot(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

}  // namespace

int kavro_mkdir(const char* path) {
    if (is_dir(path)) return 0;
    if (!path) return ERR_MKDIR;
    // mkdir then chmod gives 0771 whatever the mask without changing the
    // process-wide mask, which the runtime's timer thread also relies on.
    if (mkdir(path, 0771) != 0) return ERR_MKDIR;
    chmod(path, 0771);
    return 0;
}

int remove_directory(const char* path) {
    if (!path || rmdir(path) != 0) return ERR_RMDIR;
    return 0;
}

DIR* open_directory(const char* path) { return path ? opendir(path) : nullptr; }

bool next_directory_entry(DIR* dir, std::string& name) {
    if (!dir) return false;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        name = entry->d_name;
        return true;
    }
    return false;
}

int next_directory_entry(char* out, DIR* dir, int size) {
    if (!dir) return ERR_READDIR;
    while (struct dirent* entry = readdir(dir)) {
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        if (out && size > 0) copy_bounded(out, entry->d_name, static_cast<size_t>(size));
        return 0;
    }
    return ERR_READDIR;
}

void close_directory(DIR* dir) {
    if (dir) closedir(dir);
}

bool directory_is_empty(const char* path) {
    DIR* dir = open_directory(path);
    if (!dir) return true;
    bool empty = next_directory_entry(nullptr, dir, 0) != 0;
    close_directory(dir);
    return empty;
}

int empty_directory(const char* path) {
    if (!path) return 0;
    // Depth first without recursion, so a tree thousands of levels deep needs
    // no stack: `pending` holds the directories being emptied, deepest last.
    // A directory's scan is closed before its first subdirectory is entered
    // (one descriptor at a time) and started again once that is gone.
    std::vector<std::string> pending{path};
    char name[NAME_MAX + 1];
    while (!pending.empty()) {
        const std::string current = pending.back();
        bool entered = false;
        if (DIR* dir = open_directory(current.c_str())) {
            while (next_directory_entry(name, dir, sizeof name) == 0) {
                std::string child = current + "/" + name;
                // Only real directories are entered: emptying through a link to
                // a directory would delete files outside the tree asked for.
                if (is_dir(child.c_str())) {
                    pending.push_back(std::move(child));
                    entered = true;
                    break;
                }
                int status = remove_file_retrying(child.c_str());
                if (status) {
                    close_directory(dir);
                    return status;
                }
            }
            close_directory(dir);
        }
        if (entered) continue;
        pending.pop_back();
        if (pending.empty()) break;  // the directory asked for remains
        remove_directory(current.c_str());
        // A directory that would not go is reported as a file that would not.
        int status = remove_file_retrying(current.c_str());
        if (status) return status;
    }
    return 0;
}

int directory_size(const char* path, double& size, bool recurse) {
    size = 0;
    DIR* dir = open_directory(path);
    if (!dir) return ERR_OPENDIR;
    char name[NAME_MAX + 1];
    char child[PATH_SIZE + NAME_MAX + 2];
    while (next_directory_entry(name, dir, sizeof name) == 0) {
        snprintf(child, sizeof child, "%s/%s", path, name);
        double part = 0;
        if (is_dir(child)) {
            if (recurse && directory_size(child, part, true) == 0) size += part;
        } else if (is_regular_file(child) && get_file_size(child, part) == 0) {
            size += part;
        }
    }
    close_directory(dir);
    return 0;
}

int make_parent_directories(const char* base, const char* relative) {
    if (!base || !relative) return ERR_NULL_POINTER;
    if (strlen(base) + strlen(relative) >= PATH_SIZE) return ERR_BUFFER_OVERFLOW;
    char path[PATH_SIZE * 2];
    copy_bounded(path, base, sizeof path);
    const char* component = relative;
    while (const char* slash = strchr(component, '/')) {
        size_t used = strlen(path);
        path[used] = '/';
        memcpy(path + used + 1, component, static_cast<size_t>(slash - component));
        path[used + 1 + (slash - component)] = '\0';
        int status = kavro_mkdir(path);
        if (status) return status;
        component = slash + 1;
    }
    return 0;
}

char* current_directory(char* buffer) {
    if (!getcwd(buffer, PATH_SIZE)) buffer[0] = '\0';
    return buffer;
}

void absolute_path(const char* relative, char* out, int size) {
    if (!out || size <= 0) return;
    char cwd[PATH_SIZE];
    current_directory(cwd);
    copy_bounded(out, cwd, static_cast<size_t>(size));
    if (relative && *relative) {
        append_bounded(out, "/", static_cast<size_t>(size));
        append_bounded(out, relative, static_cast<size_t>(size));
    }
}

int filesystem_space(double& total, double& free_bytes, const char* path) {
    struct statvfs fs;
    if (!path || statvfs(path, &fs) != 0) {
        perror("statvfs");
        return ERR_STATFS;
    }
    total = static_cast<double>(static_cast<unsigned long long>(fs.f_frsize)) *
            static_cast<double>(static_cast<unsigned long long>(fs.f_blocks));
    free_bytes = static_cast<double>(static_cast<unsigned long long>(fs.f_frsize)) *
                 static_cast<double>(static_cast<unsigned long long>(fs.f_bavail));
    return 0;
}
