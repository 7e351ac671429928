// The client's side of the conversation with one program: heartbeats, the
// timed script, the messages it sends, and the messages and files it takes
// from the program. Time is handed in by the caller (seconds since the
// stand-in started), so tests drive it step by step.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "client_runtime/shm_channels.h"
#include "testbed/client/init_data_doc.h"
#include "testbed/client/report.h"
#include "testbed/client/script.h"

struct PEER_SETTINGS {
    std::string slot_dir;               // absolute path of the slot
    std::string heartbeat_mode = "on";  // "on", "off" or "suspend_network"
    std::string heartbeat_text;         // appended after "<heartbeat/>"
    double heartbeat_period = 1.0;
    bool write_init_data = true;        // false: the script's init data changes only send the notice
};

class CLIENT_PEER {
public:
    // channels may be null (no segment): nothing is then sent or read, but the
    // script's files are still written. The init data document and the report
    // must outlive the peer.
    CLIENT_PEER(SHM_CHANNELS* channels, const PEER_SETTINGS& settings, INIT_DATA_DOC& init_data,
                std::vector<SCRIPT_ACTION> script, CLIENT_REPORT& report);

    // What the script asks of the world outside the slot and the channels.
    std::function<void(int)> on_signal;  // send this signal to the program
    std::function<void()> on_die;        // make the client's process id vanish

    // Everything due by time t: script actions, a heartbeat, queued messages
    // whose channel is empty, and the program's messages (unless the client died).
    void step(double t);
    // Takes what the program left in its channels, dead client or not.
    void final_drain(double t);

    bool stop_requested() const { return stop_requested_; }
    bool dead() const { return dead_; }

private:
    void run_action(const SCRIPT_ACTION& action, double t);
    void rewrite_init_data(double t);
    void send_heartbeat(double t);
    void deliver(std::deque<std::string>& queue, SHM_CHANNEL& channel, const char* name, double t);
    void drain(double t);
    void take_trickle_up_file(double t);
    void take_upload_requests(double t);
    bool write_slot_file(const std::string& name, const std::string& content, double t);
    std::string slot_path(const std::string& name) const { return settings_.slot_dir + "/" + name; }

    SHM_CHANNELS* channels_;
    PEER_SETTINGS settings_;
    INIT_DATA_DOC& init_data_;
    std::vector<SCRIPT_ACTION> script_;
    size_t next_action_ = 0;
    CLIENT_REPORT& report_;
    double next_heartbeat_ = 0;
    std::deque<std::string> control_queue_;
    std::deque<std::string> trickle_down_queue_;
    bool stop_requested_ = false;
    bool dead_ = false;
};
