// A scripted stand-in for the VirtualBox tool, for the runner's unit tests.
//
// It installs an executable "VBoxManage" (a small shell script) in a folder
// that goes first on PATH for the life of the object. Each run records its
// argument vector and prints the reply set for that run (or the default
// reply); tests then assert exactly what was run and with which arguments.
// Lives in the current (slot) directory, so a TEMP_SLOT must outlive it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class FAKE_TOOL {
public:
    FAKE_TOOL() {
        char cwd[4096];
        dir_ = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/fake_tool";
        mkdir(dir_.c_str(), 0755);
        mkdir((dir_ + "/bin").c_str(), 0755);
        // Records: arguments separated by \036, runs ended by \035. The reply
        // of run N is reply.N when it exists, else reply. The environment of
        // each run is kept in env.N.
        write(dir_ + "/bin/VBoxManage",
              "#!/bin/sh\n"
              "d='" + dir_ + "'\n"
              "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
              "echo $n > \"$d/count\"\n"
              "for a in \"$@\"; do printf '%s\\036' \"$a\" >> \"$d/args\"; done\n"
              "printf '\\035' >> \"$d/args\"\n"
              "env > \"$d/env.$n\"\n"
              "if [ -f \"$d/script.$n\" ]; then . \"$d/script.$n\"; fi\n"
              "if [ -f \"$d/reply.$n\" ]; then cat \"$d/reply.$n\"; else cat \"$d/reply\" 2>/dev/null; fi\n"
              "exit 0\n");
        chmod((dir_ + "/bin/VBoxManage").c_str(), 0755);
        const char* path = getenv("PATH");
        old_path_ = path ? path : "";
        had_path_ = path != nullptr;
        setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
    }
    ~FAKE_TOOL() {
        if (had_path_) {
            setenv("PATH", old_path_.c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }
    FAKE_TOOL(const FAKE_TOOL&) = delete;
    FAKE_TOOL& operator=(const FAKE_TOOL&) = delete;

    // Forgets all runs and replies: the next run is run 1 again.
    void reset() {
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            if (entry.path().filename() != "bin") std::filesystem::remove_all(entry.path());
    }

    // What every run prints, unless reply_to sets a run's own text.
    void reply(const std::string& text) { write(dir_ + "/reply", text); }
    void reply_to(int run, const std::string& text) { write(dir_ + "/reply." + std::to_string(run), text); }
    // Shell commands a run executes before it prints (e.g. "echo x >&2").
    void script_for(int run, const std::string& shell) { write(dir_ + "/script." + std::to_string(run), shell); }

    // The argument vectors of all runs so far, in order.
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> result;
        std::string all = read(dir_ + "/args");
        std::string run, arg;
        std::istringstream records(all);
        while (std::getline(records, run, '\035')) {
            std::vector<std::string> args;
            std::istringstream fields(run);
            while (std::getline(fields, arg, '\036')) args.push_back(arg);
            result.push_back(args);
        }
        return result;
    }
    // The environment of run N, one NAME=VALUE per line.
    std::string environment_of(int run) const { return read(dir_ + "/env." + std::to_string(run)); }

    const std::string& dir() const { return dir_; }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string dir_;
    std::string old_path_;
    bool had_path_ = false;
};
