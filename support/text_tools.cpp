/*
 * Edits C strings, mostly where they stand, and keeps lists free of duplicates. split_command_line
 * hands out pointers into the line it cuts up, so the line has to outlive the words;
 * ensure_trailing_newline may move its block, so callers go on with the returned pointer.
 */
#include "support/text_tools.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/bounded_string.h"
#include "support/error_codes.h"

static bool is_space_at(const char* p) {
    return is_ascii_space(static_cast<unsigned char>(*p));
}

int split_command_line(char* line, char** words, int max_words) {
    if (max_words <= 0) return 0;
    int count = 0;
    char* p = line;
    // One entry is kept for the null. With max_words 3, the line a "b c" d gives the words a and b
    // c, and d is left out.
    while (count < max_words - 1) {
        while (is_space_at(p)) p++;
        if (!*p) break;
        // A quote counts only at the start of a word; further in it is an ordinary character.
        if (*p == '\'' || *p == '"') {
            char quote = *p++;
            words[count++] = p;
            char* close = strchr(p, quote);
            if (!close) break;  // the word runs to the end of the line
            *close = '\0';
            p = close + 1;
        } else {
            words[count++] = p;
            while (*p && !is_space_at(p)) p++;
            if (!*p) break;
            *p++ = '\0';
        }
    }
    words[count] = nullptr;
    return count;
}

static void remove_all(char* text, const char* pattern) {
    size_t n = strlen(pattern);
    char* p;
    while ((p = strstr(text, pattern)) != nullptr) {
        // Source and destination overlap, hence memmove; the extra 1 brings the NUL along.
        memmove(p, p + n, strlen(p + n) + 1);
        text = p;
    }
}

void strip_translation_markers(char* text) {
    // The text _("Hello") becomes Hello") here and Hello in the second pass.
    remove_all(text, "_(\"");
    remove_all(text, "\")");
}

char* ensure_trailing_newline(char* text) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n') return text;
    char* grown = static_cast<char*>(realloc(text, n + 2));
    // A failed realloc leaves the old block valid, so it can still be returned.
    if (!grown) return text;
    grown[n] = '\n';
    grown[n + 1] = '\0';
    return grown;
}

int substitute_all(const char* src, char* dst, int size, const char* old_text,
                   const char* replacement) {
    if (size <= 0) return ERR_BUFFER_OVERFLOW;
    long old_length = static_cast<long>(strlen(old_text));
    long new_length = static_cast<long>(strlen(replacement));
    long used = 0;
    while (*src) {
        if (used + new_length >= size - 1) {
            dst[used] = '\0';
            return ERR_BUFFER_OVERFLOW;
        }
        // An empty old_text would match everywhere without moving src on. A replacement once
        // copied is not searched again, so it may contain old_text.
        if (old_length && strncmp(src, old_text, old_length) == 0) {
            memcpy(dst + used, replacement, new_length);
            used += new_length;
            src += old_length;
        } else {
            dst[used++] = *src++;
        }
    }
    dst[used] = '\0';
    return 0;
}

void add_unique_string(const std::string& text, std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}
