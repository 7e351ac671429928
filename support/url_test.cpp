#include "support/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(IsValidProjectUrl, AcceptsAndRejects) {
    const char* accepted[] = {"http://kavro.example.org/", "https://a.b/c/", "http://a.b/x/y/"};
    const char* rejected[] = {
        "ftp://a.b/",          // other scheme
        "kavro.example.org/",  // no scheme
        "http://localhost/",   // no "." after the scheme
        "http://.a.b/",        // the "." comes first
        "http://a./",          // the "/" follows the "." directly
        "http://a.b",          // no "/" after the "."
        "http://a.b/c",        // does not end with "/"
        "",
    };
    for (const char* url : accepted) EXPECT_TRUE(is_valid_project_url(url)) << url;
    for (const char* url : rejected) EXPECT_FALSE(is_valid_project_url(url)) << url;
    EXPECT_FALSE(is_valid_project_url(nullptr));
}

TEST(CanonicalProjectUrl, CollapsesSlashesAddsTheFinalOneAndKeepsTheScheme) {
    struct CASE { const char* in; const char* out; };
    const CASE cases[] = {
        {"http://a.b//c///d", "http://a.b/c/d/"},
        {"https://a.b/c/", "https://a.b/c/"},
        {"a.b/c", "http://a.b/c/"},
        {"HTTPS://a.b", "https://a.b/"},  // five characters before "://" mean https
        {"ftp://a.b/", "http://a.b/"},
        {"", "http:///"},
    };
    for (const CASE& c : cases) {
        char url[256];
        strcpy(url, c.in);
        canonical_project_url(url, sizeof url);
        EXPECT_STREQ(url, c.out) << c.in;
        std::string s = c.in;
        canonical_project_url(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
    char small[12] = "a.b/cdefghi";
    canonical_project_url(small, sizeof small);
    EXPECT_STREQ(small, "http://a.b/");
}

TEST(PercentEscape, KeepsLettersAndDigitsEscapesTheRest) {
    struct CASE { const char* in; const char* out; };
    const CASE cases[] = {
        {"abcXYZ019", "abcXYZ019"},
        {"a b/c", "a%20b%2Fc"},
        {"\xe9-_.~", "%E9%2D%5F%2E%7E"},
        {"", ""},
    };
    for (const CASE& c : cases) {
        char out[64];
        percent_escape(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(percent_escape(std::string(c.in)), c.out);
    }
    // Output stops before size - 3 and never splits an escape.
    char out[8];
    memset(out, '#', sizeof out);
    percent_escape("abcd", out, 6);
    EXPECT_STREQ(out, "abc");
    percent_escape("//////", out, 8);
    EXPECT_STREQ(out, "%2F%2F");
    EXPECT_EQ(out[7], '#');
}

TEST(PercentUnescape, DecodesInPlace) {
    struct CASE { const char* in; const char* out; };
    const CASE cases[] = {
        {"a%20b%2fc%2F", "a b/c/"},
        {"1+1", "1+1"},
        {"100%", "100%"},
        {"x%4", "x%4"},  // no two characters to decode
        {"%41%42", "AB"},
    };
    for (const CASE& c : cases) {
        char text[64];
        strcpy(text, c.in);
        percent_unescape(text, sizeof text);
        EXPECT_STREQ(text, c.out) << c.in;
        std::string s = c.in;
        percent_unescape(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
    char text[16] = "abcdef";
    percent_unescape(text, 4);
    EXPECT_STREQ(text, "abc");
    const std::string wide(300, 'w');
    EXPECT_EQ(percent_escape(wide), wide);
}

TEST(SplitUrl, FillsThePieces) {
    struct CASE {
        const char* url;
        int protocol;
        const char *user, *password, *host;
        int port;
        const char* path;
    };
    const CASE cases[] = {
        {"https://ann:s3cret@proxy.example.org:8443/a/b", 2, "ann", "s3cret", "proxy.example.org", 8443, "a/b"},
        {"socks://gateway", 3, "", "", "gateway", 80, ""},
        {"http://bob@h/p", 1, "bob", "", "h", 80, "p"},
        {"https://h", 2, "", "", "h", 443, ""},
        {"gopher://h:70/x", 0, "", "", "gopher", 0, "/h:70/x"},
        {"h.example:3128", 0, "", "", "h.example", 3128, ""},
        // The port is the number as written, even one no TCP port can have.
        {"http://h:99999/", 1, "", "", "h", 99999, ""},
        {"http://h:-8/", 1, "", "", "h", -8, ""},
    };
    for (const CASE& c : cases) {
        URL_PARTS parts;
        split_url(c.url, parts);
        EXPECT_EQ(parts.protocol, c.protocol) << c.url;
        EXPECT_STREQ(parts.user, c.user) << c.url;
        EXPECT_STREQ(parts.password, c.password) << c.url;
        EXPECT_STREQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_STREQ(parts.path, c.path) << c.url;
    }
    URL_PARTS parts;
    split_url(std::string("http://") + std::string(600, 'h') + ":81", parts);
    EXPECT_EQ(strlen(parts.host), 255u);  // the rest is cut to 255 characters, so is the host
}
