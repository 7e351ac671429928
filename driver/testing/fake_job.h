// FAKE_JOB: a scripted machine and client for the driver's tests.
//
// It implements both MACHINE and CLIENT_LINK, so one DRIVER_JOB can take it
// for both sides (`DRIVER_JOB job(fake, fake)`), and every call that changes
// something lands in one list, in order, as a short text ("power_off",
// "finish 194", "temporary_exit 86400 VM job unmanageable, restarting
// later. 0"): a test asserts the exact sequence across both sides. Status
// reports are kept apart in `reports`. The machine's answers and the
// client's requests are fields the test sets.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client_runtime/app_init_data.h"
#include "driver/client_link.h"
#include "machine/machine.h"
#include "machine/machine_codes.h"

class FAKE_JOB : public MACHINE, public CLIENT_LINK {
public:
    std::vector<std::string> calls;
    std::vector<std::string> reports;
    // Each attempt as variety and text, including those answered with a failing trickle_result.
    std::vector<std::pair<std::string, std::string>> trickles;
    std::vector<std::string> floppy_texts;
    // Addresses handed to the client, prefixed "web " or "rdp ". They stay out of `calls`, so
    // publishing does not disturb an expected sequence.
    std::vector<std::string> published;

    // ---- The machine's side, scripted.
    MACHINE_STATUS machine;             // what status() answers
    MACHINE_FAILURE_FACTS facts;        // what failure_facts() answers
    MACHINE_CONFIG prepared;            // what prepare() was given
    MACHINE_HOST_FACTS host_facts;      // what initialize() was given
    int initialize_result = 0;
    std::string description = "VirtualBox 7.0.18r162988";
    std::string hypervisor = "VirtualBox";  // what hypervisor_name() says
    std::string shared_folder = "shared";   // what shared_folder_path() says
    bool version_supported = true;
    VERSION_REFUSAL refusal;
    bool system_ready = true;
    std::string ready_message;
    int launch_result = 0;
    std::function<void()> on_launch;    // called as launch begins (while the machine is made)
    // Seconds of a long launch step (each asks the launch watch once), and
    // what happens after each.
    int watched_launch_steps = 0;
    std::function<void(int)> on_launch_step;
    std::function<bool()> launch_watch;  // as the driver set it
    int launched_process_id = 4242;     // the process id a successful launch shows
    int session_lock_code = static_cast<int>(0x80BB0007);
    // Called on every poll; the default leaves the machine running.
    std::function<void(MACHINE_STATUS&)> on_poll = [](MACHINE_STATUS& m) { m.online = true; };
    // What the logs say once refresh_logs has read them again.
    MACHINE_FAILURE_FACTS facts_on_refresh;
    int pause_result = 0;
    int resume_result = 0;
    int checkpoint_result = 0;
    bool defers_checkpoint = false;     // take_checkpoint defers (and answers 0)
    std::function<void()> on_checkpoint;
    double machine_cpu_time = 0;
    int bytes_result = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    int exit_wait_status = 0;
    std::function<void()> on_clean_up;  // called as clean_up begins

    // ---- The client's side, scripted.
    bool standalone = false;
    CLIENT_FLAGS flags;
    int stop_signal_number = 0;  // what stop_signal() answers; client_flags() reads it as a quit
    bool checkpoint_allowed = false;
    int critical_depth = 0;
    int time_to_checkpoint_questions = 0;
    int report_result = 0;
    int report_aux_result = 0;
    int trickle_result = 0;
    bool writes_trickle_file = false;  // send_trickle_up leaves "trickle_up.xml" in the slot
    std::function<void(APP_INIT_DATA&)> on_reread;
    int reread_result = 0;
    int log_cycles = 0;
    int trickles_at_clean_up = -1;     // trickle-ups sent before the first clean_up; -1 before it

    // How the job ended: -1 while it runs.
    int finished_status = -1;
    int exit_now_status = -1;
    bool exited_temporarily = false;

    bool ended() const { return finished_status >= 0 || exit_now_status >= 0 || exited_temporarily; }
    // Matches the whole text, arguments included: "poll" counts nothing, while "poll 1" counts the
    // polls that logged the state.
    size_t count(const std::string& call) const {
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }
    bool called(const std::string& call) const { return count(call) > 0; }
    // The calls without the polls (what the passes did besides polling).
    std::vector<std::string> calls_except_polls() const {
        std::vector<std::string> out;
        for (const std::string& c : calls) {
            // rfind from position 0 tests only the start of the text: "poll 0" is dropped,
            // "power_off" stays.
            if (c.rfind("poll ", 0) != 0) out.push_back(c);
        }
        return out;
    }

    // ---- MACHINE
    int initialize(const MACHINE_HOST_FACTS& given) override {
        calls.push_back("initialize");
        host_facts = given;
        return initialize_result;
    }
    std::string describe() override { return description; }
    std::string hypervisor_name() override { return hypervisor; }
    bool check_version(VERSION_REFUSAL& out) override {
        if (!version_supported) out = refusal;
        return version_supported;
    }
    bool is_system_ready(std::string& message) override {
        calls.push_back("is_system_ready");
        if (!system_ready) message = ready_message;
        return system_ready;
    }
    void prepare(const MACHINE_CONFIG& config) override {
        calls.push_back("prepare");
        prepared = config;
    }
    int launch(bool restore_checkpoint) override {
        calls.push_back(std::string("launch ") + (restore_checkpoint ? "restore" : "fresh"));
        if (on_launch) on_launch();
        // As a machine does once it is made: a stop asked for by now ends the launch.
        if (prepared.stop_requested && prepared.stop_requested()) return MACHINE_LAUNCH_STOPPED;
        // A long step of the launch asks the watch as the machine would.
        for (int i = 0; i < watched_launch_steps; ++i) {
            if (!launch_watch || !launch_watch()) {
                calls.push_back("launch stopped");
                return MACHINE_LAUNCH_STOPPED;
            }
            if (on_launch_step) on_launch_step(i);
        }
        if (launch_result == 0) machine.process_id = launched_process_id;
        return launch_result;
    }
    void set_launch_watch(std::function<bool()> keep_going) override { launch_watch = std::move(keep_going); }
    void poll(bool log_state) override {
        calls.push_back(std::string("poll ") + (log_state ? "1" : "0"));
        if (on_poll) on_poll(machine);
    }
    MACHINE_STATUS status() override { return machine; }
    void refresh_logs() override {
        calls.push_back("refresh_logs");
        facts = facts_on_refresh;
    }
    MACHINE_FAILURE_FACTS failure_facts() override { return facts; }
    bool is_session_lock_error(int code) override { return code == session_lock_code; }
    double cpu_time() override { return machine_cpu_time; }
    int get_exit_status(int& status) override {
        status = exit_wait_status;
        return 0;
    }
    int pause() override {
        calls.push_back("pause");
        if (pause_result == 0) machine.suspended = true;
        return pause_result;
    }
    int resume() override {
        calls.push_back("resume");
        if (resume_result == 0) machine.suspended = false;
        return resume_result;
    }
    int power_off() override {
        calls.push_back("power_off");
        machine.online = false;
        return 0;
    }
    void clean_up() override {
        calls.push_back("clean_up");
        if (trickles_at_clean_up < 0) trickles_at_clean_up = static_cast<int>(trickles.size());
        if (on_clean_up) on_clean_up();
        machine.online = false;
    }
    void lower_process_priority() override { calls.push_back("lower_process_priority"); }
    void reset_process_priority() override { calls.push_back("reset_process_priority"); }
    int take_checkpoint(double elapsed_seconds, bool& deferred) override {
        char text[64];
        snprintf(text, sizeof(text), "take_checkpoint %.0f", elapsed_seconds);
        calls.push_back(text);
        if (on_checkpoint) on_checkpoint();
        deferred = defers_checkpoint;
        return defers_checkpoint ? 0 : checkpoint_result;
    }
    int restore_checkpoint() override {
        calls.push_back("restore_checkpoint");
        return 0;
    }
    int prune_checkpoints(bool delete_current) override {
        calls.push_back(std::string("prune_checkpoints ") + (delete_current ? "1" : "0"));
        return 0;
    }
    int set_network_access(bool enabled) override {
        calls.push_back(std::string("set_network_access ") + (enabled ? "1" : "0"));
        machine.network_suspended = !enabled;
        return 0;
    }
    int get_network_bytes_sent(double& bytes) override {
        calls.push_back("get_network_bytes_sent");
        if (bytes_result == 0) bytes = bytes_sent;
        return bytes_result;
    }
    int get_network_bytes_received(double& bytes) override {
        calls.push_back("get_network_bytes_received");
        if (bytes_result == 0) bytes = bytes_received;
        return bytes_result;
    }
    int set_cpu_cap(int percent) override {
        calls.push_back("set_cpu_cap " + std::to_string(percent));
        return 0;
    }
    int set_bandwidth_limit(int kilobytes) override {
        calls.push_back("set_bandwidth_limit " + std::to_string(kilobytes));
        return 0;
    }
    int send_floppy(const std::string& text) override {
        calls.push_back("send_floppy");
        floppy_texts.push_back(text);
        return 0;
    }
    int receive_floppy(std::string& text) override {
        text.clear();
        return 1;
    }
    std::string shared_folder_path() override { return shared_folder; }
    void dump_hypervisor_logs(bool include_logs) override {
        calls.push_back(std::string("dump_hypervisor_logs ") + (include_logs ? "1" : "0"));
    }

    // ---- CLIENT_LINK
    bool is_standalone() override { return standalone; }
    CLIENT_FLAGS client_flags() override {
        CLIENT_FLAGS now = flags;
        if (stop_signal_number) now.quit_requested = true;  // as the live link reads it
        return now;
    }
    int stop_signal() override { return stop_signal_number; }
    void set_reread_app_info(bool value) override {
        calls.push_back(std::string("set_reread_app_info ") + (value ? "1" : "0"));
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
        snprintf(text, sizeof(text), "aux %.1f %.1f %.3f %d %.0f %.0f", cpu, checkpoint_cpu, fraction, other_pid,
                 sent, received);
        reports.push_back(text);
        return report_aux_result;
    }
    bool time_to_checkpoint() override {
        time_to_checkpoint_questions++;
        if (checkpoint_allowed) critical_depth++;
        return checkpoint_allowed;
    }
    void checkpoint_completed() override {
        calls.push_back("checkpoint_completed");
        if (critical_depth > 0) critical_depth--;
    }
    void checkpoint_deferred() override {
        calls.push_back("checkpoint_deferred");
        if (critical_depth > 0) critical_depth--;
    }
    void finish(int status) override {
        calls.push_back("finish " + std::to_string(status));
        finished_status = status;
    }
    void temporary_exit(int delay, const char* reason, bool is_notice) override {
        calls.push_back("temporary_exit " + std::to_string(delay) + " " + (reason ? reason : "(none)") + " " +
                        (is_notice ? "1" : "0"));
        exited_temporarily = true;
    }
    int reread_init_data(APP_INIT_DATA& aid) override {
        calls.push_back("reread_init_data");
        if (reread_result == 0 && on_reread) on_reread(aid);
        return reread_result;
    }
    int send_trickle_up(const std::string& variety, const std::string& text) override {
        trickles.emplace_back(variety, text);
        if (trickle_result == 0 && writes_trickle_file) {
            // As the runtime does: the file stays until the client collects it.
            FILE* f = fopen("trickle_up.xml", "wb");
            if (f) {
                fprintf(f, "<variety>%s</variety>\n%s", variety.c_str(), text.c_str());
                fclose(f);
            }
        }
        return trickle_result;
    }
    void set_web_graphics_url(const std::string& url) override { published.push_back("web " + url); }
    void set_remote_desktop_addr(const std::string& addr) override { published.push_back("rdp " + addr); }
    void cycle_logs() override { log_cycles++; }
    void exit_now(int status) override {
        calls.push_back("exit_now " + std::to_string(status));
        exit_now_status = status;
    }
};
