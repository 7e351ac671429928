// Scenarios with the client: guestpilot started by the client stand-in, which
// writes the init data, creates the shared segment, sends heartbeats, plays a
// timed script and records everything the program tells it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/client_harness.h"
#include "tests/e2e/e2e_harness.h"

namespace {

using e2e::CLIENT_RESULT;
using e2e::CLIENT_RUN;
using e2e::JOB_SLOT;

// The shortest job in the table, for scenarios where the length of the run does not matter. Some
// rows append further elements to it.
const char* const SMALL_JOB =
    "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>3</job_duration>\n";
// The vmx flag tells the program that the host has hardware acceleration. The scenario for a
// 64-bit guest leaves it out on purpose and is refused.
const char* const VTX_HOST = "<host_info>\n<p_features>fpu vme vmx sse2</p_features>\n</host_info>\n";

// One row of the table. The Runs test below writes the files, calls arrange, starts the client and
// hands slot, report and log to check, so a new scenario needs only a new row.
struct CLIENT_SCENARIO {
    const char* name;
    // Written as the job file; when empty, no job file is written.
    std::string job;
    std::string vbox_script;
    CLIENT_RUN run;
    // Runs after the usual files are in place and before the client starts, so it can add to them
    // or block a path. May be null.
    std::function<void(JOB_SLOT&)> arrange;
    // Called only when the client finished and wrote its report. A failed ASSERT in it leaves just
    // this function; the test then still prints the report and the log.
    std::function<void(JOB_SLOT&, const CLIENT_RESULT&, const std::string& log)> check;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, the
// raw bytes of the struct would be shown.
void PrintTo(const CLIENT_SCENARIO& scenario, std::ostream* os) { *os << scenario.name; }

// A host port that is free now, on every address (a remote rule binds them
// all): a fixed one would collide with another test run on the same host.
int free_remote_port() {
    // Binding to port 0 lets the kernel pick a free port, and getsockname then tells which one.
    // SOCK_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    // Stays 0 when the socket, the bind or the lookup fails.
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// Puts the accelerated host in front of the scenario's own options, so a row can add a second
// --init-xml with preferences. A row that needs a host without vmx has to build its CLIENT_RUN
// itself.
CLIENT_RUN client(std::vector<std::string> options, std::string script = "", double limit = 60,
                  std::vector<std::string> args = {}) {
    CLIENT_RUN run;
    run.options = {"--init-xml", VTX_HOST};
    run.options.insert(run.options.end(), options.begin(), options.end());
    run.script = script;
    run.time_limit = limit;
    run.args = args;
    return run;
}

// A text as one script argument: line breaks written as "\n".
std::string script_text(const std::string& text) {
    // The timed script has one action per line, so a real line break would cut the argument short.
    // "a", a line break and "b" become the four characters a, backslash, n, b. Backslashes already
    // in the text are not escaped.
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts texts, not occurrences: a text that holds the part twice still adds one.
size_t count_containing(const std::vector<std::string>& texts, const std::string& part) {
    size_t n = 0;
    for (const std::string& t : texts) n += contains(t, part) ? 1 : 0;
    return n;
}

// The machine name a result name gives, as the call log shows it.
std::string machine_name_in(const JOB_SLOT& s) {
    // Takes the first createvm call. The key ends with the opening quote of the name, and the name
    // runs up to the next quote, so `"createvm" "--name" "kavro_ab"` gives kavro_ab. Without such
    // a call the result is empty.
    for (const std::string& call : s.vbox_calls()) {
        const std::string key = "\"createvm\" \"--name\" \"";
        size_t at = call.find(key);
        if (at != std::string::npos) return call.substr(at + key.size(), call.find('"', at + key.size()) - at - key.size());
    }
    return "";
}

// A finished job leaves the finish marker and neither the restart marker nor the lock file. The
// checks are not fatal, so the scenario's own checks still run after a failure here.
void expect_finished_with_zero(const CLIENT_RESULT& r) {
    EXPECT_EQ(0, r.exit_status());
    EXPECT_TRUE(r.has_marker("kavro_finish_called"));
    EXPECT_FALSE(r.has_marker("kavro_temporary_exit"));
    EXPECT_FALSE(r.has_marker("kavro_lockfile"));
}

// A run that wants to be started again also exits with 0, so the markers are what tell it from a
// finished one. The marker text is compared whole: a number on the first line and, in some
// scenarios, a reason on the second.
void expect_rescheduled(const CLIENT_RESULT& r, const std::string& marker) {
    EXPECT_EQ(0, r.exit_status());
    EXPECT_EQ(marker, r.marker("kavro_temporary_exit"));
    EXPECT_FALSE(r.has_marker("kavro_finish_called"));
    EXPECT_FALSE(r.has_marker("kavro_lockfile"));
}

// Called while the parameterized tests are being set up, before any of them runs. The check
// functions run long after this function has returned, so they must not refer to its local
// variables.
std::vector<CLIENT_SCENARIO> scenarios() {
    std::vector<CLIENT_SCENARIO> list;

    // The widest scenario: it follows the values from the init data and the job file into the
    // VirtualBox calls, then checks the first status report and the order of the log lines.
    list.push_back({"FreshJobFinishesWithZero", SMALL_JOB, "",
                    client({"--init", "result_name=e2e_result_7", "--init", "slot=3", "--init", "ncpus=4"}), nullptr,
                    [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(r);
                        std::string vm = machine_name_in(s);
                        // Six characters of "kavro_" and sixteen hexadecimal digits make 22. The
                        // digit check below therefore starts at position 6.
                        ASSERT_EQ(22u, vm.size()) << vm;
                        EXPECT_EQ(0u, vm.find("kavro_"));
                        EXPECT_EQ(std::string::npos, vm.find_first_not_of("0123456789abcdef", 6)) << vm;
                        // With its quotes the name matches only as a whole argument, so the group
                        // name, which begins with the same text, is not taken for it.
                        std::string q = "\"" + vm + "\"";
                        EXPECT_EQ(1u, s.count_calls({"\"createvm\"", "\"--ostype\" \"Linux26\" \"--register\""}));
                        EXPECT_EQ(1u, s.count_calls({"\"modifyvm\" " + q + " \"--description\" \"e2e_result_7\""}));
                        // The 4 comes from ncpus in the init data, while the memory size below
                        // comes from the job file.
                        EXPECT_EQ(1u, s.count_calls({"\"modifyvm\" " + q + " \"--cpus\" \"4\""}));
                        EXPECT_EQ(1u, s.count_calls({"\"modifyvm\" " + q + " \"--memory\" \"64\""}));
                        EXPECT_EQ(1u, s.count_calls({"\"startvm\" " + q + " \"--type\" \"headless\""}));
                        EXPECT_EQ(1u, s.count_calls({"\"controlvm\" " + q + " \"cpuexecutioncap\" \"100\""}));
                        EXPECT_EQ(1u, s.count_calls({"\"controlvm\" " + q + " \"poweroff\""}));
                        EXPECT_EQ(1u, s.count_calls({"\"unregistervm\" " + q + " \"--delete\""}));
                        std::vector<std::string> status = r.messages("status");
                        // Fatal, because front() below needs at least one message.
                        ASSERT_FALSE(status.empty()) << r.render();
                        // The first report names the machine's process for the client.
                        const std::string pid_key = "Successfully started VM. (PID = '";
                        size_t at = log.find(pid_key);
                        ASSERT_NE(std::string::npos, at) << log;
                        // atoi stops at the quote that closes the number in the log. The assertion
                        // before it keeps a missing line from giving an offset outside the text.
                        int pid = atoi(log.c_str() + at + pid_key.size());
                        // The whole message is compared: before any work is done the times and the
                        // progress are zero, and the pid must equal the one in the log.
                        EXPECT_EQ("<current_cpu_time>0.000000e+00</current_cpu_time>\n"
                                  "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
                                  "<fraction_done>0.000000e+00</fraction_done>\n"
                                  "<other_pid>" + std::to_string(pid) + "</other_pid>\n",
                                  status.front());
                        // At least one more report must follow the first, which shows that
                        // progress goes on being reported.
                        EXPECT_GE(count_containing(status, "<fraction_done>"), 2u);
                        EXPECT_TRUE(contains(log, " Reporting VM Process ID to KAVRO.\n"));
                        EXPECT_TRUE(contains(log, " Preference change detected\n"));
                        EXPECT_FALSE(contains(log, "Headless Mode Disabled"));
                        // The first state line follows the priority line directly.
                        const std::string lowered = " Lowering VM Process priority.\n";
                        const std::string first_state =
                            " VM state change detected. (old = 'poweroff', new = 'running')\n";
                        size_t lowered_at = log.find(lowered);
                        ASSERT_NE(std::string::npos, lowered_at) << log;
                        size_t next_start = lowered_at + lowered.size();
                        // Cuts out the next line with its line break. If it starts at 130 and its
                        // break is at 190, the length is 190 + 1 - 130 = 61.
                        std::string next_line = log.substr(next_start, log.find('\n', next_start) + 1 - next_start);
                        // Only the end is compared, since text may stand before the message on its
                        // line. The size test comes first because otherwise the subtraction would
                        // wrap around and compare would throw.
                        EXPECT_TRUE(next_line.size() >= first_state.size() &&
                                    next_line.compare(next_line.size() - first_state.size(), std::string::npos,
                                                      first_state) == 0)
                            << next_line;
                        // The line about preferences is known to exist from the check above, so
                        // this compares two real positions.
                        EXPECT_LT(log.find(first_state), log.find(" Preference change detected\n"));
                        // The clean-up removes the bandwidth group before the controllers.
                        EXPECT_EQ(1u, s.count_calls({"\"bandwidthctl\" " + q + " \"remove\" \"" + vm + "_net\""}));
                        EXPECT_LT(log.find(" Removing network bandwidth throttle group from VM.\n"),
                                  log.find(" Removing storage controller(s) from VM.\n"));
                    }});

    // The program's own arguments win over the init data: --vmimage 2 selects vm_image_2.vdi, and
    // --nthreads 1.5 gives two CPUs although ncpus says 1. The second image has to be written
    // beforehand, as the slot is not otherwise given one.
    list.push_back({"CommandLineChoosesTheDiskImageAndTheCpuCount", SMALL_JOB, "",
                    client({"--init", "ncpus=1"}, "", 60, {"--vmimage", "2", "--nthreads", "1.5"}),
                    [](JOB_SLOT& s) { s.write("vm_image_2.vdi", "second image"); },
                    [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string&) {
                        expect_finished_with_zero(r);
                        EXPECT_EQ(1u, s.count_calls({"\"storageattach\"", "/vm_image_2.vdi\""}));
                        EXPECT_EQ(0u, s.count_calls({"/vm_image.vdi\""}));
                        EXPECT_EQ(1u, s.count_calls({"\"--cpus\" \"2\""}));
                    }});

    // The job needs five seconds of running time and is suspended from second 3 to second 8. If
    // suspended time counted, the job would end at about 5 s instead of after 10.
    list.push_back({"SuspendPausesTheMachineAndStopsTheJobsClock",
                    "<os_name>Linux26</os_name>\n<job_duration>5</job_duration>\n", "",
                    client({}, "3 suspend\n8 resume\n"), nullptr,
                    [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(r);
                        EXPECT_EQ(1u, s.count_calls({"\"controlvm\"", "\"pause\""}));
                        EXPECT_EQ(1u, s.count_calls({"\"controlvm\"", "\"resume\""}));
                        EXPECT_TRUE(contains(log, "new = 'paused'")) << log;
                        // Takes the time of the last result line. Without such a line it stays 0,
                        // and the check below fails.
                        double end = 0;
                        for (const auto& l : r.lines) {
                            if (l.kind == "result") end = l.time;
                        }
                        EXPECT_GT(end, 10) << "five seconds of the job plus five suspended";
                    }});

    // Unlike a quit, an abort removes the machine and ends with a status of its own, without the
    // finish marker. The job is set to 60 s so that it cannot end by itself before second 4.
    list.push_back({"AbortCleansUpAndFinishesWith194", "<os_name>Linux26</os_name>\n<job_duration>60</job_duration>\n",
                    "", client({}, "4 abort\n"), nullptr,
                    [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        EXPECT_EQ(194, r.exit_status());
                        EXPECT_FALSE(r.has_marker("kavro_finish_called"));
                        EXPECT_FALSE(r.has_marker("kavro_lockfile"));
                        EXPECT_EQ(1u, s.count_calls({"\"unregistervm\""}));
                        EXPECT_TRUE(contains(log, "    Hypervisor System Log:"));
                    }});

    // A quit stops the machine but keeps it registered, so the next start can go on with it.
    // Removing it here would lose the work done so far.
    list.push_back({"QuitPowersOffAndAsksForARestart", "<os_name>Linux26</os_name>\n<job_duration>60</job_duration>\n",
                    "", client({}, "4 quit\n"), nullptr,
                    [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string&) {
                        expect_rescheduled(r, "86400\n");
                        EXPECT_EQ(1u, s.count_calls({"\"controlvm\"", "\"poweroff\""}));
                        EXPECT_EQ(0u, s.count_calls({"\"unregistervm\""})) << "the machine stays for the restart";
                    }});

    // The restart marker cannot be written (a folder in its place): the run
    // still ends through the runtime, with a status that is not success.
    list.push_back({"AnUnwritableRestartMarkerEndsWithItsOwnStatus",
                    "<os_name>Linux26</os_name>\n<job_duration>60</job_duration>\n", "", client({}, "4 quit\n"),
                    [](JOB_SLOT& s) { s.make_dir("kavro_temporary_exit"); },
                    [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        // Differs from the 194 of an abort, so the two endings can be told apart.
                        EXPECT_EQ(196, r.exit_status());
                        EXPECT_FALSE(r.has_marker("kavro_finish_called"));
                        EXPECT_FALSE(s.exists("kavro_lockfile")) << "left through the runtime's exit";
                        EXPECT_TRUE(contains(log, " can't write the temporary exit marker (-108); ending with exit "
                                                  "status 196\n"))
                            << log;
                        // The failed marker does not keep the machine from being stopped.
                        EXPECT_EQ(1u, s.count_calls({"\"controlvm\"", "\"poweroff\""}));
                    }});

    // A limit under 1 KB/s, then lifted, then a damaged init_data.xml on a
    // preference change: the machine gets 1K, then no limit, and keeps the
    // user's CPU cap throughout.
    list.push_back({"LimitsReachTheMachineAndADamagedRereadKeepsThem",
                    "<os_name>Linux26</os_name>\n<job_duration>12</job_duration>\n<enable_network/>\n", "",
                    client({"--init-xml",
                            "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
                            "<max_bytes_sec_up>500</max_bytes_sec_up>\n</global_preferences>\n"},
                           "3 init_xml <global_preferences>\\n<cpu_usage_limit>50</cpu_usage_limit>\\n"
                           "<max_bytes_sec_up>0</max_bytes_sec_up>\\n</global_preferences>\n"
                           "6 write_file init_data.xml <app_init_data>\\n<slot>0\n"
                           "7 reread_app_info\n"),
                    nullptr,
                    [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(r);
                        // 500 bytes a second is less than one whole kilobyte. Plain division by
                        // 1024 would give 0, so the limit has to be raised to 1K to stay a limit.
                        EXPECT_EQ(1u, s.count_calls({"\"bandwidthctl\"", "\"set\"", "\"--limit\" \"1K\""}));
                        // A preference of 0 means no limit, and 1024G is what the machine is given
                        // for it.
                        EXPECT_GE(s.count_calls({"\"bandwidthctl\"", "\"set\"", "\"--limit\" \"1024G\""}), 1u)
                            << "the lifted limit reaches the machine";
                        // One call for the start and one for each of the two re-reads, at 3 s and
                        // at 7 s.
                        EXPECT_GE(s.count_calls({"\"cpuexecutioncap\" \"50\""}), 3u);
                        // 100 is the cap used when no preference is set, as in the first scenario.
                        // Seeing it here would mean that the damaged file had put the defaults
                        // back.
                        EXPECT_EQ(0u, s.count_calls({"\"cpuexecutioncap\" \"100\""}));
                        EXPECT_TRUE(contains(log, " can't re-read init_data.xml (")) << log;
                        // An interval of zero would show that values from the failed read had
                        // replaced the good ones.
                        EXPECT_FALSE(contains(log, " Checkpoint Interval is now 0 seconds.")) << log;
                    }});

    list.push_back({"TriggerFilesAndPeriodicTrickleUpsReachTheClient",
                    "<os_name>Linux26</os_name>\n<job_duration>16</job_duration>\n<enable_shared_directory/>\n"
                    "<trickle_trigger_file>result</trickle_trigger_file>\n",
                    "guest-file 1 result <answer>42</answer>\n", client({}, "", 60, {"--trickle", "4"}), nullptr,
                    [](JOB_SLOT&, const CLIENT_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(r);
                        std::vector<std::string> files = r.trickle_files();
                        // The guest writes the trigger file once, so its text must arrive once.
                        // The variety checked next is the name of that file.
                        EXPECT_EQ(1u, count_containing(files, "<answer>42</answer>")) << r.render();
                        EXPECT_EQ(1u, count_containing(files, "<variety>result</variety>"));
                        // With an interval of 4 s a job of 16 s has room for several; asking for
                        // two leaves slack for a slow machine.
                        EXPECT_GE(count_containing(files, "<variety>cpu_time</variety>"), 2u) << r.render();
                        // Every 4 s of elapsed time, the first once 4 s have passed. A pass that
                        // overran its second on a loaded machine counts its real length, so the
                        // times are checked by their spacing, not as exact values.
                        std::vector<double> times;
                        // Reports made from trigger files carry no cpu_time element and are
                        // skipped. The 10 added below is the length of "<cpu_time>".
                        for (const std::string& f : files) {
                            size_t at = f.find("<cpu_time>");
                            if (at != std::string::npos) times.push_back(atof(f.c_str() + at + 10));
                        }
                        // Fatal, because the next check reads the first element, and spacing needs
                        // at least two.
                        ASSERT_GE(times.size(), 2u) << r.render();
                        EXPECT_GE(times[0], 4.0) << r.render();
                        for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 4.0) << r.render();
                        EXPECT_TRUE(contains(log, " Feature: Enabling trickle-ups (Interval: 4.000000)\n"));
                    }});

    // Two triggers written at the same moment and the periodic trickle-up in the
    // pass that finds them: one trickle_up.xml at a time, each collected first.
    list.push_back({"TrickleUpsOfOnePassAllReachTheClient",
                    "<os_name>Linux26</os_name>\n<job_duration>20</job_duration>\n<enable_shared_directory/>\n"
                    "<trickle_trigger_file>first</trickle_trigger_file>\n"
                    "<trickle_trigger_file>second</trickle_trigger_file>\n",
                    "guest-file 1 first <answer>1</answer>\nguest-file 1 second <answer>2</answer>\n",
                    client({}, "", 60, {"--trickle", "9"}), nullptr,
                    [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(r);
                        std::vector<std::string> files = r.trickle_files();
                        // Variety and text are matched together, so a text sent under the other
                        // trigger's name would not count.
                        EXPECT_EQ(1u, count_containing(files, "<variety>first</variety>\n<answer>1</answer>"))
                            << r.render();
                        EXPECT_EQ(1u, count_containing(files, "<variety>second</variety>\n<answer>2</answer>"))
                            << r.render();
                        EXPECT_GE(count_containing(files, "<variety>cpu_time</variety>"), 1u) << r.render();
                        EXPECT_TRUE(contains(log, " sent trickle-up of variety first\n"));
                        EXPECT_TRUE(contains(log, " sent trickle-up of variety second\n"));
                        // A trigger file is gone once its text has been sent, so it cannot be sent
                        // again.
                        EXPECT_FALSE(s.exists("shared/first"));
                        EXPECT_FALSE(s.exists("shared/second"));
                    }});

    // A trigger written again while its first text waits for the client, and
    // one written a few seconds before the end (triggers are looked at every
    // ten seconds): every text reaches the client once.
    list.push_back({"ATriggerRewrittenWhileItWaitsAndOneJustBeforeTheEndAllReachTheClient",
                    "<os_name>Linux26</os_name>\n<job_duration>16</job_duration>\n<enable_shared_directory/>\n"
                    "<trickle_trigger_file>a</trickle_trigger_file>\n"
                    "<trickle_trigger_file>b</trickle_trigger_file>\n"
                    "<trickle_trigger_file>c</trickle_trigger_file>\n",
                    "guest-file 3 a <a/>\nguest-file 3 b <b>1</b>\nguest-file 10.5 b <b>2</b>\n"
                    "guest-file 13 c <c/>\n",
                    client({}, "", 60), nullptr,
                    [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(r);
                        std::vector<std::string> files = r.trickle_files();
                        // With a look every ten seconds, a and the first b, written at 3 s, are
                        // found at about 10 s. The second b (10.5 s) and c (13 s) come after that
                        // look, and the next one would fall at 20 s, past the end at 16 s. They
                        // arrive only if the end of the job looks once more.
                        for (const char* text : {"<variety>a</variety>\n<a/>", "<variety>b</variety>\n<b>1</b>",
                                                 "<variety>b</variety>\n<b>2</b>", "<variety>c</variety>\n<c/>"}) {
                            EXPECT_EQ(1u, count_containing(files, text)) << text << "\n" << r.render() << log;
                        }
                        // No --trickle is given, so there are no periodic reports. Four files in
                        // all means that nothing was sent twice.
                        EXPECT_EQ(4u, files.size()) << r.render();
                        EXPECT_FALSE(s.exists("shared/b"));
                        // The queued copy of a waiting text must be gone too, not just the trigger
                        // file itself.
                        EXPECT_FALSE(s.exists("shared/.b.queued"));
                    }});

    list.push_back({"FloppyCarriesTheInitData",
                    std::string(SMALL_JOB) + "<enable_floppyio/>\n<enable_shared_directory/>\n", "", client({}),
                    nullptr, [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string&) {
                        expect_finished_with_zero(r);
                        std::string received = s.read("shared/floppy_received.txt");
                        // Checked first so that two empty texts cannot pass as equal below.
                        EXPECT_FALSE(received.empty());
                        // Without enable_cern_dataformat, the guest gets the init data file
                        // unchanged. The next scenario shows the other form.
                        EXPECT_EQ(s.read("init_data.xml"), received);
                        EXPECT_EQ(1u, s.count_calls({"\"--name\" \"Floppy Controller\" \"--add\" \"floppy\""}));
                        // The image is named after the slot number. None is given here, so it is
                        // slot 0; the next scenario uses slot 2.
                        EXPECT_EQ(1u, s.count_calls({"\"--medium\"", "/vm_floppy_0.img\""}));
                    }});

    // With enable_cern_dataformat the floppy carries KEY=value lines built from the init data
    // instead of the file itself, and the job leaves a file named output.
    list.push_back({"FloppyCarriesTheUserLinesAndTheJobLeavesItsOutputFile",
                    std::string(SMALL_JOB) + "<enable_floppyio/>\n<enable_shared_directory/>\n"
                                             "<enable_cern_dataformat/>\n",
                    "",
                    client({"--init", "user_name=alice", "--init", "userid=17", "--init", "hostid=5", "--init",
                            "user_total_credit=1.5", "--init", "slot=2"}),
                    nullptr, [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string&) {
                        expect_finished_with_zero(r);
                        std::string received = s.read("shared/floppy_received.txt");
                        // Position 0 means that the user name opens the text and the authenticator
                        // line follows directly.
                        EXPECT_EQ(0u, received.find("KAVRO_USERNAME=alice\nKAVRO_AUTHENTICATOR="))
                            << received;
                        // The leading line break makes sure that the keys start a line, and the
                        // single string fixes their order.
                        EXPECT_TRUE(contains(received, "\nKAVRO_USERID=17\nKAVRO_HOSTID=5\n")) << received;
                        EXPECT_TRUE(contains(received, "\nKAVRO_USER_TOTAL_CREDIT=1.5\n")) << received;
                        EXPECT_EQ("Work Unit completed!\n", s.read("output"));
                        EXPECT_EQ(1u, s.count_calls({"\"--medium\"", "/vm_floppy_2.img\""}));
                    }});

    // Chosen once while the table is built, because the job text and the expected call must name
    // the same port. The check copies it, since this variable is gone when the check runs.
    const std::string remote_port = std::to_string(free_remote_port());
    list.push_back({"WebAndRemoteDesktopAddressesArePublished",
                    std::string(SMALL_JOB) + "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
                                             "<enable_remotedesktop/>\n<port_forward>\n<host_port>" +
                        remote_port + "</host_port>\n<guest_port>22</guest_port>\n<is_remote/>\n</port_forward>\n",
                    "", client({}), nullptr, [remote_port](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string&) {
                        expect_finished_with_zero(r);
                        int elapsed = 0, cpu = 0, web = 0, rdp = 0;
                        // %*d reads the fraction without storing or counting it. "12.500000
                        // 3.250000 50001 50002" therefore gives 12, 3, 50001 and 50002, and four
                        // conversions. The two ports were chosen during the run, so this file is
                        // where the test learns them.
                        ASSERT_EQ(4, sscanf(s.read("vbox_checkpoint.txt").c_str(), "%d.%*d %d.%*d %d %d", &elapsed,
                                            &cpu, &web, &rdp));
                        std::vector<std::string> graphics = r.messages("graphics_info");
                        // Exactly two messages, the web address before the remote desktop address,
                        // each published once.
                        ASSERT_EQ(2u, graphics.size()) << r.render();
                        EXPECT_EQ("<web_graphics_url>http://localhost:" + std::to_string(web) + "</web_graphics_url>",
                                  graphics[0]);
                        EXPECT_EQ("<remote_desktop_addr>localhost:" + std::to_string(rdp) + "</remote_desktop_addr>",
                                  graphics[1]);
                        EXPECT_EQ(1u, s.count_calls({"\"--natpf1\" \",tcp,," + remote_port + ",,22\""}));
                        EXPECT_EQ(1u, s.count_calls({"\"--natpf1\" \",tcp,127.0.0.1," + std::to_string(web) + ",,80\""}));
                    }});

    // The new preferences pass through script_text because the whole document has to fit in one
    // script line. The host description is sent again with them, so the new init data still shows
    // an accelerated host.
    list.push_back({"PreferenceChangesReachTheMachine",
                    "<os_name>Linux26</os_name>\n<job_duration>7</job_duration>\n<enable_network/>\n", "",
                    client({}, "4 init_xml " +
                                   script_text("<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
                                               "<max_bytes_sec_down>102400</max_bytes_sec_down>\n"
                                               "</global_preferences>\n" +
                                               std::string(VTX_HOST)) +
                                   "\n"),
                    nullptr, [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(r);
                        // The start sets 100, as no preference exists yet, and the change at
                        // second 4 sets 50. One call each shows that the cap is not sent again on
                        // every pass.
                        EXPECT_EQ(1u, s.count_calls({"\"cpuexecutioncap\" \"100\""}));
                        EXPECT_EQ(1u, s.count_calls({"\"cpuexecutioncap\" \"50\""}));
                        // 102400 bytes a second divided by 1024 is 100K.
                        EXPECT_EQ(1u, s.count_calls({"\"bandwidthctl\"", "\"set\"", "\"--limit\" \"100K\""}));
                        // One for the preferences read at the start and one for the scripted
                        // change.
                        EXPECT_EQ(2u, e2e::occurrences(log, " Preference change detected\n"));
                    }});

    // The heartbeat tells the program when the network must be off. The cable is pulled and
    // plugged in once each, although heartbeats keep coming between the two changes.
    list.push_back({"NetworkSuspensionFollowsTheHeartbeat",
                    "<os_name>Linux26</os_name>\n<job_duration>8</job_duration>\n<enable_network/>\n", "",
                    client({}, "3 heartbeat suspend_network\n6 heartbeat on\n"), nullptr,
                    [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(r);
                        EXPECT_EQ(1u, s.count_calls({"\"controlvm\"", "\"setlinkstate1\" \"off\""})) << log;
                        EXPECT_EQ(1u, s.count_calls({"\"controlvm\"", "\"setlinkstate1\" \"on\""}));
                        EXPECT_TRUE(contains(log, " Disabling network access for VM.\n"));
                    }});

    // The lost client is noticed although the runtime would allow a
    // checkpoint on every second: the program asks it only once its own
    // interval is due, so no unused answer holds the lost-client check off.
    list.push_back({"LostClientWithAProcessIdIsNoticedWithinTenSeconds",
                    "<os_name>Linux26</os_name>\n<job_duration>300</job_duration>\n", "",
                    client({"--client-pid", "--init", "checkpoint_period=1"}, "4 die\n", 60), nullptr,
                    [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        // The job would run for 300 s, so an end within the limit of 60 s has to
                        // come from noticing the lost client. It asks for a restart as a quit
                        // does.
                        expect_rescheduled(r, "86400\n");
                        EXPECT_TRUE(contains(log, " KAVRO client no longer exists - exiting\n")) << log;
                        EXPECT_EQ(1u, s.count_calls({"\"controlvm\"", "\"poweroff\""}));
                        // The client dies before the first checkpoint is due, so no snapshot may
                        // be taken.
                        EXPECT_EQ(0u, s.count_calls({"\"snapshot\""}));
                    }});
    // No process id is passed and no heartbeats are sent, so silence is the only sign left. The
    // limit of 80 s leaves room for the 30 s of waiting and the shutdown after it.
    list.push_back({"LostClientWithoutHeartbeatsIsNoticedAfterThirtySeconds",
                    "<os_name>Linux26</os_name>\n<job_duration>300</job_duration>\n", "",
                    client({"--heartbeat", "off", "--init", "checkpoint_period=1"}, "", 80), nullptr,
                    [](JOB_SLOT&, const CLIENT_RESULT& r, const std::string& log) {
                        expect_rescheduled(r, "86400\n");
                        EXPECT_TRUE(contains(log, " No heartbeat from client for 30 sec - exiting\n")) << log;
                    }});

    list.push_back({"SixtyFourBitGuestOnAHostWithoutVtxAsksForAnUpgrade",
                    "<os_name>Ubuntu_64</os_name>\n<job_duration>3</job_duration>\n", "",
                    [] {
                        // Built by hand because client() would put the host with vmx in front. The
                        // function is called on the spot, so the row stores the finished run.
                        CLIENT_RUN run;
                        run.options = {"--init-xml", "<host_info>\n<p_features>fpu sse2</p_features>\n</host_info>\n"};
                        return run;
                    }(),
                    nullptr, [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        // The second line of the marker carries the reason, which the plain
                        // restarts do not have.
                        expect_rescheduled(r, "86400\nPlease upgrade KAVRO to the latest version.\n");
                        EXPECT_TRUE(contains(log, " ERROR: Invalid configuration.  VM type requires acceleration"));
                        // The configuration is refused before the machine is ever started.
                        EXPECT_EQ(0u, s.count_calls({"\"startvm\""}));
                    }});

    // A client's slot is never run unmanaged: valid but unusual init data is
    // read whole, a slot file that cannot be written only moves the log, and a
    // client that cannot be reached ends the run before any machine exists.
    list.push_back({"EmptyBooleansInTheInitDataLeaveTheJobManaged",
                    "<os_name>Linux26</os_name>\n<job_duration>60</job_duration>\n", "",
                    client({"--init-xml",
                            "<vbox_window></vbox_window>\n<global_preferences>\n"
                            "<run_if_user_active></run_if_user_active>\n</global_preferences>\n"},
                           "3 suspend\n6 quit\n"),
                    nullptr, [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        expect_rescheduled(r, "86400\n");
                        // This is the name of a machine run without a client. Finding it would
                        // mean that the empty elements had made the program give up on the init
                        // data.
                        EXPECT_NE("kavro_standalone", machine_name_in(s));
                        // The empty vbox_window counts as false, so the machine starts without a
                        // window.
                        EXPECT_EQ(1u, s.count_calls({"\"startvm\"", "\"--type\" \"headless\""}));
                        // The client's suspend at second 3 reaches the machine, which shows that
                        // the program still listens to it.
                        EXPECT_EQ(1u, s.count_calls({"\"controlvm\"", "\"pause\""}));
                        EXPECT_FALSE(contains(log, "standalone mode")) << log;
                    }});

    // A folder named stderr.txt makes opening the file fail. The log moves to the standard error,
    // but the suspend and the quit from the client must still work.
    list.push_back({"AStderrFileThatCannotBeOpenedLeavesTheJobManaged",
                    "<os_name>Linux26</os_name>\n<job_duration>60</job_duration>\n", "", client({}, "3 suspend\n6 quit\n"),
                    [](JOB_SLOT& s) { s.make_dir("stderr.txt"); },
                    [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        expect_rescheduled(r, "86400\n");
                        // Position 0: the notice is the very first text in the log, before any
                        // other message.
                        EXPECT_EQ(0u, log.find("Can't open stderr.txt (Is a directory); writing to the standard "
                                               "error this program was started with\n"))
                            << log;
                        EXPECT_EQ(1u, s.count_calls({"\"controlvm\"", "\"pause\""}));
                        EXPECT_EQ(1u, s.count_calls({"\"controlvm\"", "\"poweroff\""}));
                        EXPECT_TRUE(contains(log, "new = 'paused'")) << log;
                    }});

    // Shared by the two rows in which the run has to end before it makes any VirtualBox call.
    const char* const NO_MACHINE_JOB = "<os_name>Linux26</os_name>\n<job_duration>60</job_duration>\n";
    // The unclosed element makes the init data impossible to parse. The run ends with a restart
    // marker of 600 instead of 86400, with the reason on its second line.
    list.push_back({"AnInitDataFileThatCannotBeReadEndsTheRunForALaterStart", NO_MACHINE_JOB, "",
                    client({"--init-xml", "<never_closed>\n"}), nullptr,
                    [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        expect_rescheduled(r, "600\nCan't read the init data file\n");
                        EXPECT_TRUE(contains(log, " Can't parse init data file (-112)\n")) << log;
                        EXPECT_TRUE(s.vbox_calls().empty()) << "no machine is touched";
                    }});

    // The init data is good here, but the client creates no shared segment. Without it no suspend
    // or quit could arrive, so the program must not start a machine.
    list.push_back({"ASegmentThatCannotBeAttachedEndsTheRunForALaterStart", NO_MACHINE_JOB, "",
                    client({"--no-segment"}), nullptr,
                    [](JOB_SLOT& s, const CLIENT_RESULT& r, const std::string& log) {
                        expect_rescheduled(r, "600\nCan't attach the client's shared memory\n");
                        EXPECT_TRUE(contains(log, " Can't set up shared mem: -1.\n")) << log;
                        EXPECT_TRUE(s.vbox_calls().empty()) << "no machine is touched";
                    }});
    return list;
}

class ClientScenario : public ::testing::TestWithParam<CLIENT_SCENARIO> {};

// The steps have a fixed order: the default files first, then arrange, which may change them, then
// the run, and the log once the run is over. A new slot is made for each scenario, so none sees
// the files of another.
TEST_P(ClientScenario, Runs) {
    const CLIENT_SCENARIO& scenario = GetParam();
    JOB_SLOT slot;
    slot.write_disk_image();
    if (!scenario.job.empty()) slot.write_job(scenario.job);
    if (!scenario.vbox_script.empty()) slot.write_vbox_script(scenario.vbox_script);
    if (scenario.arrange) scenario.arrange(slot);
    CLIENT_RESULT result = e2e::run_with_client(slot, scenario.run);
    std::string log = slot.log();
    // Fatal, because the report is written only when the client ends by itself, and the checks
    // below would have nothing to read.
    ASSERT_TRUE(result.client_finished) << result.render() << log;
    // The client has to have ended because the program exited, not because the time limit ran out.
    EXPECT_EQ("program_exit", result.end_reason()) << log;
    scenario.check(slot, result, log);
    // Prints report and log once for the whole scenario, so the single checks need not repeat
    // them. It also runs when a fatal check has cut the scenario's own function short.
    if (HasFailure()) ADD_FAILURE() << "client report:\n" << result.render() << "log of guestpilot:\n" << log;
}

// The last argument puts the scenario's name in the test name in place of a number. GoogleTest
// accepts only letters, digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(E2E, ClientScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<CLIENT_SCENARIO>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
