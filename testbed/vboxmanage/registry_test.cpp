/*
 * Checks the registry's text formats and the machine lookup in memory, without touching the disk.
 * The tests share one sample machine, filled with values that are awkward to store; they format
 * it, parse the text back and compare, or damage the text and expect a refusal.
 */
#include "testbed/vboxmanage/registry.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

MACHINE sample_machine() {
    MACHINE m;
    m.uuid = "11111111-2222-4333-8444-555555555555";
    // Tabs here, and the newline and backslash in the description below, clash with the column and
    // line separators, so the round trip holds only if they are escaped on writing and restored on
    // reading.
    m.name = "kavro\twith\ttabs";
    m.settings_file = "/slot/kavro/kavro.vbox";
    m.state = "running";
    m.pid = 4242;
    m.pid_start = "987654";
    m.started_at = 1700000000.5;
    m.settings["description"] = "line one\nline two \\ backslash";
    m.settings["cpus"] = "2";
    m.controllers.push_back(CONTROLLER{"Hard Disk Controller", "sata", "IntelAhci", 3, false});
    m.attachments.push_back(ATTACHMENT{"Hard Disk Controller", 1, 0, "hdd", "aaaaaaaa-0000-4000-8000-000000000001"});
    // A drive without a medium ends its line in three empty columns, which must survive splitting
    // or the record would be too short to be accepted.
    m.attachments.push_back(ATTACHMENT{"Hard Disk Controller", 2, 0, "dvddrive", ""});
    m.bandwidth_groups.push_back(BANDWIDTH_GROUP{"kavro_net", "network", "1024G"});
    m.shared_folders.push_back(SHARED_FOLDER{"shared", "/slot/shared"});
    NAT_RULE rule;
    rule.name = "tcp_8080_80";
    rule.protocol = "tcp";
    rule.host_ip = "127.0.0.1";
    rule.host_port = 8080;
    rule.guest_port = 80;
    m.nat_rules.push_back(rule);
    m.snapshots.push_back(SNAPSHOT{"bbbbbbbb-0000-4000-8000-000000000001", "", "kavro_100", true, 1700000100});
    m.snapshots.push_back(SNAPSHOT{"bbbbbbbb-0000-4000-8000-000000000002", "bbbbbbbb-0000-4000-8000-000000000001",
                                   "kavro_200", false, 1700000200});
    m.current_snapshot = "bbbbbbbb-0000-4000-8000-000000000002";
    return m;
}

TEST(StandinRegistry, EveryRecordSurvivesTheFile) {
    REGISTRY registry;
    registry.machines.push_back(sample_machine());
    registry.media.push_back(MEDIUM{"aaaaaaaa-0000-4000-8000-000000000001", "hdd", "/slot/vm image.vdi"});
    registry.failure_counts["fail@1:modifyvm *"] = 2;

    REGISTRY read;
    ASSERT_TRUE(parse_registry(format_registry(registry), &read));
    ASSERT_EQ(1u, read.machines.size());
    const MACHINE& m = read.machines[0];
    EXPECT_EQ("kavro\twith\ttabs", m.name);
    EXPECT_EQ("running", m.state);
    EXPECT_EQ(4242, m.pid);
    EXPECT_EQ("987654", m.pid_start);
    // The half second shows that times are written with enough digits; rounding to whole seconds
    // or to six digits would fail here.
    EXPECT_DOUBLE_EQ(1700000000.5, m.started_at);
    EXPECT_EQ("line one\nline two \\ backslash", m.setting("description"));
    ASSERT_EQ(1u, m.controllers.size());
    EXPECT_EQ(3, m.controllers[0].port_count);
    EXPECT_FALSE(m.controllers[0].host_io_cache);
    ASSERT_EQ(2u, m.attachments.size());
    EXPECT_EQ("", m.attachments[1].medium);
    EXPECT_EQ(8080, m.nat_rules.at(0).host_port);
    ASSERT_EQ(2u, m.snapshots.size());
    EXPECT_TRUE(m.snapshots[0].online);
    EXPECT_EQ(m.snapshots[0].uuid, m.snapshots[1].parent);
    EXPECT_EQ("bbbbbbbb-0000-4000-8000-000000000002", m.current_snapshot);
    EXPECT_EQ("/slot/vm image.vdi", read.media.at(0).location);
    EXPECT_EQ(2, read.failure_counts["fail@1:modifyvm *"]);
}

TEST(StandinRegistry, DamagedFilesAreRefusedNotHalfRead) {
    REGISTRY registry;
    registry.machines.push_back(sample_machine());
    std::string text = format_registry(registry);
    // Cutting just before "end" leaves each remaining line valid, so nothing but the check for an
    // open block can reject this text.
    std::string cut = text.substr(0, text.find("end\n"));
    // The other two cases are an unknown record after a complete block and a machine header with
    // two columns instead of ten.
    const std::string damaged[] = {cut, text + "nonsense\tline\n", "machine\ttoo-short\n"};
    for (const std::string& d : damaged) {
        REGISTRY read;
        // Filled beforehand, so that a parser writing straight into its output would be caught by
        // the size check below.
        read.media.push_back(MEDIUM{"kept", "hdd", "/x"});
        EXPECT_FALSE(parse_registry(d, &read)) << d;
        EXPECT_EQ(1u, read.media.size()) << "a refused file leaves the registry as it was";
    }
}

TEST(StandinRegistry, SettingsFileCarriesMediaAndForgetsTheRunningProcess) {
    REGISTRY registry;
    registry.machines.push_back(sample_machine());
    registry.media.push_back(MEDIUM{"aaaaaaaa-0000-4000-8000-000000000001", "hdd", "/slot/vm_image.vdi"});
    MACHINE m;
    std::vector<MEDIUM> media;
    ASSERT_TRUE(parse_settings_file(format_settings_file(registry.machines[0], registry), &m, &media));
    EXPECT_EQ("poweroff", m.state);
    EXPECT_EQ(0, m.pid);
    // The sample has two attachments but one of them is an empty drive, so a single medium comes
    // back, with the type and location taken from the attach line.
    ASSERT_EQ(1u, media.size());
    EXPECT_EQ("hdd", media[0].type);
    EXPECT_EQ("/slot/vm_image.vdi", media[0].location);
    // A file holding just a comment has no machine block and is refused.
    EXPECT_FALSE(parse_settings_file("# nothing here\n", &m, &media));
}

TEST(StandinRegistry, MachinesAreFoundByNameOrUuidWithOrWithoutBraces) {
    REGISTRY registry;
    registry.machines.push_back(sample_machine());
    const std::string keys[] = {"kavro\twith\ttabs", "11111111-2222-4333-8444-555555555555",
                                "{11111111-2222-4333-8444-555555555555}"};
    for (const std::string& key : keys) EXPECT_NE(nullptr, registry.find_machine(key)) << key;
    // A name has to match as a whole: "kavro" is merely the start of the sample's name. The empty
    // key equals neither its name nor its UUID.
    EXPECT_EQ(nullptr, registry.find_machine("kavro"));
    EXPECT_EQ(nullptr, registry.find_machine(""));
}

}  // namespace
}  // namespace standin
