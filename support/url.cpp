#include "support/url.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/bounded_string.h"

namespace {

constexpr int STRING_FORM_SIZE = 1024;

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

int hex_value(char c) {
    // Not validated: any character maps to some value, as the decoder allows.
    return c >= 'A' ? ((c & 0xdf) - 'A' + 10) : c - '0';
}

// Copies at most `length` characters of src (cut to size) into dst.
void copy_part(char* dst, const char* src, size_t length, size_t size) {
    if (length > size - 1) length = size - 1;
    memcpy(dst, src, length);
    dst[length] = '\0';
}

}  // namespace

bool is_valid_project_url(const char* url) {
    if (!url) return false;
    const char* rest;
    if (starts_with(url, "http://")) {
        rest = url + 7;
    } else if (starts_with(url, "https://")) {
        rest = url + 8;
    } else {
        return false;
    }
    const char* dot = strchr(rest, '.');
    if (!dot || dot == rest) return false;
    const char* slash = strchr(dot, '/');
    if (!slash || slash == dot + 1) return false;
    size_t length = strlen(url);
    return url[length - 1] == '/';
}

void canonical_project_url(char* url, int size) {
    if (!url || size <= 0) return;
    char text[1024];
    const char* scheme_end = strstr(url, "://");
    bool https = scheme_end && scheme_end - url == 5;
    copy_bounded(text, scheme_end ? scheme_end + 3 : url, sizeof text);
    while (char* doubled = strstr(text, "//")) memmove(doubled, doubled + 1, strlen(doubled + 1) + 1);
    size_t length = strlen(text);
    if ((length == 0 || text[length - 1] != '/') && length + 1 < sizeof text) {
        text[length] = '/';
        text[length + 1] = '\0';
    }
    snprintf(url, static_cast<size_t>(size), "http%s://%s", https ? "s" : "", text);
}

void canonical_project_url(std::string& url) {
    char buffer[STRING_FORM_SIZE];
    copy_bounded(buffer, url.c_str(), sizeof buffer);
    canonical_project_url(buffer, sizeof buffer);
    url = buffer;
}

void percent_escape(const char* in, char* out, int size) {
    if (!out || size <= 0) return;
    static const char HEX[] = "0123456789ABCDEF";
    int used = 0;
    for (const char* p = in ? in : ""; *p && used < size - 3; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (isalnum(c)) {
            out[used++] = static_cast<char>(c);
        } else {
            out[used++] = '%';
            out[used++] = HEX[c >> 4];
            out[used++] = HEX[c & 0xf];
        }
    }
    out[used] = '\0';
}

std::string percent_escape(const std::string& in) {
    char buffer[STRING_FORM_SIZE];
    percent_escape(in.c_str(), buffer, sizeof buffer);
    return buffer;
}

void percent_unescape(char* text, int size) {
    if (!text || size <= 0) return;
    int out = 0;
    const char* p = text;
    while (*p && out < size - 1) {
        // A "%" needs two more characters; at the very end it is kept as it is.
        if (p[0] == '%' && p[1] && p[2]) {
            text[out++] = static_cast<char>(hex_value(p[1]) * 16 + hex_value(p[2]));
            p += 3;
        } else {
            text[out++] = *p++;
        }
    }
    text[out] = '\0';
}

void percent_unescape(std::string& text) {
    char buffer[STRING_FORM_SIZE];
    copy_bounded(buffer, text.c_str(), sizeof buffer);
    percent_unescape(buffer, sizeof buffer);
    text = buffer;
}

void split_url(const char* url, URL_PARTS& parts) {
    parts = URL_PARTS();
    if (!url) url = "";
    if (starts_with(url, "http://")) {
        parts.protocol = URL_PROTOCOL_HTTP;
        url += 7;
    } else if (starts_with(url, "https://")) {
        parts.protocol = URL_PROTOCOL_HTTPS;
        url += 8;
    } else if (starts_with(url, "socks://")) {
        parts.protocol = URL_PROTOCOL_SOCKS;
        url += 8;
    }
    char rest[256];
    copy_bounded(rest, url, sizeof rest);
    char* host = rest;
    if (char* at = strchr(rest, '@')) {
        *at = '\0';
        if (char* colon = strchr(rest, ':')) {
            copy_part(parts.user, rest, static_cast<size_t>(colon - rest), sizeof parts.user);
            copy_bounded(parts.password, colon + 1, sizeof parts.password);
        } else {
            copy_bounded(parts.user, rest, sizeof parts.user);
        }
        host = at + 1;
    }
    if (char* slash = strchr(host, '/')) {
        copy_bounded(parts.path, slash + 1, sizeof parts.path);
        *slash = '\0';
    }
    if (char* colon = strchr(host, ':')) {
        // The number as written; only kept within int so the conversion stays defined.
        long port = strtol(colon + 1, nullptr, 10);
        parts.port = port < INT_MIN ? INT_MIN : port > INT_MAX ? INT_MAX : static_cast<int>(port);
        *colon = '\0';
    } else {
        parts.port = parts.protocol == URL_PROTOCOL_HTTPS ? 443 : 80;
    }
    copy_bounded(parts.host, host, sizeof parts.host);
}

void split_url(const std::string& url, URL_PARTS& parts) { split_url(url.c_str(), parts); }
