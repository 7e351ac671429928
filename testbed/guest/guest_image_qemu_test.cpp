// Boots the test guest's disk image in QEMU (software emulation) with a
// floppy written by the host side of the floppy channel and a 9p shared
// folder, and checks what the guest agent did.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "guest_floppy/floppy_io.h"
#include "support/clock.h"
#include "support/network.h"
#include "support/testing/temp_slot.h"
#include "testbed/guest/agent/answer.h"

namespace {

// A hang guard, not a measure: a healthy run takes a fraction of it.
constexpr double kGuardSeconds = 240;

// Splits PATH at the colons and tries each entry. The "<=" gives an empty PATH one round, with the
// candidate "/" plus the program; after the last entry, start is size + 1 and the loop ends.
bool on_path(const std::string& program) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Starts a program with its output going to a file. The caller must reap the returned process with
// waitpid(); a failed fork() comes back as -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& output) {
    pid_t pid = fork();
    if (pid == 0) {
        FILE* out = freopen(output.c_str(), "w", stdout);
        // Standard error joins standard output in the same file, so QEMU's complaints can be shown
        // when a check fails.
        if (out) dup2(fileno(stdout), 2);
        std::vector<char*> argv;
        // The pointers borrow from `args`, which stays alive until execvp() replaces the process.
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp() failed. _exit() skips the exit handlers and stdio buffers
        // copied from the test process, and 127 makes the exit status check in the test fail.
        _exit(127);
    }
    return pid;
}

// The line the guest's TCP service sends, or "" when nothing answered.
std::string read_line_from(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connection can succeed while nothing is sent yet. After 2 seconds read() then returns -1,
    // the loop ends, and the text received so far is returned.
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string text;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        char buffer[256];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

class GuestImage : public ::testing::Test {
protected:
    // Skipping here also keeps the test's body from running, so a host without QEMU reports
    // skipped tests, not failures.
    void SetUp() override {
        if (!on_path("qemu-system-x86_64")) {
            GTEST_SKIP() << "qemu-system-x86_64 is not installed (scripts/test installs qemu-system-x86 "
                            "when run as root on Debian)";
        }
    }
};

TEST_F(GuestImage, IsARealVdi) {
    TEMP_SLOT slot;
    ASSERT_EQ(0, system(("qemu-img info --output=json " + std::string(GUEST_IMAGE_FILE) + " > info.json").c_str()));
    std::string info = TEMP_SLOT::read("info.json");
    // The match depends on the exact blank that qemu-img's JSON output puts after the colon.
    EXPECT_NE(std::string::npos, info.find("\"format\": \"vdi\"")) << info;
}

TEST_F(GuestImage, BootsTakesTheFloppyReportsThroughTheShareAnswersAndPowersOff) {
    TEMP_SLOT slot;
    ASSERT_EQ(0, mkdir("shared", 0755));

    // User data as the program sends it: the init data file, here carrying
    // the agent's instructions in its project preferences, and bytes the
    // guest must pass on unchanged.
    const std::string message =
        "<app_init_data>\n"
        "<user_name>Tester &amp; Co</user_name>\n"
        "<project_preferences>\n"
        "<guest_agent>\n"
        "work 5\n"
        "progress progress.txt 1\n"
        "trickle 1 summary &lt;summary&gt;&lt;step&gt;1&lt;/step&gt;&lt;/summary&gt;\\n\n"
        "complete 5 job_done finished\n"
        "copy-user-data user_data.txt\n"
        "answer all good\n"
        "network static\n"
        "serve 8080 hello from the guest\n"
        "</guest_agent>\n"
        "</project_preferences>\n"
        "<odd_bytes>\t\x01\x7f\xc3\xa9 tail  </odd_bytes>\n"
        "</app_init_data>\n";
    {
        // The block ends this FloppyIO before QEMU opens the same image.
        FloppyIO host("vm_floppy.img", 0);
        ASSERT_TRUE(host.ready()) << host.error_message;
        ASSERT_EQ(static_cast<int>(message.size()), host.send(message));
    }
    int host_port = 0;
    ASSERT_EQ(0, find_free_port(false, host_port));

    // "tcg" needs no hardware virtualization, and "snapshot=on" keeps the guest's disk writes out
    // of the image file. The forwarded guest port must match "serve 8080" in the message, and the
    // mount tag "shared" is the plan's default, since the message has no "share" line. With
    // "-no-reboot" a guest that reboots ends QEMU instead of starting over.
    std::vector<std::string> args = {
        "qemu-system-x86_64", "-accel", "tcg", "-machine", "pc", "-m", "128", "-smp", "2",
        "-display", "none", "-no-reboot", "-monitor", "none", "-serial", "file:guest.log",
        "-drive", std::string("file=") + GUEST_IMAGE_FILE + ",format=vdi,if=ide,snapshot=on",
        "-drive", "file=vm_floppy.img,if=floppy,format=raw,cache=directsync",
        "-virtfs", "local,path=shared,mount_tag=shared,security_model=none,id=shared",
        "-nic", "user,model=e1000,hostfwd=tcp:127.0.0.1:" + std::to_string(host_port) + "-:8080",
    };
    double start = now_seconds();
    pid_t qemu = spawn(args, "qemu.out");
    ASSERT_GT(qemu, 0);

    // While the guest works, its service answers through the port forward.
    std::string service_line;
    int status = 0;
    bool exited = false;
    while (!exited && now_seconds() - start < kGuardSeconds) {
        // Early attempts find no service yet, so an empty answer is tried again on each turn; once
        // a line has come, no more connections are made.
        if (service_line.empty()) service_line = read_line_from(host_port);
        // WNOHANG makes waitpid() return 0 while QEMU runs and its process id once it has ended,
        // which is when `status` is filled.
        exited = waitpid(qemu, &status, WNOHANG) == qemu;
        if (!exited) kavro_sleep(0.25);
    }
    // On a timeout QEMU is killed and reaped so that it does not outlive the test. `exited` stays
    // false, so the assertion below fails and prints both logs.
    if (!exited) {
        kill(qemu, SIGKILL);
        waitpid(qemu, &status, 0);
    }
    double seconds = now_seconds() - start;
    std::string log = TEMP_SLOT::read("guest.log");
    ASSERT_TRUE(exited) << "the guest did not power off; qemu: " << TEMP_SLOT::read("qemu.out") << "\nlog:\n" << log;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << TEMP_SLOT::read("qemu.out") << log;
    printf("guest booted, worked 5 s and powered off in %.1f s (TCG, 2 CPUs, 128 MB)\n", seconds);

    EXPECT_NE(std::string::npos, log.find("guest-agent")) << "the agent logs on the serial console";
    EXPECT_NE(std::string::npos, log.find("powering off")) << log;
    EXPECT_EQ(message, TEMP_SLOT::read("shared/user_data.txt")) << log;
    EXPECT_EQ("<summary><step>1</step></summary>\n", TEMP_SLOT::read("shared/summary"));
    EXPECT_EQ("finished", TEMP_SLOT::read("shared/job_done"));
    // Each progress write replaces the file, so what is left at the end is the final fraction.
    EXPECT_EQ("1.0000\n", TEMP_SLOT::read("shared/progress.txt"));
    EXPECT_EQ("hello from the guest\n", service_line);

    // Opened with other flags than the first time, since the guest's answer must still be in the
    // image.
    FloppyIO host("vm_floppy.img", F_NOCREATE | F_NOCLEAR);
    std::string answer;
    ASSERT_GT(host.receive(&answer), 0) << host.error_message << log;
    // 128 bytes are ample: two 16-character labels, up to 20 digits for the size, 8 for the
    // checksum and two line breaks make 62.
    char expected[128];
    snprintf(expected, sizeof(expected), "user-data-bytes %zu\nuser-data-crc32 %08x\n", message.size(),
             crc32_of(message));
    EXPECT_EQ(0u, answer.find("guest-agent done\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find(expected)) << answer;
    // The line breaks on both sides make this match a whole line, not part of a longer one.
    EXPECT_NE(std::string::npos, answer.find("\nall good\n")) << answer;
    EXPECT_EQ(0, TEMP_SLOT::read("vm_floppy.img")[28670]) << "the guest took the host's message";
}

}  // namespace
