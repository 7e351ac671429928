// The stand-in's record of one run, written as a report file at the end.
//
// The report is text, one entry per line, four fields separated by tabs:
//     KIND <tab> TIME <tab> NAME <tab> TEXT
// TIME is seconds since the stand-in started ("%.3f"); TEXT is escaped so
// that it holds no tab or line break (see escape_report_text). The first line
// is "# kavro-client report". testbed/client/README.md lists the kinds.
#pragma once

#include <string>
#include <vector>

struct REPORT_ENTRY {
    std::string kind;
    double time = 0;
    std::string name;
    std::string text;
};

class CLIENT_REPORT {
public:
    void add(const std::string& kind, double time, const std::string& name, const std::string& text = "");
    const std::vector<REPORT_ENTRY>& entries() const { return entries_; }
    // The entries of one kind (and name, when given), in order.
    std::vector<REPORT_ENTRY> find(const std::string& kind, const std::string& name = "") const;

    // The whole report as text.
    std::string render() const;
    // Writes it through a temporary file renamed into place, so a reader
    // never sees half a report. False when the file cannot be written.
    bool write(const std::string& path) const;

private:
    std::vector<REPORT_ENTRY> entries_;
};

// Backslash escapes: "\\", "\t", "\n", "\r" and "\xNN" for other control bytes.
std::string escape_report_text(const std::string& text);
// The reverse; an unknown or cut escape is kept as it stands.
std::string unescape_report_text(const std::string& text);

// Splits one report line; false for comments and malformed lines.
bool parse_report_line(const std::string& line, REPORT_ENTRY& entry);
