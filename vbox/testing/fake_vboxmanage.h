// A scripted stand-in for VBoxManage in unit tests.
//
// Installs a tiny executable named VBoxManage first on PATH (restored when the
// scope ends). Each run records its arguments and prints the output of the
// first rule whose shell pattern matches the arguments joined by blanks
// (the leading "-q" included); with no match it prints nothing, which the
// runner reads as success. Rules can be changed while the code under test
// runs, e.g. from a fake-clock sleep hook.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
        std::ofstream script(dir_ + "/VBoxManage");
        script << "#!/bin/sh\n"
                  "dir='" << dir_ << "'\n"
                  "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> \"$dir/calls\"\n"
                  "printf '\\036' >> \"$dir/calls\"\n"
                  "line=\"$*\"\n"
                  "n=0\n"
                  "while [ -e \"$dir/rule$n.pat\" ]; do\n"
                  "  pat=$(cat \"$dir/rule$n.pat\")\n"
                  "  case \"$line\" in $pat) cat \"$dir/rule$n.out\"; exit 0;; esac\n"
                  "  n=$((n+1))\n"
                  "done\n"
                  "exit 0\n";
        script.close();
        chmod((dir_ + "/VBoxManage").c_str(), 0755);
        const char* path = getenv("PATH");
        had_path_ = path != nullptr;
        old_path_ = path ? path : "";
        setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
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

    // The arguments of each run, in order, without the leading "-q".
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> result;
        std::ifstream in(dir_ + "/calls");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t begin = 0, end;
        while ((end = all.find('\036', begin)) != std::string::npos) {
            std::vector<std::string> args;
            std::string record = all.substr(begin, end - begin);
            size_t a = 0, b;
            while ((b = record.find('\037', a)) != std::string::npos) {
                args.push_back(record.substr(a, b - a));
                a = b + 1;
            }
            if (!args.empty() && args[0] == "-q") args.erase(args.begin());
            result.push_back(args);
            begin = end + 1;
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

private:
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
