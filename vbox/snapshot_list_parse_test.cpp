#include "vbox/snapshot_list_parse.h"

#include <gtest/gtest.h>

using UUIDS = std::vector<std::string>;

// The tree form that `snapshot "<vm>" list` prints: three blanks per level,
// " *" after the current snapshot.
static const char two_snapshots[] =
    "   Name: kavro_600 (UUID: aaaaaaaa-0000-4000-8000-000000000001)\n"
    "      Name: kavro_1200 (UUID: bbbbbbbb-0000-4000-8000-000000000002) *\n";

TEST(SnapshotsToDelete, KeepsTheCurrentOneUnlessDeletingAll) {
    EXPECT_EQ(snapshots_to_delete(two_snapshots, false),
              UUIDS({"aaaaaaaa-0000-4000-8000-000000000001"}));
    // Bottom-up: the newer (lower) snapshot goes first.
    EXPECT_EQ(snapshots_to_delete(two_snapshots, true),
              UUIDS({"bbbbbbbb-0000-4000-8000-000000000002", "aaaaaaaa-0000-4000-8000-000000000001"}));
}

TEST(SnapshotsToDelete, WalksFromTheLastLineToTheFirst) {
    const char listing[] =
        "   Name: kavro_1 (UUID: u1)\n"
        "      Name: kavro_2 (UUID: u2)\n"
        "      Description:\n"
        "no group on this line\n"
        "         Name: kavro_3 (UUID: u3) *\n"
        "   Name: kavro_4 (UUID: u4)\r\n";
    EXPECT_EQ(snapshots_to_delete(listing, false), UUIDS({"u4", "u2", "u1"}));
    EXPECT_EQ(snapshots_to_delete(listing, true), UUIDS({"u4", "u3", "u2", "u1"}));
}

TEST(SnapshotsToDelete, EdgesOfTheListing) {
    struct CASE { const char* listing; bool delete_active; UUIDS expected; };
    const CASE cases[] = {
        {"This machine does not have any snapshots\n", true, {}},
        {"", true, {}},
        {"\n\n", false, {}},
        // A single line with no line feed at all is still the first line.
        {"   Name: only (UUID: u1)", true, {"u1"}},
        // The last line counts even without its line feed.
        {"   Name: a (UUID: u1)\n   Name: b (UUID: u2)", true, {"u2", "u1"}},
        // A group without its closing parenthesis runs to the end of the line.
        {"   Name: a (UUID: u1\n", true, {"u1"}},
        // The no-snapshots text ends the walk where it stands (bottom-up).
        {"   Name: a (UUID: u1)\ndoes not have any snapshots\n   Name: b (UUID: u2)\n", true, {"u2"}},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(snapshots_to_delete(c.listing, c.delete_active), c.expected) << c.listing;
}

TEST(FindUuidGroup, TakesTheFirstGroup) {
    // showhdinfo of a disk used by a machine and by one of its snapshots.
    const char showhdinfo[] =
        "UUID:           1f0e2d3c-4b5a-4697-8877-665544332211\n"
        "State:          created\n"
        "Location:       /slots/3/vm_image.vdi\n"
        "In use by VMs:  kavro_old (UUID: 0a1b2c3d-1111-4222-8333-944455556666) "
        "[kavro_100 (UUID: 77777777-1111-4222-8333-944455556666)]\n";
    std::string uuid = "unchanged";
    ASSERT_TRUE(find_uuid_group(showhdinfo, uuid));
    EXPECT_EQ(uuid, "0a1b2c3d-1111-4222-8333-944455556666");

    uuid = "unchanged";
    EXPECT_FALSE(find_uuid_group("UUID:           1f0e2d3c\nState: created\n", uuid));
    EXPECT_EQ(uuid, "unchanged");
}
