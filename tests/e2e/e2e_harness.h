// What every end-to-end scenario needs: a fresh slot and VirtualBox home, the
// programs of the build tree, and ways to run guestpilot and look at what it
// left behind (its log, its marker files, the stand-in's record of every
// VBoxManage command).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

// The build tree (GUESTPILOT_BUILD_DIR, set by CTest).
std::string build_dir();
std::string guestpilot_path();
std::string vboxmanage_dir();

struct RUN_RESULT {
    int exit_status = -1;   // the process's exit status, when it exited
    int signal = 0;         // the signal that ended it, when one did
    bool timed_out = false; // killed by the harness after its time limit
    double seconds = 0;
};

// A temporary directory holding the slot ("slot") and VirtualBox's home
// ("vbox"). Removed with everything in it at the end; the stand-in's guest
// processes end by themselves once their registry is gone.
class JOB_SLOT {
public:
    JOB_SLOT();
    // A slot whose jobs use a VirtualBox home that other slots share (it is
    // not removed with the slot).
    explicit JOB_SLOT(const std::string& shared_home);
    ~JOB_SLOT();
    JOB_SLOT(const JOB_SLOT&) = delete;
    JOB_SLOT& operator=(const JOB_SLOT&) = delete;

    const std::string root;
    const std::string slot;
    const std::string home;

    // Files in the slot.
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;  // "" when missing
    bool exists(const std::string& name) const;
    void remove(const std::string& name) const;
    void make_dir(const std::string& name) const;
    // vbox_job.xml with these option elements inside the root element.
    void write_job(const std::string& options) const;
    // A small disk image whose modification time is the epoch, so the random
    // checkpoint offset is the same on every run.
    void write_disk_image() const;
    // The stand-in's fault and guest script.
    void write_vbox_script(const std::string& text) const;

    // Everything guestpilot wrote to its standard error (the slot's
    // stderr.txt, and what reached the console before it was redirected).
    std::string log() const;
    // The stand-in's call log: one line per VBoxManage run, its arguments
    // C-quoted and blank-separated ("-q" "startvm" "kavro_x").
    std::vector<std::string> vbox_calls() const;
    // How many calls contain every one of these argument texts (each given
    // as it appears quoted, e.g. "\"startvm\"").
    size_t count_calls(const std::vector<std::string>& parts) const;
    // Runs the stand-in VBoxManage directly (as a test's own look at the
    // registry); returns its output and sets `status`.
    std::string vboxmanage(const std::vector<std::string>& args, int* status = nullptr) const;

    // The environment a program of the scenario runs with: the stand-in
    // first on PATH and VBOX_USER_HOME set to `home`.
    std::vector<std::string> environment() const;

    // Starts guestpilot in the slot without a client (standalone).
    pid_t start_guestpilot(const std::vector<std::string>& args) const;
    // Runs a program in the slot and waits for it at most `limit` seconds
    // (killing it with SIGKILL after that).
    RUN_RESULT run(const std::string& program, const std::vector<std::string>& args, double limit) const;
    RUN_RESULT run_guestpilot(const std::vector<std::string>& args, double limit) const;
    // Runs guestpilot in the slot as from a terminal: its standard input,
    // output and error are a pseudo-terminal, whose text is returned in `seen`.
    RUN_RESULT run_guestpilot_on_terminal(const std::vector<std::string>& args, double limit,
                                          std::string& seen) const;
    // The names in the slot, sorted ("a", "shared/", ...), one level deep.
    std::vector<std::string> listing() const;

private:
    void keep_logs() const;
    // Output goes to `output`, or to the scenario's console file when empty.
    // With `terminal` >= 0 that descriptor becomes standard output and error.
    pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& output,
                int terminal = -1) const;
};

// Waits for a started process at most `limit` seconds, then kills it.
RUN_RESULT wait_for(pid_t pid, double limit);

// Waits until `condition` holds, checking every 50 ms; false after `limit` s.
template <typename CONDITION>
bool eventually(CONDITION condition, double limit);

// The offset guestpilot chose, from its "Feature: Checkpoint interval offset"
// line; -1 when the line is missing.
int checkpoint_offset_from_log(const std::string& log);

// How many times `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle);

void sleep_seconds(double seconds);

template <typename CONDITION>
bool eventually(CONDITION condition, double limit) {
    for (double waited = 0; waited < limit; waited += 0.05) {
        if (condition()) return true;
        sleep_seconds(0.05);
    }
    return condition();
}

}  // namespace e2e
