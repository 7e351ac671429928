// The status texts the client reads from the status channel.
#include <gtest/gtest.h>

#include <string>

#include "client_runtime/app_operations.h"
#include "client_runtime/testing/runtime_test_fixture.h"

namespace {

using StatusReports = RuntimeTickTest;

void reporting() { runtime_state().options.report_status = 1; }

// Nothing is sent after nine ticks; the tenth completes the second. The reported CPU time is the
// base plus the process's own, 5 + 10 = 15.
TEST_F(StatusReports, TimerReportsOncePerSecond) {
    reporting();
    runtime_state().base_cpu_time = 5;
    runtime_state().process_cpu_time = 10;
    runtime_state().last_checkpoint_cpu_time = 3.25;
    tick(9);
    EXPECT_FALSE(has_message(channels->status));
    tick(1);
    EXPECT_EQ(take(channels->status),
              "<current_cpu_time>1.500000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>3.250000e+00</checkpoint_cpu_time>\n");
    double cpu = 0;
    kavro_get_cpu_time(&cpu);
    EXPECT_EQ(cpu, 15);
}

TEST_F(StatusReports, TimerReportLines) {
    const char* head =
        "<current_cpu_time>0.000000e+00</current_cpu_time>\n<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n";
    // A fraction of -1 stands for none set and yields no line, while 0 is a real value: in the
    // range 0.2 to 0.4 it is sent as 0.2. Byte counts of 0 leave their lines out.
    const struct {
        const char* name;
        double fraction, start, end, sent, received;
        bool want_network;
        const char* tail;
    } cases[] = {
        {"no fraction yet", -1, 0, 1, 0, 0, false, ""},
        {"whole range", 0.25, 0, 1, 0, 0, false, "<fraction_done>2.500000e-01</fraction_done>\n"},
        {"scaled range", 0.5, 0.5, 1.0, 0, 0, false, "<fraction_done>7.500000e-01</fraction_done>\n"},
        {"zero fraction", 0, 0.2, 0.4, 0, 0, false, "<fraction_done>2.000000e-01</fraction_done>\n"},
        {"want network", -1, 0, 1, 0, 0, true, "<want_network>1</want_network>\n"},
        {"bytes", -1, 0, 1, 1024, 0.5, false,
         "<bytes_sent>1024.000000</bytes_sent>\n<bytes_received>0.500000</bytes_received>\n"},
        {"received only", -1, 0, 1, 0, 7, false, "<bytes_received>7.000000</bytes_received>\n"},
        {"everything", 1, 0, 0.5, 1, 2, true,
         "<want_network>1</want_network>\n<fraction_done>5.000000e-01</fraction_done>\n"
         "<bytes_sent>1.000000</bytes_sent>\n<bytes_received>2.000000</bytes_received>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a fresh state, so no tick count or value carries over; the reset
        // also clears report_status, which is why reporting() follows it.
        SetUp();
        reporting();
        kavro_set_fraction_done(c.fraction);
        runtime_state().fraction_done_start = c.start;
        runtime_state().fraction_done_end = c.end;
        kavro_set_network_usage(c.sent, c.received);
        if (c.want_network) kavro_request_network();
        tick(10);
        EXPECT_EQ(take(channels->status), std::string(head) + c.tail);
    }
}

TEST_F(StatusReports, TimerReportIsDroppedWhileTheSlotIsFull) {
    reporting();
    // Fills the only slot, so the report due at the tenth tick has nowhere to go.
    ASSERT_TRUE(try_send(channels->status, "<earlier/>"));
    tick(10);
    EXPECT_EQ(take(channels->status), "<earlier/>");
    // Taking the earlier message emptied the slot, so the next second's report gets through.
    tick(10);
    EXPECT_NE(take(channels->status), "");
}

TEST_F(StatusReports, NoTimerReportWhileSuspendedOrNotAsked) {
    reporting();
    kavro_status.suspended = 1;
    tick(30);
    EXPECT_FALSE(has_message(channels->status));

    // The reset also clears the suspension, so this time only the switched-off option holds the
    // report back.
    SetUp();  // report_status off
    tick(30);
    EXPECT_FALSE(has_message(channels->status));
}

TEST_F(StatusReports, FinishSendsOneLastReportThenTheTimerIdles) {
    reporting();
    runtime_state().base_cpu_time = 1;
    // Three ticks are short of a full second, so the report below can only come from the finish
    // request.
    tick(3);
    runtime_state().finish_requested = true;
    kavro_set_fraction_done(1.0);
    tick();
    EXPECT_EQ(take(channels->status),
              "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>1.000000e+00</fraction_done>\n");
    EXPECT_TRUE(runtime_state().timer_stopped);
    send_control("<suspend/>");
    tick(40);
    // The count stays at 3: neither the finishing tick nor the ones after it advance it.
    EXPECT_EQ(runtime_state().tick_count, 3);
    EXPECT_FALSE(has_message(channels->status));
    // The idle timer no longer reads the control channel, so the suspend stays in its slot.
    EXPECT_TRUE(has_message(channels->control));
}

TEST_F(StatusReports, ApplicationReportTexts) {
    EXPECT_EQ(kavro_report_app_status(15, 12, 0.5), 0);
    EXPECT_EQ(take(channels->status),
              "<current_cpu_time>1.500000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.200000e+01</checkpoint_cpu_time>\n"
              "<fraction_done>5.000000e-01</fraction_done>\n");

    // The application's fraction is sent as given, whatever the range.
    runtime_state().fraction_done_start = 0.5;
    // With an end of 1 the timer would scale this 0.25 to 0.625; here it must arrive as 0.25.
    EXPECT_EQ(kavro_report_app_status_aux(1, 0, 0.25, 4242, 10, 20.5), 0);
    EXPECT_EQ(take(channels->status),
              "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n"
              "<other_pid>4242</other_pid>\n"
              "<bytes_sent>10.000000</bytes_sent>\n"
              "<bytes_received>20.500000</bytes_received>\n");
}

TEST_F(StatusReports, ApplicationReportIntoAFullSlotFails) {
    ASSERT_EQ(kavro_report_app_status(1, 1, 0.1), 0);
    // The expected -103 is ERR_WRITE; the first report stays in the slot untouched, as the next
    // check shows.
    EXPECT_EQ(kavro_report_app_status(2, 2, 0.2), -103);
    EXPECT_EQ(take(channels->status).find("<current_cpu_time>1.000000e+00"), 0u);
}

// The timer's reports and the application's share the channel; neither
// writes while the other is putting its text there.
TEST_F(StatusReports, ClaimedChannelCountsAsFull) {
    reporting();
    // Plays the other writer in the middle of a send. The slot itself is empty, so the refusals
    // below come from the claim alone.
    runtime_state().status_channel_claimed = true;
    EXPECT_EQ(kavro_report_app_status(1, 1, 0.1), -103);
    tick(10);
    EXPECT_FALSE(has_message(channels->status));
    runtime_state().status_channel_claimed = false;
    EXPECT_EQ(kavro_report_app_status(1, 1, 0.1), 0);
}

TEST_F(StatusReports, StandaloneSendsNothingAndSucceeds) {
    reporting();
    // The channels stay connected, so the standalone flag alone has to stop the reports.
    runtime_state().standalone = true;
    EXPECT_EQ(kavro_report_app_status(1, 1, 0.1), 0);
    tick(20);
    EXPECT_FALSE(has_message(channels->status));
}

// A plain int is enough, because the fixture runs the ticks on the test's own thread.
int callback_calls = 0;
void count_call() { ++callback_calls; }

TEST_F(StatusReports, TimerCallbackRunsOncePerSecond) {
    callback_calls = 0;
    kavro_set_timer_callback(count_call);
    // Ticks 10, 20 and 30 each make a call, which gives 3; the last five ticks complete no second.
    tick(35);
    EXPECT_EQ(callback_calls, 3);
    kavro_set_timer_callback(nullptr);
    // These ticks pass number 40, when a callback still registered would have run a fourth time.
    tick(10);
    EXPECT_EQ(callback_calls, 3);
}

TEST_F(StatusReports, HugeValuesStayWithinTheChannel) {
    reporting();
    // In fixed form 1e300 has 301 digits before the point, so the two byte count lines take 334
    // and 342 characters and still fit the channel together with the CPU times.
    kavro_set_network_usage(1e300, 1e300);
    runtime_state().base_cpu_time = 1e300;
    tick(10);
    const std::string report = take(channels->status);
    EXPECT_LE(report.size(), 1022u);
    EXPECT_EQ(report.find("<current_cpu_time>1.000000e+300</current_cpu_time>\n"), 0u) << report;
    // Every line is whole.
    EXPECT_EQ(report.substr(report.size() - 18), "</bytes_received>\n") << report;
}

}  // namespace
