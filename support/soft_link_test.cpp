/*
 * Exercises name resolution and project directory names. Creating a TEMP_SLOT makes it the current
 * directory, so the bare file names in the resolver tests refer to files inside it and vanish with
 * it. Each case of the first test goes through both overloads, which have to agree on the expected
 * text.
 */
#include "support/soft_link.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/testing/temp_slot.h"

TEST(ResolveFilename, FollowsTheSoftLinkElementOfTheFirstLine) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("vbox_job.xml", "<soft_link>../../projects/p/job_1.xml</soft_link>\n");
    // The ampersand entity has to be decoded and the white space round the path trimmed.
    TEMP_SLOT::write("spaced", "<soft_link>  /data/a&amp;b.vdi  </soft_link>\nsecond line\n");
    TEMP_SLOT::write("plain", "<vbox_job>\n<soft_link>/not/first/line</soft_link>\n");
    TEMP_SLOT::write("unclosed", "<soft_link>/no/closing/tag");
    TEMP_SLOT::write("target", "<soft_link>/via/symlink</soft_link>\n");
    // The file behind this symbolic link holds a soft link of its own, yet the name has to come
    // back unchanged.
    ASSERT_EQ(symlink("target", "symlinked"), 0);
    struct CASE { const char* name; const char* expected; };
    const CASE cases[] = {
        {"vbox_job.xml", "../../projects/p/job_1.xml"},
        {"spaced", "/data/a&b.vdi"},
        {"plain", "plain"},
        {"unclosed", "unclosed"},
        {"missing", "missing"},
        {"symlinked", "symlinked"},
    };
    for (const CASE& c : cases) {
        char out[1024];
        ASSERT_EQ(kavro_resolve_filename(c.name, out, sizeof out), 0) << c.name;
        EXPECT_STREQ(out, c.expected) << c.name;
        std::string s;
        ASSERT_EQ(kavro_resolve_filename(c.name, s), 0) << c.name;
        EXPECT_EQ(s, c.expected) << c.name;
    }
    char out[16];
    std::string s;
    EXPECT_EQ(kavro_resolve_filename(nullptr, out, sizeof out), -116);
    EXPECT_EQ(kavro_resolve_filename(nullptr, s), -116);
}

TEST(ResolveFilename, LongTargetsAreCutToTheBuffer) {
    TEMP_SLOT slot;
    std::string target(400, 'p');
    TEMP_SLOT::write("link", "<soft_link>/" + target + "</soft_link>\n");
    // The eight bytes beyond the stated size of 32 keep a marker that would show an overrun.
    char out[32 + 8];
    memset(out, '#', sizeof out);
    ASSERT_EQ(kavro_resolve_filename("link", out, 32), 0);
    // Beside the NUL 31 characters fit: the slash and 30 of the 400 letters.
    EXPECT_EQ(std::string(out), "/" + target.substr(0, 30));
    EXPECT_EQ(out[32], '#');  // nothing written past the given size

    // The logical name itself is cut as well.
    std::string long_name(100, 'n');
    // No such file exists, so it is the fallback copy of the name that gets cut.
    ASSERT_EQ(kavro_resolve_filename(long_name.c_str(), out, 32), 0);
    EXPECT_EQ(std::string(out), long_name.substr(0, 31));
}

TEST(ProjectDirName, ReplacesUnsafeCharactersAndOneTrailingUnderscore) {
    struct CASE { const char* url; const char* expected; };
    const CASE cases[] = {
        {"http://kavro.example.org/project/", "projects/kavro.example.org_project"},
        {"https://host:8080/a b/c", "projects/host_8080_a_b_c"},
        {"host.org/x//", "projects/host.org_x_"},
        {"http://a.b/~user/x://y", "projects/a.b__user_x___y"},
        {"", "projects/"},
    };
    for (const CASE& c : cases) {
        char out[256];
        kavro_project_dir_name(c.url, out, sizeof out);
        EXPECT_STREQ(out, c.expected) << c.url;
    }
    char small[12];
    kavro_project_dir_name("http://abcdefghijkl/", small, sizeof small);
    // Twelve bytes hold the 9 characters of "projects/", two letters and the NUL.
    EXPECT_STREQ(small, "projects/ab");
}
