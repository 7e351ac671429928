#include "client_runtime/runtime_startup.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_runtime/app_init_data.h"
#include "client_runtime/client_status.h"
#include "client_runtime/msg_prefix.h"
#include "client_runtime/runtime_exit.h"
#include "client_runtime/runtime_setup.h"
#include "client_runtime/runtime_state.h"
#include "client_runtime/shm_segment.h"
#include "client_runtime/slot_lock.h"
#include "client_runtime/timer_tick.h"
#include "diagnostics/diagnostics.h"
#include "support/clock.h"
#include "support/error_codes.h"
#include "support/file_util.h"

namespace {

constexpr size_t TIMER_THREAD_STACK_SIZE = 32768;

// The segment is usable only when it holds all eight channels; a shorter one
// would fault on the first access to a far channel.
bool segment_holds_channels(key_t key) {
    int id = shmget(key, 0, 0);
    struct shmid_ds info;
    return id >= 0 && shmctl(id, IPC_STAT, &info) == 0 && info.shm_segsz >= SHM_CHANNELS_SIZE;
}

bool file_holds_channels(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && static_cast<size_t>(st.st_size) >= SHM_CHANNELS_SIZE;
}

// Attaches the client's segment named by the init data; 0 or a status code.
int attach_client_segment(void** address) {
    const int key = kavro_app_init_data.shm_key;
    if (key != -1) {
        int retval = attach_shmem(key, address);
        if (retval == 0 && !segment_holds_channels(key)) {
            detach_shmem(*address);
            retval = ERR_SHMGET;
        }
        return retval;
    }
    const char* path = "kavro_mmap_file";
    if (!file_holds_channels(path)) return ERR_SHMGET;
    return attach_shmem_mmap(path, address);
}

// A client prepared this slot but cannot be reached through it. Running on
// without it would leave the job unmanaged (no suspend, quit or abort, and a
// success reported to nobody), so the run ends before anything else happens
// and the client starts it again later, with a fresh init data file.
[[noreturn]] void end_unreachable_start(const char* reason) {
    fprintf(stderr, "%s %s - the job will be started again in %d s\n", KAVRO_PREFIX().text, reason, 600);
    int retval = kavro_temporary_exit(600, reason, false);
    fprintf(stderr, "%s Can't write the temporary exit marker (%d) - exiting\n", KAVRO_PREFIX().text, retval);
    kavro_exit(ERR_FOPEN);
}

void set_up_segment() {
    RUNTIME_STATE& rs = runtime_state();
    void* address = nullptr;
    if (attach_client_segment(&address) == 0 && address) {
        rs.channels = static_cast<SHM_CHANNELS*>(address);
        return;
    }
    rs.channels = nullptr;
    fprintf(stderr, "%s Can't set up shared mem: %d.\n", KAVRO_PREFIX().text, -1);
    end_unreachable_start("Can't attach the client's shared memory");
}

// An init data file counts as absent only when there is none to open; one
// that exists but cannot be opened (permissions, a folder, an I/O error) is
// the client's and present.
bool init_data_file_absent() {
    struct stat st;
    return stat("init_data.xml", &st) != 0 && errno == ENOENT;
}

// Reads "init_data.xml" into a new record: 0 or the failure; when it cannot
// be opened, `open_error` says why. The runtime's record is replaced when the
// parse succeeded, and at start-up (`keep_on_failure` false) also by what a
// failed read left (the defaults, or the fields read before the fault). A
// re-read that fails keeps the record read before: a client rewriting the file
// in place must not empty the preferences or the checkpoint period.
int read_init_data_file(bool keep_on_failure, int* open_error = nullptr) {
    APP_INIT_DATA fresh;
    fresh.checkpoint_period = 300.0;
    errno = 0;
    int retval;
    FILE* f = kavro_fopen("init_data.xml", "r");
    if (!f) {
        if (open_error) *open_error = errno;
        retval = ERR_FOPEN;
    } else {
        retval = parse_init_data_file(f, fresh);
        fclose(f);
    }
    if (retval && keep_on_failure) return retval;
    kavro_app_init_data = fresh;
    publish_init_data_to_timer();
    return retval;
}

}  // namespace

void acquire_slot_lock() {
    int retval = slot_lock().lock(SLOT_LOCK_FILE);
    if (retval == 0) return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n", KAVRO_PREFIX().text, retval, 35);
    kavro_sleep(35);
    retval = slot_lock().lock(SLOT_LOCK_FILE);
    if (retval == 0) return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n", KAVRO_PREFIX().text, retval);
    // Returns only when its marker cannot be written; start-up then goes on
    // without the lock.
    kavro_temporary_exit(600, "Waiting to acquire lock", false);
}

int setup_runtime() {
    RUNTIME_STATE& rs = runtime_state();
    if (!kavro_diagnostics_initialized()) {
        int retval = kavro_init_diagnostics(RUNTIME_DIAGNOSTICS_FLAGS);
        if (retval) return retval;
    }
    kavro_status.client_lost = 0;
    kavro_status.suspended = 0;
    kavro_status.quit_requested = 0;
    kavro_status.abort_requested = 0;

    if (rs.options.holds_slot_lock) acquire_slot_lock();

    int open_error = 0;
    const int init_data_status = read_init_data_file(false, &open_error);
    if (init_data_status == ERR_FOPEN && init_data_file_absent()) {
        // Started by hand: no client, nothing to report to.
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n", KAVRO_PREFIX().text);
        rs.standalone = true;
    } else if (init_data_status == ERR_FOPEN) {
        fprintf(stderr, "%s Can't open init data file: %s\n", KAVRO_PREFIX().text,
                open_error ? strerror(open_error) : "unknown error");
        end_unreachable_start("Can't read the init data file");
    } else if (init_data_status != 0) {
        fprintf(stderr, "%s Can't parse init data file (%d)\n", KAVRO_PREFIX().text, init_data_status);
        end_unreachable_start("Can't read the init data file");
    } else if (rs.standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n", KAVRO_PREFIX().text);
    } else {
        set_up_segment();
    }

    const double earlier_cpu = kavro_app_init_data.wu_cpu_time;
    rs.base_cpu_time = earlier_cpu;
    rs.last_cpu_time = earlier_cpu;
    rs.last_checkpoint_cpu_time = earlier_cpu;
    rs.fraction_done = -1;
    rs.checkpoint_countdown = checkpoint_period_seconds();
    if (rs.standalone) rs.options.watch_client = 0;
    rs.heartbeat_deadline = rs.tick_count + 300;
    return 0;
}

int kavro_parse_init_data_file() {
    int retval = read_init_data_file(true);
    if (retval == ERR_FOPEN) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n", KAVRO_PREFIX().text);
    } else if (retval) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n", KAVRO_PREFIX().text);
    }
    return retval;
}

bool kavro_is_standalone() { return runtime_state().standalone; }

size_t timer_thread_stack_size(long platform_minimum) {
    if (platform_minimum > 0 && static_cast<size_t>(platform_minimum) > TIMER_THREAD_STACK_SIZE) {
        return static_cast<size_t>(platform_minimum);
    }
    return TIMER_THREAD_STACK_SIZE;
}

long platform_stack_minimum() {
#ifdef _SC_THREAD_STACK_MIN
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    if (minimum > 0) return minimum;
#endif
#ifdef PTHREAD_STACK_MIN
    return static_cast<long>(PTHREAD_STACK_MIN);
#else
    return 0;
#endif
}

int set_timer_stack_size(pthread_attr_t& attributes, size_t size) {
    int retval = pthread_attr_setstacksize(&attributes, size);
    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): can't give the timer thread a stack of %zu bytes: %s; it gets the default\n",
                KAVRO_PREFIX().text, size, strerror(retval));
    }
    return retval;
}

int start_timer_thread() {
    RUNTIME_STATE& rs = runtime_state();
    rs.worker_thread = pthread_self();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    set_timer_stack_size(attributes, timer_thread_stack_size(platform_stack_minimum()));
    // Never joined: it runs until the process ends.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    rs.timer_thread_running = true;
    int retval = pthread_create(&rs.timer_thread, &attributes, timer_handler, nullptr);
    pthread_attr_destroy(&attributes);
    if (retval) {
        rs.timer_thread_running = false;
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d", KAVRO_PREFIX().text, retval);
        return retval;
    }
    // Whatever way the process leaves (kavro_exit or a plain exit), the
    // timer thread is parked before static objects such as the clock go.
    static bool exit_hook_registered = false;
    if (!exit_hook_registered) exit_hook_registered = atexit(park_timer_thread_for_exit) == 0;
    return 0;
}

namespace {

int start_worker_tick() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = worker_tick;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    int retval = sigaction(SIGALRM, &action, nullptr);
    if (retval) {
        perror("kavro start_timer_thread() sigaction");
        return retval;
    }
    struct itimerval interval;
    interval.it_value.tv_sec = 0;
    interval.it_value.tv_usec = 100000;
    interval.it_interval = interval.it_value;
    retval = setitimer(ITIMER_REAL, &interval, nullptr);
    if (retval) {
        perror("kavro start_timer_thread() setitimer");
        return retval;
    }
    return 0;
}

}  // namespace

int kavro_init_options(const RUNTIME_OPTIONS& options) {
    runtime_state().options = options;
    if (options.fork_worker) {
        int retval = start_fork_mode();
        if (retval) return retval;
    }
    int retval = setup_runtime();
    if (retval) return retval;
    retval = start_timer_thread();
    if (retval) return retval;
    return start_worker_tick();
}

int kavro_init() {
    if (!kavro_diagnostics_initialized()) {
        int retval = kavro_init_diagnostics(RUNTIME_DIAGNOSTICS_FLAGS);
        if (retval) return retval;
    }
    return kavro_init_options(kavro_init_preset());
}

int kavro_init_forked() { return kavro_init_options(kavro_init_forked_preset()); }
