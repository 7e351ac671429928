/*
 * Gives a test its own working directory and clears it away afterwards. The constructor remembers
 * the current directory before entering the new one, and the destructor goes back before it
 * deletes. The current directory belongs to the whole process, so relative names given to the
 * static helpers refer to whichever slot is entered, and nested slots have to end in reverse
 * order.
 */
#include "support/testing/temp_slot.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

TEMP_SLOT::TEMP_SLOT() {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) throw std::runtime_error("getcwd failed");
    previous_ = cwd;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/gp_slot_XXXXXX";
    // mkdtemp fills in the X's in place, so it gets a writable, terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

TEMP_SLOT::~TEMP_SLOT() {
    if (chdir(previous_.c_str()) != 0) {
        // Nothing sensible to do in a destructor; the slot is still removed.
    }
    remove_tree(path_);
}

void TEMP_SLOT::write(const std::string& name, const std::string& content) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TEMP_SLOT::read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TEMP_SLOT::exists(const std::string& name) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(name.c_str(), &st) == 0;
}

void remove_tree(const std::string& path) {
    struct stat st;
    // A symbolic link is not followed: it is unlinked below, and what it points to stays.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have taken permissions away, and emptying the directory needs them.
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (struct dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                remove_tree(path + "/" + n);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}
