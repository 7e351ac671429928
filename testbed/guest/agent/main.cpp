// The guest agent: the job's software in the test guest. It takes its
// instructions and the user data from the floppy, works, reports through the
// shared folder, answers on the floppy and powers the machine off.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "guest_floppy/floppy_device.h"
#include "testbed/guest/agent/answer.h"
#include "testbed/guest/agent/channel_device.h"
#include "testbed/guest/agent/guest_system.h"
#include "testbed/guest/agent/plan.h"
#include "testbed/guest/agent/shared_folder.h"
#include "testbed/guest/agent/timeline.h"

namespace {

// Named when the machine has no floppy channel at all.
const char kFloppy[] = "/dev/fd0";
const char kMountPoint[] = "/mnt/shared";
constexpr double kPollSeconds = 0.5;
constexpr double kWaitReportSeconds = 30;
// Longest stretch of work or sleep between two looks at the timeline, so a due file waits about
// this long at most, apart from the time other writes take.
constexpr double kWorkSliceSeconds = 0.05;

// `fmt` must take exactly one double; a result over 63 characters is cut.
std::string format(const char* fmt, double value) {
    char text[64];
    snprintf(text, sizeof(text), fmt, value);
    return text;
}

// Polls the floppy until the host's message is there. False when the drive
// cannot be read.
bool wait_for_message(FloppyDevice& floppy, std::string* message) {
    double start = monotonic_seconds();
    double next_report = start + kWaitReportSeconds;
    agent_log("waiting for the host's message on the floppy");
    for (;;) {
        // 1 means the message is complete, a negative value a failed read; with anything else the
        // loop polls again.
        int status = floppy.take_message(message);
        if (status == 1) return true;
        if (status < 0) {
            agent_log("cannot read the floppy: " + floppy.error());
            return false;
        }
        if (monotonic_seconds() >= next_report) {
            agent_log(format("still waiting for the host's message after %.0f s", monotonic_seconds() - start));
            // Adding to the planned time rather than to the current one keeps the reports at about
            // 30, 60, 90 s without drift.
            next_report += kWaitReportSeconds;
        }
        sleep_seconds(kPollSeconds);
    }
}

// A failed write is only logged: the plan goes on without that file.
void write_to_share(SHARED_FOLDER& share, const std::string& name, const std::string& content,
                    const std::string& what) {
    std::string error;
    if (share.write_file(name, content, &error)) {
        agent_log("wrote " + what + " " + name + " (" + std::to_string(content.size()) + " bytes)");
    } else {
        agent_log("cannot write " + what + " " + name + ": " + error);
    }
}

// Real CPU work: a xorshift chain, for `seconds` at most.
uint64_t work_for(double seconds, uint64_t state) {
    // The clock is read after each batch of 100000 steps, so at least one batch runs even for 0
    // seconds. The number of batches depends on the machine's speed, and so does the resulting
    // state.
    double end = monotonic_seconds() + seconds;
    do {
        for (int i = 0; i < 100000; i++) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
        }
    } while (monotonic_seconds() < end);
    return state;
}

// Logs the plan in one line, leaving out what is not set, then at most five of the problems. With
// 7 problems, five are printed and the last line says 2 more.
void report_plan(const AGENT_PLAN& plan, const std::vector<std::string>& problems) {
    agent_log(format("plan: %.1f s of work", plan.work_seconds) + ", " + std::to_string(plan.files.size()) +
              " file(s) to write" + (plan.progress_file.empty() ? "" : ", progress in " + plan.progress_file) +
              (plan.network.empty() ? "" : ", network " + plan.network) +
              (plan.service_port ? ", service on port " + std::to_string(plan.service_port) : ""));
    const size_t shown = 5;
    for (size_t i = 0; i < problems.size() && i < shown; i++) agent_log("ignored " + problems[i]);
    if (problems.size() > shown) {
        agent_log("ignored " + std::to_string(problems.size() - shown) + " more line(s) not understood");
    }
}

}  // namespace

// Runs the job in a fixed order: find the channel, wait for the message, parse the plan, set up
// network and service, try the connections, suspend if asked, then work through the timeline and
// answer. Both early failures power the machine off without an answer, while later ones are logged
// and the job goes on.
int main() {
    agent_log("starting");
    // The drive (or the channel's disk) may appear a moment after start-up.
    std::string device = find_channel_device();
    // Up to 50 more looks 0.1 s apart, about 5 seconds in all.
    for (int i = 0; i < 50 && device.empty(); i++) {
        sleep_seconds(0.1);
        device = find_channel_device();
    }
    // With no device found the usual path is still opened, so that floppy.error() can give a
    // reason for the log.
    if (device.empty()) device = kFloppy;
    if (device != kFloppy) agent_log("the floppy channel is the disk " + device);
    FloppyDevice floppy(device.c_str());
    std::string message;
    if (!floppy.ready()) {
        agent_log("no floppy channel: " + floppy.error() + "; nothing to do");
        power_off();
    }
    // power_off does not return, so below this line the message is there.
    if (!wait_for_message(floppy, &message)) power_off();
    char crc[16];
    snprintf(crc, sizeof(crc), "%08x", crc32_of(message));
    agent_log("received " + std::to_string(message.size()) + " bytes of user data (crc32 " + crc + ")");

    AGENT_PLAN plan;
    std::vector<std::string> problems;
    parse_plan(instructions_in(message), &plan, &problems);
    report_plan(plan, problems);

    SHARED_FOLDER share(plan.share_tag, kMountPoint);
    if (!plan.user_data_copy.empty()) write_to_share(share, plan.user_data_copy, message, "the user data to");
    if (!plan.network.empty()) {
        agent_log(bring_up_network(plan.network) ? "network up (" + plan.network + ")"
                                                 : "cannot bring the network up (" + plan.network + ")");
    }
    // Stays -1 without a service; otherwise it holds the child's pid, needed for the kill at the
    // end.
    int service = -1;
    if (plan.service_port) {
        service = start_line_service(plan.service_port, plan.service_line);
        agent_log(service > 0 ? "service listening on port " + std::to_string(plan.service_port)
                              : "cannot listen on port " + std::to_string(plan.service_port));
    }

    for (const CONNECT_TRY& attempt : plan.connects)
        agent_log("connect " + attempt.host + ":" + std::to_string(attempt.port) + ": " +
                  try_connection(attempt.host, attempt.port));
    if (plan.suspend) {
        agent_log("suspending to RAM");
        agent_log(suspend_to_ram());
    }

    TIMELINE timeline(plan);
    // The plan's seconds count from here, so the time taken by network, connections and suspend is
    // not part of them.
    double start = monotonic_seconds();
    double worked = 0;
    // The seed must not be zero: a xorshift chain started at zero stays at zero.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (;;) {
        // One reading serves the whole round, so files, progress and the end are judged at the
        // same moment.
        double elapsed = monotonic_seconds() - start;
        for (const FILE_EVENT& event : timeline.due_files(elapsed)) {
            write_to_share(share, event.name, event.content, event.kind + " file");
        }
        double fraction = 0;
        if (timeline.progress_due(elapsed, &fraction)) {
            write_to_share(share, plan.progress_file, format("%.4f\n", fraction), "progress " + format("%.4f", fraction) + " to");
        }
        // Tested after the writes, so that what falls due in the last round is written before the
        // loop ends.
        if (timeline.finished(elapsed)) break;
        if (elapsed < plan.work_seconds) {
            // The last slice is shortened: with 1 s of work and 0.98 s elapsed, it is 0.02 s.
            double slice = std::min(kWorkSliceSeconds, plan.work_seconds - elapsed);
            double before = monotonic_seconds();
            state = work_for(slice, state);
            // Adds the time measured, not the slice asked for, since work_for can run over; time
            // spent writing files is left out.
            worked += monotonic_seconds() - before;
        } else {
            // The work is over but the timeline is not, for example when a file is due later than
            // work_seconds.
            sleep_seconds(kWorkSliceSeconds);
        }
    }
    agent_log(format("work done: %.2f s", worked));

    std::string answer = answer_text(plan, message, worked, state);
    if (floppy.send_answer(answer) >= 0) {
        agent_log("answered on the floppy (" + std::to_string(answer.size()) + " bytes)");
    } else {
        agent_log("cannot answer on the floppy: " + floppy.error());
    }
    // The check matters: kill with pid -1 would signal every process the agent may signal.
    if (service > 0) kill(service, SIGKILL);
    agent_log("powering off");
    power_off();
}
