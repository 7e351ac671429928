/*
 * Scans a job file character by character to find wrongly closed tags, to list its upper two
 * levels of elements and to turn byte offsets into line numbers. Both tag scans read through a
 * TAG_SCANNER, which counts lines, and keep a stack of open elements that end tags unwind. They
 * start where the given FILE stands, read on and leave it open, so a second scan of the same FILE
 * needs a rewind first. line_of_offset and LINE_COUNTER open the file themselves by path.
 */
#include "driver/job_file_tags.h"

#include <cstring>

#include "support/file_util.h"

namespace {

// Deeper nesting than this is not followed (a job file has two levels).
constexpr size_t MAX_TRACKED_DEPTH = 1000;

struct TAG_SCANNER {
    FILE* f;
    int line = 1;

    // The count goes up as the newline is read, so after any other character line is the line that
    // character stands on.
    int next() {
        int c = getc(f);
        if (c == '\n') line++;
        return c;
    }
    // Reads up to and including `terminator`; false at end of file.
    bool skip_past(const char* terminator) {
        size_t n = strlen(terminator), matched = 0;
        // Reads through next(), so line breaks inside a comment or CDATA section still count.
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
        // Taken at the opening bracket, because a tag may run over several lines.
        int tag_line = in.line;
        std::string tag;
        bool complete = false;
        while ((c = in.next()) != EOF) {
            if (c == '>') {
                complete = true;
                break;
            }
            tag += static_cast<char>(c);
            // Recognised as soon as its three characters are in, before any closing bracket, since
            // a comment may itself contain tags.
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
        // Leaving the inner loop after a comment or CDATA section keeps complete false, so those
        // end here along with declarations and processing instructions.
        if (!complete || tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
        if (tag.back() == '/') continue;  // an empty element
        bool is_end = tag[0] == '/';
        size_t start = is_end ? 1 : 0, end = start;
        while (end < tag.size() && !is_blank(tag[end])) end++;
        // The name stops at the first blank, so attributes do not take part in the comparison.
        std::string name = tag.substr(start, end - start);
        if (!is_end) {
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
        // Unwinds to the nearest open element of that name. With vbox_job, extra and os_name open,
        // an end tag for extra leaves only vbox_job. If no name matches, the stack stays as it is.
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
        // An offset past the end gives the last line reached.
        if (c == EOF) break;
        if (c == '\n') line++;
    }
    fclose(f);
    return line;
}

namespace {

constexpr size_t MAX_ELEMENTS = 100000;
constexpr size_t MAX_ELEMENT_TEXT = 4096;

void trim(std::string& text) {
    size_t start = 0, end = text.size();
    while (start < end && is_blank(text[start])) start++;
    while (end > start && is_blank(text[end - 1])) end--;
    // Text of blanks alone leaves start equal to end and becomes empty.
    text = text.substr(start, end - start);
}

}  // namespace

std::vector<JOB_FILE_ELEMENT> list_job_file_elements(FILE* f) {
    std::vector<JOB_FILE_ELEMENT> found;
    struct OPEN {
        std::string name;
        // An index rather than a pointer, because found may move its elements as it grows.
        long index;  // in `found`, or -1 (the root, and anything deeper than two levels)
    };
    std::vector<OPEN> open;
    TAG_SCANNER in{f};
    std::string text;  // inside the innermost open element that is listed
    for (int c; (c = in.next()) != EOF;) {
        if (c != '<') {
            if (!open.empty() && open.back().index >= 0 && text.size() < MAX_ELEMENT_TEXT) text += static_cast<char>(c);
            continue;
        }
        int tag_line = in.line;
        std::string tag;
        bool complete = false;
        while ((c = in.next()) != EOF) {
            if (c == '>') {
                complete = true;
                break;
            }
            // Characters beyond the limit are read but not kept, so a huge tag cannot fill memory.
            if (tag.size() < MAX_ELEMENT_TEXT) tag += static_cast<char>(c);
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
        const bool is_end = tag[0] == '/';
        const bool is_empty = !is_end && tag.back() == '/';
        size_t start = is_end ? 1 : 0, end = start;
        while (end < tag.size() && !is_blank(tag[end]) && tag[end] != '/') end++;
        const std::string name = tag.substr(start, end - start);
        if (is_end) {
            for (size_t i = open.size(); i-- > 0;) {
                if (open[i].name != name) continue;
                // Text is stored only when the end tag closes the innermost element. One closed by
                // an outer end tag keeps an empty text.
                if (i + 1 == open.size() && open[i].index >= 0) {
                    JOB_FILE_ELEMENT& e = found[static_cast<size_t>(open[i].index)];
                    trim(text);
                    if (!e.has_children) e.text = text;
                }
                open.resize(i);
                break;
            }
            text.clear();
            continue;
        }
        // The root is open[0]; its children are depth 1, theirs depth 2.
        const size_t depth = open.size();
        // Marks the parent for a child at any depth, so a depth 2 element with something inside is
        // known to have children although the child is not listed.
        if (!open.empty() && open.back().index >= 0) found[static_cast<size_t>(open.back().index)].has_children = true;
        long index = -1;
        // The root has index -1 and its children are always candidates. At depth 2 the parent must
        // be listed, so no field appears without its option.
        const bool listed = depth == 1 || (depth == 2 && open.back().index >= 0);
        if (listed && found.size() < MAX_ELEMENTS) {
            JOB_FILE_ELEMENT e;
            e.name = name;
            e.depth = static_cast<int>(depth);
            e.line = tag_line;
            e.empty_form = is_empty;
            found.push_back(e);
            index = static_cast<long>(found.size() - 1);
        }
        text.clear();
        // An empty element has no end tag to pop it, so it never goes on the stack.
        if (!is_empty) {
            if (open.size() >= MAX_TRACKED_DEPTH) return found;
            open.push_back(OPEN{name, index});
        }
    }
    return found;
}

LINE_COUNTER::~LINE_COUNTER() {
    if (f_) fclose(f_);
}

int LINE_COUNTER::line_before(long offset) {
    // Also taken on the first call, when no file is open yet. After a failed open f_ stays null,
    // so the next call tries again.
    if (offset < offset_ || !f_) {
        if (f_) fclose(f_);
        f_ = kavro_fopen(path_.c_str(), "r");
        offset_ = 0;
        line_ = last_mark_line_ = 1;
        if (!f_) return 0;
    }
    while (offset_ < offset) {
        int c = getc(f_);
        if (c == EOF) break;
        offset_++;
        if (c == '\n') line_++;
        else if (!is_blank(static_cast<char>(c))) last_mark_line_ = line_;
    }
    return last_mark_line_;
}
