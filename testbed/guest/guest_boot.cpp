/*
 * Starts a virtual machine as a child process, waits for it under a time limit, and checks what
 * the guest left behind. A test sends the text of agent_message() over the floppy image and calls
 * run_guest(), whose tick callback can poll the guest's TCP service with read_line_from() while
 * the machine runs. Afterwards expect_the_agents_work() compares the shared folder, the log, the
 * service line and the floppy answer with that same message.
 */
#include "testbed/guest/guest_boot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "guest_floppy/floppy_io.h"
#include "support/clock.h"
#include "support/testing/temp_slot.h"
#include "testbed/guest/agent/answer.h"

namespace {

// Returns the child's pid, or -1 when fork fails. A program that cannot be executed shows up as
// exit status 127; _exit keeps the child from running the parent's exit handlers or flushing its
// copied buffers.
pid_t spawn(const std::vector<std::string>& args, const std::string& output) {
    pid_t pid = fork();
    if (pid == 0) {
        FILE* out = freopen(output.c_str(), "w", stdout);
        if (out) dup2(fileno(stdout), 2);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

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

std::string read_line_from(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each read at 2 s, so a service that accepts but stays silent does not block the
    // caller's polling; text that came before the timeout is still returned.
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

GuestRun run_guest(const std::vector<std::string>& args, const std::string& output, double guard_seconds,
                   const std::function<bool()>& tick) {
    GuestRun run;
    double start = now_seconds();
    pid_t pid = spawn(args, output);
    if (pid <= 0) return run;
    while (!run.exited && now_seconds() - start < guard_seconds) {
        if (!tick()) break;
        // With WNOHANG waitpid returns 0 while the child runs, so only the child's own pid means
        // that it ended and `status` is filled.
        run.exited = waitpid(pid, &run.status, WNOHANG) == pid;
        if (!run.exited) kavro_sleep(0.25);
    }
    // Reached at the time limit and when `tick` returned false. The blocking waitpid reaps the
    // killed child, while `exited` stays false so that callers can tell this from a normal end.
    if (!run.exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &run.status, 0);
    }
    run.seconds = now_seconds() - start;
    return run;
}

std::string agent_message(int work_seconds) {
    std::string work = std::to_string(work_seconds);
    // The trickle's tags are escaped because the instructions sit inside an element themselves;
    // the shared file must hold them decoded.
    return "<app_init_data>\n"
           "<user_name>Tester &amp; Co</user_name>\n"
           "<project_preferences>\n"
           "<guest_agent>\n"
           "work " + work + "\n"
           "progress progress.txt 1\n"
           "trickle 1 summary &lt;summary&gt;&lt;step&gt;1&lt;/step&gt;&lt;/summary&gt;\\n\n"
           "complete " + work + " job_done finished\n"
           "copy-user-data user_data.txt\n"
           "answer all good\n"
           "network static\n"
           "serve 8080 hello from the guest\n"
           "</guest_agent>\n"
           "</project_preferences>\n"
           "<odd_bytes>\t\x01\x7f\xc3\xa9 tail  </odd_bytes>\n"
           "</app_init_data>\n";
}

void expect_the_agents_work(const std::string& message, const std::string& log, const std::string& service_line) {
    EXPECT_NE(std::string::npos, log.find("guest-agent")) << "the agent logs on the serial console";
    EXPECT_NE(std::string::npos, log.find("powering off")) << log;
    EXPECT_EQ(message, TEMP_SLOT::read("shared/user_data.txt")) << log;
    EXPECT_EQ("<summary><step>1</step></summary>\n", TEMP_SLOT::read("shared/summary"));
    EXPECT_EQ("finished", TEMP_SLOT::read("shared/job_done"));
    EXPECT_EQ("1.0000\n", TEMP_SLOT::read("shared/progress.txt"));
    EXPECT_EQ("hello from the guest\n", service_line);

    FloppyIO host("vm_floppy.img", F_NOCREATE | F_NOCLEAR);
    std::string answer;
    // ASSERT_GT returns from this function on failure, which is why it must stay void.
    ASSERT_GT(host.receive(&answer), 0) << host.error_message << log;
    // Length and checksum are worked out from the message sent, so a single changed byte in the
    // guest's copy shows.
    char expected[128];
    snprintf(expected, sizeof(expected), "user-data-bytes %zu\nuser-data-crc32 %08x\n", message.size(),
             crc32_of(message));
    EXPECT_EQ(0u, answer.find("guest-agent done\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find(expected)) << answer;
    EXPECT_NE(std::string::npos, answer.find("\nall good\n")) << answer;
    EXPECT_EQ(0, TEMP_SLOT::read("vm_floppy.img")[28670]) << "the guest took the host's message";
}
