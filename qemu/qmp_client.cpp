/*
 * Speaks QMP over a non-blocking Unix socket. Bytes go from the socket into buffer_ through
 * fill(), and read_message() cuts them into lines, checks them and parses them. pump() and
 * wait_reply() both draw from it and queue the events they meet, so an event is kept whichever of
 * them reads it. After connecting, negotiate() must come before other commands, since QEMU accepts
 * them only after qmp_capabilities. A broken connection or protocol closes the socket, but events
 * already queued can still be taken.
 */
#include "qemu/qmp_client.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/clock.h"

using nlohmann::json;

const char* qmp_outcome_name(QMP_OUTCOME outcome) {
    switch (outcome) {
        case QMP_OUTCOME::OK: return "ok";
        case QMP_OUTCOME::ERROR: return "error";
        case QMP_OUTCOME::TIMEOUT: return "timed out";
        case QMP_OUTCOME::DISCONNECTED: return "monitor disconnected";
        case QMP_OUTCOME::PROTOCOL: return "monitor protocol violation";
    }
    return "?";
}

std::string QMP_REPLY::summary() const {
    if (outcome == QMP_OUTCOME::ERROR) return error_class + ": " + description;
    return qmp_outcome_name(outcome);
}

bool json_nesting_within(const std::string& line, int max_depth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : line) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') {
            if (++depth > max_depth) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

QMP_CLIENT::~QMP_CLIENT() { close(); }

// Unread bytes go too, or the next connection would start in the middle of an old line. Queued
// events, the version and the id counter stay.
void QMP_CLIENT::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    peer_closed_ = false;
}

// The client owns the descriptor from here on and closes any earlier one. Non-blocking mode is
// essential: fill() reads until the socket has no more, and would otherwise hang in recv.
void QMP_CLIENT::adopt(int fd) {
    close();
    fd_ = fd;
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
}

int QMP_CLIENT::connect_path(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `>=` leaves room for the terminating zero: in a 108-byte field the longest path is 107. An
    // empty path would not name a file at all.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return ENAMETOOLONG;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved first, because ::close may overwrite errno.
        int error = errno;
        ::close(fd);
        return error;
    }
    adopt(fd);
    return 0;
}

// Sends the whole line, going on after partial writes. A full socket is retried for up to 5
// seconds, a limit separate from the command's own timeout. On failure part of the line may
// already be out, so execute() closes the connection.
bool QMP_CLIENT::send_line(const std::string& text) {
    if (fd_ < 0) return false;
    std::string line = text + "\r\n";
    size_t sent = 0;
    const double give_up = monotonic_seconds() + 5.0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL turns a vanished monitor into an error return; without it SIGPIPE could end
        // the process.
        ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && monotonic_seconds() < give_up) {
            kavro_sleep(WAIT_SLICE_SECONDS);
        } else {
            return false;
        }
    }
    return true;
}

void QMP_CLIENT::fill() {
    if (fd_ < 0) {
        peer_closed_ = true;
        return;
    }
    char chunk[4096];
    // The size is checked before each read, so the buffer can pass the bound by one chunk at most:
    // 262144 + 4096 bytes.
    while (buffer_.size() <= MAX_LINE_BYTES) {
        ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Only noted, not closed: close() would throw away complete lines still waiting in the
        // buffer.
        peer_closed_ = true;  // end of stream or a failed read
        return;
    }
}

// One complete message out of the buffer, reading once more when none is there.
// A connection that ended still yields the messages it sent before.
QMP_CLIENT::READ QMP_CLIENT::read_message(json& message) {
    bool have_read = false;
    for (;;) {
        size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            if (end > MAX_LINE_BYTES) return READ::BAD;
            std::string line = buffer_.substr(0, end);
            // Counted before the line is trimmed; queue_event() uses it to judge the event's size.
            last_line_bytes_ = line.size();
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            if (!json_nesting_within(line, MAX_NESTING)) return READ::BAD;
            // With exceptions off, bad JSON comes back as a discarded value, which the next line
            // turns into BAD.
            message = json::parse(line, nullptr, false);
            if (message.is_discarded() || !message.is_object()) return READ::BAD;
            return READ::LINE;
        }
        // No newline within the bound means that the line is already too long, so there is no
        // point in waiting for its end.
        if (buffer_.size() > MAX_LINE_BYTES) return READ::BAD;
        // Tested only after the search for a newline, so complete messages come out first. An
        // unfinished last line is dropped.
        if (peer_closed_) return READ::CLOSED;
        if (have_read) return READ::NOTHING;
        fill();
        have_read = true;
    }
}

// The caller must have checked that "event" is present: operator[] on a const object has no
// defined result for a missing key.
void QMP_CLIENT::queue_event(const json& message) {
    QMP_EVENT event;
    event.name = message["event"].is_string() ? message["event"].get<std::string>() : "";
    const bool oversized = last_line_bytes_ > MAX_EVENT_BYTES;
    if (oversized && event.name.size() > 64) event.name.resize(64);
    if (message.contains("data") && !oversized) event.data = message["data"];
    if (message.contains("timestamp") && message["timestamp"].is_object()) {
        const json& t = message["timestamp"];
        if (t.contains("seconds") && t["seconds"].is_number() && t.contains("microseconds") &&
            t["microseconds"].is_number()) {
            // 5 seconds and 250000 microseconds give 5.25. A missing or odd timestamp leaves 0.
            event.timestamp = t["seconds"].get<double>() + t["microseconds"].get<double>() / 1e6;
        }
    }
    // At 256 events the oldest makes room, so the latest state of the guest is kept.
    if (events_.size() >= MAX_QUEUED_EVENTS) {
        events_.pop_front();
        ++dropped_events_;
    }
    events_.push_back(std::move(event));
}

QMP_EVENT QMP_CLIENT::next_event() {
    if (events_.empty()) return QMP_EVENT{};
    QMP_EVENT event = std::move(events_.front());
    events_.pop_front();
    return event;
}

// Handles messages until none is left. On CLOSED or BAD the events queued before it remain
// available.
bool QMP_CLIENT::pump() {
    for (;;) {
        json message;
        switch (read_message(message)) {
            case READ::LINE:
                if (message.contains("event")) queue_event(message);
                break;  // a stray reply (a late answer) is dropped
            case READ::NOTHING: return true;
            case READ::CLOSED: close(); return false;
            case READ::BAD: close(); return false;
        }
    }
}

std::string json_text(const json& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_string()) return object[key].get<std::string>();
    return "";
}

bool json_flag(const json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_boolean() && object[key].get<bool>();
}

// Waits for the reply with this id, or for the greeting when `id` is empty. Each round reads
// before it looks at the clock, so a reply that has already arrived is taken even with no time
// left. A timeout leaves the connection open, and the late answer is later dropped by its id.
QMP_REPLY QMP_CLIENT::wait_reply(const std::string& id, double deadline) {
    QMP_REPLY reply;
    for (;;) {
        json message;
        READ got = read_message(message);
        if (got == READ::CLOSED || got == READ::BAD) {
            reply.outcome = got == READ::CLOSED ? QMP_OUTCOME::DISCONNECTED : QMP_OUTCOME::PROTOCOL;
            close();
            return reply;
        }
        if (got == READ::LINE) {
            if (message.contains("event")) {
                queue_event(message);
                continue;
            }
            // The greeting has no id; other replies must carry ours.
            const bool matches = id.empty() ? message.contains("QMP")
                                            : (message.contains("id") && message["id"] == id);
            if (!matches) continue;
            if (message.contains("return") || message.contains("QMP")) {
                reply.outcome = QMP_OUTCOME::OK;
                reply.value = message.contains("return") ? message["return"] : message["QMP"];
            } else if (message.contains("error")) {
                reply.outcome = QMP_OUTCOME::ERROR;
                reply.error_class = json_text(message["error"], "class");
                reply.description = json_text(message["error"], "desc");
            } else {
                // The id is ours but there is neither a result nor an error, so the stream can no
                // longer be relied on.
                reply.outcome = QMP_OUTCOME::PROTOCOL;
                close();
            }
            return reply;
        }
        const double now = monotonic_seconds();
        if (now >= deadline) {
            reply.outcome = QMP_OUTCOME::TIMEOUT;
            return reply;
        }
        // Wakes when the monitor sends something (or at the deadline).
        kavro_wait_readable(fd_, deadline - now, WAIT_SLICE_SECONDS);
    }
}

// Both steps share one deadline: of 10 seconds, a greeting that takes 4 leaves 6 for
// qmp_capabilities. An unreadable version only leaves version() empty and does not fail the
// negotiation.
QMP_REPLY QMP_CLIENT::negotiate(double timeout_seconds) {
    const double deadline = monotonic_seconds() + timeout_seconds;
    QMP_REPLY greeting = wait_reply("", deadline);
    if (!greeting.ok()) return greeting;
    version_.clear();
    // The null fallback fails the is_object() test below, so a greeting without a version needs no
    // branch of its own.
    const json& qemu = greeting.value.is_object() && greeting.value.contains("version")
                           ? greeting.value["version"]
                           : json();
    if (qemu.is_object() && qemu.contains("qemu") && qemu["qemu"].is_object()) {
        const json& v = qemu["qemu"];
        if (v.contains("major") && v["major"].is_number_integer() && v.contains("minor") &&
            v["minor"].is_number_integer() && v.contains("micro") && v["micro"].is_number_integer()) {
            version_ = std::to_string(v["major"].get<long long>()) + "." + std::to_string(v["minor"].get<long long>()) +
                       "." + std::to_string(v["micro"].get<long long>());
        }
    }
    double left = deadline - monotonic_seconds();
    return execute("qmp_capabilities", nullptr, left > 0 ? left : 0);
}

QMP_REPLY QMP_CLIENT::execute(const std::string& command, const json& arguments, double timeout_seconds) {
    QMP_REPLY reply;
    // A fresh reply already says DISCONNECTED, which is the right answer here and after a failed
    // send.
    if (fd_ < 0) return reply;
    // The counter runs on across connections ("gp-1", "gp-2", ...), so one client does not use an
    // id twice.
    const std::string id = "gp-" + std::to_string(next_id_++);
    json request = {{"execute", command}, {"id", id}};
    // With null arguments the member is left out altogether, not sent as null.
    if (!arguments.is_null()) request["arguments"] = arguments;
    // Invalid UTF-8 in a caller's text (a file name) is replaced, not thrown on.
    if (!send_line(request.dump(-1, ' ', false, json::error_handler_t::replace))) {
        // Must come before close(), which clears the buffer. pump() may have closed the socket
        // itself, and a second close() does no harm.
        pump();  // keeps the events the monitor sent before it went away
        close();
        return reply;
    }
    // The timeout starts once the line is sent, so time spent on a full socket is not taken from
    // it.
    return wait_reply(id, monotonic_seconds() + timeout_seconds);
}
