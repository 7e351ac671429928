#include "qemu/serial_echo.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testing/temp_slot.h"

namespace {

using Lines = std::vector<std::string>;

void append(const std::string& name, const std::string& text) {
    TEMP_SLOT::write(name, TEMP_SLOT::read(name) + text);
}

TEST(SerialEcho, EachCompleteLineOnceAndTheUnfinishedOneLater) {
    TEMP_SLOT slot;
    SERIAL_ECHO echo;
    EXPECT_TRUE(echo.take_new_lines("serial.log").empty());  // not there yet
    TEMP_SLOT::write("serial.log", "guest init\r\nguest-agent [ 3.2] star");
    EXPECT_EQ((Lines{"guest init"}), echo.take_new_lines("serial.log"));
    EXPECT_TRUE(echo.take_new_lines("serial.log").empty());
    // Completes the waiting line. The second newline ends an empty line, which is dropped, and the
    // escape byte 0x1b comes out as '?'.
    append("serial.log", "ting\n\n\x1b[0mdone\n");
    EXPECT_EQ((Lines{"guest-agent [ 3.2] starting", "?[0mdone"}), echo.take_new_lines("serial.log"));
}

TEST(SerialEcho, AFloodIsReadInBoundedStepsAndLongLinesAreCut) {
    TEMP_SLOT slot;
    SERIAL_ECHO echo;
    // 65546 characters: the first look takes 65536 of them, the second the last 10, the newline
    // and "end".
    std::string flood(SERIAL_ECHO::MAX_READ + 10, 'x');
    TEMP_SLOT::write("serial.log", flood + "\nend\n");
    Lines first = echo.take_new_lines("serial.log");
    EXPECT_TRUE(first.empty());  // one bounded read, still inside the long line
    Lines rest = echo.take_new_lines("serial.log");
    ASSERT_EQ(2u, rest.size());
    EXPECT_EQ(SERIAL_ECHO::MAX_LINE, rest[0].size());
    EXPECT_EQ("end", rest[1]);
}

TEST(SerialEcho, ANewConsoleFileStartsFromItsBeginning) {
    TEMP_SLOT slot;
    SERIAL_ECHO echo;
    TEMP_SLOT::write("serial.log", "first run, a long line\n");
    EXPECT_EQ(1u, echo.take_new_lines("serial.log").size());
    TEMP_SLOT::write("serial.log", "second\n");  // shorter: a new file
    EXPECT_EQ((Lines{"second"}), echo.take_new_lines("serial.log"));
    // The file has not changed, so only the reset offset makes its line appear again.
    echo.reset();
    EXPECT_EQ((Lines{"second"}), echo.take_new_lines("serial.log"));
}

// The console file is cut once it reaches its bound: its end is kept as the
// ".old" file, the unread bytes are counted, and the lines QEMU appends after
// the cut are read from the emptied file's start.
TEST(SerialEcho, TheConsoleFileIsCutAtItsBoundAndItsEndKept) {
    TEMP_SLOT slot;
    SERIAL_ECHO echo;
    long long skipped = -1;
    TEMP_SLOT::write("serial.log", "boot\n");
    EXPECT_EQ((Lines{"boot"}), echo.take_new_lines("serial.log"));
    EXPECT_FALSE(echo.keep_bounded("serial.log", "serial.log.old", skipped));  // small: left alone
    EXPECT_FALSE(TEMP_SLOT::exists("serial.log.old"));

    const std::string flood(SERIAL_ECHO::ROTATE_BYTES, 'x');
    append("serial.log", flood + "\nlast");
    ASSERT_TRUE(echo.keep_bounded("serial.log", "serial.log.old", skipped));
    EXPECT_EQ(static_cast<long long>(flood.size() + 5), skipped);  // none of it was read
    EXPECT_EQ("", TEMP_SLOT::read("serial.log"));
    const std::string old = TEMP_SLOT::read("serial.log.old");
    EXPECT_EQ(static_cast<size_t>(SERIAL_ECHO::ROTATE_BYTES), old.size());
    EXPECT_EQ("x\nlast", old.substr(old.size() - 6));
    struct stat st;
    ASSERT_EQ(0, stat("serial.log.old", &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    append("serial.log", "after the cut\n");
    EXPECT_EQ((Lines{"after the cut"}), echo.take_new_lines("serial.log"));
}

// The echo into the program's log is bounded per run, short lines counted
// with what each adds to the log; past it nothing more is returned, and a
// restarted QEMU does not renew it.
TEST(SerialEcho, TheEchoStopsAtItsBudget) {
    TEMP_SLOT slot;
    SERIAL_ECHO echo;
    const size_t per_line = 1 + SERIAL_ECHO::ECHO_LINE_OVERHEAD;
    const size_t fit = SERIAL_ECHO::ECHO_BUDGET / per_line;
    std::string text;
    for (size_t i = 0; i < fit + 10; i++) text += "a\n";
    TEMP_SLOT::write("serial.log", text);
    size_t returned = 0;
    for (int look = 0; look < 10; look++) returned += echo.take_new_lines("serial.log").size();
    EXPECT_EQ(fit, returned);
    EXPECT_TRUE(echo.budget_spent());
    echo.reset();
    TEMP_SLOT::write("serial.log", "a new run of QEMU\n");
    EXPECT_TRUE(echo.take_new_lines("serial.log").empty());
    EXPECT_TRUE(echo.budget_spent());
}

}  // namespace
