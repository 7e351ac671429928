// A small application linked with the runtime, for the cross-process tests:
// they run it in a temporary slot and play the client against it.
//
//   runtime_test_app finish STATUS     start, then kavro_finish(STATUS)
//   runtime_test_app temporary_exit    start, then kavro_temporary_exit(300, "Testing", notice)
//   runtime_test_app run               start, report once, then idle until the runtime ends the process
//   runtime_test_app segv              start, then crash
//   runtime_test_app exit STATUS       start, then a plain exit(STATUS), past the runtime
//
// With RUNTIME_TEST_APP_CLOCK_SPEED=N in its environment the app runs on a
// clock N times as fast as the real one (a 35 s wait takes 35/N s), so a test
// of the runtime's long waits need not spend them.
//
// Every mode starts with kavro_init(), so the runtime enforces the client's
// requests and its diagnostics write standard error to "stderr.txt". A mode
// written with "forked_" in front ("forked_run") starts with
// kavro_init_forked() instead: the process then supervises a child that does
// the rest.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_runtime/app_operations.h"
#include "client_runtime/runtime_exit.h"
#include "client_runtime/runtime_startup.h"
#include "support/clock.h"

namespace {

// The real clock, `speed` times as fast: time passes `speed` times quicker
// and every pause is that much shorter.
class FAST_CLOCK : public CLOCK_SOURCE {
public:
    explicit FAST_CLOCK(double speed)
        : speed_(speed), start_now_(system_clock().now()), start_monotonic_(system_clock().monotonic()) {}
    double now() override { return start_now_ + (system_clock().now() - start_now_) * speed_; }
    double monotonic() override {
        return start_monotonic_ + (system_clock().monotonic() - start_monotonic_) * speed_;
    }
    void sleep_whole_seconds(unsigned int seconds) override {
        system_clock().sleep_microseconds(static_cast<unsigned int>(seconds * 1e6 / speed_));
    }
    void sleep_microseconds(unsigned int microseconds) override {
        system_clock().sleep_microseconds(static_cast<unsigned int>(microseconds / speed_));
    }

private:
    double speed_;
    double start_now_;
    double start_monotonic_;
};

int usage() {
    fprintf(stderr, "usage: runtime_test_app finish STATUS | temporary_exit | run | segv | exit STATUS\n");
    return 2;
}

[[noreturn]] void idle_forever() {
    for (;;) kavro_sleep(0.05);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (const char* speed = getenv("RUNTIME_TEST_APP_CLOCK_SPEED")) {
        static FAST_CLOCK fast(atof(speed) > 1 ? atof(speed) : 1);
        set_clock_source(&fast);
    }
    const char* mode = argv[1];
    const bool forked = strncmp(mode, "forked_", 7) == 0;
    if (forked) mode += 7;
    int retval = forked ? kavro_init_forked() : kavro_init();
    if (retval) {
        fprintf(stderr, "runtime_test_app: kavro_init() returned %d\n", retval);
        return 1;
    }
    fprintf(stderr, "runtime_test_app: started (%s, standalone %d)\n", mode, kavro_is_standalone() ? 1 : 0);
    if (strcmp(mode, "finish") == 0 && argc > 2) kavro_finish(atoi(argv[2]));
    if (strcmp(mode, "temporary_exit") == 0) return kavro_temporary_exit(300, "Testing", true);
    if (strcmp(mode, "run") == 0) {
        // Tells a connected client that start-up is done.
        kavro_report_app_status(0, 0, 0);
        idle_forever();
    }
    if (strcmp(mode, "exit") == 0 && argc > 2) exit(atoi(argv[2]));
    if (strcmp(mode, "segv") == 0) {
        raise(SIGSEGV);
        return 3;
    }
    return usage();
}
