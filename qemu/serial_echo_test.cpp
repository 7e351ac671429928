/*
 * Plays the part of QEMU by writing a console file in steps and checks which lines each look
 * returns. One SERIAL_ECHO is kept through a test, since its offset and partial line carry over
 * between looks.
 */
#include "qemu/serial_echo.h"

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

}  // namespace
