// Helpers for the stand-in's tests: run the real VBoxManage executable of the
// build tree in a temporary slot whose "home" folder is VirtualBox's home.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/clock.h"
#include "support/testing/temp_slot.h"

// POSIX leaves this declaration to the program; vbm() copies the inherited environment from it.
extern char** environ;

namespace standin_testing {

// Result of one vbm() call. `status` stays -1 if the pipe or the spawn failed, is 128 if the
// process didn't exit normally, and is its exit code otherwise.
struct RUN {
    int status = -1;
    std::string output;  // standard output and error, in order
};

// Falls back to the current directory when the build directory isn't set in the environment.
inline std::string standin_executable() {
    const char* build = getenv("GUESTPILOT_BUILD_DIR");
    return std::string(build ? build : ".") + "/testbed/vboxmanage/bin/VBoxManage";
}

// Runs VBoxManage with "-q" and `args`; `extra_env` entries ("NAME=value")
// are added to (or replace) the inherited environment.
inline RUN vbm(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv_text = {"VBoxManage", "-q"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into `argv_text`, which must not grow or change from here until the
    // spawn; `env_text` and `envp` below follow the same rule.
    for (std::string& a : argv_text) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& extra : extra_env) {
            // Compares names including the '=', so "HOME=x" replaces HOME but not HOMEPAGE. An
            // extra entry needs its '=': without one the compared prefix is empty and matches
            // every inherited entry.
            if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) replaced = true;
        }
        if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    RUN run;
    int fds[2];
    // Close-on-exec keeps the raw pipe ends out of the child; the copies that dup2 makes on 1 and
    // 2 don't inherit the flag and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, standin_executable().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end before reading, or read() would never report end of file.
    // Output also ends only when every process that inherited the pipe has closed it.
    close(fds[1]);
    if (rc == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<size_t>(n));
        int status = 0;
        // Reaping comes after draining the pipe: waiting first could hang once the child fills the
        // pipe and blocks. The loop repeats a wait interrupted by a signal.
        while (waitpid(pid, &status, 0) < 0) {
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    close(fds[0]);
    return run;
}

// Waits (really: these tests drive real processes) until `done` holds.
inline bool eventually(const std::function<bool()>& done, double seconds = 5.0) {
    double deadline = monotonic_seconds() + seconds;
    while (monotonic_seconds() < deadline) {
        if (done()) return true;
        kavro_sleep(0.02);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts and `done` runs at least once.
    return done();
}

// Value of a key="value" line, or "" if the key is absent. The key must start a line, so asking
// for "State" doesn't find "VMState"; the first line has no line break before it and is tested
// separately.
inline std::string field(const std::string& text, const std::string& key) {
    size_t at = text.find("\n" + key + "=\"");
    if (at == std::string::npos) {
        if (text.compare(0, key.size() + 2, key + "=\"") != 0) return "";
        at = 0;
    } else {
        at += 1;
    }
    // Skips the key, the '=' and the opening quote.
    at += key.size() + 2;
    return text.substr(at, text.find('"', at) - at);
}

// Alive and not a zombie waiting for its new parent to reap it.
inline bool process_alive(int pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    std::string stat = TEMP_SLOT::read("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold blanks or ')', so the last ')'
    // marks its end. The state letter follows after one blank.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// CPU ticks (user + system) of a process, from /proc/<pid>/stat.
inline long long cpu_ticks(int pid) {
    std::string stat = TEMP_SLOT::read("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    long long utime = 0, stime = 0;
    std::string rest = stat.substr(close + 2);
    // Fields 14 and 15 are the 12th and 13th after the name.
    char state;
    long long skip;
    // The state letter, ten skipped numbers (fields 4 to 13) and the two times make 13
    // conversions; fewer mean a line that can't be used.
    if (sscanf(rest.c_str(), "%c %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld", &state, &skip, &skip,
               &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &utime, &stime) != 13) {
        return -1;
    }
    return utime + stime;
}

// A slot with VirtualBox's home inside it, a disk and a floppy image, and a
// "shared" folder; machines still running at the end are powered off.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = slot.file("home");
        // Set in the test process itself, because vbm() passes its environment on to each
        // VBoxManage run. The folder isn't created here; script() does that when a test needs it.
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        TEMP_SLOT::write("vm_image.vdi", std::string(4096, 'd'));
        TEMP_SLOT::write("vm_floppy.img", std::string(28672, '\0'));
        mkdir(slot.file("shared").c_str(), 0755);
    }

    void TearDown() override {
        RUN running = vbm({"list", "runningvms"});
        size_t at = 0;
        // Takes the quoted names from the listing pair by pair: `at` is on an opening quote, `end`
        // on the closing one, and the search resumes behind it.
        while ((at = running.output.find('"', at)) != std::string::npos) {
            size_t end = running.output.find('"', at + 1);
            vbm({"controlvm", running.output.substr(at + 1, end - at - 1), "poweroff"});
            at = end + 1;
        }
        unsetenv("VBOX_USER_HOME");
    }

    // Writes the script file, replacing earlier text. The mkdir result is ignored since the folder
    // may exist from a previous call.
    void script(const std::string& text) {
        mkdir(home.c_str(), 0755);
        TEMP_SLOT::write(home + "/vboxmanage-script.txt", text);
    }

    std::string state(const std::string& vm) {
        return field(vbm({"showvminfo", vm, "--machinereadable"}).output, "VMState");
    }

    std::string vm_log(const std::string& vm) { return TEMP_SLOT::read(slot.file(vm + "/Logs/VBox.log")); }

    // Process id from the machine's log, or 0 when the log has no such entry; process_alive()
    // answers false for 0. The 12 is the length of "Process ID: ".
    int vm_pid(const std::string& vm) {
        std::string log = vm_log(vm);
        size_t at = log.find("Process ID: ");
        return at == std::string::npos ? 0 : atoi(log.c_str() + at + 12);
    }

    // The commands a job's creation sends, with their results checked.
    void create_vm(const std::string& vm) {
        // Order counts: the machine is registered before it is modified, and a controller is added
        // before a medium is attached to it.
        std::vector<std::vector<std::string>> steps = {
            {"createvm", "--name", vm, "--basefolder", slot.path(), "--ostype", "Linux26_64", "--register"},
            {"modifyvm", vm, "--cpus", "2"},
            {"modifyvm", vm, "--memory", "256"},
            {"modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
            {"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4",
             "--hostiocache", "off"},
            {"storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"},
            {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
             "--type", "hdd", "--setuuid", "", "--medium", slot.file("vm_image.vdi")},
            {"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"},
            {"storageattach", vm, "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
             "--medium", slot.file("vm_floppy.img")},
            {"modifyvm", vm, "--cableconnected1", "on"},
            {"modifyvm", vm, "--natpf1", ",tcp,127.0.0.1,8080,,80"},
            {"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot.file("shared")},
        };
        // ASSERT_ leaves only create_vm() on failure; the calling test continues unless it checks
        // for a fatal failure itself.
        for (const auto& step : steps) {
            RUN run = vbm(step);
            ASSERT_EQ(0, run.status) << step[0] << ": " << run.output;
            // An error code printed as "(0x..." fails the step even when the exit status is 0.
            ASSERT_EQ(std::string::npos, run.output.find("(0x")) << step[0] << ": " << run.output;
        }
    }

    TEMP_SLOT slot;
    std::string home;
};

}  // namespace standin_testing
