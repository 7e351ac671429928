/*
 * Feeds instruction text to the plan parser and checks the resulting plan field by field, then
 * checks text extraction, path checks and escapes on their own. The cases share no state: each
 * parse starts from a default plan, so a field that no instruction sets must still hold its
 * default. Rejected input is judged twice, by the problem reported and by the plan staying as it
 * was.
 */
#include "testbed/guest/agent/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Without a `problems` argument the complaints go to a local list, so parse_plan still gets a
// valid pointer.
AGENT_PLAN parse(const std::string& text, std::vector<std::string>* problems = nullptr) {
    AGENT_PLAN plan;
    std::vector<std::string> ignored;
    parse_plan(text, &plan, problems ? problems : &ignored);
    return plan;
}

TEST(AgentPlan, ReadsEveryInstruction) {
    std::vector<std::string> problems;
    AGENT_PLAN plan = parse(
        "# a comment\n"
        "\n"
        "work 12.5\r\n"
        "progress out/progress.txt 2\n"
        "trickle 3 summary <s>1</s>\\n\n"
        "complete 20 job_done  all   done\n"
        "copy-user-data user_data.txt\n"
        "answer first\\tline\n"
        "answer\n"
        "network static\n"
        "serve 8080 hello there\n"
        "connect 10.0.2.2 5000\n"
        "connect 192.0.2.7 80\n"
        "suspend\n"
        "share work\n",
        &problems);
    // The streamed message is evaluated only when the check fails, so problems[0] is read only
    // when it exists.
    EXPECT_TRUE(problems.empty()) << problems[0];
    EXPECT_DOUBLE_EQ(12.5, plan.work_seconds);
    EXPECT_EQ("out/progress.txt", plan.progress_file);
    EXPECT_DOUBLE_EQ(2, plan.progress_interval);
    ASSERT_EQ(2u, plan.files.size());
    EXPECT_EQ("trickle", plan.files[0].kind);
    EXPECT_DOUBLE_EQ(3, plan.files[0].at);
    EXPECT_EQ("summary", plan.files[0].name);
    // The literal's doubled backslash reaches the parser as a backslash and an n, which must come
    // out as one newline.
    EXPECT_EQ("<s>1</s>\n", plan.files[0].content);
    EXPECT_EQ("complete", plan.files[1].kind);
    EXPECT_EQ("all   done", plan.files[1].content) << "blanks inside the text are kept";
    EXPECT_EQ("user_data.txt", plan.user_data_copy);
    EXPECT_EQ((std::vector<std::string>{"first\tline", ""}), plan.answer_lines);
    EXPECT_EQ("static", plan.network);
    EXPECT_EQ(8080, plan.service_port);
    EXPECT_EQ("hello there\n", plan.service_line);
    EXPECT_EQ("work", plan.share_tag);
    ASSERT_EQ(2u, plan.connects.size());
    EXPECT_EQ("10.0.2.2", plan.connects[0].host);
    EXPECT_EQ(5000, plan.connects[0].port);
    EXPECT_EQ("192.0.2.7", plan.connects[1].host);
    EXPECT_TRUE(plan.suspend);
    // The later of 12.5 s of work and the last file event at 20 s.
    EXPECT_DOUBLE_EQ(20, plan_duration(plan));
}

TEST(AgentPlan, DefaultsWithoutInstructions) {
    AGENT_PLAN plan = parse("");
    EXPECT_DOUBLE_EQ(0, plan.work_seconds);
    EXPECT_TRUE(plan.progress_file.empty());
    EXPECT_TRUE(plan.files.empty());
    EXPECT_EQ(0, plan.service_port);
    EXPECT_EQ("guest-agent\n", plan.service_line);
    EXPECT_EQ("shared", plan.share_tag);
    EXPECT_DOUBLE_EQ(0, plan_duration(plan));
}

TEST(AgentPlan, BadLinesAreReportedAndLeaveThePlanAlone) {
    const char* bad[] = {
        "work", "work -1", "work 1e9", "work nan", "work 5s", "progress", "progress ../up",
        "progress p 0", "trickle 3", "trickle x name text", "trickle 1 /etc/passwd x", "complete 1 a/../b",
        "copy-user-data", "network bridged", "serve 0", "serve 70000", "serve http", "share a/b", "launch rockets",
        "connect 10.0.2.2", "connect host.example 80", "connect 10.0.2.2 0", "suspend now",
    };
    // The good first line shows that a bad one costs only itself: work stays 2 even after "work
    // -1", and the reported number counts lines from 1.
    for (const char* line : bad) {
        std::vector<std::string> problems;
        AGENT_PLAN plan = parse(std::string("work 2\n") + line + "\n", &problems);
        ASSERT_EQ(1u, problems.size()) << line;
        EXPECT_EQ(0u, problems[0].find("line 2: ")) << problems[0];
        EXPECT_DOUBLE_EQ(2, plan.work_seconds) << line;
        EXPECT_TRUE(plan.files.empty() && plan.progress_file.empty() && plan.user_data_copy.empty() &&
                    plan.network.empty() && plan.service_port == 0 && plan.share_tag == "shared" &&
                    plan.connects.empty() && !plan.suspend)
            << line;
    }
}

TEST(AgentPlan, InstructionsComeFromTheElementWhenThereIsOne) {
    const std::string init_data =
        "<app_init_data>\n<project_preferences>\n<guest_agent>\nwork 1\n"
        "answer a &lt;b&gt; &amp;amp; &quot;c&quot; &apos;d&apos;\n</guest_agent>\n"
        "</project_preferences>\n</app_init_data>\n";
    // Decoding is a single pass: the doubly escaped ampersand comes out escaped once, not bare.
    EXPECT_EQ("\nwork 1\nanswer a <b> &amp; \"c\" 'd'\n", instructions_in(init_data));
    EXPECT_EQ("work 3\n", instructions_in("work 3\n")) << "without the element the whole text";
    EXPECT_EQ("\nwork 4\n", instructions_in("x<guest_agent>\nwork 4\n")) << "an unclosed element runs to the end";
}

TEST(AgentPlan, SafeSharePaths) {
    // Components are compared whole, so "..x" passes where ".." fails; a trailing slash fails
    // because it leaves an empty last part.
    const struct {
        const char* name;
        bool safe;
    } cases[] = {{"progress.txt", true}, {"a/b/c", true}, {"..x", true}, {"", false},  {"/abs", false},
                 {"..", false},          {"a/../b", false}, {"./a", false}, {"a//b", false}, {"a/", false}};
    for (const auto& c : cases) EXPECT_EQ(c.safe, is_safe_share_path(c.name)) << c.name;
}

TEST(AgentPlan, DecodesTextEscapes) {
    // An unknown escape such as \q and a lone backslash at the end are kept as they stand.
    EXPECT_EQ("a\nb\tc\\d\\qe\\", decode_text("a\\nb\\tc\\\\d\\qe\\"));
}

}  // namespace
