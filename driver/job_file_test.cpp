/*
 * Tests how a job file is read: defaults, accepted options, refused values, return codes and the
 * exact wording of the complaints. Most tests create a TEMP_SLOT, write a vbox_job.xml through
 * parse_job and compare the filled VBOX_JOB and the captured stderr text. job_with puts the root
 * element around a body, which fixes the line numbers the messages are expected to name. Status 0
 * means the file was accepted, -112 that its content was refused and -108 that it could not be
 * opened.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/job_file.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"
#include "support/testing/stderr_capture.h"

namespace {

using testing::MatchesRegex;

// Parses a vbox_job.xml holding text; err receives what was logged.
int parse_job(const std::string& text, VBOX_JOB& job, std::string* err = nullptr) {
    // Callers create a TEMP_SLOT first. The file is written before the capture starts, so err
    // holds only what was logged from there on.
    TEMP_SLOT::write("vbox_job.xml", text);
    capture_stderr();
    int retval = parse_job_file(job);
    std::string logged = captured_stderr();
    if (err) *err = logged;
    return retval;
}

std::string job_with(const std::string& body) {
    return "<vbox_job>\n" + body + "\n</vbox_job>\n";
}

size_t count_lines_with(const std::string& log, const std::string& part) {
    size_t n = 0;
    // Counts occurrences, not lines: two on one line count as two.
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) n++;
    return n;
}

// The date, time and bracketed number before a logged message, as a regular expression.
// MatchesRegex must match the whole string, so a pattern built on this also proves that nothing
// else was logged.
const char PREFIX[] = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\([0-9]+\\): ";

// An XML declaration before the root is accepted, and a root without options logs nothing.
TEST(JobFileTest, EmptyRootKeepsTheDefaults) {
    TEMP_SLOT slot;
    VBOX_JOB job;
    std::string err;
    ASSERT_EQ(0, parse_job("<?xml version=\"1.0\"?>\n<vbox_job>\n</vbox_job>\n", job, &err));
    EXPECT_EQ("ide", job.vm_disk_controller_type);
    EXPECT_EQ("PIIX4", job.vm_disk_controller_model);
    EXPECT_EQ("", job.memory_size_mb);
    EXPECT_DOUBLE_EQ(600, job.minimum_checkpoint_interval);
    EXPECT_DOUBLE_EQ(0, job.job_duration);
    EXPECT_FALSE(job.enable_network);
    EXPECT_FALSE(job.enable_floppyio);
    EXPECT_FALSE(job.enable_remotedesktop);
    EXPECT_FALSE(job.poll_every_pass);
    EXPECT_EQ(0, job.pf_host_port);
    EXPECT_TRUE(job.port_forwards.empty());
    EXPECT_EQ("", err);
}

TEST(JobFileTest, EveryOptionIsRead) {
    TEMP_SLOT slot;
    VBOX_JOB job;
    std::string err;
    // Mixes the ways to write a flag: the empty element and 1 switch it on, 0 leaves it off.
    // os_name, copy_to_shared and trickle_trigger_file are repeated to show how repeats are
    // handled.
    ASSERT_EQ(0, parse_job(job_with(
                               "<os_name>Ubuntu</os_name><os_name>Ubuntu_64</os_name>\n"
                               "<memory_size_mb>2048</memory_size_mb>\n"
                               "<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                               "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
                               "<job_duration>86400.5</job_duration>\n"
                               "<minimum_checkpoint_interval>900</minimum_checkpoint_interval>\n"
                               "<fraction_done_filename>shared/progress</fraction_done_filename>\n"
                               "<enable_cern_dataformat/>\n<enable_network/>\n"
                               "<network_bridged_mode>1</network_bridged_mode>\n"
                               "<enable_shared_directory/>\n<enable_floppyio>1</enable_floppyio>\n"
                               "<enable_cache_disk/>\n<enable_isocontextualization/>\n"
                               "<enable_remotedesktop>0</enable_remotedesktop>\n"
                               "<poll_every_pass/>\n"
                               "<pf_guest_port>80</pf_guest_port>\n<pf_host_port>8080</pf_host_port>\n"
                               "<copy_to_shared>input.dat</copy_to_shared>\n"
                               "<copy_to_shared>config.txt</copy_to_shared>\n"
                               "<trickle_trigger_file>trickle_a</trickle_trigger_file>\n"
                               "<trickle_trigger_file>" + std::string(300, 't') + "</trickle_trigger_file>\n"
                               "<completion_trigger_file>done</completion_trigger_file>"),
                           job, &err));
    // Neither the repeated os_name nor the shortened file name below brings a complaint.
    EXPECT_EQ("", err);
    EXPECT_EQ("Ubuntu_64", job.os_name);   // the last occurrence wins
    EXPECT_EQ("2048", job.memory_size_mb);
    EXPECT_EQ("sata", job.vm_disk_controller_type);
    EXPECT_EQ("IntelAHCI", job.vm_disk_controller_model);
    EXPECT_DOUBLE_EQ(86400.5, job.job_duration);
    EXPECT_DOUBLE_EQ(900, job.minimum_checkpoint_interval);
    EXPECT_EQ("shared/progress", job.fraction_done_filename);
    EXPECT_TRUE(job.enable_cern_dataformat);
    EXPECT_TRUE(job.enable_network);
    EXPECT_TRUE(job.network_bridged_mode);
    EXPECT_TRUE(job.enable_shared_directory);
    EXPECT_TRUE(job.enable_floppyio);
    EXPECT_TRUE(job.enable_cache_disk);
    EXPECT_TRUE(job.enable_isocontextualization);
    EXPECT_FALSE(job.enable_remotedesktop);
    EXPECT_TRUE(job.poll_every_pass);
    EXPECT_EQ(80, job.pf_guest_port);
    EXPECT_EQ(8080, job.pf_host_port);
    // Repeats of this option add up in file order instead of replacing each other.
    EXPECT_EQ((std::vector<std::string>{"input.dat", "config.txt"}), job.copy_to_shared);
    ASSERT_EQ(2u, job.trickle_trigger_files.size());
    EXPECT_EQ("trickle_a", job.trickle_trigger_files[0]);
    // The 300 characters written are cut to 255.
    EXPECT_EQ(std::string(255, 't'), job.trickle_trigger_files[1]);
    EXPECT_EQ("done", job.completion_trigger_file);
}

TEST(JobFileTest, PortForwardsExpandAndFaultyOnesAreDropped) {
    TEMP_SLOT slot;
    VBOX_JOB job;
    std::string err;
    ASSERT_EQ(0, parse_job(job_with(
                               "<port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
                               "<nports>3</nports><is_remote/></port_forward>\n"
                               "<port_forward><host_port>2222</host_port></port_forward>\n"
                               "<port_forward><guest_port>22</guest_port></port_forward>\n"
                               "<port_forward><host_port>5900</host_port><guest_port>5900</guest_port>"
                               "<colour>red</colour></port_forward>\n"
                               "<enable_network/>"),
                           job, &err));
    // The first entry gives three forwards from nports 3, the second and third lack a port and
    // give none, and the fourth gives one: 3 + 0 + 0 + 1. An unknown field does not cost the
    // fourth its forward.
    ASSERT_EQ(4u, job.port_forwards.size());
    for (int i = 0; i < 3; i++) {
        // Host and guest ports rise together: 8080 to 80, 8081 to 81, 8082 to 82.
        EXPECT_EQ(8080 + i, job.port_forwards[i].host_port);
        EXPECT_EQ(80 + i, job.port_forwards[i].guest_port);
        EXPECT_TRUE(job.port_forwards[i].is_remote);
    }
    EXPECT_EQ(5900, job.port_forwards[3].host_port);
    EXPECT_FALSE(job.port_forwards[3].is_remote);
    EXPECT_TRUE(job.enable_network);   // reading went on
    // These lines carry no time prefix, so the whole log can be compared as it stands. The unknown
    // field brings three complaints: its start tag, its text and its end tag.
    EXPECT_EQ(
        "parse_port_forward: unspecified guest port\n"
        "parse_port_forward: unspecified host port\n"
        "parse_port_forward: unparsed colour\n"
        "parse_port_forward: unparsed red\n"
        "parse_port_forward: unparsed /colour\n",
        err);
    // That wording belongs to the reader of the top level. Its absence shows that nothing from a
    // faulty port_forward was left over for that reader to trip on.
    EXPECT_EQ(std::string::npos, err.find("unexpected tag"));
}

TEST(JobFileTest, PortRangesStopAtTheLastTcpPort) {
    TEMP_SLOT slot;
    VBOX_JOB job;
    std::string err;
    ASSERT_EQ(0, parse_job(job_with("<port_forward><host_port>65534</host_port><guest_port>80</guest_port>"
                                    "<nports>2000000000</nports></port_forward>"),
                           job, &err));
    // Starting at 65534, only 65534 and 65535 fit. The expansion has to end there with one
    // message, however large nports is.
    ASSERT_EQ(2u, job.port_forwards.size());
    EXPECT_EQ(65535, job.port_forwards[1].host_port);
    EXPECT_EQ("parse_port_forward: ports beyond 65535 dropped\n", err);
}

TEST(JobFileTest, UnknownTagsAndTextAreReportedPiecewise) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    VBOX_JOB job;
    std::string err;
    // One unknown element makes three complaints, in the order they stand in the file, and the
    // option after it is still read.
    ASSERT_EQ(0, parse_job(job_with("<colour>blue</colour>\n<enable_network/>"), job, &err));
    EXPECT_TRUE(job.enable_network);
    EXPECT_THAT(err, MatchesRegex(std::string(PREFIX) + "parse_job_file\\(\\): unexpected tag colour\n" +
                                  PREFIX + "parse_job_file\\(\\): unexpected text blue\n" + PREFIX +
                                  "parse_job_file\\(\\): unexpected tag /colour\n"));
}

TEST(JobFileTest, MemorySizeMustBeAWholeNumber) {
    // Only digits pass. 0x800 is refused here although integer options accept hexadecimal, and "2
    // 048" shows that a blank within the number is not dropped.
    const char* refused[] = {"2048; rm -rf ~", "1.5", "-1", "2 048", "0x800"};
    for (const char* value : refused) {
        // A fresh slot and job for each value, so the empty memory_size_mb checked below cannot
        // come from an earlier round.
        TEMP_SLOT slot;
        VBOX_JOB job;
        std::string err;
        EXPECT_EQ(-112, parse_job(job_with(std::string("<memory_size_mb>") + value +
                                           "</memory_size_mb>"),
                                  job, &err))
            << value;
        EXPECT_THAT(err, MatchesRegex(std::string(PREFIX) +
                                      "parse_job_file\\(\\): memory_size_mb must be a whole number "
                                      "of megabytes, not '.*' \\(line 2\\)\n"))
            << value;
        // The pattern above accepts any quoted text, so this pins down the value itself. A plain
        // search avoids escaping characters such as the dot in 1.5.
        EXPECT_NE(std::string::npos, err.find(std::string("'") + value + "'")) << value;
        EXPECT_EQ("", job.memory_size_mb) << value;
    }
    TEMP_SLOT slot;
    VBOX_JOB job;
    // Blanks around the number are trimmed before the check.
    EXPECT_EQ(0, parse_job(job_with("<memory_size_mb> 4096 </memory_size_mb>"), job));
    EXPECT_EQ("4096", job.memory_size_mb);
    // The same job object is used again: the 4096 of the parse before must not survive an empty
    // element.
    EXPECT_EQ(0, parse_job(job_with("<memory_size_mb></memory_size_mb>"), job));
    EXPECT_EQ("", job.memory_size_mb);
}

// The comparison respects case and ignores blanks around the value. An absent element means
// virtualbox, but one that is present and empty is refused.
TEST(JobFileTest, HypervisorIsVirtualBoxOrQemu) {
    struct Case {
        const char* body;
        int retval;
        const char* hypervisor;
    } cases[] = {
        {"", 0, "virtualbox"},
        {"<hypervisor>qemu</hypervisor>", 0, "qemu"},
        {"<hypervisor> virtualbox </hypervisor>", 0, "virtualbox"},
        {"<hypervisor>kvm</hypervisor>", -112, "virtualbox"},
        {"<hypervisor>QEMU</hypervisor>", -112, "virtualbox"},
        {"<hypervisor></hypervisor>", -112, "virtualbox"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TEMP_SLOT slot;
        VBOX_JOB job;
        std::string err;
        EXPECT_EQ(c.retval, parse_job(job_with(c.body), job, &err));
        // A refused value must not reach the job, so the default is expected even with -112.
        EXPECT_EQ(c.hypervisor, job.hypervisor);
        if (c.retval) {
            EXPECT_THAT(err, MatchesRegex(std::string(PREFIX) +
                                          "parse_job_file\\(\\): hypervisor must be 'virtualbox' or 'qemu', not '.*' \\(line [0-9]+\\)\n"));
        }
    }
}

// Follows the same rules as the hypervisor: exact case, blanks trimmed, empty refused. In the last
// case the wrong end tag loses a valid value, which has to fail the job rather than quietly leave
// the default.
TEST(JobFileTest, TheGuestArchitectureIsX86_64OrAarch64) {
    struct Case {
        const char* body;
        int retval;
        const char* architecture;
    } cases[] = {
        {"", 0, "x86_64"},  // every job file without it is unchanged
        {"<guest_architecture>aarch64</guest_architecture>", 0, "aarch64"},
        {"<guest_architecture> x86_64 </guest_architecture>", 0, "x86_64"},
        {"<guest_architecture>arm64</guest_architecture>", -112, "x86_64"},
        {"<guest_architecture>AARCH64</guest_architecture>", -112, "x86_64"},
        {"<guest_architecture></guest_architecture>", -112, "x86_64"},
        {"<guest_architecture>aarch64</os_name>", -112, "x86_64"},  // dropped by a wrong end tag
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TEMP_SLOT slot;
        VBOX_JOB job;
        std::string err;
        EXPECT_EQ(c.retval, parse_job(job_with(c.body), job, &err));
        EXPECT_EQ(c.architecture, job.guest_architecture);
    }
    VBOX_JOB job;
    std::string err;
    TEMP_SLOT slot;
    // Checked apart from the loop, which compares only status and result, so that the message is
    // matched with the refused value in it.
    parse_job(job_with("<guest_architecture>arm64</guest_architecture>"), job, &err);
    EXPECT_THAT(err, MatchesRegex(std::string(PREFIX) +
                                  "parse_job_file\\(\\): guest_architecture must be 'x86_64' or 'aarch64', not "
                                  "'arm64' \\(line [0-9]+\\)\n"));
    TEMP_SLOT::write("vbox_job.xml", job_with("<os_name>x</os_name><guest_architecture>aarch64</guest_architecture>"));
    // read_job_value fetches one option by name straight from the file, without a VBOX_JOB. The
    // element before it must not get in the way.
    EXPECT_EQ("aarch64", read_job_value("guest_architecture"));
}

// The early read returns the text without judging it, so "kvm" comes back although parse_job_file
// refuses it. Only an element inside the vbox_job root counts: one under another root, or after
// the root has closed, gives an empty string.
TEST(JobFileTest, TheHypervisorIsReadAheadWithoutAWord) {
    struct Case {
        const char* text;
        const char* hypervisor;
    } cases[] = {
        {"<vbox_job>\n<os_name>x</os_name>\n<hypervisor>qemu</hypervisor>\n</vbox_job>\n", "qemu"},
        {"<vbox_job>\n<stray/>\n<hypervisor>kvm</hypervisor>\n</vbox_job>\n", "kvm"},  // refused later
        {"<vbox_job>\n<os_name>x</os_name>\n</vbox_job>\n", ""},
        {"<other><hypervisor>qemu</hypervisor></other>\n", ""},
        {"<vbox_job>\n</vbox_job>\n<hypervisor>qemu</hypervisor>\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TEMP_SLOT slot;
        TEMP_SLOT::write("vbox_job.xml", c.text);
        capture_stderr();
        EXPECT_EQ(c.hypervisor, read_job_hypervisor());
        // Unknown elements such as stray bring no complaint here.
        EXPECT_EQ("", captured_stderr());
    }
    TEMP_SLOT slot;
    // A missing file gives the same empty result as a file without the element.
    EXPECT_EQ("", read_job_hypervisor());  // no job file at all
}

TEST(JobFileTest, ReadsTheNamedFile) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("other.xml", job_with("<os_name>Other</os_name>"));
    VBOX_JOB job;
    // The second argument replaces the default name. No vbox_job.xml is written here, so the value
    // can only come from other.xml.
    EXPECT_EQ(0, parse_job_file(job, "other.xml"));
    EXPECT_EQ("Other", job.os_name);
}

// Every -112 comes with one line that says what is wrong and where.
TEST(JobFileTest, FileErrors) {
    // One slot serves all the cases, since each parse_job call writes vbox_job.xml anew.
    TEMP_SLOT slot;
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        // Every option read, but the root never closes.
        {"<vbox_job>\n<os_name>Linux</os_name>\n", "parse_job_file(): the file ends before </vbox_job> (line 3)\n"},
        {"<job>\n</job>\n", "parse_job_file(): the file does not begin with <vbox_job> (line 1)\n"},
        {"text first <vbox_job></vbox_job>", "parse_job_file(): the file does not begin with <vbox_job> (line 1)\n"},
        {"<vbox_job>\n\n<os_name>Linux</os_name>\n<", "parse_job_file(): the file ends before </vbox_job> (line 4)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        VBOX_JOB job;
        std::string err;
        EXPECT_EQ(-112, parse_job(c.text, job, &err));
        EXPECT_THAT(err, MatchesRegex(std::string(PREFIX) + ".*")) << err;
        // Exactly one line break, so the message in the table is the only one logged.
        EXPECT_EQ(1u, std::count(err.begin(), err.end(), '\n')) << err;
        EXPECT_NE(std::string::npos, err.find(c.line)) << err;
    }

    VBOX_JOB job;
    // The file left by the last case has to go, both for the missing file check and because mkdir
    // fails while the name is taken.
    remove("vbox_job.xml");
    capture_stderr();
    EXPECT_EQ(-108, parse_job_file(job));
    EXPECT_THAT(captured_stderr(),
                MatchesRegex(std::string(PREFIX) + "can't open job file vbox_job.xml\n"));

    // A folder in the file's place cannot be opened as a job file.
    ASSERT_EQ(0, mkdir("vbox_job.xml", 0755));
    // On Linux a folder can be opened for reading and fails only at the first read, so it needs
    // its own message instead of passing for an empty file.
    capture_stderr();
    EXPECT_EQ(-108, parse_job_file(job));
    EXPECT_THAT(captured_stderr(),
                MatchesRegex(std::string(PREFIX) + "can't open job file vbox_job.xml: it is a folder\n"));
}

// An end tag that closes the wrong element is reported once with both tags and
// lines. It fails the job only when it loses the value of an option; a
// harmless one in an unknown element keeps running as before.
TEST(JobFileTest, MismatchedEndTags) {
    // lines holds pieces that must each occur in the log, not the whole log.
    struct Case {
        const char* body;
        int status;
        std::vector<const char*> lines;
    } cases[] = {
        {"<colour>blue</color>\n<os_name>Linux26</os_name>", 0,
         {"parse_job_file(): <colour> on line 2 is closed by </color> on line 2\n"}},
        {"<os_name>Linux26</memory_size_mb>\n<memory_size_mb>64</memory_size_mb>", -112,
         {"parse_job_file(): <os_name> on line 2 is closed by </memory_size_mb> on line 2\n",
          "parse_job_file(): the option os_name on line 2 is closed by </memory_size_mb> on line 2, so its value "
          "is lost\n"}},
        {"<extra>\n<os_name>Linux26\n</extra>", -112,
         {"parse_job_file(): <os_name> on line 3 is closed by </extra> on line 4\n"}},
        {"<port_forward><host_port>80</guest_port></port_forward>", 0,
         {"parse_job_file(): <host_port> on line 2 is closed by </guest_port> on line 2\n"}},
        // Comments and CDATA hold no tags.
        {"<!-- </os_name> -->\n<os_name><![CDATA[</x>]]></os_name>", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TEMP_SLOT slot;
        VBOX_JOB job;
        std::string err;
        EXPECT_EQ(c.status, parse_job(job_with(c.body), job, &err));
        for (const char* line : c.lines) EXPECT_NE(std::string::npos, err.find(line)) << err;
        // Mismatch reports have an opening bracket right after the function name. The verdict on a
        // lost option begins with "the option" and is not counted, so the os_name case has two
        // expected lines but one report.
        size_t reports = count_lines_with(err, "parse_job_file(): <");
        EXPECT_EQ(c.lines.empty() ? 0u : 1u, reports) << "one mistake, one report (besides the verdict)\n" << err;
    }
}

TEST(JobFileTest, ComplaintsAboutSingleElementsAreBounded) {
    TEMP_SLOT slot;
    VBOX_JOB job;
    std::string body;
    for (int i = 0; i < 5000; i++) body += "<x>y</x>\n";
    std::string err;
    EXPECT_EQ(0, parse_job(job_with(body + "<os_name>Linux26</os_name>"), job, &err));
    // The option stands after all the unknown elements, so the limit applies to the log and not to
    // the reading.
    EXPECT_EQ("Linux26", job.os_name);
    EXPECT_EQ(101u, static_cast<size_t>(std::count(err.begin(), err.end(), '\n'))) << "100 and a summary";
    EXPECT_NE(std::string::npos, err.find("parse_job_file(): 14900 more complaints about the job file not logged\n"));
}

TEST(JobFileTest, SoftLinkFileNamesTheRealJobFile) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("real_job.xml", job_with("<os_name>Linked</os_name>"));
    VBOX_JOB job;
    // The file holds nothing but the soft_link element, without a vbox_job root. The parser has to
    // follow it instead of refusing the file for its beginning.
    ASSERT_EQ(0, parse_job("<soft_link>" + slot.file("real_job.xml") + "</soft_link>\n", job));
    EXPECT_EQ("Linked", job.os_name);
}

}  // namespace
