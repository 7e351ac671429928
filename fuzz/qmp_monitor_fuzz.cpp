// The monitor client reading whatever a broken or hostile QEMU monitor sends:
// the input is the monitor's side of the stream, fed while the client waits.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "qemu/qemu_control.h"
#include "qemu/qmp_client.h"
#include "support/clock.h"

namespace {

// Each pause of the client hands it the next piece of the input; after the
// last piece the monitor hangs up, so every wait ends.
class FEEDING_CLOCK : public CLOCK_SOURCE {
public:
    double now() override { return time_; }
    double monotonic() override { return time_; }
    void sleep_whole_seconds(unsigned int seconds) override { pause(seconds); }
    void sleep_microseconds(unsigned int microseconds) override { pause(microseconds / 1e6); }

    void start(int fd, std::string input) {
        fd_ = fd;
        input_ = std::move(input);
        offset_ = 0;
        feed();
    }
    void feed() {
        if (fd_ < 0) return;
        size_t take = std::min<size_t>(32 * 1024, input_.size() - offset_);
        if (take) (void)!send(fd_, input_.data() + offset_, take, MSG_NOSIGNAL | MSG_DONTWAIT);
        offset_ += take;
        if (offset_ >= input_.size()) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    void pause(double seconds) {
        time_ += seconds;
        feed();
    }
    double time_ = 1700000000.0;
    int fd_ = -1;
    std::string input_;
    size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    static FEEDING_CLOCK clock;
    set_clock_source(&clock);
    const uint8_t choice = fuzz_take_byte(data, size);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    QMP_CLIENT client;
    client.adopt(fds[0]);
    clock.start(fds[1], fuzz_text(data, size));

    QMP_REPLY reply = (choice & 1) ? client.negotiate(30) : client.execute("query-status", nullptr, 30);
    if (reply.outcome == QMP_OUTCOME::ERROR) reply.summary();
    fuzz_require(reply.outcome != QMP_OUTCOME::OK || client.connected(), "a reply on a closed connection");
    if (choice & 2) {
        // The machine operations read the replies' members: any shape must do.
        QEMU_CONTROL control(client, "disk0", 1, 5);
        std::string status;
        bool running = false;
        int port = -1;
        std::vector<std::string> tags;
        control.query_status(status, running);
        control.query_vnc_port(port);
        fuzz_require(port >= 0 && port <= 99999, "console port out of range");
        control.list_snapshots(tags);
        control.snapshot_save("kavro_60");
    }
    for (int i = 0; i < 4 && client.connected(); ++i) {
        client.execute("query-status", nullptr, 1);
        client.pump();
    }
    size_t events = 0;
    while (client.has_event()) {
        client.next_event();
        ++events;
    }
    fuzz_require(events <= QMP_CLIENT::MAX_QUEUED_EVENTS, "event queue beyond its bound");
    while (client.connected()) client.pump();  // drains what is left until the hang-up
    clock.start(-1, "");
    set_clock_source(nullptr);
    return 0;
}
