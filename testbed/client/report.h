// The stand-in's record of one run, written into the report file as it
// happens (so a run can be followed while it goes on) and once more, whole,
// at the end.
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
    CLIENT_REPORT() = default;
    ~CLIENT_REPORT();
    CLIENT_REPORT(const CLIENT_REPORT&) = delete;
    CLIENT_REPORT& operator=(const CLIENT_REPORT&) = delete;

    // From now on every entry is appended to `path` as it is added, one
    // whole line in one write, after the heading and the entries so far; a
    // reader sees the report grow line by line. False when it cannot be
    // opened (the entries are still kept for write).
    bool stream_to(const std::string& path);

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
    int stream_fd_ = -1;
};

// Backslash escapes: "\\", "\t", "\n", "\r" and "\xNN" for other control bytes.
std::string escape_report_text(const std::string& text);
// The reverse; an unknown or cut escape is kept as it stands.
std::string unescape_report_text(const std::string& text);

// Splits one report line; false for comments and malformed lines.
bool parse_report_line(const std::string& line, REPORT_ENTRY& entry);
