// Project URLs: form check, canonical form, percent coding and splitting.
// None of these fail: outputs are bounded and terminated.
#pragma once

#include <string>

struct URL_PARTS {
    int protocol = 0;        // 0 unknown, 1 http, 2 https, 3 socks
    char user[256] = {};     // before "@" (and before ":" when there is one)
    char password[256] = {}; // after ":" before "@"
    char host[256] = {};
    int port = 0;            // given, else 443 for https and 80 otherwise
    char path[256] = {};     // after the first "/" following the host
};

constexpr int URL_PROTOCOL_UNKNOWN = 0;
constexpr int URL_PROTOCOL_HTTP = 1;
constexpr int URL_PROTOCOL_HTTPS = 2;
constexpr int URL_PROTOCOL_SOCKS = 3;

// Begins with http:// or https://, has a "." (not first) after the scheme, a
// "/" after that "." but not right after it, and ends with "/".
bool is_valid_project_url(const char* url);

// In place: doubled slashes after the scheme collapsed, a final "/" added, and
// the scheme written as http:// or https:// (a URL without one becomes http).
void canonical_project_url(char* url, int size);
void canonical_project_url(std::string& url);

// Letters and digits are kept; every other byte becomes %XX (upper-case hex).
// Stops before the output reaches size - 3 characters.
void percent_escape(const char* in, char* out, int size);
std::string percent_escape(const std::string& in);

// In place: %XX (either case) becomes its byte; "+" stays "+".
void percent_unescape(char* text, int size);
void percent_unescape(std::string& text);

void split_url(const char* url, URL_PARTS& parts);
void split_url(const std::string& url, URL_PARTS& parts);
