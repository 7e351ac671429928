/*
 * Keeps a run's entries in memory and turns them into lines of escaped, tab-separated text and
 * back. An added entry is stored and, while a stream is open, also appended to the file; the
 * stream and the whole-file write share one line format, so both give the same text. Escaping
 * keeps raw tabs and line breaks out of the fields, and the parser relies on that to split a line
 * before it decodes the parts.
 */
#include "testbed/client/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "testbed/client/file_replace.h"

namespace {

// The leading "#" makes parse_report_line skip this line.
const char* const HEADING = "# kavro-client report\n";

std::string render_entry(const REPORT_ENTRY& e) {
    char time_text[64];
    // Rounds to milliseconds, so a time read back can differ slightly from the one added.
    snprintf(time_text, sizeof time_text, "%.3f", e.time);
    return escape_report_text(e.kind) + "\t" + time_text + "\t" + escape_report_text(e.name) + "\t" +
           escape_report_text(e.text) + "\n";
}

// The whole text; a regular file takes it in one write unless the disk is
// full, so a reader does not see a line cut in two. False when it could not
// all be written.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal that arrives before anything is written is no failure; a short write goes on
        // from `done`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

CLIENT_REPORT::~CLIENT_REPORT() {
    if (stream_fd_ >= 0) close(stream_fd_);
}

bool CLIENT_REPORT::stream_to(const std::string& path) {
    if (stream_fd_ >= 0) close(stream_fd_);
    // O_TRUNC drops the text of an earlier run, and O_CLOEXEC keeps the descriptor out of a
    // program started later.
    stream_fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (stream_fd_ < 0) return false;
    // Entries added before the stream was opened go in now, so the file starts level with memory.
    if (!write_all(stream_fd_, render())) {
        close(stream_fd_);
        stream_fd_ = -1;
        return false;
    }
    return true;
}

void CLIENT_REPORT::add(const std::string& kind, double time, const std::string& name, const std::string& text) {
    // Stored first, so a failed stream write loses nothing from the final report.
    entries_.push_back(REPORT_ENTRY{kind, time, name, text});
    // A stream that fails once stops: the whole report is still written at the end.
    if (stream_fd_ >= 0 && !write_all(stream_fd_, render_entry(entries_.back()))) {
        close(stream_fd_);
        stream_fd_ = -1;
    }
}

std::vector<REPORT_ENTRY> CLIENT_REPORT::find(const std::string& kind, const std::string& name) const {
    std::vector<REPORT_ENTRY> found;
    for (const REPORT_ENTRY& e : entries_) {
        if (e.kind == kind && (name.empty() || e.name == name)) found.push_back(e);
    }
    return found;
}

std::string CLIENT_REPORT::render() const {
    std::string out = HEADING;
    for (const REPORT_ENTRY& e : entries_) out += render_entry(e);
    return out;
}

bool CLIENT_REPORT::write(const std::string& path) const {
    // The rename puts a new file at `path`; a stream open on the same path goes on writing to the
    // old one.
    return replace_file_contents(path, render(), ".partial");
}

std::string escape_report_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare below 0x20 and pass
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
        // Doubling the backslash keeps the reverse exact: a literal backslash followed by "n" is
        // not mistaken for an escaped line break.
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string unescape_report_text(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is copied like an ordinary
        // character.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char next = text[i + 1];
        if (next == '\\') { out += '\\'; ++i; }
        else if (next == 't') { out += '\t'; ++i; }
        else if (next == 'n') { out += '\n'; ++i; }
        else if (next == 'r') { out += '\r'; ++i; }
        else if (next == 'x' && i + 3 < text.size() && hex_value(text[i + 2]) >= 0 && hex_value(text[i + 3]) >= 0) {
            // Both digits are needed: "\x41" gives 4 * 16 + 1 = 65, the letter A, and three more
            // characters are skipped.
            out += static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool parse_report_line(const std::string& line, REPORT_ENTRY& entry) {
    if (line.empty() || line[0] == '#') return false;
    size_t a = line.find('\t');
    if (a == std::string::npos) return false;
    size_t b = line.find('\t', a + 1);
    if (b == std::string::npos) return false;
    size_t c = line.find('\t', b + 1);
    if (c == std::string::npos) return false;
    // Reached only once three tabs are found, so a rejected line leaves `entry` untouched. The
    // text is all that follows the third tab and may be empty.
    entry.kind = unescape_report_text(line.substr(0, a));
    entry.time = atof(line.substr(a + 1, b - a - 1).c_str());
    entry.name = unescape_report_text(line.substr(b + 1, c - b - 1));
    entry.text = unescape_report_text(line.substr(c + 1));
    return true;
}
