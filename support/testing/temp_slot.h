// A temporary slot directory for tests: made fresh, entered, and removed
// (with everything in it) when the scope ends, restoring the old directory.
#pragma once

#include <string>

class TEMP_SLOT {
public:
    TEMP_SLOT();
    ~TEMP_SLOT();
    TEMP_SLOT(const TEMP_SLOT&) = delete;
    TEMP_SLOT& operator=(const TEMP_SLOT&) = delete;

    const std::string& path() const { return path_; }
    // Absolute path of a name inside the slot.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Small helpers for arranging and checking slot files.
    static void write(const std::string& name, const std::string& content);
    static std::string read(const std::string& name);  // "" when missing
    static bool exists(const std::string& name);

private:
    std::string path_;
    std::string previous_;
};

// Removes a directory tree; used by TEMP_SLOT and by tests that make their own.
void remove_tree(const std::string& path);
