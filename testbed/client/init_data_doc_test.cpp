/*
 * Checks the init data document through its rendered text, then through a file written into a
 * temporary slot. The first test makes its edits on one document in sequence, so its later checks
 * depend on the earlier calls.
 */
#include "testbed/client/init_data_doc.h"

#include <gtest/gtest.h>

#include "support/testing/temp_slot.h"

namespace {

TEST(InitDataDocTest, FieldsAreSetInPlaceOrAddedAndValuesEscaped) {
    INIT_DATA_DOC doc("/slots/1");
    EXPECT_EQ(doc.get("project_dir"), "/slots/1");
    doc.set("checkpoint_period", "60.000000");
    doc.set("user_name", "Ann & <Bob>");
    doc.remove("ncpus");
    doc.add_xml("<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n</global_preferences>");
    std::string text = doc.render();

    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(text.rfind("<app_init_data>\n<major_version>7</major_version>\n", 0), 0u) << text;
    EXPECT_NE(text.find("<checkpoint_period>60.000000</checkpoint_period>\n"), std::string::npos);
    // Among the defaults only checkpoint_period holds this text, so finding it would mean the old
    // value was still there beside the new one.
    EXPECT_EQ(text.find("600.000000"), std::string::npos) << "replaced, not repeated";
    EXPECT_LT(text.find("<checkpoint_period>"), text.find("<fraction_done_start>")) << "kept in place";
    EXPECT_NE(text.find("<user_name>Ann &amp; &lt;Bob&gt;</user_name>\n"), std::string::npos);
    EXPECT_EQ(text.find("<ncpus>"), std::string::npos);
    const std::string tail =
        "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n</global_preferences>\n</app_init_data>\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << "fragments are raw, before the end tag";

    doc.replace_xml("<proxy_info/>");
    // replace_xml drops the fragments added before it, not just the last one.
    EXPECT_EQ(doc.render().find("global_preferences"), std::string::npos);
    EXPECT_NE(doc.render().find("<proxy_info/>\n</app_init_data>\n"), std::string::npos);
}

TEST(InitDataDocTest, WritesTheWholeDocument) {
    TEMP_SLOT slot;
    INIT_DATA_DOC doc(slot.path());
    doc.set("shm_key", "-1");
    ASSERT_TRUE(doc.write(slot.file("init_data.xml")));
    EXPECT_EQ(TEMP_SLOT::read("init_data.xml"), doc.render());
    // The rename moves the temporary to its final name, so none is left behind.
    EXPECT_FALSE(TEMP_SLOT::exists("init_data.xml.new"));
}

}  // namespace
