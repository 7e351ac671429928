/*
 * Tests the pattern matcher and the parser on small inputs, then checks the built-in table against
 * the source tree and against the classifier. For the last part each outcome pattern is turned
 * into a line it matches, wrapped in a short log and given to classify_log. The tests that read
 * source files need GUESTPILOT_SOURCE_DIR, or a run from the top of the tree.
 */
#include "tools/joblog/log_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tools/joblog/job_log.h"

namespace {

// A file that cannot be opened gives "", so callers check that they got something before relying
// on the text.
std::string source_file(const std::string& name) {
    const char* dir = getenv("GUESTPILOT_SOURCE_DIR");
    std::ifstream in(std::string(dir ? dir : ".") + "/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A line the pattern matches: each * becomes "x", each # becomes "7".
std::string example_of(const std::string& pattern) {
    std::string text;
    // Each branch makes a std::string, because the conditional needs one common type. "called
    // kavro_finish(#)*" becomes "called kavro_finish(7)x".
    for (char c : pattern) text += c == '*' ? std::string("x") : c == '#' ? std::string("7") : std::string(1, c);
    return text;
}

// The false cases show where a match must stop: text left over after the pattern, a # with no
// digit, and "1x", where the # takes the 1 and the pattern's ")" then meets the x.
TEST(LogTableTest, PatternsMatchWholeLines) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"called kavro_finish(0)", "called kavro_finish(0)", true},
        {"called kavro_finish(0)", "called kavro_finish(0) and more", false},
        {"called kavro_finish(#)", "called kavro_finish(-108)", true},
        {"called kavro_finish(#)", "called kavro_finish()", false},
        {"called kavro_finish(#)", "called kavro_finish(1x)", false},
        {"called kavro_temporary_exit(#)", "called kavro_temporary_exit(86400): Waiting to acquire lock", false},
        {"called kavro_temporary_exit(#)*", "called kavro_temporary_exit(86400): Waiting to acquire lock", true},
        {"called kavro_temporary_exit(#): *", "called kavro_temporary_exit(600): Waiting (to) acquire", true},
        {"ERROR: VM task failed to *, rescheduling", "ERROR: VM task failed to pause, rescheduling", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"Stack trace (# frames):", "Stack trace (12 frames):", true},
        // A guest's log line copied into the log is not guestpilot's line.
        {"VM Premature Shutdown Detected.", "Guest Log: VM Premature Shutdown Detected.", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.matches, line_matches(c.pattern, c.text)) << c.pattern << " / " << c.text;
    }
}

TEST(LogTableTest, MalformedRowsAreReported) {
    std::string error;
    std::vector<LOG_ROW> rows = parse_log_table("# comment\n\na | end | x | y\nb | end | only three\n", &error);
    EXPECT_EQ(1u, rows.size());
    EXPECT_EQ("line 4: not 'name | kind | line | meaning'", error);
}

TEST(LogTableTest, TheBuiltInTableIsTheFileAndEveryRowIsWellFormed) {
    std::string error;
    // The file is parsed again here to get at the error text, which log_table does not pass on.
    std::vector<LOG_ROW> rows = parse_log_table(source_file("tools/joblog/log_classes.txt"), &error);
    EXPECT_EQ("", error);
    ASSERT_FALSE(rows.empty());
    // A built-in table that stopped at a malformed row, or was made from a file of another length,
    // would differ in size.
    EXPECT_EQ(rows.size(), log_table().size());
    const std::set<std::string> kinds = {"start", "end", "outcome", "hypervisor", "cpu", "checkpoint"};
    for (const LOG_ROW& row : log_table()) {
        // classify_log passes over a kind it does not know, so a misspelt one would silently
        // switch its row off.
        EXPECT_EQ(1u, kinds.count(row.kind)) << row.line;
        EXPECT_FALSE(row.description.empty()) << row.line;
    }
}

// The docs quote every line the reader knows, so the two cannot drift apart.
TEST(LogTableTest, EveryLineIsQuotedInTheDocs) {
    std::string docs = source_file("docs/log-lines.md") + source_file("docs/exit-status.md");
    ASSERT_FALSE(docs.empty());
    for (const LOG_ROW& row : log_table()) {
        // Searched piece by piece, because the docs may show any text or number where the pattern
        // has a wildcard.
        for (const std::string& piece : pattern_pieces(row.line)) {
            EXPECT_NE(std::string::npos, docs.find(piece)) << "'" << piece << "' of " << row.line;
        }
    }
}

// Each class comes out of a run that holds its line (or, where an earlier
// row matches the same line, that row's class).
TEST(LogTableTest, EveryOutcomeLineGivesItsClass) {
    const std::string start = "2026-05-01 17:03:22 (12345): guestpilot (7.5.26103): starting\n";
    std::set<std::string> classes;
    for (const LOG_ROW& row : log_table()) {
        if (row.kind != "outcome") continue;
        std::string line = example_of(row.line);
        std::string text = start + "2026-05-01 17:03:23 (12345): " + line + "\n";
        // The run needs an end line, or its class would be "killed". An outcome row that matches
        // this added call has to stand below the row under test, or it would win.
        if (row.line.compare(0, 7, "called ") != 0) text += "17:03:24 (12345): called kavro_finish(7)\n";
        std::string expected;
        // Stops at the first row that matches, the same choice classify_log makes by keeping the
        // lowest index.
        for (const LOG_ROW& earlier : log_table()) {
            if (earlier.kind == "outcome" && line_matches(earlier.line, line)) {
                expected = earlier.name;
                break;
            }
        }
        JOB_OUTCOME outcome = classify_log(text);
        // The text has no signal line, so the classifier adds "unknown" after the colon.
        if (expected == "crash") expected += ":unknown";
        EXPECT_EQ(expected, outcome.job_class) << line;
        classes.insert(outcome.job_class);
    }
    // Counts distinct classes, so it fails if the table shrinks or if early patterns grow so wide
    // that they swallow many later ones.
    EXPECT_GT(classes.size(), 25u);
}

}  // namespace
