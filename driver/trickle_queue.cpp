/*
 * Passes queued trickle-ups to the client in order, one at a time, since they all share one file.
 * queue_trickle_up adds entries, and hand_over_trickle_ups sends from the front until, under a
 * client, the file is still waiting to be collected; a later call carries on. The state's
 * trickle_up_written separates a file this run wrote from one an earlier run left.
 */
#include "driver/trickle_queue.h"

#include <cstdio>

#include "driver/client_link.h"
#include "machine/wrapper_prefix.h"
#include "support/error_text.h"
#include "support/file_util.h"

const char* const TRICKLE_UP_FILE = "trickle_up.xml";

namespace {

// Splits a trickle-up file into its variety and its text; false when it does
// not have the form the runtime writes.
bool split_trickle_file(const std::string& content, std::string& variety, std::string& text) {
    const std::string open = "<variety>", close = "</variety>\n";
    if (content.compare(0, open.size(), open) != 0) return false;
    // With variety a and text hi, end is 10 (9 for the opening tag, 1 for the a) and the text
    // starts at 10 + 11 = 21.
    size_t end = content.find(close, open.size());
    if (end == std::string::npos) return false;
    variety = content.substr(open.size(), end - open.size());
    text = content.substr(end + close.size());
    return true;
}

void announce_leftover(CLIENT_LINK& client) {
    std::string content, variety, text;
    if (read_file_into_string(TRICKLE_UP_FILE, content, 0, false) || !split_trickle_file(content, variety, text)) {
        fprintf(stderr, "%s trickle_up.xml of an earlier run is unreadable; replaced by the next trickle-up\n",
                WRAPPER_PREFIX().text);
        // If it stayed, hand_over_trickle_ups would take it for an uncollected file and not get to
        // the queue.
        remove_file_retrying(TRICKLE_UP_FILE);
        return;
    }
    int retval = client.send_trickle_up(variety, text);
    fprintf(stderr, "%s trickle-up of variety %s from an earlier run sent again (%d)\n", WRAPPER_PREFIX().text,
            variety.c_str(), retval);
}

void send_one(const PENDING_TRICKLE& trickle, CLIENT_LINK& client) {
    int retval = client.send_trickle_up(trickle.variety, trickle.text);
    if (trickle.trigger_path.empty()) {
        if (retval) fprintf(stderr, "%s Sending Trickle-Up Event failed (%d).\n", WRAPPER_PREFIX().text, retval);
        return;
    }
    if (retval) {
        fprintf(stderr, "%s kavro_send_trickle_up() failed: %s\n", WRAPPER_PREFIX().text, kavro_error_text(retval));
    } else {
        fprintf(stderr, "%s sent trickle-up of variety %s\n", WRAPPER_PREFIX().text, trickle.variety.c_str());
    }
    // A failed send is not retried: the trigger is reported once.
    remove_file_retrying(trickle.trigger_path.c_str());
}

}  // namespace

void queue_trickle_up(DRIVER_STATE& state, const std::string& variety, const std::string& text,
                      const std::string& trigger_path) {
    // Only entries without a trigger file are merged by variety: the newer text takes the older
    // one's place in the queue. An entry with a trigger file is always appended.
    if (trigger_path.empty()) {
        for (PENDING_TRICKLE& waiting : state.pending_trickles) {
            if (waiting.trigger_path.empty() && waiting.variety == variety) {
                waiting.text = text;
                return;
            }
        }
    }
    state.pending_trickles.push_back(PENDING_TRICKLE{variety, text, trigger_path});
}

// A trigger file is removed only after its send was tried, so it is still on disk while its entry
// waits; this lookup tells whether it is queued already.
bool trickle_trigger_queued(const DRIVER_STATE& state, const std::string& path) {
    for (const PENDING_TRICKLE& waiting : state.pending_trickles) {
        if (waiting.trigger_path == path) return true;
    }
    return false;
}

bool trickle_ups_waiting(const DRIVER_STATE& state, CLIENT_LINK& client) {
    if (!state.pending_trickles.empty()) return true;
    return !client.is_standalone() && state.trickle_up_written && path_entry_exists(TRICKLE_UP_FILE);
}

void hand_over_trickle_ups(DRIVER_STATE& state, CLIENT_LINK& client) {
    if (state.pending_trickles.empty()) return;
    bool standalone = client.is_standalone();
    // Applies only before this run's first send; afterwards an existing file counts as this run's
    // own.
    if (!standalone && !state.trickle_up_written && path_entry_exists(TRICKLE_UP_FILE)) {
        state.trickle_up_written = true;
        announce_leftover(client);
    }
    while (!state.pending_trickles.empty()) {
        if (!standalone && path_entry_exists(TRICKLE_UP_FILE)) return;  // not collected yet
        PENDING_TRICKLE trickle = state.pending_trickles.front();
        // Removed before the send, so a failure is logged but not queued again.
        state.pending_trickles.pop_front();
        state.trickle_up_written = true;
        send_one(trickle, client);
    }
}
