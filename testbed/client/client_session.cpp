/*
 * Plays one run of a client against a program: it makes the slot, a shared memory segment and
 * init_data.xml, starts the program, then steps a peer until the program ends or is stopped. Setup
 * follows its dependencies, because the init data names the segment's key and has to be in place
 * before the program starts. The peer and the setup and closing steps share one report, with times
 * counted from the same start. The segment is released only after the peer's last drain, and the
 * report is then written whole.
 */
#include "testbed/client/client_session.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client_runtime/shm_channels.h"
#include "client_runtime/shm_segment.h"
#include "support/clock.h"
#include "testbed/client/client_peer.h"
#include "testbed/client/init_data_doc.h"
#include "testbed/client/program_process.h"
#include "testbed/client/report.h"
#include "testbed/client/script.h"

namespace {

// Written from a signal handler, hence the type. Nothing clears it, so a request that comes during
// setup still ends the run when the main loop first checks it.
volatile sig_atomic_t stop_flag = 0;

// Seconds between peer steps, so about 50 steps a second; an exit or a stop request is noticed
// about this much late at worst.
constexpr double LOOP_PAUSE = 0.02;
const char* const STANDARD_MARKERS[] = {"kavro_finish_called", "kavro_temporary_exit", "kavro_lockfile"};

// The segment the client owns for the length of the run.
class SEGMENT {
public:
    // Early returns from the session depend on this, since a System V segment outlives the process
    // unless it is removed.
    ~SEGMENT() { release(); }

    // A System V segment; with key 0 the first key not in use from a base
    // derived from the process id.
    bool create_sysv(int key, std::string& error) {
        if (key == 0) {
            // Process 1000 starts at 0x4b430000 + 16000 = 0x4b433e80 and tries up to 256 keys from
            // there. The ranges of nearby process ids overlap, so a key may be taken and has to be
            // probed.
            key_t base = 0x4b430000 + (getpid() & 0xffff) * 16;
            for (int i = 0; i < 256 && key == 0; ++i) {
                key_t candidate = base + i;
                // Without IPC_CREAT the call only looks a segment up, and ENOENT means that none
                // has this key. A segment that exists but denies access gives another error and is
                // passed over.
                if (candidate != -1 && shmget(candidate, 0, 0) < 0 && errno == ENOENT) key = candidate;
            }
            if (key == 0) {
                error = "no free System V key";
                return false;
            }
        }
        void* address = nullptr;
        if (create_shmem(key, static_cast<int>(SHM_CHANNELS_SIZE), 0, &address)) {
            error = "cannot create the System V segment " + std::to_string(key);
            return false;
        }
        key_ = key;
        address_ = address;
        // channels() casts address_, so the reset has to come after that is set.
        reset_channels(*channels());
        return true;
    }

    bool create_mmap(const std::string& path, std::string& error) {
        void* address = nullptr;
        if (create_shmem_mmap(path.c_str(), SHM_CHANNELS_SIZE, &address)) {
            error = "cannot create " + path;
            return false;
        }
        mapped_ = true;
        address_ = address;
        reset_channels(*channels());
        return true;
    }

    void release() {
        if (!address_) return;
        if (mapped_) {
            detach_shmem_mmap(address_, SHM_CHANNELS_SIZE);
        } else {
            detach_shmem(address_);
            destroy_shmem(key_);
        }
        // Makes a second call do nothing: the session releases by hand and the destructor runs
        // after it.
        address_ = nullptr;
    }

    SHM_CHANNELS* channels() const { return static_cast<SHM_CHANNELS*>(address_); }
    int key() const { return key_; }

private:
    void* address_ = nullptr;
    bool mapped_ = false;
    int key_ = 0;
};

double elapsed(double start) { return monotonic_seconds() - start; }

std::string read_file(const std::string& path, bool& present) {
    std::ifstream in(path, std::ios::binary);
    // Kept apart from the content, as an empty file and one that cannot be opened both give an
    // empty string.
    present = static_cast<bool>(in);
    std::ostringstream text;
    if (present) text << in.rdbuf();
    return text.str();
}

void record_outcome(CLIENT_REPORT& report, const PROGRAM_PROCESS& program, double t, const char* end_reason) {
    int status = program.wait_status();
    bool exited = program.ended() && WIFEXITED(status);
    bool signalled = program.ended() && WIFSIGNALED(status);
    // Exit code 3 gives exit_status 3 and signal 0; death by SIGKILL gives -1 and 9. A program not
    // yet seen to end gives -1 and 0.
    report.add("result", t, "exit_status", std::to_string(exited ? WEXITSTATUS(status) : -1));
    report.add("result", t, "signal", std::to_string(signalled ? WTERMSIG(status) : 0));
    report.add("result", t, "end", end_reason);
}

void record_markers(CLIENT_REPORT& report, const CLIENT_OPTIONS& o, double t) {
    std::vector<std::string> names(std::begin(STANDARD_MARKERS), std::end(STANDARD_MARKERS));
    names.insert(names.end(), o.markers.begin(), o.markers.end());
    for (const std::string& name : names) {
        bool present = false;
        std::string content = read_file(o.slot_dir + "/" + name, present);
        // A missing marker leaves no entry, while an empty one leaves an entry with empty text.
        if (present) report.add("marker", t, name, content);
    }
}

// Waits up to `limit` seconds for the program to end, keeping the client's
// side of the conversation going meanwhile.
bool wait_for_end(PROGRAM_PROCESS& program, CLIENT_PEER& peer, double start, double limit) {
    // `limit` counts from this call, not from the start of the run: called at 60 with 5, it gives
    // up at 65. The program is polled before the clock is read, so one that has already ended
    // counts even with a limit of 0.
    double until = elapsed(start) + limit;
    while (!program.poll() && elapsed(start) < until) {
        peer.step(elapsed(start));
        kavro_sleep(LOOP_PAUSE);
    }
    return program.ended();
}

}  // namespace

void request_client_stop() { stop_flag = 1; }

int run_client_session(const CLIENT_OPTIONS& o) {
    const double start = monotonic_seconds();
    CLIENT_REPORT report;
    std::string error;
    // Adds the reason before writing, so the file on disk holds it, and yields the run's return
    // value.
    auto fail = [&](const std::string& message) {
        fprintf(stderr, "kavro-client: %s\n", message.c_str());
        report.add("error", elapsed(start), "setup", message);
        report.write(o.report_path);
        return 1;
    };

    if (mkdir(o.slot_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "kavro-client: cannot make the slot %s: %s\n", o.slot_dir.c_str(), strerror(errno));
        return 1;
    }
    // The report grows as the run goes, so that it can be followed (the demo's timeline does).
    if (!report.stream_to(o.report_path)) {
        fprintf(stderr, "kavro-client: cannot write the report %s as the run goes: %s\n", o.report_path.c_str(),
                strerror(errno));
    }
    std::vector<SCRIPT_ACTION> script;
    if (!o.script_path.empty() && !load_script(o.script_path, script, error)) return fail(error);

    SEGMENT segment;
    int shm_key = -1;
    // In mmap mode the key stays -1, which sends the program to kavro_mmap_file. With no_segment a
    // key is still announced, but no segment is created for it.
    if (!o.mmap) {
        if (o.no_segment) {
            shm_key = o.shm_key_given ? o.shm_key : 0x4b43ffff;
        } else {
            // A given key of 0 also starts the search, so the key in use is read back from the
            // segment.
            if (!segment.create_sysv(o.shm_key_given ? o.shm_key : 0, error)) return fail(error);
            shm_key = segment.key();
        }
    } else if (!o.no_segment && !segment.create_mmap(o.slot_dir + "/kavro_mmap_file", error)) {
        return fail(error);
    }
    report.add("setup", elapsed(start), "shm_key", std::to_string(shm_key));

    STANDBY_PROCESS standby;
    int client_pid = o.client_pid_value;
    // The stand-by process takes precedence over client_pid_value. An id of 0 adds neither the
    // report entry nor the field below.
    if (o.client_pid) {
        if (!standby.start()) return fail("cannot start the client_pid stand-by process");
        client_pid = standby.pid();
    }
    if (client_pid) report.add("setup", elapsed(start), "client_pid", std::to_string(client_pid));

    INIT_DATA_DOC init_data(o.slot_dir);
    init_data.set("shm_key", std::to_string(shm_key));
    if (client_pid) init_data.set("client_pid", std::to_string(client_pid));
    // Comes after the computed fields so that an option can replace them: a shm_key given here
    // wins over the segment's own.
    for (const auto& field : o.init_fields) init_data.set(field.first, field.second);
    for (const std::string& fragment : o.init_xml) init_data.add_xml(fragment);
    if (!o.no_init_data && !init_data.write(o.slot_dir + "/init_data.xml")) {
        return fail("cannot write init_data.xml");
    }

    PEER_SETTINGS settings;
    settings.slot_dir = o.slot_dir;
    settings.heartbeat_mode = o.heartbeat_mode;
    settings.heartbeat_text = o.heartbeat_text;
    // channels() is null here when no segment was created.
    CLIENT_PEER peer(segment.channels(), settings, init_data, script, report);
    PROGRAM_PROCESS program;
    // Both callbacks hold references, so the peer must not be stepped once either object is gone.
    // `program` is declared last and so destroyed first, which kills a program that still runs
    // before the segment goes.
    peer.on_signal = [&program](int s) { program.signal(s); };
    peer.on_die = [&standby] { standby.end(); };
    // The first heartbeat is waiting when the program starts.
    peer.step(elapsed(start));

    if (!program.start(o.slot_dir, o.program, o.environment, o.output_path, error)) return fail(error);
    report.add("setup", elapsed(start), "program_pid", std::to_string(program.pid()));

    const char* end_reason = "program_exit";
    // The first test that holds names the end: a program found to have exited counts as
    // program_exit even when the time limit has passed too.
    while (!program.poll()) {
        double t = elapsed(start);
        if (t >= o.time_limit) { end_reason = "time_limit"; break; }
        if (stop_flag) { end_reason = "client_signal"; break; }
        if (peer.stop_requested()) { end_reason = "script_stop"; break; }
        peer.step(t);
        kavro_sleep(LOOP_PAUSE);
    }
    if (!program.ended()) {
        // Asked to end, the program gets the grace period to do so (its last
        // messages still go through), then the whole group is killed.
        program.signal(SIGTERM);
        if (!wait_for_end(program, peer, start, o.grace)) {
            program.kill_group();
            // This wait is bounded as well, so a process the kernel cannot kill at once does not
            // hang the run.
            wait_for_end(program, peer, start, 5.0);
        }
    }
    // Taken once, so that the result and marker entries carry the same time.
    double t = elapsed(start);
    // The peer works on the segment's channels, so this has to come before the release.
    peer.final_drain(t);
    record_outcome(report, program, t, end_reason);
    record_markers(report, o, t);
    // Does nothing when on_die has already ended the process or it was never started.
    standby.end();
    segment.release();
    // Renames a new file over the streamed one, so an entry added after this would not reach the
    // report at that path.
    if (!report.write(o.report_path)) {
        fprintf(stderr, "kavro-client: cannot write the report %s\n", o.report_path.c_str());
        return 1;
    }
    return 0;
}
