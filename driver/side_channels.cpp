#include "driver/side_channels.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_runtime/app_init_data.h"
#include "driver/driver_job.h"
#include "driver/state_file.h"
#include "driver/trickle_queue.h"
#include "machine/wrapper_prefix.h"
#include "support/clock.h"
#include "support/error_text.h"
#include "support/file_util.h"

namespace {

enum class GUEST_ENTRY { REGULAR_FILE, UNREADABLE_FILE, MISSING, SYMBOLIC_LINK, OTHER };

int open_retrying(int dir_fd, const char* name, int flags) {
    int fd;
    do {
        fd = openat(dir_fd, name, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// What kind of entry `name` in `dir_fd` is, when opening it failed. A link in
// place of a folder on the way is OTHER: only the final entry is a link the
// caller may delete by its path.
GUEST_ENTRY classify_unopened(int dir_fd, const std::string& name, bool last) {
    struct stat st;
    if (name.empty() || fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return GUEST_ENTRY::MISSING;
    if (!last) return GUEST_ENTRY::OTHER;
    if (S_ISLNK(st.st_mode)) return GUEST_ENTRY::SYMBOLIC_LINK;
    if (S_ISREG(st.st_mode)) return GUEST_ENTRY::UNREADABLE_FILE;
    return GUEST_ENTRY::OTHER;
}

// Opens a file the guest writes, relative to the slot, without following a
// symbolic link at any step (the guest can point one anywhere) and without
// blocking on a FIFO. Only a regular file is opened: its descriptor goes to
// `fd` (the caller closes it) and its size to `size`.
GUEST_ENTRY open_guest_file(const std::string& path, int& fd, off_t& size) {
    fd = -1;
    int dir_fd = AT_FDCWD;
    size_t start = 0;
    GUEST_ENTRY result = GUEST_ENTRY::OTHER;
    for (;;) {
        size_t slash = path.find('/', start);
        bool last = slash == std::string::npos;
        std::string name = path.substr(start, last ? std::string::npos : slash - start);
        start = last ? path.size() : slash + 1;
        if (name.empty() && !last) continue;
        int flags = O_RDONLY | O_NOFOLLOW | (last ? O_NONBLOCK : O_DIRECTORY);
        int next = name.empty() ? -1 : open_retrying(dir_fd, name.c_str(), flags);
        if (next < 0) {
            result = classify_unopened(dir_fd, name, last);
            break;
        }
        if (dir_fd != AT_FDCWD) close(dir_fd);
        dir_fd = next;
        if (last) {
            struct stat st;
            if (fstat(dir_fd, &st) == 0 && S_ISREG(st.st_mode)) {
                fd = dir_fd;
                size = st.st_size;
                return GUEST_ENTRY::REGULAR_FILE;
            }
            break;
        }
    }
    if (dir_fd != AT_FDCWD) close(dir_fd);
    return result;
}

// Reads at most `limit` + 1 bytes, so a file that grew past the limit after it
// was measured is still seen as too large.
bool read_at_most(int fd, size_t limit, std::string& text) {
    text.clear();
    char buffer[65536];
    while (text.size() <= limit) {
        size_t want = std::min(sizeof buffer, limit + 1 - text.size());
        ssize_t n = read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void read_fraction_done(double& fraction_done, const MACHINE_CONFIG& vm, PROGRESS_FILE_SEEN& seen) {
    // Whatever is not a regular file there (nothing, a link, a folder, a
    // FIFO) leaves the fraction as it is, as the read below would. A file
    // that is the one last read and as it was then would give the fraction
    // it gave, which the caller still holds.
    struct stat now;
    if (vm.fraction_done_filename.empty() ||
        fstatat(AT_FDCWD, vm.fraction_done_filename.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(now.st_mode)) {
        seen.known = false;
        return;
    }
    const bool unchanged = seen.known && seen.device == now.st_dev && seen.inode == now.st_ino &&
                           seen.size == now.st_size && same_time(seen.modified, now.st_mtim) &&
                           same_time(seen.changed, now.st_ctim);
    if (unchanged && seen.settled) return;
    seen.settled = unchanged;
    seen.known = true;
    seen.device = now.st_dev;
    seen.inode = now.st_ino;
    seen.size = now.st_size;
    seen.modified = now.st_mtim;
    seen.changed = now.st_ctim;
    ++seen.reads;
    read_fraction_done(fraction_done, vm);
}

void read_fraction_done(double& fraction_done, const MACHINE_CONFIG& vm) {
    int fd = -1;
    off_t size = 0;
    // A link, a folder or a FIFO in its place counts as a missing file.
    if (open_guest_file(vm.fraction_done_filename, fd, size) != GUEST_ENTRY::REGULAR_FILE) return;
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return;
    }
    // Only the end matters: the guest appends its progress line by line.
    if (fseek(f, -32, SEEK_END) != 0) fseek(f, 0, SEEK_SET);
    double candidate = 0;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        char* end = nullptr;
        double value = strtod(line, &end);
        // strtod also reads "nan" and "inf"; noise must not become the progress.
        if (end != line && std::isfinite(value)) candidate = value;
    }
    fclose(f);
    if (candidate < 0) candidate = 0;
    if (candidate > 1) candidate = 1;
    fraction_done = candidate;
}

namespace {

enum class TRIGGER_TAKEN { QUEUED, DROPPED, NONE };

// Reads the trigger file at `path` (its own name or its aside name, shown in
// the log as `shown`) and queues its text as a trickle-up of variety `name`;
// the file is deleted once that was handed over. One that cannot be sent is
// deleted at once, a link without being followed. NONE: no file or link.
TRIGGER_TAKEN take_trigger(const std::string& name, const std::string& path, const std::string& shown,
                           DRIVER_STATE& state) {
    int fd = -1;
    off_t size = 0;
    GUEST_ENTRY entry = open_guest_file(path, fd, size);
    // A folder or a FIFO under a trigger's name is not a trigger file.
    if (entry == GUEST_ENTRY::MISSING || entry == GUEST_ENTRY::OTHER) return TRIGGER_TAKEN::NONE;
    if (entry == GUEST_ENTRY::SYMBOLIC_LINK) {
        // The link itself is the trigger; whatever it points at is left alone.
        fprintf(stderr, "%s trickle trigger file %s is a symbolic link; not followed, deleted\n",
                WRAPPER_PREFIX().text, shown.c_str());
        unlink(path.c_str());
        return TRIGGER_TAKEN::DROPPED;
    }
    std::string text;
    bool too_large = static_cast<unsigned long long>(size) > TRICKLE_TRIGGER_LIMIT;
    bool read_ok = entry == GUEST_ENTRY::REGULAR_FILE && !too_large && read_at_most(fd, TRICKLE_TRIGGER_LIMIT, text);
    if (fd >= 0) close(fd);
    if (too_large || text.size() > TRICKLE_TRIGGER_LIMIT) {
        fprintf(stderr, "%s trickle trigger file %s is larger than 1 MiB; dropped\n", WRAPPER_PREFIX().text,
                shown.c_str());
    } else if (!read_ok) {
        fprintf(stderr, "%s can't read trickle trigger file %s\n", WRAPPER_PREFIX().text, shown.c_str());
    } else {
        queue_trickle_up(state, name, text, path);
        return TRIGGER_TAKEN::QUEUED;
    }
    remove_file_retrying(path.c_str());
    return TRIGGER_TAKEN::DROPPED;
}

bool is_regular_file_entry(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string trickle_trigger_aside_name(const std::string& name) { return "." + name + ".queued"; }

void check_trickle_triggers(const MACHINE_CONFIG& vm, const std::string& shared_folder, DRIVER_STATE& state,
                            CLIENT_LINK& client) {
    for (const std::string& name : vm.trickle_trigger_files) {
        const std::string path = shared_folder + "/" + name;
        const std::string aside_name = trickle_trigger_aside_name(name);
        const std::string aside = shared_folder + "/" + aside_name;
        // One text of a trigger waits at a time; a newer file waits unread.
        if (trickle_trigger_queued(state, aside) || trickle_trigger_queued(state, path)) continue;
        // Left aside by an earlier run that ended before handing it over (or
        // put there by the guest): it goes first, the trigger at the next look.
        if (take_trigger(name, aside, aside_name, state) == TRIGGER_TAKEN::QUEUED) continue;
        std::string source = path;
        if (is_regular_file_entry(path)) {
            // Out of the guest's way before it is read: what the guest writes
            // from now on is a trigger of its own, not lost at the hand-over.
            if (rename(path.c_str(), aside.c_str()) == 0) {
                source = aside;
            } else {
                fprintf(stderr, "%s can't move trickle trigger file %s aside (%s); it is read in place\n",
                        WRAPPER_PREFIX().text, name.c_str(), strerror(errno));
            }
        }
        take_trigger(name, source, name, state);
    }
    hand_over_trickle_ups(state, client);
}

void hand_over_last_trickle_ups(const MACHINE_CONFIG& vm, const std::string& shared_folder, DRIVER_STATE& state,
                                CLIENT_LINK& client) {
    const double deadline = monotonic_seconds() + LAST_TRICKLE_UP_WAIT;
    for (;;) {
        check_trickle_triggers(vm, shared_folder, state, client);
        if (!trickle_ups_waiting(state, client)) return;
        if (client.client_flags().client_lost || monotonic_seconds() >= deadline) break;
        kavro_sleep(1);
    }
    fprintf(stderr, "%s WARNING: the client did not collect the last trickle-ups within %d seconds; %zu not handed over\n",
            WRAPPER_PREFIX().text, LAST_TRICKLE_UP_WAIT, state.pending_trickles.size());
}

void check_trickle_period(DRIVER_STATE& state, CLIENT_LINK& client) {
    if (!(state.trickle_period > 0)) return;  // off
    if (state.elapsed_time - state.last_trickle_time < state.trickle_period) return;
    state.last_trickle_time = state.elapsed_time;
    fprintf(stderr, "%s Status Report: Trickle-Up Event.\n", WRAPPER_PREFIX().text);
    char text[256];
    snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", state.last_trickle_time);
    queue_trickle_up(state, "cpu_time", text, "");
    hand_over_trickle_ups(state, client);
}

bool check_completion_trigger(DRIVER_JOB& job) {
    DRIVER_STATE& state = job.state;
    if (state.completion_detected_time) {
        // The guest gets a minute after the trigger to finish writing its results.
        if (monotonic_seconds() > state.completion_detected_time + 60) {
            hand_over_last_trickle_ups(job.config, job.machine.shared_folder_path(), state, job.client);
            record_job_end(job, 0);
            job.machine.clean_up();
            job.machine.dump_hypervisor_logs(true);
            job.client.finish(0);
            return true;
        }
        return false;
    }
    std::string path = job.machine.shared_folder_path() + "/" + job.config.completion_trigger_file;
    // The entry's presence is the signal; a link is not followed to look at its target.
    if (path_entry_exists(path.c_str())) state.completion_detected_time = monotonic_seconds();
    return false;
}

std::string floppy_user_data(const APP_INIT_DATA& aid, const MACHINE_CONFIG& vm) {
    std::string text;
    if (!vm.enable_cern_dataformat) {
        if (read_file_into_string("init_data.xml", text, 0, false)) {
            fprintf(stderr, "%s can't write init_data.xml to floppy abstration device\n",
                    WRAPPER_PREFIX().text);
            text.clear();
        }
        return text;
    }
    char line[512];
    snprintf(line, sizeof(line), "KAVRO_USERNAME=%s\n", aid.user_name);
    text += line;
    snprintf(line, sizeof(line), "KAVRO_AUTHENTICATOR=%s\n", aid.authenticator);
    text += line;
    snprintf(line, sizeof(line), "KAVRO_USERID=%d\n", aid.userid);
    text += line;
    snprintf(line, sizeof(line), "KAVRO_HOSTID=%d\n", aid.hostid);
    text += line;
    snprintf(line, sizeof(line), "KAVRO_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
    text += line;
    snprintf(line, sizeof(line), "KAVRO_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
    text += line;
    return text;
}
