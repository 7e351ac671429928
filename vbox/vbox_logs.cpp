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

void read_slot_copy(const std::string& path, bool tail, std::string& text) {
    std::string read;
    read_file_tail(path, tail ? LOG_TAIL_BYTES : SIZE_MAX, read);
    if (tail && read.size() > LOG_TAIL_WHOLE_LIMIT) {
        size_t line_feed = read.find('\n');
        if (line_feed != std::string::npos) read.erase(0, line_feed + 1);
    }
    text.swap(read);
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_tail_source(const VBOX_MACHINE::VM_LOG_TAIL& a, const VBOX_MACHINE::VM_LOG_TAIL& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified) &&
           same_time(a.changed, b.changed) && a.mirrors == b.mirrors && a.copied == b.copied &&
           a.generation == b.generation;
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
    // The copy changes only when the update wrote to it (which moves what it
    // mirrors or starts it over) or when something else did (its size, file
    // or times then differ): otherwise vm_log is still its tail.
    struct stat info;
    VM_LOG_TAIL now;
    if (stat(copy.c_str(), &info) == 0) {
        now.valid = true;
        now.device = info.st_dev;
        now.inode = info.st_ino;
        now.size = info.st_size;
        now.modified = info.st_mtim;
        now.changed = info.st_ctim;
        now.mirrors = vm_log_copy.valid;
        now.copied = vm_log_copy.copied;
        now.generation = vm_log_copy.generation;
    }
    if (now.valid && vm_log_tail.valid && same_tail_source(now, vm_log_tail)) return 0;
    read_slot_copy(copy, true, vm_log);
    ++vm_log_tail.reads;
    now.reads = vm_log_tail.reads;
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
