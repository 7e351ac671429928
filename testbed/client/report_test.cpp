/*
 * Checks the report's text format and the two ways it reaches a file. Escaping is tested as a
 * round trip and against exact strings, rendering against the full expected text, and parsing
 * mainly on lines taken from a rendered report. The file tests compare what is on disk with
 * render(), so they hold no copy of the format.
 */
#include "testbed/client/report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/testing/temp_slot.h"

namespace {

TEST(ReportTest, TextsSurviveEscapingWhateverTheyHold) {
    // The case with a NUL gives its length because the string would otherwise stop there; 11 also
    // takes in the literal's closing NUL.
    const std::string cases[] = {
        "",
        "plain <status/>",
        "two\nlines\n",
        "tab\there and back\\slash",
        std::string("nul\0byte\x01\x7f", 11),
        "\\n is not a newline",
        "cr\r\n",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        std::string escaped = escape_report_text(text);
        // The length of 4 keeps the NUL in the set; without it only the tab and the two line break
        // characters would be looked for.
        EXPECT_EQ(escaped.find_first_of(std::string("\t\n\r\0", 4)), std::string::npos) << escaped;
        EXPECT_EQ(unescape_report_text(escaped), text);
    }
    EXPECT_EQ(escape_report_text("a\nb\tc\\"), "a\\nb\\tc\\\\");
    // Only one digit follows the "x", so the backslash is kept and the rest is copied as plain
    // text.
    EXPECT_EQ(unescape_report_text("cut \\x4"), "cut \\x4") << "a cut escape stays as it is";
}

TEST(ReportTest, EachEntryIsOneTabSeparatedLine) {
    CLIENT_REPORT report;
    report.add("message", 1.23456, "status", "<current_cpu_time>1</current_cpu_time>\n");
    // With no text given, the line ends in a tab followed by an empty field.
    report.add("marker", 2, "kavro_finish_called");
    EXPECT_EQ(report.render(),
              "# kavro-client report\n"
              "message\t1.235\tstatus\t<current_cpu_time>1</current_cpu_time>\\n\n"
              "marker\t2.000\tkavro_finish_called\t\n");

    std::istringstream lines(report.render());
    std::string line;
    REPORT_ENTRY entry;
    std::getline(lines, line);
    EXPECT_FALSE(parse_report_line(line, entry)) << "the heading is a comment";
    std::getline(lines, line);
    ASSERT_TRUE(parse_report_line(line, entry));
    EXPECT_EQ(entry.kind, "message");
    // The time comes back as rendered, rounded from 1.23456.
    EXPECT_DOUBLE_EQ(entry.time, 1.235);
    EXPECT_EQ(entry.name, "status");
    EXPECT_EQ(entry.text, "<current_cpu_time>1</current_cpu_time>\n");
    EXPECT_FALSE(parse_report_line("only\ttwo", entry));

    EXPECT_EQ(report.find("marker").size(), 1u);
    // The kind matches an entry here but the name does not.
    EXPECT_EQ(report.find("message", "graphics_info").size(), 0u);
}

TEST(ReportTest, WritingReplacesTheFileWhole) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("report.txt", "an older, longer report\n\n\n");
    CLIENT_REPORT report;
    report.add("result", 0, "end", "program_exit");
    ASSERT_TRUE(report.write(slot.file("report.txt")));
    // Equality shows that nothing of the older text is left.
    EXPECT_EQ(TEMP_SLOT::read("report.txt"), report.render());
    EXPECT_FALSE(TEMP_SLOT::exists("report.txt.partial"));
    // The directory is missing, so the temporary file cannot be made there.
    EXPECT_FALSE(report.write(slot.file("missing/report.txt")));
}

TEST(ReportTest, AStreamedReportHoldsEachEntryAsSoonAsItIsAdded) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("report.txt", "an older, longer report\n\n\n");
    CLIENT_REPORT report;
    // Added before the stream opens, so stream_to itself has to write it.
    report.add("setup", 0, "shm_key", "1");
    ASSERT_TRUE(report.stream_to(slot.file("report.txt")));
    EXPECT_EQ(TEMP_SLOT::read("report.txt"), report.render()) << "the heading and the entries so far";
    report.add("sent", 1.5, "control", "<suspend/>");
    // Read while the stream is still open, so add must have written the line at once and not held
    // it in a buffer.
    EXPECT_EQ(TEMP_SLOT::read("report.txt"), report.render());
    report.add("result", 2, "end", "program_exit");
    EXPECT_EQ(TEMP_SLOT::read("report.txt"), report.render());
    ASSERT_TRUE(report.write(slot.file("report.txt")));
    EXPECT_EQ(TEMP_SLOT::read("report.txt"), report.render()) << "the whole report once more at the end";

    CLIENT_REPORT nowhere;
    EXPECT_FALSE(nowhere.stream_to(slot.file("missing/report.txt")));
    nowhere.add("result", 0, "end", "program_exit");
    EXPECT_EQ(nowhere.find("result").size(), 1u) << "still kept for the end";
}

}  // namespace
