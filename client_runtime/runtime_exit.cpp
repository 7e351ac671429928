#include "client_runtime/runtime_exit.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "client_runtime/msg_prefix.h"
#include "client_runtime/runtime_state.h"
#include "client_runtime/slot_lock.h"
#include "client_runtime/timer_tick.h"
#include "diagnostics/diagnostics.h"
#include "support/clock.h"
#include "support/process_control.h"
#include "support/error_codes.h"
#include "support/file_util.h"

LOCK_FILE& slot_lock() {
    static LOCK_FILE lock;
    return lock;
}

void kavro_finish(int status) {
    RUNTIME_STATE& rs = runtime_state();
    rs.fraction_done = 1.0;
    fprintf(stderr, "%s called kavro_finish(%d)\n", KAVRO_PREFIX().text, status);
    // The timer thread sends its last report within 0.1 s, then idles.
    rs.finish_requested = true;
    kavro_sleep(2.0);
    rs.timer_stopped = true;
    if (rs.options.holds_slot_lock && status == 0) {
        if (FILE* f = kavro_fopen("kavro_finish_called", "w")) fclose(f);
    }
    kavro_exit(status);
}

int kavro_temporary_exit(int delay, const char* reason, bool is_notice) {
    // One plain open: this also runs when the lock wait has given up.
    FILE* f = fopen("kavro_temporary_exit", "we");
    if (!f) return ERR_FOPEN;
    fprintf(f, "%d\n", delay);
    if (reason) {
        fprintf(f, "%s\n", reason);
        if (is_notice) fputs("notice\n", f);
    }
    fclose(f);
    // The log's own record of the outcome, as kavro_finish writes one.
    if (reason && *reason) {
        fprintf(stderr, "%s called kavro_temporary_exit(%d): %s\n", KAVRO_PREFIX().text, delay, reason);
    } else {
        fprintf(stderr, "%s called kavro_temporary_exit(%d)\n", KAVRO_PREFIX().text, delay);
    }
    kavro_exit(0);
}

void kavro_exit(int status) {
    RUNTIME_STATE& rs = runtime_state();
    rs.exit_started = true;
    // The timer thread is never joined; from here on it sends and reads
    // nothing, and it is parked before the process winds down.
    rs.timer_stopped = true;
    park_timer_thread_for_exit();
    // A fork-mode supervisor never leaves its worker behind, and ends it
    // before the slot lock is given up.
    if (const int child = rs.supervised_child) kill(child, SIGKILL);
    if (rs.options.holds_slot_lock && slot_lock().locked) {
        int retval = slot_lock().unlock(SLOT_LOCK_FILE);
        if (retval) {
            fprintf(stderr, "%s Can't unlock lockfile (%d)\n", KAVRO_PREFIX().text, retval);
            perror("file unlock failed");
        }
    }
    if (rs.options.manage_descendants) terminate_descendants(0);
    kavro_finish_diagnostics();
    fflush(nullptr);
    kavro_set_signal_exit_code(status);
    exit(status);
}
