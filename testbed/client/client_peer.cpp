/*
 * Plays a client towards one program over shared-memory channels and files in its slot. Each step
 * runs the script actions that are due, then sends a heartbeat, offers the front of each outgoing
 * queue to its channel, and takes what the program sent. Script actions don't touch the channels
 * themselves: they queue text, write files, change settings or call the session's hooks. A
 * trickle-down or upload-status file is written before its announcement is queued. Deliveries and
 * received messages go to the report with the time of the step.
 */
#include "testbed/client/client_peer.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

CLIENT_PEER::CLIENT_PEER(SHM_CHANNELS* channels, const PEER_SETTINGS& settings, INIT_DATA_DOC& init_data,
                         std::vector<SCRIPT_ACTION> script, CLIENT_REPORT& report)
    : channels_(channels), settings_(settings), init_data_(init_data), script_(std::move(script)),
      report_(report) {}

void CLIENT_PEER::step(double t) {
    // The script must be in time order, since the loop stops at the first action not yet due. The
    // index moves on before the action runs, and dead_ is tested each round, so with die and then
    // quit both at 2 the quit never runs.
    while (!dead_ && next_action_ < script_.size() && script_[next_action_].time <= t) {
        run_action(script_[next_action_++], t);
    }
    if (dead_ || !channels_) return;
    if (t >= next_heartbeat_) {
        send_heartbeat(t);
        // Counted from this step, not from the planned time: a heartbeat handled at 1.3 puts the
        // next at 2.3, so a late step causes no burst. The time moves on even when nothing was
        // sent.
        next_heartbeat_ = t + settings_.heartbeat_period;
    }
    deliver(control_queue_, channels_->control, "control", t);
    deliver(trickle_down_queue_, channels_->trickle_down, "trickle_down", t);
    drain(t);
}

void CLIENT_PEER::final_drain(double t) {
    if (channels_) drain(t);
}

void CLIENT_PEER::run_action(const SCRIPT_ACTION& a, double t) {
    switch (a.kind) {
    case SCRIPT_KIND::CONTROL:
        control_queue_.push_back(a.text);
        break;
    case SCRIPT_KIND::HEARTBEAT_MODE:
        settings_.heartbeat_mode = a.text;
        report_.add("action", t, "heartbeat", a.text);
        break;
    case SCRIPT_KIND::HEARTBEAT_TEXT:
        settings_.heartbeat_text = a.text;
        report_.add("action", t, "heartbeat_text", a.text);
        break;
    case SCRIPT_KIND::INIT_DATA:
        // The fields are set together, so one action gives one rewrite and one notice.
        for (const auto& field : a.fields) init_data_.set(field.first, field.second);
        rewrite_init_data(t);
        break;
    case SCRIPT_KIND::INIT_XML:
        init_data_.replace_xml(a.text);
        rewrite_init_data(t);
        break;
    case SCRIPT_KIND::TRICKLE_DOWN:
        if (write_slot_file(a.name, a.text, t)) trickle_down_queue_.push_back("<have_trickle_down/>");
        break;
    case SCRIPT_KIND::UPLOAD_STATUS: {
        // No status text gives an empty file; -127 gives a status element holding -127 and a
        // newline.
        std::string content = a.text.empty() ? "" : "<status>" + a.text + "</status>\n";
        if (write_slot_file("kavro_ufs_" + a.name, content, t)) {
            trickle_down_queue_.push_back("<upload_file_status/>");
        }
        break;
    }
    case SCRIPT_KIND::ANNOUNCE:
        trickle_down_queue_.push_back(a.text);
        break;
    case SCRIPT_KIND::WRITE_FILE:
        write_slot_file(a.name, a.text, t);
        break;
    case SCRIPT_KIND::DIE:
        // A client that is gone sends and reads nothing more.
        dead_ = true;
        // A message already in a channel stays there for the program to take; only the unsent ones
        // go.
        control_queue_.clear();
        trickle_down_queue_.clear();
        report_.add("action", t, "die");
        if (on_die) on_die();
        break;
    case SCRIPT_KIND::SIGNAL:
        report_.add("action", t, "signal", std::to_string(a.number));
        if (on_signal) on_signal(a.number);
        break;
    case SCRIPT_KIND::STOP:
        report_.add("action", t, "stop");
        stop_requested_ = true;
        break;
    }
}

void CLIENT_PEER::rewrite_init_data(double t) {
    // The client rewrites the file before it tells the program to read it.
    if (settings_.write_init_data && !init_data_.write(slot_path("init_data.xml"))) {
        report_.add("error", t, "init_data.xml", "cannot write");
    }
    report_.add("action", t, "init_data", init_data_.render());
    control_queue_.push_back("<reread_app_info/>");
}

void CLIENT_PEER::send_heartbeat(double t) {
    (void)t;
    if (settings_.heartbeat_mode == "off") return;
    std::string text = "<heartbeat/>";
    if (settings_.heartbeat_mode == "suspend_network") text += "<suspend_network/>";
    text += settings_.heartbeat_text;
    // A heartbeat the program has not taken yet is not stacked up.
    try_send(channels_->heartbeat, text.c_str());
}

void CLIENT_PEER::deliver(std::deque<std::string>& queue, SHM_CHANNEL& channel, const char* name, double t) {
    // One message at a time: the next waits until the program took the last.
    if (queue.empty() || !try_send(channel, queue.front().c_str())) return;
    // Logged only now, so the entry holds the time the channel took the message, which may be
    // later than the script's time.
    report_.add("sent", t, name, queue.front());
    queue.pop_front();
}

// Takes at most one message per channel, so a further one waits for a later call. Taking it
// empties the channel, which lets the program send again.
void CLIENT_PEER::drain(double t) {
    char buffer[SHM_CHANNEL_SIZE];
    if (try_receive(channels_->status, buffer)) report_.add("message", t, "status", buffer);
    if (try_receive(channels_->graphics_info, buffer)) report_.add("message", t, "graphics_info", buffer);
    if (try_receive(channels_->trickle_up, buffer)) {
        report_.add("message", t, "trickle_up", buffer);
        std::string text = buffer;
        // Both notices can come in one message, so neither test excludes the other.
        if (text.find("<have_new_trickle_up/>") != std::string::npos) take_trickle_up_file(t);
        if (text.find("<have_new_upload_file/>") != std::string::npos) take_upload_requests(t);
    }
}

void CLIENT_PEER::take_trickle_up_file(double t) {
    std::ifstream in(slot_path("trickle_up.xml"), std::ios::binary);
    if (!in) {
        report_.add("error", t, "trickle_up.xml", "announced but missing");
        return;
    }
    std::ostringstream content;
    content << in.rdbuf();
    in.close();
    report_.add("trickle_up", t, "trickle_up.xml", content.str());
    // Collected: the program may write the next one.
    remove(slot_path("trickle_up.xml").c_str());
}

void CLIENT_PEER::take_upload_requests(double t) {
    DIR* dir = opendir(settings_.slot_dir.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Ten is the length of the prefix; a shorter name simply compares unequal.
        if (name.compare(0, 10, "kavro_ufr_") == 0) names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order; sorting makes the report the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        report_.add("upload", t, name);
        remove(slot_path(name).c_str());
    }
}

bool CLIENT_PEER::write_slot_file(const std::string& name, const std::string& content, double t) {
    std::ofstream out(slot_path(name), std::ios::binary | std::ios::trunc);
    out << content;
    // Closing first flushes the buffer, so a write that fails only at that point still shows in
    // the stream state.
    out.close();
    if (!out) {
        report_.add("error", t, name, "cannot write");
        return false;
    }
    report_.add("action", t, "write_file", name);
    return true;
}
