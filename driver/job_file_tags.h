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
