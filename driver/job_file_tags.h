// A check of the job file's element nesting, apart from the option reader.
//
// The option reader takes the elements one by one and cannot tell an element
// closed by the wrong end tag ("<os_name>Linux26</memory_size_mb>") from one
// it merely does not know: it drops both quietly. This scan walks the file's
// tags with their line numbers and reports each end tag that does not close
// the innermost open element.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct TAG_MISMATCH {
    std::string open_tag;  // the element left open
    int open_line = 0;
    std::string end_tag;   // the end tag that came instead (without "/")
    int end_line = 0;
};

// The mismatches of the file's tags, in file order. An end tag that closes an
// element further out also closes the ones inside it without a further report
// (one mistake, one report); an end tag that closes nothing open is reported
// against the innermost element and otherwise ignored. Comments, CDATA,
// declarations and processing instructions hold no tags.
std::vector<TAG_MISMATCH> find_mismatched_end_tags(FILE* f);

// The line (from 1) of byte `offset` of the file at `path`; 0 when unknown.
int line_of_offset(const char* path, long offset);

// One element of the job file as written, for the job checker.
struct JOB_FILE_ELEMENT {
    std::string name;
    int depth = 0;            // 1 for an option (a child of the root), 2 inside one
    int line = 0;             // of its start tag
    bool empty_form = false;  // written <name/>
    bool has_children = false;
    std::string text;         // the text inside it, trimmed, as written (at most 4096 characters)
};

// The elements one and two levels below the root, in file order, at most
// 100000 of them. Comments, CDATA, declarations and processing instructions
// hold no elements; an end tag that closes an element further out closes
// the ones inside it.
std::vector<JOB_FILE_ELEMENT> list_job_file_elements(FILE* f);

// Lines of offsets that only grow (the parser's complaints, in file order):
// each call reads on from the last, so a file is read once in all. A smaller
// offset starts from the beginning again. The line is that of the last
// character before `offset` that is not white space (the end of a tag or a
// text just read); 0 when the file cannot be read.
class LINE_COUNTER {
public:
    explicit LINE_COUNTER(const char* path) : path_(path) {}
    ~LINE_COUNTER();
    LINE_COUNTER(const LINE_COUNTER&) = delete;
    LINE_COUNTER& operator=(const LINE_COUNTER&) = delete;
    int line_before(long offset);

private:
    std::string path_;
    FILE* f_ = nullptr;
    long offset_ = 0;
    int line_ = 1;
    int last_mark_line_ = 1;
};
