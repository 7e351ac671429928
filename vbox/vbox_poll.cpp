// The once-a-second look at the machine: its state flags, the tail of its
// log and the guest's new log lines.
#include <cstdio>

#include "support/process_control.h"
#include "vbox/log_copy.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_runner.h"
#include "vbox/vm_command_text.h"
#include "vbox/vm_state_parse.h"

bool VBOX_MACHINE::take_new_state_lines() {
    const LOG_COPY_STATE& copy = vm_log_copy;
    if (!copy.valid) return false;
    // vm_log is the copy's tail, so it starts this far into the log.
    const off_t tail_start = copy.copied - static_cast<off_t>(vm_log.size());
    bool restarted = copy.generation != state_lines_generation;
    off_t seen = restarted ? 0 : state_lines_seen;
    state_lines_generation = copy.generation;
    state_lines_seen = copy.copied;
    if (seen >= copy.copied) return false;
    if (seen >= tail_start) return has_state_change_line(vm_log, static_cast<size_t>(seen - tail_start));
    // More arrived than the tail holds (a chatty guest): what it misses is read
    // from the slot copy, from a little before it so its first line is whole.
    // The tail starts at a line, so nothing is cut there. A burst larger than
    // the read limit counts as a state line.
    const off_t LINE_CONTEXT = 256;
    const off_t READ_LIMIT = 1 << 20;
    if (tail_start - seen > READ_LIMIT) return true;
    const off_t from = seen > LINE_CONTEXT ? seen - LINE_CONTEXT : 0;
    std::string slot;
    get_slot_directory(slot);
    std::string missed;
    if (!read_file_range(slot + "/VBox.log", from, static_cast<size_t>(tail_start - from), missed)) return true;
    return has_state_change_line(missed, static_cast<size_t>(seen - from)) || has_state_change_line(vm_log, 0);
}

void VBOX_MACHINE::log_state_change(const std::string& state, bool repeat_not_running) {
    const bool changed = state != last_reported_state;
    if ((repeat_not_running || changed) && !vm_state_flags(state).known)
        fprintf(stderr, "%s VM is no longer is a running state. It is in '%s'.\n", WRAPPER_PREFIX().text,
                state.c_str());
    if (!changed) return;
    fprintf(stderr, "%s VM state change detected. (old = '%s', new = '%s')\n", WRAPPER_PREFIX().text,
            last_reported_state.c_str(), state.c_str());
    last_reported_state = state;
}

void VBOX_MACHINE::poll(bool log_state) {
    const bool process_gone = vm_pid && !process_is_alive(vm_pid);
    if (process_gone)
        fprintf(stderr, "%s Status Report: virtualbox/vboxheadless is no longer running.\n", WRAPPER_PREFIX().text);

    // The log's tail comes first: a new state line in it is a reason to ask.
    refresh_vm_log_tail();
    const bool state_line = take_new_state_lines();
    state_queries.set_every_pass(poll_every_pass);
    // A poll without log_state is a wait that follows an action of ours
    // (start, power-off, snapshots): it needs the state every time.
    const bool query = state_queries.query_this_pass(state_line, process_gone, !log_state);
    if (state_queries.take_fallback_notice())
        fprintf(stderr,
                "%s NOTE: VBox.log showed no machine state change within %d polls of the start; "
                "the VM state is queried on every poll from now on.\n",
                WRAPPER_PREFIX().text, STATE_QUERY_SCHEDULE::STATE_LINE_GRACE_PASSES);

    if (query) {
        // Untraced and without retries of its own: this may run once a second.
        std::string command = "showvminfo " + vbox_quoted(vm_name) + " --machinereadable ";
        std::string output;
        std::string state;
        int rc = vbm_run(command, output, "VM state", VBM_UNTRACED);
        unanswered_polls = rc == VBOX_RESULT_TIMED_OUT ? unanswered_polls + 1 : 0;
        if (rc == 0 && parse_vm_state(output, state)) {
            VM_STATE_FLAGS flags = vm_state_flags(state);
            online = flags.online;
            suspended = flags.suspended;
            saving = flags.saving;
            restoring = flags.restoring;
            crashed = flags.crashed;
            last_queried_state = state;
            if (log_state) log_state_change(state, true);
        } else {
            state_queries.query_failed();
        }
    } else if (log_state && !last_queried_state.empty() && last_queried_state != last_reported_state) {
        // An unlogged poll (a wait) asked last: its answer is the state we have.
        log_state_change(last_queried_state, false);
    }

    dump_guest_log_entries();
}
