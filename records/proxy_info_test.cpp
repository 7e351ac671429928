/*
 * Checks the proxy record through in-memory XML: its defaults, the difference between plain and
 * enabling parse, the escaping of credentials and the autodetect fields. Texts handed to the
 * parser begin after the "proxy_info" start tag, because parse expects that tag to have been
 * consumed already. The round-trip tests therefore cut the start tag off the written text before
 * reading it back.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/proxy_info.h"
#include "records/record_test_io.h"

namespace {

// Appends the end tag, so that body holds just the inner elements and an empty body still makes a
// complete record. `enable` picks which of the two parse methods runs.
int parse_proxy(PROXY_INFO& p, const std::string& body, bool enable = false) {
    return parse_text(body + "</proxy_info>\n", [&](XML_READER& xp) {
        return enable ? p.parse_and_enable(xp) : p.parse(xp);
    });
}

TEST(ProxyInfoTest, ParseStartsFromZeroAndEnableSwitchesNamedProxiesOn) {
    PROXY_INFO p;
    p.clear();
    EXPECT_EQ(80, p.http_server_port);
    EXPECT_EQ(80, p.socks_server_port);
    EXPECT_EQ(80, p.autodetect_port);

    // The ports were 80 a moment ago, so finding 0 after an empty element shows that parse wipes
    // the record instead of keeping the defaults of clear().
    ASSERT_EQ(0, parse_proxy(p, ""));
    EXPECT_FALSE(p.present);
    EXPECT_EQ(0, p.http_server_port);
    EXPECT_EQ(0, p.socks_server_port);

    ASSERT_EQ(0, parse_proxy(p, "<http_server_name>proxy.lan</http_server_name>"));
    EXPECT_TRUE(p.present);
    // A server name alone makes the record present but does not switch the proxy on; that takes
    // parse_and_enable or the explicit tag.
    EXPECT_FALSE(p.use_http_proxy);

    ASSERT_EQ(0, parse_proxy(p, "<http_server_name>proxy.lan</http_server_name>"
                                "<http_user_name>u</http_user_name>"
                                "<socks_server_name>s.lan</socks_server_name>",
                             true));
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_TRUE(p.use_socks_proxy);

    // This text has no end tag, so the parse fails although a server name was read. The switch was
    // true from the previous case; finding it false shows both that the record was wiped and that
    // a failed parse enables nothing.
    EXPECT_EQ(-112, parse_text("<http_server_name>x</http_server_name>",
                               [&](XML_READER& xp) { return p.parse_and_enable(xp); }));
    EXPECT_FALSE(p.use_http_proxy);
}

TEST(ProxyInfoTest, CredentialsAreEscapedAndReadBackUnchanged) {
    PROXY_INFO p;
    p.clear();
    p.use_http_proxy = true;
    p.use_http_auth = true;
    snprintf(p.http_server_name, sizeof(p.http_server_name), "proxy.lan");
    p.http_server_port = 3128;
    snprintf(p.http_user_name, sizeof(p.http_user_name), "me&you");
    // The password mixes characters that must be escaped with a closing bracket and a quote, which
    // the expected text below shows unescaped.
    snprintf(p.http_user_passwd, sizeof(p.http_user_passwd), "p<w&d>\"");
    snprintf(p.socks5_user_passwd, sizeof(p.socks5_user_passwd), "s&<");
    std::string out = write_text([&](MIO_STREAM& s) { p.write(s); });
    EXPECT_EQ(
        "<proxy_info>\n"
        "    <use_http_proxy/>\n"
        "    <use_http_auth/>\n"
        "    <socks_server_name></socks_server_name>\n"
        "    <socks_server_port>80</socks_server_port>\n"
        "    <http_server_name>proxy.lan</http_server_name>\n"
        "    <http_server_port>3128</http_server_port>\n"
        "    <socks5_user_name></socks5_user_name>\n"
        "    <socks5_user_passwd>s&amp;&lt;</socks5_user_passwd>\n"
        "    <http_user_name>me&amp;you</http_user_name>\n"
        "    <http_user_passwd>p&lt;w&amp;d>\"</http_user_passwd>\n"
        "    <no_proxy></no_proxy>\n"
        "</proxy_info>\n",
        out);

    // `back` is deliberately not cleared: parse has to give every field a value by itself.
    PROXY_INFO back;
    ASSERT_EQ(0, parse_text(out.substr(strlen("<proxy_info>\n")),
                            [&](XML_READER& xp) { return back.parse(xp); }));
    EXPECT_STREQ("p<w&d>\"", back.http_user_passwd);
    EXPECT_STREQ("me&you", back.http_user_name);
    EXPECT_STREQ("s&<", back.socks5_user_passwd);
    EXPECT_TRUE(back.use_http_proxy);
    EXPECT_TRUE(back.use_http_auth);
    EXPECT_FALSE(back.use_socks_proxy);
    EXPECT_EQ(3128, back.http_server_port);
    // Writing the parsed copy must give the same text again, which also covers the fields not
    // compared one by one above.
    EXPECT_EQ(out, write_text([&](MIO_STREAM& s) { back.write(s); }));
}

TEST(ProxyInfoTest, AutodetectIsWrittenOnlyWithItsServerAndNeverRead) {
    PROXY_INFO p;
    p.clear();
    p.autodetect_protocol = 2;
    p.autodetect_port = 8080;
    // Protocol and port are set but the server name is empty, so no autodetect element may appear.
    EXPECT_EQ(std::string::npos, write_text([&](MIO_STREAM& s) { p.write(s); }).find("autodetect"));

    snprintf(p.autodetect_server_name, sizeof(p.autodetect_server_name), "wpad.lan");
    std::string out = write_text([&](MIO_STREAM& s) { p.write(s); });
    EXPECT_NE(std::string::npos,
              out.find("    <autodetect_protocol>2</autodetect_protocol>\n"
                       "    <autodetect_server_name>wpad.lan</autodetect_server_name>\n"
                       "    <autodetect_port>8080</autodetect_port>\n</proxy_info>\n"));
    PROXY_INFO back;
    ASSERT_EQ(0, parse_text(out.substr(strlen("<proxy_info>\n")),
                            [&](XML_READER& xp) { return back.parse(xp); }));
    // The three elements were in the text just parsed, yet the fields stay empty and zero, because
    // parse has no reader for them and passes their tags over.
    EXPECT_STREQ("", back.autodetect_server_name);
    EXPECT_EQ(0, back.autodetect_protocol);
    EXPECT_EQ(0, back.autodetect_port);
}

}  // namespace
