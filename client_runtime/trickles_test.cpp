// Trickle-up files and their announcements, trickle-down files, upload
// requests and upload statuses.
#include "client_runtime/trickles.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <sys/stat.h>

#include "client_runtime/testing/runtime_test_fixture.h"
#include "client_runtime/upload_status.h"
#include "support/testing/stderr_capture.h"

namespace {


using Trickles = RuntimeTickTest;

TEST_F(Trickles, TrickleUpIsWrittenAndAnnouncedAtTheNextWholeSecond) {
    // Four ticks before the call and five after it make nine, so nothing is sent yet; the tenth
    // sends the notice. The ten ticks after that show that a sent notice is not repeated.
    tick(4);
    ASSERT_EQ(kavro_send_trickle_up("progress", "<step>3</step>\n"), 0);
    EXPECT_EQ(TEMP_SLOT::read("trickle_up.xml"), "<variety>progress</variety>\n<step>3</step>\n");
    tick(5);
    EXPECT_FALSE(has_message(channels->trickle_up));
    tick(1);
    EXPECT_EQ(take(channels->trickle_up), "<have_new_trickle_up/>\n");
    tick(10);
    EXPECT_FALSE(has_message(channels->trickle_up));
}

TEST_F(Trickles, EmptyTextWritesOnlyTheVarietyAndIsStillAnnounced) {
    ASSERT_EQ(kavro_send_trickle_up("empty", ""), 0);
    // With no text the fwrite is skipped, yet the pending flag is set as usual.
    EXPECT_EQ(TEMP_SLOT::read("trickle_up.xml"), "<variety>empty</variety>\n");
    tick(10);
    EXPECT_EQ(take(channels->trickle_up), "<have_new_trickle_up/>\n");
}

TEST_F(Trickles, TwoTricklesWithinASecondGiveOneAnnouncementAndTheSecondFile) {
    ASSERT_EQ(kavro_send_trickle_up("a", "first"), 0);
    // 3 + 7 ticks reach the first whole second only after both calls. Both set the same flag,
    // hence one notice, and the second call rewrites the file.
    tick(3);
    ASSERT_EQ(kavro_send_trickle_up("b", "second"), 0);
    tick(7);
    EXPECT_EQ(take(channels->trickle_up), "<have_new_trickle_up/>\n");
    EXPECT_EQ(TEMP_SLOT::read("trickle_up.xml"), "<variety>b</variety>\nsecond");
    tick(20);
    EXPECT_FALSE(has_message(channels->trickle_up));
}

TEST_F(Trickles, AnnouncementIsRetriedWhileTheSlotIsFullAndCarriesBothNotices) {
    // An unread message occupies the channel, so the attempts at ticks 10, 20 and 30 fail and
    // leave both flags set. Once it is taken, tick 40 sends both notices, the trickle first
    // although the upload was requested first.
    ASSERT_TRUE(try_send(channels->trickle_up, "<unread/>"));
    ASSERT_EQ(kavro_upload_file("result.zip"), 0);
    ASSERT_EQ(kavro_send_trickle_up("v", "t"), 0);
    tick(30);
    EXPECT_EQ(take(channels->trickle_up), "<unread/>");
    tick(10);
    EXPECT_EQ(take(channels->trickle_up), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
}

TEST_F(Trickles, StandaloneWritesTheFileButNeverAnnounces) {
    // This flag alone stops the sending; the channels are still connected.
    runtime_state().standalone = true;
    ASSERT_EQ(kavro_send_trickle_up("v", "t"), 0);
    tick(30);
    EXPECT_TRUE(TEMP_SLOT::exists("trickle_up.xml"));
    EXPECT_FALSE(has_message(channels->trickle_up));
}

TEST_F(Trickles, TrickleUpFailures) {
    // A directory in the file's place cannot be opened.
    ASSERT_EQ(mkdir("trickle_up.xml", 0755), 0);
    EXPECT_EQ(kavro_send_trickle_up("v", "t"), -108);
    // Frees the name for the symbolic link below.
    ASSERT_EQ(rmdir("trickle_up.xml"), 0);

    // A text that cannot be stored is reported and not announced.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "this machine has no writable /dev/full";
    // The device opens normally but refuses data. The short text sits in the stream's buffer, so
    // the error appears only at fclose, and this exercises that check in kavro_send_trickle_up.
    ASSERT_EQ(symlink("/dev/full", "trickle_up.xml"), 0);
    EXPECT_EQ(kavro_send_trickle_up("v", "some text"), -103);
    // Twenty ticks pass two sending points, so a wrongly set flag would show.
    tick(20);
    EXPECT_FALSE(has_message(channels->trickle_up));
}

TEST_F(Trickles, UploadRequestFileIsCreatedEmptyAndAnnounced) {
    ASSERT_EQ(kavro_upload_file("result.zip"), 0);
    EXPECT_TRUE(TEMP_SLOT::exists("kavro_ufr_result.zip"));
    EXPECT_EQ(TEMP_SLOT::read("kavro_ufr_result.zip"), "");
    EXPECT_TRUE(runtime_state().trickle_down_watch);
    tick(10);
    EXPECT_EQ(take(channels->trickle_up), "<have_new_upload_file/>\n");

    // The prefix joins the directory part, so the path lies in "kavro_ufr_no_such_dir", which does
    // not exist, and the file cannot be created.
    EXPECT_EQ(kavro_upload_file("no_such_dir/x"), -108);
}

// The first file in directory order whose name holds "trickle_down".
std::string first_listed_trickle_down() {
    // The order of readdir is not specified, so the tests compute the expected name instead of
    // fixing it.
    DIR* dir = opendir(".");
    std::string found;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name[0] != '.' && name.find("trickle_down") != std::string::npos) {
            found = name;
            break;
        }
    }
    closedir(dir);
    return found;
}

TEST_F(Trickles, TrickleDownIsLookedForOnlyAfterAnAnnouncement) {
    char name[256] = "untouched";
    // The flag starts out set, so this first call does list the slot. It finds no match, leaves
    // the buffer alone and clears the flag, which is why the files written next go unnoticed until
    // the announcement.
    EXPECT_FALSE(kavro_receive_trickle_down(name, sizeof name));
    EXPECT_STREQ(name, "untouched");

    TEMP_SLOT::write("msg_trickle_down", "x");
    TEMP_SLOT::write("trickle_down_2", "y");
    TEMP_SLOT::write("unrelated", "z");
    // Without an announcement the slot is not listed again.
    EXPECT_FALSE(kavro_receive_trickle_down(name, sizeof name));

    ASSERT_TRUE(try_send(channels->trickle_down, "<have_trickle_down/>"));
    // One tick is enough, because channels are read on each tick and not only on the tenth.
    tick();
    ASSERT_TRUE(kavro_receive_trickle_down(name, sizeof name));
    EXPECT_EQ(std::string(name), first_listed_trickle_down());

    // The application removes what it read; the flag stays set until a
    // listing finds nothing.
    unlink(name);
    ASSERT_TRUE(kavro_receive_trickle_down(name, sizeof name));
    EXPECT_EQ(std::string(name), first_listed_trickle_down());
    unlink(name);
    // Only "unrelated" is left, so the listing finds nothing and the flag is cleared.
    EXPECT_FALSE(kavro_receive_trickle_down(name, sizeof name));
}

TEST_F(Trickles, TrickleDownNameIsCutToTheBuffer) {
    TEMP_SLOT::write("trickle_down_long_name", "x");
    // Eight bytes hold seven characters and the terminator, which leaves "trickle".
    char name[8];
    // Succeeds without any announcement because the first call after start looks in the slot
    // anyway.
    ASSERT_TRUE(kavro_receive_trickle_down(name, sizeof name));
    EXPECT_STREQ(name, "trickle");
}

TEST_F(Trickles, TrickleDownChannelIsReadOnlyOnceWatched) {
    ASSERT_TRUE(try_send(channels->trickle_down, "<have_trickle_down/>"));
    // Two whole seconds pass and the message stays, since the watch is still off.
    tick(20);
    EXPECT_TRUE(has_message(channels->trickle_down));
    char name[64];
    // Called only to switch on the watch; its result does not matter here.
    kavro_receive_trickle_down(name, sizeof name);
    tick();
    EXPECT_FALSE(has_message(channels->trickle_down));
}

TEST(UploadStatusLine, Parsing) {
    // The number is read with base 0, so "0x10" is 16 and "010" is 8. Text without digits gives 0
    // and counts as parsed, whereas a number too large for the type is refused.
    const struct {
        const char* line;
        bool parsed;
        int status;
    } cases[] = {
        {"<status>-127</status>\n", true, -127},
        {"<status>0</status>", true, 0},
        {"<status>0x10</status>", true, 16},
        {"<status>010</status>", true, 8},
        {"  <status> 42", true, 42},
        {"<status>junk</status>", true, 0},
        {"<status>99999999999999999999</status>", false, 0},
        {"no element here\n", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // No case expects this value, so a parse that reports success without storing a number is
        // noticed.
        int status = 12345;
        EXPECT_EQ(parse_upload_status_line(c.line, status), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(status, c.status);
        }
    }
}

TEST_F(Trickles, UploadStatusFilesAreRecordedOnAnnouncement) {
    TEMP_SLOT::write("kavro_ufs_result.zip", "<status>-127</status>\n");
    TEMP_SLOT::write("kavro_ufs_log.txt", "<status>junk</status>\n");
    // Its name begins with another logical name, which shows that lookups compare whole names.
    TEMP_SLOT::write("kavro_ufs_result.zip_1", "<status>5</status>\n");
    TEMP_SLOT::write("kavro_ufs_empty", "");
    TEMP_SLOT::write("kavro_ufs_other", "no status here\n");
    // A link to nothing is listed in the directory but cannot be opened, which leads to the "can't
    // open" line.
    ASSERT_EQ(symlink("missing_target", "kavro_ufs_dangling"), 0);
    // Lacks the full "kavro_ufs_" prefix, so the scan passes over it.
    TEMP_SLOT::write("ufs_not_ours", "<status>1</status>\n");

    EXPECT_EQ(kavro_upload_status("result.zip"), -161);
    kavro_upload_file("result.zip");  // starts the trickle-down watch
    ASSERT_TRUE(try_send(channels->trickle_down, "<upload_file_status/>"));
    // Capturing around this single tick limits the log to what the scan writes.
    capture_stderr();
    tick();
    const std::string log = captured_stderr();

    EXPECT_EQ(kavro_upload_status("result.zip"), -127);
    // The file says "junk", which parses as 0, so it is recorded as a status and not logged as an
    // error.
    EXPECT_EQ(kavro_upload_status("log.txt"), 0);
    EXPECT_EQ(kavro_upload_status("result.zip_1"), 5);
    EXPECT_EQ(kavro_upload_status("result"), -161);
    EXPECT_EQ(kavro_upload_status("empty"), -161);
    EXPECT_EQ(kavro_upload_status("not_ours"), -161);
    // An empty file has no line to quote, so the log names the file; where a line was read but
    // held no status, the log quotes that line.
    EXPECT_NE(log.find("): handle_upload_file_status: can't parse kavro_ufs_empty\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): handle_upload_file_status: can't parse no status here\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): handle_file_upload_status: can't open kavro_ufs_dangling\n"), std::string::npos) << log;

    // The files stay; a later announcement reads them again.
    ASSERT_TRUE(try_send(channels->trickle_down, "<upload_file_status/>"));
    capture_stderr();
    tick();
    captured_stderr();
    // The second scan appended another entry for this name. The lookup returns the first, and both
    // hold -127.
    EXPECT_EQ(kavro_upload_status("result.zip"), -127);
    EXPECT_TRUE(TEMP_SLOT::exists("kavro_ufs_result.zip"));
}

}  // namespace
