/*
 * Finds badly nested elements in a job file and turns byte offsets into line numbers for messages.
 * The nesting check reads the file once, character by character, and keeps a stack of open
 * elements with the lines they began on; an end tag is compared with the top of that stack. The
 * scan leaves the FILE wherever it stopped, so a caller that wants to read it again must rewind
 * it.
 */
#include "driver/job_file_tags.h"

#include <cstring>

#include "support/file_util.h"

namespace {

// Deeper nesting than this is not followed (a job file has two levels).
constexpr size_t MAX_TRACKED_DEPTH = 1000;

// line is right only as long as all reading goes through next(), which counts the line breaks it
// hands out.
struct TAG_SCANNER {
    FILE* f;
    int line = 1;

    int next() {
        int c = getc(f);
        if (c == '\n') line++;
        return c;
    }
    // Reads up to and including `terminator`; false at end of file.
    bool skip_past(const char* terminator) {
        size_t n = strlen(terminator), matched = 0;
        for (int c; (c = next()) != EOF;) {
            if (c == terminator[matched]) {
                if (++matched == n) return true;
            } else {
                matched = c == terminator[0] ? 1 : 0;
            }
        }
        return false;
    }
};

// A blank ends the element's name within a tag, so attributes play no part in the comparison.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<TAG_MISMATCH> find_mismatched_end_tags(FILE* f) {
    std::vector<TAG_MISMATCH> found;
    struct OPEN {
        std::string name;
        int line;
        bool reported;
    };
    std::vector<OPEN> open;
    TAG_SCANNER in{f};
    for (int c; (c = in.next()) != EOF;) {
        if (c != '<') continue;
        // Noted at the "<", because a tag may run over several lines.
        int tag_line = in.line;
        std::string tag;
        bool complete = false;
        while ((c = in.next()) != EOF) {
            if (c == '>') {
                complete = true;
                break;
            }
            tag += static_cast<char>(c);
            // Tested while the tag is still growing, so that a ">" or a tag inside the comment is
            // not taken for markup. complete stays false, which makes the check after the loop
            // pass over it.
            if (tag == "!--") {
                tag.clear();
                if (!in.skip_past("-->")) return found;
                break;
            }
            if (tag == "![CDATA[") {
                tag.clear();
                if (!in.skip_past("]]>")) return found;
                break;
            }
        }
        if (!complete || tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
        if (tag.back() == '/') continue;  // an empty element
        bool is_end = tag[0] == '/';
        size_t start = is_end ? 1 : 0, end = start;
        while (end < tag.size() && !is_blank(tag[end])) end++;
        std::string name = tag.substr(start, end - start);
        if (!is_end) {
            // Gives up the scan here and returns the mismatches found so far.
            if (open.size() >= MAX_TRACKED_DEPTH) return found;
            open.push_back(OPEN{name, tag_line, false});
            continue;
        }
        if (!open.empty() && open.back().name == name) {
            open.pop_back();
            continue;
        }
        // An element already reported as left open is not reported again
        // when a later end tag passes over it.
        if (!open.empty() && !open.back().reported) {
            found.push_back(TAG_MISMATCH{open.back().name, open.back().line, name, tag_line});
            open.back().reported = true;
        }
        // Looks from the innermost element outward and drops the match with all it contains. For
        // <extra><os_name>Linux26</extra>, os_name was reported above and both leave the stack
        // here. Without a match the stack stays as it is.
        for (size_t i = open.size(); i-- > 0;) {
            if (open[i].name == name) {
                open.resize(i);
                break;
            }
        }
    }
    return found;
}

int line_of_offset(const char* path, long offset) {
    if (offset < 0) return 0;
    FILE* f = kavro_fopen(path, "r");
    if (!f) return 0;
    int line = 1;
    for (long i = 0; i < offset; i++) {
        int c = getc(f);
        if (c == EOF) break;
        if (c == '\n') line++;
    }
    fclose(f);
    return line;
}
