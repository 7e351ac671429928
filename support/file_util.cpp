#include "support/file_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/bounded_string.h"
#include "support/clock.h"
#include "support/error_codes.h"

extern char** environ;

char kavro_failed_file[4096];

namespace {

constexpr int COPY_BLOCK = 65536;
constexpr double RETRY_WINDOW_SECONDS = 5;

double random_fraction() { return rand() / 2147483647.0; }

bool stat_ok(const char* path, struct stat& st) { return path && stat(path, &st) == 0; }
bool lstat_ok(const char* path, struct stat& st) { return path && lstat(path, &st) == 0; }

// One rename attempt: rename, or else the mv program with the two paths as
// separate arguments ("--" keeps a path that begins with "-" from being read
// as an option). -T makes mv replace the new path as rename would, never move
// the file into a directory of that name and call it done. 0 or -109.
int rename_once(const char* old_path, const char* new_path) {
    if (rename(old_path, new_path) == 0) return 0;
    char* argv[] = {const_cast<char*>("mv"), const_cast<char*>("-T"), const_cast<char*>("--"),
                    const_cast<char*>(old_path), const_cast<char*>(new_path), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "mv", nullptr, nullptr, argv, environ) != 0) return ERR_RENAME;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return ERR_RENAME;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ERR_RENAME;
}

}  // namespace

bool kavro_file_exists(const char* path) {
    struct stat st;
    return stat_ok(path, st);
}

bool path_entry_exists(const char* path) {
    struct stat st;
    return lstat_ok(path, st);
}

bool is_dir(const char* path) {
    struct stat st;
    return lstat_ok(path, st) && S_ISDIR(st.st_mode);
}

bool is_dir_following_links(const char* path) {
    struct stat st;
    return stat_ok(path, st) && S_ISDIR(st.st_mode);
}

bool is_regular_file(const char* path) {
    struct stat st;
    return lstat_ok(path, st) && S_ISREG(st.st_mode);
}

bool is_regular_file_following_links(const char* path) {
    struct stat st;
    return stat_ok(path, st) && S_ISREG(st.st_mode);
}

bool is_symbolic_link(const char* path) {
    struct stat st;
    return lstat_ok(path, st) && S_ISLNK(st.st_mode);
}

FILE* kavro_fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    if (strchr(mode, 'r') && !kavro_file_exists(path)) return nullptr;
    // Opened close-on-exec ("e"): the VirtualBox tools started later must not
    // inherit the descriptor, not even one opened while another thread spawns.
    char open_mode[16];
    snprintf(open_mode, sizeof open_mode, "%s%s", mode, strchr(mode, 'e') ? "" : "e");
    FILE* f = fopen(path, open_mode);
    for (int retry = 0; !f && retry < 5; ++retry) {
        int error = errno;
        kavro_sleep(random_fraction());
        if (error != EINTR) return nullptr;
        f = fopen(path, open_mode);
    }
    return f;
}

int kavro_copy(const char* source, const char* destination) {
    FILE* in = kavro_fopen(source, "r");
    if (!in) return ERR_FOPEN;
    FILE* out = kavro_fopen(destination, "w");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }
    int status = 0;
    char* block = static_cast<char*>(malloc(COPY_BLOCK));
    if (!block) {
        status = ERR_MALLOC;
    } else {
        size_t n;
        while ((n = fread(block, 1, COPY_BLOCK, in)) > 0) {
            if (fwrite(block, 1, n, out) != n) {
                status = ERR_FWRITE;
                break;
            }
        }
        free(block);
    }
    // Owner, group and permission bits come from the file that was read, not
    // from the path: a symbolic link's own bits (0777) would make the copy
    // world-writable. They are set through the descriptors, so a link put in
    // the destination's place meanwhile cannot redirect them.
    struct stat st;
    if (fstat(fileno(in), &st) == 0) {
        // Best effort: an ordinary user cannot give a file away.
        if (fchown(fileno(out), st.st_uid, st.st_gid) != 0) {
        }
        fchmod(fileno(out), st.st_mode & 07777);
    }
    fclose(in);
    if (fclose(out) != 0 && status == 0) status = ERR_FWRITE;
    return status;
}

int remove_file_retrying(const char* path) {
    if (!kavro_file_exists(path)) return 0;
    if (unlink(path) == 0) return 0;
    double start = monotonic_seconds();
    do {
        kavro_sleep(2 * random_fraction());
        if (unlink(path) == 0) return 0;
    } while (monotonic_seconds() - start < RETRY_WINDOW_SECONDS);
    copy_bounded(kavro_failed_file, path, sizeof kavro_failed_file);
    return ERR_UNLINK;
}

int rename_file_retrying(const char* old_path, const char* new_path) {
    if (!old_path || !new_path) return ERR_NULL_POINTER;
    int status = rename_once(old_path, new_path);
    if (status == 0) return 0;
    double start = monotonic_seconds();
    while (monotonic_seconds() - start < RETRY_WINDOW_SECONDS) {
        kavro_sleep(2 * random_fraction());
        status = rename_once(old_path, new_path);
        if (status == 0) return 0;
    }
    return status;
}

bool write_all_bytes(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int get_file_size(const char* path, double& size) {
    struct stat st;
    if (!stat_ok(path, st)) return ERR_NOT_FOUND;
    size = static_cast<double>(st.st_size);
    return 0;
}

int read_whole_file(const char* path, char** buffer, unsigned max_len, bool tail) {
    double size_d;
    int status = get_file_size(path, size_d);
    if (status) return status;
    FILE* f = fopen(path, "rbe");
    if (!f) return ERR_FOPEN;
    unsigned long long size = static_cast<unsigned long long>(size_d);
    if (max_len && size > max_len) {
        if (tail) fseeko(f, static_cast<off_t>(size - max_len), SEEK_SET);
        size = max_len;
    }
    // Only what will be read is allocated: tailing a huge log must not need
    // memory for all of it.
    char* text = size < SIZE_MAX ? static_cast<char*>(malloc(static_cast<size_t>(size) + 1)) : nullptr;
    if (!text) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t n = fread(text, 1, static_cast<size_t>(size), f);
    text[n] = '\0';
    fclose(f);
    *buffer = text;
    return 0;
}

int read_file_into_string(const char* path, std::string& text, unsigned max_len, bool tail) {
    text.clear();
    char* buffer = nullptr;
    int status = read_whole_file(path, &buffer, max_len, tail);
    if (status) return status;
    text = buffer;
    free(buffer);
    return 0;
}

int create_empty_file(const char* path) {
    if (path_entry_exists(path)) return 0;
    FILE* f = kavro_fopen(path, "w");
    if (!f) return -1;
    fclose(f);
    return 0;
}

int truncate_file(const char* path, double size) {
    if (!path || truncate(path, static_cast<off_t>(size)) != 0) return ERR_TRUNCATE;
    return 0;
}

int set_file_group(const char* path, unsigned int group_id) {
    if (group_id == 0) return 0;
    if (!path || chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(group_id)) != 0) return ERR_CHOWN;
    return 0;
}
