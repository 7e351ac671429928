// A scripted JOB_ACTIONS for the driver's tests: VirtualBox's answers and the
// client's requests are fields the test sets; every call that changes
// something is recorded as a short text ("poweroff", "finish 194",
// "temporary_exit 86400 VM job unmanageable, restarting later. 0"), so a test
// asserts the exact sequence. Status reports are kept apart in `reports`.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client_runtime/app_init_data.h"
#include "driver/job_actions.h"
#include "vbox/vbox_machine.h"

// Works on a VBOX_MACHINE the test supplies: calls that change the machine write their effect into
// that object, so code under test holding the same object sees it at once. Ending calls only
// record and return, which keeps the test process alive. Texts in `calls` are compared whole, so
// their wording and order are part of what tests depend on.
class FAKE_JOB_ACTIONS : public JOB_ACTIONS {
public:
    explicit FAKE_JOB_ACTIONS(VBOX_MACHINE& machine) : vm(machine) {}

    // A reference, not a copy: the machine has to outlive this fake, and changes the test makes to
    // it take effect directly.
    VBOX_MACHINE& vm;
    std::vector<std::string> calls;
    std::vector<std::string> reports;
    std::vector<std::pair<std::string, std::string>> trickles;
    std::vector<std::string> floppy_texts;
    std::vector<std::string> published;

    // Scripted answers.
    int initialize_result = 0;
    // Stored in the machine by initialize(), overwriting a version the test put there earlier.
    std::string version_after_initialize = "7.0.18r162988";
    bool system_ready = true;
    std::string ready_message;
    int run_result = 0;
    // Called on every poll; the default leaves the machine running.
    std::function<void(VBOX_MACHINE&)> on_poll = [](VBOX_MACHINE& m) { m.online = true; };
    // Becomes the machine's log at refresh_vm_log(). Text placed in vm.vm_log directly is lost at
    // that call, so a test can give different logs before and after the refresh.
    std::string vm_log_on_refresh;
    int pause_result = 0;
    int resume_result = 0;
    int snapshot_result = 0;
    std::function<void()> on_snapshot;
    double cpu_time = 0;
    // One result for both byte queries; they cannot be made to fail separately.
    int bytes_result = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    int exit_wait_status = 0;
    bool standalone = false;
    CLIENT_FLAGS flags;
    bool checkpoint_allowed = false;
    // Goes up when time_to_checkpoint answers true and down at checkpoint_completed. After one
    // granted and completed checkpoint it is 0 again; 1 means the section was left open.
    int critical_depth = 0;
    int time_to_checkpoint_questions = 0;
    int report_result = 0;
    int report_aux_result = 0;
    int trickle_result = 0;
    bool writes_trickle_file = false;  // send_trickle_up leaves "trickle_up.xml" in the slot
    std::function<void(APP_INIT_DATA&)> on_reread;
    int reread_result = 0;
    int log_cycles = 0;

    // How the job ended: -1 while it runs.
    int finished_status = -1;
    int exit_now_status = -1;
    bool exited_temporarily = false;

    bool ended() const { return finished_status >= 0 || exit_now_status >= 0 || exited_temporarily; }
    // Compares complete texts, so arguments matter: "run fresh" and "run restore" are counted
    // apart.
    size_t count(const std::string& call) const {
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }
    bool called(const std::string& call) const { return count(call) > 0; }
    // The calls after the last "poll ..." (what one pass did after polling).
    std::vector<std::string> calls_except_polls() const {
        // Goes through the whole list, so calls made before the last poll are kept as well: "run
        // fresh", "poll 1", "pause" gives "run fresh", "pause".
        std::vector<std::string> out;
        for (const std::string& c : calls) {
            if (c.rfind("poll ", 0) != 0) out.push_back(c);
        }
        return out;
    }

    int initialize() override {
        calls.push_back("initialize");
        // Set before the result is returned, so the version is filled in even when
        // initialize_result reports a failure.
        vm.virtualbox_version = version_after_initialize;
        return initialize_result;
    }
    bool is_system_ready(std::string& message) override {
        calls.push_back("is_system_ready");
        if (!system_ready) message = ready_message;
        return system_ready;
    }
    int run(bool do_restore_snapshot) override {
        calls.push_back(std::string("run ") + (do_restore_snapshot ? "restore" : "fresh"));
        // Only a successful run shows a process id; a failed one leaves the earlier vm_pid.
        if (run_result == 0) vm.vm_pid = 4242;
        return run_result;
    }
    void poll(bool log_state) override {
        calls.push_back(std::string("poll ") + (log_state ? "1" : "0"));
        // Gets the machine itself and can script a change at a chosen poll, such as going offline
        // on the third. An empty function changes nothing.
        if (on_poll) on_poll(vm);
    }
    void refresh_vm_log() override {
        calls.push_back("refresh_vm_log");
        vm.vm_log = vm_log_on_refresh;
    }
    int poweroff() override {
        calls.push_back("poweroff");
        // Holds until the next poll: the default on_poll puts the machine online again, so a
        // longer script has to keep it off.
        vm.online = false;
        return 0;
    }
    void cleanup() override {
        calls.push_back("cleanup");
        vm.online = false;
    }
    void dump_hypervisor_logs(bool include_logs) override {
        calls.push_back(std::string("dump_hypervisor_logs ") + (include_logs ? "1" : "0"));
    }
    int get_vm_exit_code(int& status) override {
        // Does not wait: the scripted exit status is handed over at once with a result of 0.
        status = exit_wait_status;
        return 0;
    }
    int pause() override {
        calls.push_back("pause");
        // The state follows only a successful call, so after a failed pause the machine still
        // counts as running.
        if (pause_result == 0) vm.suspended = true;
        return pause_result;
    }
    int resume() override {
        calls.push_back("resume");
        if (resume_result == 0) vm.suspended = false;
        return resume_result;
    }
    double get_vm_cpu_time() override { return cpu_time; }
    int create_snapshot(double elapsed_seconds) override {
        char text[64];
        // The elapsed time is rounded to whole seconds, 90.4 becoming "create_snapshot 90", so
        // expected texts do not depend on fractions.
        snprintf(text, sizeof(text), "create_snapshot %.0f", elapsed_seconds);
        calls.push_back(text);
        // Called between recording the snapshot and returning its result, which lets a test change
        // the machine or the flags while the snapshot is being taken.
        if (on_snapshot) on_snapshot();
        return snapshot_result;
    }
    int set_network_access(bool enabled) override {
        calls.push_back(std::string("set_network_access ") + (enabled ? "1" : "0"));
        // The field is the inverse of the argument: false suspends the network.
        vm.network_suspended = !enabled;
        return 0;
    }
    int get_vm_network_bytes_sent(double& bytes) override {
        calls.push_back("get_vm_network_bytes_sent");
        // A failing query does not touch the output variable, so the caller keeps whatever it held
        // before.
        if (bytes_result == 0) bytes = bytes_sent;
        return bytes_result;
    }
    int get_vm_network_bytes_received(double& bytes) override {
        calls.push_back("get_vm_network_bytes_received");
        if (bytes_result == 0) bytes = bytes_received;
        return bytes_result;
    }
    int set_cpu_throttle(int percent) override {
        calls.push_back("set_cpu_throttle " + std::to_string(percent));
        return 0;
    }
    int set_network_throttle(int kilobytes) override {
        calls.push_back("set_network_throttle " + std::to_string(kilobytes));
        return 0;
    }
    void lower_vm_process_priority() override { calls.push_back("lower_vm_process_priority"); }
    void reset_vm_process_priority() override { calls.push_back("reset_vm_process_priority"); }
    int write_floppy(const std::string& text) override {
        calls.push_back("write_floppy");
        floppy_texts.push_back(text);
        return 0;
    }

    bool is_standalone() override { return standalone; }
    CLIENT_FLAGS client_flags() override { return flags; }
    void set_reread_app_info(bool value) override {
        calls.push_back(std::string("set_reread_app_info ") + (value ? "1" : "0"));
        // Changes the flags the next client_flags() call returns; without this a request set by
        // the test would be seen again on each pass.
        flags.reread_app_info = value;
    }
    int report_app_status(double cpu, double checkpoint_cpu, double fraction) override {
        char text[128];
        snprintf(text, sizeof(text), "status %.1f %.1f %.3f", cpu, checkpoint_cpu, fraction);
        reports.push_back(text);
        return report_result;
    }
    int report_app_status_aux(double cpu, double checkpoint_cpu, double fraction, int other_pid, double sent,
                              double received) override {
        char text[160];
        // A report of 10, 5, 0.25, process 4242 and 2048 bytes sent, none received, reads "aux
        // 10.0 5.0 0.250 4242 2048 0".
        snprintf(text, sizeof(text), "aux %.1f %.1f %.3f %d %.0f %.0f", cpu, checkpoint_cpu, fraction, other_pid,
                 sent, received);
        reports.push_back(text);
        return report_aux_result;
    }
    bool time_to_checkpoint() override {
        time_to_checkpoint_questions++;
        // A refusal is counted as a question but opens no section.
        if (checkpoint_allowed) critical_depth++;
        return checkpoint_allowed;
    }
    void checkpoint_completed() override {
        calls.push_back("checkpoint_completed");
        // The floor of 0 keeps an unmatched completion from cancelling out a later grant.
        if (critical_depth > 0) critical_depth--;
    }
    void finish(int status) override {
        calls.push_back("finish " + std::to_string(status));
        finished_status = status;
    }
    void temporary_exit(int delay, const char* reason, bool is_notice) override {
        // A null reason becomes "(none)", since appending a null pointer to a string is undefined.
        calls.push_back("temporary_exit " + std::to_string(delay) + " " + (reason ? reason : "(none)") + " " +
                        (is_notice ? "1" : "0"));
        exited_temporarily = true;
    }
    int reread_init_data(APP_INIT_DATA& aid) override {
        calls.push_back("reread_init_data");
        // The hook changes the caller's data in place, and only when the reread is scripted to
        // succeed.
        if (reread_result == 0 && on_reread) on_reread(aid);
        return reread_result;
    }
    int send_trickle_up(const std::string& variety, const std::string& text) override {
        // Recorded before the result is considered, so a failed send is listed too and a retry
        // appears as a second entry.
        trickles.emplace_back(variety, text);
        if (trickle_result == 0 && writes_trickle_file) {
            // As the runtime does: the file stays until the client collects it.
            FILE* f = fopen("trickle_up.xml", "wb");
            if (f) {
                // The variety element comes first and the text follows unchanged on the next line.
                // The file lands in the working directory and replaces one left by an earlier
                // send.
                fprintf(f, "<variety>%s</variety>\n%s", variety.c_str(), text.c_str());
                fclose(f);
            }
        }
        return trickle_result;
    }
    void set_web_graphics_url(const std::string& url) override { published.push_back("web " + url); }
    void set_remote_desktop_addr(const std::string& addr) override { published.push_back("rdp " + addr); }
    // Counted apart from `calls`, so log upkeep does not show up in the sequences tests compare.
    void cycle_logs() override { log_cycles++; }
    void exit_now(int status) override {
        calls.push_back("exit_now " + std::to_string(status));
        exit_now_status = status;
    }
};
