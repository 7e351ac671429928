/*
 * Scans XML text with plain strstr and strchr, building no tree, so the first textual match counts
 * wherever it stands, even inside a comment. The finders copy their result into the caller's
 * buffer, mostly through copy_span, which cuts and terminates it. The editors change the caller's
 * text in place and report false before touching it when a marker is missing.
 */
#include "support/xml_find.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/bounded_string.h"
#include "support/xml_escape.h"

namespace {

// Copies n bytes of src into out (size bytes), cut to size - 1, terminated.
void copy_span(char* out, int size, const char* src, size_t n) {
    if (size <= 0) return;
    if (n > static_cast<size_t>(size) - 1) n = static_cast<size_t>(size) - 1;
    memcpy(out, src, n);
    out[n] = '\0';
}

// Appends n bytes of src to the terminated text in out (size bytes), cut to fit.
void append_span(char* out, int size, const char* src, size_t n) {
    size_t used = strlen(out);
    // A full buffer takes nothing more: with size 6 and five characters stored, 5 + 1 >= 6.
    if (used + 1 >= static_cast<size_t>(size)) return;
    size_t room = static_cast<size_t>(size) - 1 - used;
    if (n > room) n = room;
    memcpy(out + used, src, n);
    out[used + n] = '\0';
}

}  // namespace

bool find_element_text(const char* buf, const char* start_tag, char* out, int size) {
    const char* p = strstr(buf, start_tag);
    if (!p) return false;
    // The search starts at the tag itself, so start_tag may hold its own ">" or be a prefix such
    // as "<venue", whose attributes are then passed over.
    const char* close = strchr(p, '>');
    if (!close) return false;
    const char* content = close + 1;
    const char* next = strchr(content, '<');
    if (!next || size <= 0) return false;
    copy_span(out, size, content, static_cast<size_t>(next - content));
    // The cut comes before trimming and unescaping, so size limits raw characters: "&amp;" uses
    // five of them.
    trim_whitespace(out);
    xml_unescape_text(out);
    return true;
}

bool find_element_text(const char* buf, const char* start_tag, std::string& out) {
    char text[1024];
    if (!find_element_text(buf, start_tag, text, sizeof text)) return false;
    out = text;
    return true;
}

bool find_bool_element(const char* buf, const char* name, bool& value) {
    if (!strstr(buf, name)) return false;
    std::string bare(name);
    // Both empty forms are sought through the whole text first, so they win over an earlier
    // <name>0</name>.
    if (strstr(buf, ("<" + bare + "/>").c_str()) || strstr(buf, ("<" + bare + " />").c_str())) {
        value = true;
        return true;
    }
    std::string start = "<" + bare + ">";
    const char* p = strstr(buf, start.c_str());
    if (!p) return false;
    // strtol sets errno only on failure, so an old value must be cleared first.
    errno = 0;
    long n = strtol(p + start.size(), nullptr, 0);
    if (errno) return false;
    value = n != 0;
    return true;
}

void find_attribute(const char* text, const char* attr_name, char* out, int size) {
    if (size <= 0) return;
    out[0] = '\0';
    const char* p = strstr(text, attr_name);
    if (!p) return;
    const char* open = strchr(p + strlen(attr_name), '"');
    if (!open) return;
    const char* close = strchr(open + 1, '"');
    if (!close) return;
    copy_span(out, size, open + 1, static_cast<size_t>(close - open - 1));
}

bool remove_element(char* text, const char* start_marker, const char* end_marker) {
    char* p = strstr(text, start_marker);
    if (!p) return false;
    // Starting behind start_marker keeps the two matches from overlapping, even when both markers
    // are equal.
    char* q = strstr(p + strlen(start_marker), end_marker);
    if (!q) return false;
    q += strlen(end_marker);
    // Source and target overlap, hence memmove; the extra byte carries the terminator along.
    memmove(p, q, strlen(q) + 1);
    return true;
}

bool replace_first(char* text, int size, const char* pattern, const char* replacement) {
    char* p = strstr(text, pattern);
    if (!p || size <= 0) return false;
    char rest[4096];
    // The tail must be saved before the text is cut at p, because the replacement is written over
    // it.
    copy_bounded(rest, p + strlen(pattern), sizeof rest);
    *p = '\0';
    append_bounded(text, replacement, static_cast<size_t>(size));
    append_bounded(text, rest, static_cast<size_t>(size));
    return true;
}

bool replace_element_contents(char* text, int size, const char* start_marker,
                              const char* end_marker, const char* replacement) {
    char* p = strstr(text, start_marker);
    if (!p || size <= 0) return false;
    char* content = p + strlen(start_marker);
    char* q = strstr(content, end_marker);
    if (!q) return false;
    // The tail begins with end_marker, so appending it puts that marker back.
    std::string rest(q);
    *content = '\0';
    append_bounded(text, replacement, static_cast<size_t>(size));
    append_bounded(text, rest.c_str(), static_cast<size_t>(size));
    return true;
}

void extract_venue(const char* prefs, const char* venue_name, char* out, int size) {
    if (size <= 0) return;
    out[0] = '\0';
    std::string marker = std::string("<venue name=\"") + venue_name + "\">";
    const char* section = strstr(prefs, marker.c_str());
    if (section) {
        const char* content = section + marker.size();
        const char* end = strstr(content, "</venue");
        size_t n = end ? static_cast<size_t>(end - content) : strlen(content);
        copy_span(out, size, content, n);
        return;
    }
    const char* p = prefs;
    // Each pass keeps the text before one section and resumes after its closing tag; the last pass
    // appends what remains.
    for (;;) {
        const char* venue = strstr(p, "<venue");
        if (!venue) {
            append_span(out, size, p, strlen(p));
            return;
        }
        append_span(out, size, p, static_cast<size_t>(venue - p));
        const char* end = strstr(venue, "</venue>");
        if (!end) return;  // an unclosed section runs to the end
        p = end + strlen("</venue>");
    }
}
