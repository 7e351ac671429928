// A client for QEMU's JSON machine protocol (QMP) over a Unix socket.
//
// The monitor is outside input: every line it sends is bounded in length and
// nesting before it is parsed, events are queued up to a fixed count (older
// ones are dropped and counted), and every command waits at most its deadline.
// Waiting goes through the clock seam: a reply is awaited in
// kavro_wait_readable (poll(2) on the socket until the deadline, kept on
// monotonic_seconds), which on a test's fake clock sleeps short slices
// instead, so tests drive a scripted monitor without the wall clock.
//
// One command is in flight at a time; each carries an id ("gp-N") and a reply
// with another id (the late answer to a command that timed out) is dropped.
#pragma once

#include <deque>
#include <string>

#include <nlohmann/json.hpp>

// What became of one command.
enum class QMP_OUTCOME {
    OK,            // "return" received
    ERROR,         // "error" received: error_class and description are set
    TIMEOUT,       // no reply before the deadline
    DISCONNECTED,  // the monitor closed the connection, or a read or write failed
    PROTOCOL,      // the monitor sent something that is not QMP (too long, too deep, not JSON)
};

const char* qmp_outcome_name(QMP_OUTCOME outcome);

struct QMP_REPLY {
    QMP_OUTCOME outcome = QMP_OUTCOME::DISCONNECTED;
    nlohmann::json value;        // the "return" member
    std::string error_class;     // e.g. "GenericError", "CommandNotFound"
    std::string description;
    bool ok() const { return outcome == QMP_OUTCOME::OK; }
    // One line for the log: "ok", "GenericError: ...", "timed out", ...
    std::string summary() const;
};

struct QMP_EVENT {
    std::string name;      // "STOP", "RESUME", "SHUTDOWN", "GUEST_PANICKED", "JOB_STATUS_CHANGE", ...
    nlohmann::json data;   // the "data" member, or null
    double timestamp = 0;  // the monitor's own seconds.microseconds
};

class QMP_CLIENT {
public:
    // Limits on what the monitor may make us read and keep.
    static constexpr size_t MAX_LINE_BYTES = 256 * 1024;
    static constexpr int MAX_NESTING = 64;
    static constexpr size_t MAX_QUEUED_EVENTS = 256;
    // An event longer than this keeps its name (cut to 64 bytes) but not its
    // data, so the full queue holds at most about 2 MB.
    static constexpr size_t MAX_EVENT_BYTES = 8 * 1024;
    // The pause between looks at the socket while a command waits on a clock
    // that cannot wait on the socket itself (a test's), and while a send
    // finds the socket full.
    static constexpr double WAIT_SLICE_SECONDS = 0.01;

    QMP_CLIENT() = default;
    ~QMP_CLIENT();
    QMP_CLIENT(const QMP_CLIENT&) = delete;
    QMP_CLIENT& operator=(const QMP_CLIENT&) = delete;

    // Connects to the socket at `path` (relative to the working directory,
    // which keeps it within the 108-byte limit of a socket address). 0, or an
    // errno value (ENAMETOOLONG for a path that does not fit).
    int connect_path(const std::string& path);
    // Takes over a connected stream socket (tests: one end of a socket pair).
    void adopt(int fd);
    void close();
    bool connected() const { return fd_ >= 0; }

    // Reads the greeting and sends qmp_capabilities. The greeting's version
    // ("7.2.22") is kept in version().
    QMP_REPLY negotiate(double timeout_seconds);
    const std::string& version() const { return version_; }

    // Sends {"execute": command, "arguments": arguments, "id": ...} and waits
    // for its reply, queuing the events that arrive meanwhile.
    QMP_REPLY execute(const std::string& command, const nlohmann::json& arguments = nullptr,
                      double timeout_seconds = 10.0);

    // Reads whatever the monitor has sent without waiting and queues events.
    // False when the connection is gone or the monitor broke the protocol.
    bool pump();

    bool has_event() const { return !events_.empty(); }
    QMP_EVENT next_event();  // the oldest queued event (an empty name when none)
    size_t dropped_events() const { return dropped_events_; }

private:
    enum class READ { LINE, NOTHING, CLOSED, BAD };
    READ read_message(nlohmann::json& message);
    void fill();  // reads what is there (up to the line bound) without waiting
    void queue_event(const nlohmann::json& message);
    QMP_REPLY wait_reply(const std::string& id, double deadline);
    bool send_line(const std::string& text);

    int fd_ = -1;
    std::string buffer_;
    bool peer_closed_ = false;
    size_t last_line_bytes_ = 0;
    std::deque<QMP_EVENT> events_;
    size_t dropped_events_ = 0;
    unsigned long next_id_ = 1;
    std::string version_;
};

// Members read without trusting their type: "" / false / 0 when absent or
// of another type (nlohmann's own accessors throw on a mismatch).
std::string json_text(const nlohmann::json& object, const char* key);
bool json_flag(const nlohmann::json& object, const char* key);

// True when `line` (one monitor message) nests brackets no deeper than
// max_depth, looking only outside JSON strings.
bool json_nesting_within(const std::string& line, int max_depth);
