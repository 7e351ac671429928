// A scripted stand-in for VBoxManage in the vbox unit tests.
//
// Installs a tiny executable named VBoxManage first on PATH (restored when the
// scope ends). Each run records its arguments and its environment, runs the
// shell lines set for its number, and prints, in this order of choice: the
// reply set for its number, the output of the first rule whose shell pattern
// matches the arguments joined by blanks (the leading "-q" included), or the
// default reply; with none of them it prints nothing, which the runner reads
// as success. Rules and replies can be changed while the code under test
// runs, e.g. from a fake-clock sleep hook. Runs are numbered from 1.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/testing/temp_slot.h"

class FAKE_VBOXMANAGE {
public:
    FAKE_VBOXMANAGE() {
        char pattern[] = "/tmp/gp_fake_vbox_XXXXXX";
        const char* made = mkdtemp(pattern);
        dir_ = made ? made : "/tmp";
        mkdir((dir_ + "/bin").c_str(), 0755);
        std::ofstream script(dir_ + "/bin/VBoxManage");
        script << "#!/bin/sh\n"
                  "dir='" << dir_ << "'\n"
                  "n=$(( $(cat \"$dir/count\" 2>/dev/null || echo 0) + 1 ))\n"
                  "echo $n > \"$dir/count\"\n"
                  "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> \"$dir/calls\"\n"
                  "printf '\\036' >> \"$dir/calls\"\n"
                  "env > \"$dir/env.$n\"\n"
                  "if [ -f \"$dir/script.$n\" ]; then . \"$dir/script.$n\"; fi\n"
                  "if [ -f \"$dir/reply.$n\" ]; then cat \"$dir/reply.$n\"; exit 0; fi\n"
                  "line=\"$*\"\n"
                  "r=0\n"
                  "while [ -e \"$dir/rule$r.pat\" ]; do\n"
                  "  pat=$(cat \"$dir/rule$r.pat\")\n"
                  "  case \"$line\" in $pat) cat \"$dir/rule$r.out\"; exit 0;; esac\n"
                  "  r=$((r+1))\n"
                  "done\n"
                  "if [ -f \"$dir/reply\" ]; then cat \"$dir/reply\"; fi\n"
                  "exit 0\n";
        script.close();
        chmod((dir_ + "/bin/VBoxManage").c_str(), 0755);
        const char* path = getenv("PATH");
        had_path_ = path != nullptr;
        old_path_ = path ? path : "";
        setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
    }
    ~FAKE_VBOXMANAGE() {
        if (had_path_) setenv("PATH", old_path_.c_str(), 1);
        else unsetenv("PATH");
        remove_tree(dir_);
    }
    FAKE_VBOXMANAGE(const FAKE_VBOXMANAGE&) = delete;
    FAKE_VBOXMANAGE& operator=(const FAKE_VBOXMANAGE&) = delete;

    // Sets the output for arguments matching `pattern` (a shell case pattern
    // such as "* showvminfo *"); a rule with the same pattern is replaced.
    void reply(const std::string& pattern, const std::string& output) {
        for (auto& rule : rules_) {
            if (rule.first == pattern) {
                rule.second = output;
                write_rules();
                return;
            }
        }
        rules_.emplace_back(pattern, output);
        write_rules();
    }
    // What a run prints when neither its own reply nor a rule applies.
    void reply(const std::string& text) { write(dir_ + "/reply", text); }
    // What run `run` prints, before any rule.
    void reply_to(int run, const std::string& text) { write(dir_ + "/reply." + std::to_string(run), text); }
    // Shell lines run `run` executes before it prints (e.g. "echo x >&2").
    void script_for(int run, const std::string& shell) { write(dir_ + "/script." + std::to_string(run), shell); }

    // Forgets all runs, replies and rules: the next run is run 1 again.
    void reset() {
        rules_.clear();
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            if (entry.path().filename() != "bin") std::filesystem::remove_all(entry.path());
    }

    // The full argument vector of each run, in order ("-q" included).
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> result;
        std::string all = read(dir_ + "/calls");
        size_t begin = 0, end;
        while ((end = all.find('\036', begin)) != std::string::npos) {
            std::vector<std::string> args;
            std::string record = all.substr(begin, end - begin);
            size_t a = 0, b;
            while ((b = record.find('\037', a)) != std::string::npos) {
                args.push_back(record.substr(a, b - a));
                a = b + 1;
            }
            result.push_back(args);
            begin = end + 1;
        }
        return result;
    }

    // The arguments of each run, in order, without the leading "-q".
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> result = runs();
        for (auto& args : result) {
            if (!args.empty() && args[0] == "-q") args.erase(args.begin());
        }
        return result;
    }

    // Each run's arguments joined by single blanks (handy for sequences).
    std::vector<std::string> call_lines() const {
        std::vector<std::string> lines;
        for (const auto& args : calls()) {
            std::string line;
            for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
            lines.push_back(line);
        }
        return lines;
    }

    void forget_calls() { unlink((dir_ + "/calls").c_str()); }

    // The environment of run `run`, one NAME=VALUE per line.
    std::string environment_of(int run) const { return read(dir_ + "/env." + std::to_string(run)); }

    // The folder of the fake; the executable is in its "bin".
    const std::string& dir() const { return dir_; }

private:
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write_rules() {
        for (size_t n = 0;; ++n) {
            std::string base = dir_ + "/rule" + std::to_string(n);
            if (unlink((base + ".pat").c_str()) != 0) break;
            unlink((base + ".out").c_str());
        }
        for (size_t n = 0; n < rules_.size(); ++n) {
            std::string base = dir_ + "/rule" + std::to_string(n);
            std::ofstream(base + ".out") << rules_[n].second;
            std::ofstream(base + ".pat") << rules_[n].first;
        }
    }

    std::string dir_;
    std::string old_path_;
    bool had_path_ = false;
    std::vector<std::pair<std::string, std::string>> rules_;
};

// The lines of vbox_replay.txt in the current (slot) directory: every traced
// command line, exactly as composed.
inline std::vector<std::string> replay_lines() {
    std::vector<std::string> lines;
    std::ifstream in("vbox_replay.txt");
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}
