/*
 * Fills a sibling file and renames it over the target; the inner scope closes the stream first, so
 * the rename moves a finished file.
 */
#include "testbed/client/file_replace.h"

#include <cstdio>
#include <fstream>

bool replace_file_contents(const std::string& path, const std::string& text, const std::string& temporary_suffix) {
    const std::string temporary = path + temporary_suffix;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        out.flush();
        if (!out) return false;
    }
    return rename(temporary.c_str(), path.c_str()) == 0;
}
