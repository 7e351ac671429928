#include "vbox/vbox_command_line.h"

namespace {

bool is_escaped_in_quotes(char c) {
    return c == '"' || c == '$' || c == '`' || c == '\\';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::string vbox_escape_quoted(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (is_escaped_in_quotes(c)) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string vbox_quoted(const std::string& value) {
    return "\"" + vbox_escape_quoted(value) + "\"";
}

// The inverse of the composer: inside double quotes a backslash before one of
// the four escaped characters stands for that character, and any other
// backslash is literal (as a shell reads it). Outside quotes every character
// except blanks and double quotes is literal: the composer places only numbers
// and fixed words there, and no shell will interpret them.
bool split_vbox_command_line(const std::string& line, std::vector<std::string>& args) {
    args.clear();
    std::vector<std::string> result;
    std::string current;
    bool in_word = false;
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (is_blank(c)) {
            if (in_word) {
                result.push_back(current);
                current.clear();
                in_word = false;
            }
            ++i;
            continue;
        }
        in_word = true;
        if (c != '"') {
            current += c;
            ++i;
            continue;
        }
        ++i;  // opening quote
        bool closed = false;
        while (i < line.size()) {
            char q = line[i];
            if (q == '"') {
                closed = true;
                ++i;
                break;
            }
            if (q == '\\' && i + 1 < line.size() && is_escaped_in_quotes(line[i + 1])) {
                current += line[i + 1];
                i += 2;
                continue;
            }
            current += q;
            ++i;
        }
        if (!closed) return false;
    }
    if (in_word) result.push_back(current);
    args.swap(result);
    return true;
}
