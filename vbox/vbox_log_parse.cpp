#include "vbox/vbox_log_parse.h"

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
    std::string host;
    host.reserve(log.size());
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        size_t stop = end == std::string::npos ? log.size() : end;
        size_t label = log.find(GUEST_LABEL, start);
        if (label != std::string::npos && label < stop) stop = label;
        host.append(log, start, stop - start);
        if (end == std::string::npos) break;
        host += '\n';
        start = end + 1;
    }
    return host;
}

std::vector<std::string> take_new_guest_lines(const std::string& log, VBOX_TIMESTAMP& last) {
    static const char GUEST_LABEL[] = "Guest Log:";
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) break;  // an unfinished last line waits for the next poll
        std::string line = log.substr(start, end - start);
        start = end + 1;
        size_t label = line.find(GUEST_LABEL);
        if (label == std::string::npos) continue;
        VBOX_TIMESTAMP stamp;
        if (!parse_log_timestamp(line, stamp)) continue;
        if (!is_timestamp_newer(stamp, last)) continue;
        last = stamp;
        lines.push_back(line.substr(label));
    }
    return lines;
}
