/*
 * Helpers for text, numbers, times and files, free of shared state. escape_field and
 * unescape_field let join_tabs and split_tabs carry arbitrary text in one tab-separated line. The
 * file functions report failure through their result instead of throwing, except remove_tree,
 * which reports nothing. Replacing a file goes through a temporary neighbour and a rename, so a
 * reader sees either the old content or the new.
 */
#include "testbed/vboxmanage/text_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace standin {

// Escapes the separator, line breaks and the backslash itself, so the result holds no raw tab or
// line break. Without the doubled backslash, a literal "\t" in the text would come back as a tab.
std::string escape_field(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string unescape_field(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        // Consumes the pair in one step, so "\\\\n" written with two backslashes becomes a
        // backslash and an n, not a line break. A lone backslash at the end is kept.
        if (c == '\\' && i + 1 < field.size()) {
            char n = field[++i];
            if (n == 't') out += '\t';
            else if (n == 'n') out += '\n';
            else if (n == 'r') out += '\r';
            else out += n;
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        // Splitting comes before unescaping; the other way round, a tab inside a field would be
        // taken for a separator.
        fields.push_back(unescape_field(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        // The field after the last tab is stored before leaving, so an empty line gives one empty
        // field and "a\t" gives "a" and "".
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

std::string join_tabs(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '\t';
        out += escape_field(fields[i]);
    }
    return out;
}

std::string trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

// A text shorter than the prefix compares unequal, so no length check is needed.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Changes ASCII letters only, independent of the locale; other bytes pass through.
std::string lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Puts the argument in double quotes and escapes quotes, backslashes and control characters such
// as line breaks, so it stays on one line with visible bounds.
std::string quote_argument(const std::string& argument) {
    std::string out = "\"";
    for (char c : argument) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

std::string new_uuid() {
    unsigned char bytes[16] = {0};
    bool filled = false;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A short read counts as failure, and the fallback below then refills all 16 bytes.
        filled = read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
        close(fd);
    }
    if (!filled) {
        // Time and process id make a weaker seed: two calls by one process within the same second
        // would give the same value.
        unsigned seed = static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid());
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(rand_r(&seed));
    }
    // Marks the value as a random (version 4) UUID: 0xff becomes 0x4f in byte 6 and 0xbf in byte
    // 8, which sets the variant bits.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char text[40];
    snprintf(text, sizeof text,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
             bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
             bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string strip_braces(const std::string& text) {
    // The size test comes first because front() and back() need a non-empty string. An unpaired
    // brace is left alone.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

bool looks_like_uuid(const std::string& text) {
    std::string t = strip_braces(text);
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        // Rejects both a missing dash at the four fixed places and a dash anywhere else.
        if (dash != (c == '-')) return false;
        if (!dash && !isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool glob_match(const std::string& pattern, const std::string& text) {
    // With flags 0, '*' also matches '/' and a leading dot, so one star can cover whole paths in
    // an argument.
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool parse_int(const std::string& text, long long* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    // errno catches overflow, `end` at the start means no digits, and a character left over means
    // trailing text such as "12x". `*value` then keeps its old content.
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *value = v;
    return true;
}

std::string iso_time(double epoch_seconds, bool with_zone) {
    time_t whole = static_cast<time_t>(epoch_seconds);
    long nanos = static_cast<long>((epoch_seconds - static_cast<double>(whole)) * 1e9);
    // The cast to time_t rounds toward zero, so a time before 1970 has a negative fraction; it is
    // printed as 0.
    if (nanos < 0) nanos = 0;
    struct tm parts;
    gmtime_r(&whole, &parts);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09ld%s", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, nanos,
             with_zone ? "Z" : "");
    return text;
}

bool read_file(const std::string& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *content = buffer.str();
    return true;
}

bool write_file_atomically(const std::string& path, const std::string& content) {
    // The temporary file sits beside the target because rename() replaces atomically only within
    // one file system. The process id keeps two writing processes apart.
    std::string temporary = path + ".tmp." + std::to_string(getpid());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < content.size()) {
        // write() may take fewer bytes than asked, so the loop continues from `done`.
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            unlink(temporary.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, lest a crash leave the new name on incomplete
    // content.
    if (fsync(fd) != 0 || close(fd) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates missing parents first by recursion, which ends at an existing directory, "." or "/".
bool make_directories(const std::string& path) {
    if (path.empty()) return false;
    if (is_directory(path)) return true;
    std::string parent = dirname_of(path);
    if (parent != path && !parent.empty() && !is_directory(parent)) make_directories(parent);
    // EEXIST is tolerated because another process may create the folder in between; the check
    // below still refuses a plain file of that name.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    return is_directory(path);
}

std::string dirname_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string basename_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Joins without resolving anything: "../x" keeps its dots. If the working directory can't be read,
// the path comes back unchanged.
std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

void remove_tree(const std::string& path) {
    struct stat st;
    // lstat doesn't follow links, so a symbolic link to a directory is unlinked and its target's
    // content stays.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = opendir(path.c_str());
        if (dir) {
            while (struct dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                // Skipping these two entries keeps the recursion from looping on the directory or
                // climbing to its parent.
                if (name == "." || name == "..") continue;
                remove_tree(path + "/" + name);
            }
            closedir(dir);
        }
        // rmdir needs an empty directory, hence the children go first; if one couldn't be removed,
        // the directory stays.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

}  // namespace standin
