// Checkpoints as machine snapshots: take one, prune the others, restore.
#include <cmath>
#include <cstdio>

#include "vbox/snapshot_list_parse.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_runner.h"
#include "vbox/vm_command_text.h"

namespace {

// "kavro_" and the elapsed seconds truncated toward zero.
std::string snapshot_name(double elapsed_seconds) {
    double whole = std::trunc(elapsed_seconds);
    // Out-of-range or not-a-number times would make the conversion undefined.
    if (!(std::fabs(whole) < 9.0e18)) whole = 0;
    return "kavro_" + std::to_string(static_cast<long long>(whole));
}

}  // namespace

int VBOX_MACHINE::create_snapshot(double elapsed_seconds) {
    fprintf(stderr, "%s Creating new snapshot for VM.\n", WRAPPER_PREFIX().text);
    pause();

    std::string command = "snapshot " + vbox_quoted(vm_name) + " take " + snapshot_name(elapsed_seconds);
    std::string output;
    int rc = vbm_run(command, output, "create new snapshot", VBM_CHECKED);
    if (rc) return rc;  // still paused: the caller powers off and reschedules

    resume();
    poll(false);

    rc = cleanup_snapshots(false);
    if (rc) return rc;
    fprintf(stderr, "%s Checkpoint completed.\n", WRAPPER_PREFIX().text);
    return 0;
}

int VBOX_MACHINE::cleanup_snapshots(bool delete_active) {
    // While the machine is being removed (delete_active) failures are returned
    // but not reported.
    const bool report = !delete_active;
    const std::string vm = vbox_quoted(vm_name);
    std::string command = "snapshot " + vm + " list ";
    std::string listing;
    int rc = vbm_run(command, listing, "enumerate snapshot(s)", report ? VBM_PRINT_ERROR : VBM_QUIET);
    if (rc) return rc;

    for (const std::string& uuid : snapshots_to_delete(listing, delete_active)) {
        fprintf(stderr, "%s Deleting stale snapshot.\n", WRAPPER_PREFIX().text);
        std::string del = "snapshot " + vm + " delete " + vbox_quoted(uuid) + " ";
        std::string output;
        rc = vbm_run(del, output, "delete stale snapshot", (report ? VBM_PRINT_ERROR : VBM_QUIET));
        state_queries.control_action();
        if (rc) return rc;
    }
    return 0;
}

int VBOX_MACHINE::restore_snapshot() {
    fprintf(stderr, "%s Restore from previously saved snapshot.\n", WRAPPER_PREFIX().text);
    std::string command = "snapshot " + vbox_quoted(vm_name) + " restorecurrent ";
    std::string output;
    int rc = vbm_run(command, output, "restore current snapshot", VBM_PRINT_ERROR);
    state_queries.control_action();
    // VirtualBox says so without a result code: nothing was restored.
    checkpoint_missing = rc == 0 && output.find("does not have any snapshots") != std::string::npos;
    if (checkpoint_missing) {
        fprintf(stderr, "%s No snapshot to restore; the machine starts afresh.\n", WRAPPER_PREFIX().text);
    } else if (rc == 0) {
        fprintf(stderr, "%s Restore completed.\n", WRAPPER_PREFIX().text);
    }
    return rc;
}
