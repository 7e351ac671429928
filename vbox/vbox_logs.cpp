// VirtualBox's logs: slot copies of VBox.log and VBoxSVC.log, the guest's log
// lines echoed as they appear, and the dump that accompanies a failure.
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

#include "support/error_codes.h"
#include "support/file_util.h"
#include "vbox/log_copy.h"
#include "vbox/vbox_machine.h"
#include "machine/wrapper_prefix.h"

namespace {

const size_t LOG_TAIL_BYTES = 8192;
// A tail longer than this may have been cut inside a line: it then starts
// after its first line feed.
const size_t LOG_TAIL_WHOLE_LIMIT = 7999;

// `info`, when given, is the copy's status as it was read (valid false when
// it could not be).
void read_slot_copy(const std::string& path, bool tail, std::string& text, VBOX_MACHINE::VM_LOG_TAIL* info = nullptr) {
    std::string read;
    struct stat status;
    const bool opened = read_file_tail(path, tail ? LOG_TAIL_BYTES : SIZE_MAX, read, &status) == 0;
    if (info) {
        info->valid = opened;
        if (opened) {
            info->device = status.st_dev;
            info->inode = status.st_ino;
            info->size = status.st_size;
            info->modified = status.st_mtim;
            info->changed = status.st_ctim;
        }
    }
    if (tail && read.size() > LOG_TAIL_WHOLE_LIMIT) {
        size_t line_feed = read.find('\n');
        if (line_feed != std::string::npos) read.erase(0, line_feed + 1);
    }
    text.swap(read);
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Brings the slot copy of VBox.log up to date and names it in `copy`. 0, or
// -161 when there is no copy at all.
int VBOX_MACHINE::update_vm_log_copy(std::string& copy) {
    char prefix[256];
    std::string slot;
    get_slot_directory(slot);
    std::string source = vm_base_name + "/Logs/VBox.log";
    copy = slot + "/VBox.log";
    // Once a second: the copy grows by what the log gained since the last
    // poll instead of being copied whole. Only when that fails are the files
    // looked at to say why, which keeps a poll's log work to a few calls.
    bool updated = update_log_copy(source, copy, vm_log_copy) == 0;
    if (!updated && !kavro_file_exists(source.c_str())) {
        fprintf(stderr, "%s WARNING: Stale VirtualBox VM Log used.\n", vbox_msg_prefix(prefix, sizeof prefix));
    }
    if (!updated && !kavro_file_exists(copy.c_str())) {
        fprintf(stderr, "%s WARNING: Stale VirtualBox VM Log Not Found.\n", vbox_msg_prefix(prefix, sizeof prefix));
        return ERR_NOT_FOUND;
    }
    return 0;
}

int VBOX_MACHINE::get_vm_log(std::string& text, bool tail) {
    std::string copy;
    if (int rc = update_vm_log_copy(copy)) return rc;
    read_slot_copy(copy, tail, text);
    return 0;
}

int VBOX_MACHINE::refresh_vm_log_tail() {
    std::string copy;
    if (int rc = update_vm_log_copy(copy)) {
        vm_log_tail.valid = false;
        return rc;
    }
    // The copy changes when the update wrote to it, which moves what it
    // mirrors or starts it over: the tail is read at once. Otherwise a stat
    // tells whether something else changed it (its file, size or times).
    const bool updated = !vm_log_tail.valid || vm_log_tail.mirrors != vm_log_copy.valid ||
                         vm_log_tail.copied != vm_log_copy.copied ||
                         vm_log_tail.generation != vm_log_copy.generation;
    if (!updated) {
        struct stat info;
        if (stat(copy.c_str(), &info) == 0 && info.st_dev == vm_log_tail.device && info.st_ino == vm_log_tail.inode &&
            info.st_size == vm_log_tail.size && same_time(info.st_mtim, vm_log_tail.modified) &&
            same_time(info.st_ctim, vm_log_tail.changed))
            return 0;
    }
    VM_LOG_TAIL now;
    read_slot_copy(copy, true, vm_log, &now);
    now.mirrors = vm_log_copy.valid;
    now.copied = vm_log_copy.copied;
    now.generation = vm_log_copy.generation;
    now.reads = vm_log_tail.reads + 1;
    vm_log_tail = now;
    return 0;
}

int VBOX_MACHINE::get_system_log(std::string& text, bool tail) {
    char prefix[256];
    std::string slot;
    get_slot_directory(slot);
    std::string source = virtualbox_home_directory + "/VBoxSVC.log";
    std::string copy = slot + "/VBoxSVC.log";
    if (kavro_file_exists(source.c_str())) {
        kavro_copy(source.c_str(), copy.c_str());
    } else {
        fprintf(stderr, "%s WARNING: Stale VirtualBox System Log used.\n", vbox_msg_prefix(prefix, sizeof prefix));
    }
    if (!kavro_file_exists(copy.c_str())) {
        fprintf(stderr, "%s WARNING: Stale VirtualBox System Log Not Found.\n", vbox_msg_prefix(prefix, sizeof prefix));
        return ERR_NOT_FOUND;
    }
    read_slot_copy(copy, tail, text);
    return 0;
}

int VBOX_MACHINE::get_trace_log(std::string& text, bool tail) {
    std::string slot;
    get_slot_directory(slot);
    std::string path = slot + "/vbox_trace.txt";
    if (!kavro_file_exists(path.c_str())) return ERR_NOT_FOUND;
    read_slot_copy(path, tail, text);
    return 0;
}

void VBOX_MACHINE::read_launch_log() {
    std::string fresh;
    LOG_IDENTITY current = log_identity(vm_base_name + "/Logs/VBox.log");
    if (start_reached && current.known && !same_file(current, log_before_start)) {
        if (get_vm_log(fresh, true) != 0) fresh.clear();
    }
    vm_log.swap(fresh);
    vm_log_tail.valid = false;
}

void VBOX_MACHINE::dump_guest_log_entries() {
    char prefix[256];
    if (!start_reached) return;
    LOG_IDENTITY copied = copied_identity(vm_log_copy);
    if (copied.known) {
        if (same_file(copied, log_before_start)) return;  // VirtualBox has not begun the new log yet
        // A new log starts its time stamps at zero again.
        if (!same_file(copied, echoed_log)) {
            vm_log_timestamp = VBOX_TIMESTAMP();
            echoed_log = copied;
            guest_lines_known = false;
        }
    }
    // vm_log is the copy's tail, so it starts this far into the log; lines
    // before guest_lines_seen were examined by an earlier poll (a line
    // examined once is never echoed later: the newest echoed stamp only
    // grows). Where the tail is not the copy's or the copy was started over,
    // the whole tail is examined, as then nothing says what was.
    const LOG_COPY_STATE& copy = vm_log_copy;
    const off_t tail_start = copy.copied - static_cast<off_t>(vm_log.size());
    const bool located = copy.valid && tail_start >= 0;
    size_t from = 0;
    if (located && guest_lines_known && copy.generation == guest_lines_generation && guest_lines_seen > tail_start)
        from = static_cast<size_t>(guest_lines_seen - tail_start);
    size_t scanned_to = 0;
    for (const std::string& line : take_new_guest_lines(vm_log, from, vm_log_timestamp, scanned_to)) {
        fprintf(stderr, "%s %s\n", vbox_msg_prefix(prefix, sizeof prefix), line.c_str());
    }
    guest_lines_known = located;
    guest_lines_generation = copy.generation;
    guest_lines_seen = tail_start + static_cast<off_t>(scanned_to);
    guest_lines_scanned += vm_log.size() > from ? vm_log.size() - from : 0;
}

void VBOX_MACHINE::dump_hypervisor_logs(bool include_logs) {
    std::string system_log, vm_execution_log, trace_log;
    get_system_log(system_log, true);
    get_vm_log(vm_execution_log, true);
    get_trace_log(trace_log, true);
    int status = 0;
    get_vm_exit_code(status);

    if (include_logs) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Trace Log:\n\n%s",
                system_log.c_str(), vm_execution_log.c_str(), trace_log.c_str());
    }
    if (status) {
        fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", status, static_cast<unsigned int>(status));
    }
}
