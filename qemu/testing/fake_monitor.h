// A scripted QMP monitor on one end of a socket pair, for the client's tests.
//
// The test queues what the monitor "sends" and, per command name, the reply it
// gives; serve() answers every request that has arrived. Hooked to the fake
// clock's sleeps, it answers while the client waits, as a real monitor would.
#pragma once

#include <map>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

class FAKE_MONITOR {
public:
    FAKE_MONITOR() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            client_fd = fds[0];
            fd_ = fds[1];
        }
    }
    ~FAKE_MONITOR() { hang_up(); }

    // The client's end: hand it to QMP_CLIENT::adopt (which then owns it).
    int client_fd = -1;

    void send_raw(const std::string& bytes) {
        if (fd_ >= 0) (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void send(const nlohmann::json& message) { send_raw(message.dump() + "\r\n"); }
    void greet(int major = 7, int minor = 2, int micro = 22) {
        send({{"QMP", {{"version", {{"qemu", {{"major", major}, {"minor", minor}, {"micro", micro}}},
                                    {"package", "test"}}},
                       {"capabilities", nlohmann::json::array({"oob"})}}}});
    }
    void event(const std::string& name, const nlohmann::json& data = nullptr) {
        nlohmann::json message = {{"event", name}, {"timestamp", {{"seconds", 1700000000}, {"microseconds", 500000}}}};
        if (!data.is_null()) message["data"] = data;
        send(message);
    }

    // The reply to `command`: a return value, or an error class and text.
    // Events listed in `before` are sent ahead of the reply.
    void on(const std::string& command, const nlohmann::json& value, std::vector<std::string> before = {}) {
        replies_[command] = {{false, value, "", before}};
    }
    void on_error(const std::string& command, const std::string& error_class, const std::string& text) {
        replies_[command] = {{true, nullptr, error_class + "\n" + text, {}}};
    }
    // `command` gets no reply from now on, as from a QEMU that is stuck.
    void silence(const std::string& command) { replies_.erase(command); }
    // Replies given in turn to repeated `command`s; the last one then stays.
    void on_each(const std::string& command, const std::vector<nlohmann::json>& values) {
        replies_[command].clear();
        for (const auto& v : values) replies_[command].push_back({false, v, "", {}});
    }
    // The names of the commands received, in order.
    std::vector<std::string> commands() const {
        std::vector<std::string> names;
        for (const auto& r : requests) names.push_back(r.value("execute", ""));
        return names;
    }

    // Answers the requests that have arrived; commands with no reply set get none.
    void serve() {
        char chunk[4096];
        for (;;) {
            ssize_t n = recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n <= 0) break;
            pending_.append(chunk, static_cast<size_t>(n));
        }
        size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            nlohmann::json request = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
            pending_.erase(0, end + 1);
            if (request.is_discarded()) continue;
            requests.push_back(request);
            const std::string name = request.value("execute", "");
            auto it = replies_.find(name);
            if (it == replies_.end() || it->second.empty()) continue;
            const REPLY given = it->second.front();
            if (it->second.size() > 1) it->second.erase(it->second.begin());
            for (const auto& e : given.before) event(e);
            nlohmann::json reply;
            if (given.is_error) {
                const std::string& t = given.error;
                size_t cut = t.find('\n');
                reply = {{"error", {{"class", t.substr(0, cut)}, {"desc", t.substr(cut + 1)}}}};
            } else {
                reply = {{"return", given.value}};
            }
            if (request.contains("id")) reply["id"] = request["id"];
            send(reply);
        }
    }
    void hang_up() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    std::vector<nlohmann::json> requests;  // every request received, in order

private:
    struct REPLY {
        bool is_error;
        nlohmann::json value;
        std::string error;
        std::vector<std::string> before;
    };
    int fd_ = -1;
    std::string pending_;
    std::map<std::string, std::vector<REPLY>> replies_;
};
