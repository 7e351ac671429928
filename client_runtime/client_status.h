// What the client has asked for, as the runtime records it.
//
// The timer thread writes these fields while the application reads them, so
// every field is atomic; the application may also set reread_app_info (to
// force a re-read) and must clear it after re-reading the init data.
#pragma once

#include <atomic>

struct CLIENT_STATUS {
    std::atomic<int> client_lost{0};      // the client is gone (not enforcing)
    std::atomic<int> suspended{0};        // between "<suspend/>" and "<resume/>"
    std::atomic<int> quit_requested{0};
    std::atomic<int> reread_app_info{0};  // never cleared by the runtime
    std::atomic<int> abort_requested{0};
    std::atomic<double> wss{0};           // working-set size from the heartbeat
    std::atomic<double> max_wss{0};
    std::atomic<int> suspend_network{0};  // of the latest heartbeat message

    CLIENT_STATUS() = default;
    // Copies take each field's current value (not one consistent snapshot).
    CLIENT_STATUS(const CLIENT_STATUS& other) { *this = other; }
    CLIENT_STATUS& operator=(const CLIENT_STATUS& other) {
        client_lost = other.client_lost.load();
        suspended = other.suspended.load();
        quit_requested = other.quit_requested.load();
        reread_app_info = other.reread_app_info.load();
        abort_requested = other.abort_requested.load();
        wss = other.wss.load();
        max_wss = other.max_wss.load();
        suspend_network = other.suspend_network.load();
        return *this;
    }
};

// The process-wide record.
extern CLIENT_STATUS kavro_status;

// Copies kavro_status into status; 0.
int kavro_get_status(CLIENT_STATUS* status);
