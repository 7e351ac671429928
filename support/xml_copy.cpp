#include "support/xml_copy.h"

#include <cstdlib>
#include <cstring>

#include "support/error_codes.h"

namespace {

// Lines are read in pieces of at most 255 characters.
constexpr int LINE_SIZE = 256;

// A malloc'ed text that grows by doubling; the caller takes `data` at the end.
struct GROWING_TEXT {
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;

    ~GROWING_TEXT() { free(data); }

    bool reserve(size_t initial) {
        data = static_cast<char*>(malloc(initial));
        if (!data) return false;
        capacity = initial;
        data[0] = '\0';
        return true;
    }
    bool append(const char* text, size_t n) {
        if (length + n + 1 > capacity) {
            size_t grown = capacity ? capacity : 256;
            while (length + n + 1 > grown) grown *= 2;
            char* bigger = static_cast<char*>(realloc(data, grown));
            if (!bigger) return false;
            data = bigger;
            capacity = grown;
        }
        memcpy(data + length, text, n);
        length += n;
        data[length] = '\0';
        return true;
    }
    char* release() {
        char* text = data;
        data = nullptr;
        return text;
    }
};

// Appends line to the terminated text in buf (size bytes) when it fits.
bool append_line(char* buf, int size, size_t& used, const char* line) {
    size_t n = strlen(line);
    if (used + n > static_cast<size_t>(size) - 1) return false;
    memcpy(buf + used, line, n + 1);
    used += n;
    return true;
}

}  // namespace

int read_element_with_tags(FILE* f, const char* tag, char** out) {
    std::string start = std::string("<") + tag + ">\n";
    std::string end_tag = std::string("</") + tag + ">";
    GROWING_TEXT text;
    if (!text.append(start.c_str(), start.size())) return ERR_MALLOC;
    char line[LINE_SIZE];
    while (fgets(line, sizeof line, f)) {
        if (strstr(line, end_tag.c_str())) {
            std::string closing = end_tag + "\n";
            if (!text.append(closing.c_str(), closing.size())) return ERR_MALLOC;
            *out = text.release();
            return 0;
        }
        if (!text.append(line, strlen(line))) return ERR_MALLOC;
    }
    return ERR_XML_PARSE;
}

int copy_element_contents(MIO_STREAM& in, const char* end_tag, std::string& out) {
    out.clear();
    char line[LINE_SIZE];
    while (in.read_line(line, sizeof line)) {
        if (strstr(line, end_tag)) return 0;
        out += line;
    }
    fprintf(stderr, "copy_element_contents(): no end tag\n");
    return ERR_XML_PARSE;
}

int copy_element_contents(MIO_STREAM& in, const char* end_tag, char* buf, int size) {
    if (size <= 0) return ERR_XML_PARSE;
    buf[0] = '\0';
    size_t used = 0;
    char line[LINE_SIZE];
    while (in.read_line(line, sizeof line)) {
        if (strstr(line, end_tag)) return 0;
        if (!append_line(buf, size, used, line)) return ERR_XML_PARSE;
    }
    return ERR_XML_PARSE;
}

int copy_element_contents(FILE* f, const char* end_tag, char* buf, int size) {
    if (size > 0) buf[0] = '\0';
    size_t used = 0;
    bool overflow = size <= 0;
    char line[LINE_SIZE];
    while (fgets(line, sizeof line, f)) {
        if (strstr(line, end_tag)) return overflow ? ERR_XML_PARSE : 0;
        // Once a line did not fit, the rest is only read up to the end tag.
        if (!overflow && !append_line(buf, size, used, line)) overflow = true;
    }
    return ERR_XML_PARSE;
}

int copy_element_contents(FILE* f, const char* end_tag, char** out) {
    GROWING_TEXT text;
    if (!text.reserve(4000000)) return ERR_MALLOC;
    char line[LINE_SIZE];
    while (fgets(line, sizeof line, f)) {
        if (strstr(line, end_tag)) {
            *out = text.release();
            return 0;
        }
        if (!text.append(line, strlen(line))) return ERR_MALLOC;
    }
    return ERR_XML_PARSE;
}

int copy_element_chars(FILE* f, const char* end_tag, std::string& out) {
    out.clear();
    size_t n = strlen(end_tag);
    if (n == 0) return 0;
    int c;
    while ((c = fgetc(f)) != EOF) {
        out += static_cast<char>(c);
        if (out.size() >= n && out.compare(out.size() - n, n, end_tag) == 0) {
            out.resize(out.size() - n);
            return 0;
        }
    }
    return ERR_XML_PARSE;
}

int skip_element_lines(FILE* f, const char* start_line) {
    const char* open = strchr(start_line, '<');
    if (!open || strchr(open + 1, '<')) return ERR_XML_PARSE;
    const char* close = strchr(open, '>');
    if (!close || close[-1] == '/') return ERR_XML_PARSE;
    const char* name_end = open + 1;
    while (name_end < close && *name_end != ' ' && *name_end != '\t') name_end++;
    if (name_end == open + 1) return ERR_XML_PARSE;
    std::string end_tag = "</" + std::string(open + 1, name_end) + ">";
    char line[LINE_SIZE];
    while (fgets(line, sizeof line, f)) {
        if (strstr(line, end_tag.c_str())) return 0;
    }
    return ERR_XML_PARSE;
}

int copy_stream_blocks(FILE* in, FILE* out) {
    char block[1024];
    for (;;) {
        size_t n = fread(block, 1, sizeof block, in);
        if (n && fwrite(block, 1, n, out) != n) return ERR_FWRITE;
        if (n < sizeof block) return 0;
    }
}
