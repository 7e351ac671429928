// When the once-a-second poll asks VirtualBox for the machine's state.
//
// The state query starts a VBoxManage process, which on a volunteer's machine
// costs far more than the rest of a pass. The machine's state changes only
// when something happens that the poll can see without it: VirtualBox writes a
// "Console: Machine state changed to '...'" line into VBox.log, the machine's
// process dies (an abort writes no line), or we act on the machine ourselves.
// So the query runs on those passes, and at least every tenth pass in case
// the log says nothing. A VirtualBox that writes no such line after our start
// gets the query on every pass, as does a job that asks for it.
#pragma once

class STATE_QUERY_SCHEDULE {
public:
    // The query runs at least on every QUIET_PASS_LIMIT-th pass.
    static const int QUIET_PASS_LIMIT = 10;
    // Passes after our start within which a state line must appear.
    static const int STATE_LINE_GRACE_PASSES = 30;

    // The job's option: the query on every pass.
    void set_every_pass(bool every_pass) { every_pass_ = every_pass; }
    // Our start of the machine: the query runs on the next pass, and the log
    // is watched for a state line from here on.
    void machine_started();
    // Any other action of ours on the machine: the query runs on the next pass.
    void control_action() { query_due_ = true; }
    // The query ran but gave no state: it runs again on the next pass.
    void query_failed() { query_due_ = true; }

    // One pass: whether it runs the query, given whether the log gained a state
    // line since the last pass, whether the machine's process is gone, and
    // whether the caller needs the state now whatever the schedule (a wait
    // that follows an action of ours).
    bool query_this_pass(bool new_state_line, bool process_gone, bool needed_now = false);

    // True exactly once: on the pass that gave up waiting for a state line.
    bool take_fallback_notice();
    bool querying_every_pass() const { return every_pass_ || fell_back_; }

private:
    bool every_pass_ = false;
    bool fell_back_ = false;
    bool fallback_notice_ = false;
    bool watching_for_line_ = false;
    int passes_since_start_ = 0;
    bool query_due_ = true;  // the first pass always asks
    int quiet_passes_ = 0;
};
