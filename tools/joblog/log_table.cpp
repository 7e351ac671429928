/*
 * Parses the table of log line patterns and matches lines against them. parse_log_table keeps the
 * rows in the order of the text, which classify_log relies on, since an earlier outcome row
 * outranks a later one. log_table parses the built-in text once, and line_matches hands each
 * pattern to a small recursive matcher.
 */
#include "tools/joblog/log_table.h"

#include <cctype>

namespace {

std::string trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// Matches the pattern from pi against the text from ti, both to their ends. Literals and numbers
// move forward in the loop, and only a * calls the function again.
bool matches_from(const std::string& p, size_t pi, const std::string& t, size_t ti) {
    while (pi < p.size()) {
        char c = p[pi];
        if (c == '*') {
            // Tries each length for the *, from nothing up to the whole rest, which is why k may
            // equal t.size(): "a*b*c" matches "abc".
            for (size_t k = ti; k <= t.size(); k++) {
                if (matches_from(p, pi + 1, t, k)) return true;
            }
            return false;
        }
        if (c == '#') {
            size_t k = ti;
            if (k < t.size() && t[k] == '-') k++;
            // Marked after the minus sign, so a "-" with no digit behind it is no number.
            size_t digits = k;
            while (k < t.size() && isdigit(static_cast<unsigned char>(t[k]))) k++;
            if (k == digits) return false;
            // A number is taken whole: the pattern goes on after its last digit.
            pi++;
            ti = k;
            continue;
        }
        if (ti >= t.size() || t[ti] != c) return false;
        pi++;
        ti++;
    }
    return ti == t.size();
}

}  // namespace

std::vector<LOG_ROW> parse_log_table(const std::string& text, std::string* error) {
    std::vector<LOG_ROW> rows;
    size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        // Counted before blank and comment lines are skipped, so the number in an error is the
        // line's place in the text.
        number++;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        size_t from = 0;
        for (;;) {
            size_t bar = line.find(" | ", from);
            fields.push_back(trimmed(line.substr(from, bar == std::string::npos ? std::string::npos : bar - from)));
            if (bar == std::string::npos) break;
            from = bar + 3;
        }
        // The meaning is not checked for being empty here. `error` is written only on failure, so
        // the caller should pass in an empty string.
        if (fields.size() != 4 || fields[0].empty() || fields[1].empty() || fields[2].empty()) {
            if (error) *error = "line " + std::to_string(number) + ": not 'name | kind | line | meaning'";
            return rows;
        }
        rows.push_back(LOG_ROW{fields[0], fields[1], fields[2], fields[3]});
    }
    return rows;
}

const std::vector<LOG_ROW>& log_table() {
    // Parsed on the first call and kept, so references to rows and their indexes stay good while
    // the program runs.
    static const std::vector<LOG_ROW> rows = parse_log_table(log_table_text());
    return rows;
}

bool line_matches(const std::string& pattern, const std::string& text) { return matches_from(pattern, 0, text, 0); }

std::vector<std::string> pattern_pieces(const std::string& pattern) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : pattern) {
        if (c == '*' || c == '#') {
            // Wildcards at an edge or side by side give no empty pieces: "called kavro_finish(#)"
            // gives "called kavro_finish(" and ")".
            if (!piece.empty()) pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}
