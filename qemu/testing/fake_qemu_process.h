// Stand-ins for QEMU processes: real children of the test, named as QEMU
// names itself, with a made /proc entry (under the slot's "proc") whose state
// and working directory lead to the real process's and whose command line the
// test writes.
#pragma once

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "support/testing/temp_slot.h"

namespace fake_qemu_process {

inline std::string arguments(std::initializer_list<const char*> args) {
    std::string text;
    for (const char* a : args) text += std::string(a) + '\0';
    return text;
}

inline const std::string OURS = arguments({"qemu-system-x86_64", "-nodefaults", "-chardev",
                                    "socket,id=monitor0,path=qemu/monitor.sock,server=on,wait=off", "-mon",
                                    "chardev=monitor0,mode=control", "-pidfile", "qemu/qemu.pid", "-no-reboot"});

// A child named as QEMU, pausing in `directory` until it is signalled.
inline pid_t fake_qemu(const std::string& directory) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, "qemu-system-x86");
        if (chdir(directory.c_str()) != 0 || write(ready[1], "r", 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) pid = -1;
    close(ready[0]);
    return pid;
}

// proc/PID in the slot: state and working directory are the real process's.
inline void make_proc_entry(pid_t pid, const std::string& command_line) {
    const std::string dir = "proc/" + std::to_string(pid);
    mkdir("proc", 0755);
    mkdir(dir.c_str(), 0755);
    const std::string real = "/proc/" + std::to_string(pid);
    EXPECT_EQ(0, symlink((real + "/stat").c_str(), (dir + "/stat").c_str()));
    EXPECT_EQ(0, symlink((real + "/cwd").c_str(), (dir + "/cwd").c_str()));
    TEMP_SLOT::write(dir + "/cmdline", command_line);
}

}  // namespace fake_qemu_process
