#include "vbox/vbox_log_parse.h"

#include <string_view>

#include "support/int_scan.h"

bool is_timestamp_newer(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b) {
    if (a.hours != b.hours) return a.hours > b.hours;
    if (a.minutes != b.minutes) return a.minutes > b.minutes;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.fraction > b.fraction;
}

bool parse_log_timestamp(const std::string& line, VBOX_TIMESTAMP& stamp) {
    // The pattern "%d:%d:%d.%d": four numbers with literal separators.
    VBOX_TIMESTAMP read;
    const char* p = line.c_str();
    if (!scan_int(p, read.hours) || *p++ != ':') return false;
    if (!scan_int(p, read.minutes) || *p++ != ':') return false;
    if (!scan_int(p, read.seconds) || *p++ != '.') return false;
    if (!scan_int(p, read.fraction)) return false;
    stamp = read;
    return true;
}

std::string host_part_of_log(const std::string& log) {
    static const char GUEST_LABEL[] = "Guest Log:";
    const std::string_view line_view(log);
    std::string host;
    host.reserve(log.size());
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        size_t stop = end == std::string::npos ? log.size() : end;
        // Looked for within the line only: a search to the end of the text
        // for every line would make the cut quadratic in the tail's length.
        size_t label = line_view.substr(start, stop - start).find(GUEST_LABEL);
        if (label != std::string::npos) stop = start + label;
        host.append(log, start, stop - start);
        if (end == std::string::npos) break;
        host += '\n';
        start = end + 1;
    }
    return host;
}

std::vector<std::string> take_new_guest_lines(const std::string& log, size_t from, VBOX_TIMESTAMP& last,
                                              size_t& scanned_to) {
    static const char GUEST_LABEL[] = "Guest Log:";
    const std::string_view text(log);
    std::vector<std::string> lines;
    size_t start = from < log.size() ? from : log.size();
    for (;;) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) break;  // an unfinished last line waits for the next poll
        const std::string_view line = text.substr(start, end - start);
        const size_t line_start = start;
        start = end + 1;
        size_t label = line.find(GUEST_LABEL);
        if (label == std::string_view::npos) continue;
        // Only a guest line is copied: its time stamp is read from its own text.
        const std::string whole = log.substr(line_start, end - line_start);
        VBOX_TIMESTAMP stamp;
        if (!parse_log_timestamp(whole, stamp)) continue;
        if (!is_timestamp_newer(stamp, last)) continue;
        last = stamp;
        lines.push_back(whole.substr(label));
    }
    scanned_to = start;
    return lines;
}

std::vector<std::string> take_new_guest_lines(const std::string& log, VBOX_TIMESTAMP& last) {
    size_t scanned_to = 0;
    return take_new_guest_lines(log, 0, last, scanned_to);
}
