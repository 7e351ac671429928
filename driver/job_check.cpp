/*
 * Looks a job file over as a job would read it and says whether this host could run it, without
 * starting a machine. check_job_file drives the rest: it parses the file, pairs each refused name
 * with the line it stands on, shows the complaints in line order on standard error, then prints
 * the options in effect on standard output. After that check_hypervisor looks for the chosen
 * hypervisor's programs with find_on_path and runs them through ask_version. The first thing that
 * is missing ends that search and travels back as the text `lack`, which becomes the end of the
 * last line printed.
 */
#include "driver/job_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/host_cpu_flags.h"
#include "driver/job_file.h"
#include "driver/job_file_lint.h"
#include "driver/job_file_tags.h"
#include "driver/machine_choice.h"
#include "driver/slot_names.h"
#include "driver/startup_checks.h"
#include "support/clock.h"
#include "support/error_text.h"
#include "support/file_util.h"
#include "support/host_architecture.h"
#include "support/soft_link.h"
#include "support/xml_escape.h"
#include "machine/wrapper_prefix.h"
#include "machine/job_options.h"

namespace {

const char* yes_no(bool value) { return value ? "yes" : "no"; }

// %g keeps six significant digits and drops trailing zeros: 3600 gives "3600" and 0.2 gives "0.2",
// but 1234567 gives "1.23457e+06".
std::string number_text(double value) {
    char text[64];
    snprintf(text, sizeof(text), "%g", value);
    return text;
}

// The name is padded to 28 columns between two leading blanks and one trailing blank, so values
// start after 31 characters; the tests compare this layout exactly. Only the name goes through the
// fixed buffer. The value is appended as a string and may have any length.
void add(std::string& out, const char* name, const std::string& value) {
    char line[128];
    snprintf(line, sizeof(line), "  %-28s ", name);
    out += line + value + "\n";
}

// Without a newline, find gives npos and substr takes the whole text. Empty text stays empty.
std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// One tool of a hypervisor: found on the PATH and answering --version. When
// it is not, `lack` says what this host lacks.
bool check_tool(const char* program, std::string& version, std::string& lack) {
    const char* path_env = getenv("PATH");
    // An unset PATH is searched as an empty list, which find_on_path reads as the current folder.
    std::string path = find_on_path(program, path_env ? path_env : "");
    if (path.empty()) {
        lack = std::string(program) + " (it is not on the PATH)";
        return false;
    }
    std::string output;
    // On failure `output` holds what the tool printed, or the "no answer within" text after a
    // timeout, so its first line serves as the reason in `lack`.
    if (!ask_version(path, output)) {
        lack = std::string("a ") + program + " that answers --version (" + path + " said: " + first_line(output) + ")";
        return false;
    }
    version = output;
    printf("  %-28s %s\n", program, path.c_str());
    return true;
}

// Prints each finding as it goes and stops at the first lack, so `lack` is to be read only when
// the result is not JOB_CHECK_USABLE. An empty `architecture` does not rule VirtualBox out: its
// tool is then looked for as on an x86 host.
int check_hypervisor(const MACHINE_CHOICE& choice, const std::string& architecture, std::string& lack) {
    printf("hypervisor on this host:\n");
    if (!choice.source.empty()) printf("  %-28s %s\n", "chosen by", choice.source.c_str());
    std::string version;
    // Each path through this block returns, so the code below it runs only for VirtualBox.
    if (choice.hypervisor == "qemu") {
        if (!check_tool(qemu_emulator_for(choice.guest_architecture).c_str(), version, lack))
            return JOB_CHECK_NO_HYPERVISOR;
        printf("  %-28s %s\n", "version", first_line(version).c_str());
        std::string code, vars;
        if (!find_guest_firmware(choice.guest_architecture, code, vars, lack)) return JOB_CHECK_NO_HYPERVISOR;
        // An empty code path after a successful search means there is no firmware to show for this
        // guest.
        if (!code.empty()) {
            printf("  %-28s %s\n", "firmware", code.c_str());
            printf("  %-28s %s\n", "firmware variables", vars.c_str());
        }
        std::string img_version;
        if (!check_tool("qemu-img", img_version, lack)) return JOB_CHECK_NO_HYPERVISOR;
        printf("  %-28s %s\n", "qemu-img version", first_line(img_version).c_str());
        std::string acceleration;
        const bool usable =
            describe_acceleration(choice.acceleration, acceleration, choice.guest_architecture, architecture);
        // Printed before the result is tested, so the reader sees the acceleration line even when
        // it is the reason for the refusal.
        printf("  %-28s %s\n", "acceleration", acceleration.c_str());
        if (!usable) {
            lack = "the KVM that --acceleration kvm asks for (" + acceleration + ")";
            return JOB_CHECK_NO_HYPERVISOR;
        }
        return JOB_CHECK_USABLE;
    }
    // As a job: VirtualBox is not looked for on a host it does not run on.
    if (!architecture.empty() && !is_x86_architecture(architecture)) {
        lack = "VirtualBox, which does not run on this host (" + architecture +
               "): a job would be rescheduled in 24 hours (Detection of VM Hypervisor failed.)";
        return JOB_CHECK_NO_HYPERVISOR;
    }
    if (!check_tool("VBoxManage", version, lack)) {
        // check_tool has already named the missing or failing program; the consequence for a job
        // is added behind it.
        lack += ": a job would be rescheduled in 24 hours (Detection of VM Hypervisor failed.)";
        return JOB_CHECK_NO_HYPERVISOR;
    }
    // A copy is needed because the next call reads the tool's answer and rewrites `version`. From
    // there on `version` is the text shown to the user, without the answer's line end.
    const std::string output = version;
    const bool usable = virtualbox_version_usable(output, version);
    printf("  %-28s VirtualBox %s\n", "version", version.c_str());
    if (!usable) {
        lack = "a VirtualBox that can run jobs (" + version +
               " cannot; a job would be rescheduled until it is upgraded)";
        return JOB_CHECK_NO_HYPERVISOR;
    }
    return JOB_CHECK_USABLE;
}

// The line a complaint or warning of the file is shown with: the log's form,
// its line, and the option a misspelt tag was likely meant to be.
void show_note(const JOB_FILE_NOTE& note) {
    std::string where;
    if (note.line > 0) where = "line " + std::to_string(note.line);
    const std::string meant = closest_option_name(note.tag, note.in_port_forward);
    if (!meant.empty()) where += (where.empty() ? "" : "; ") + std::string("did you mean ") + meant + "?";
    fprintf(stderr, "%s %s%s\n", WRAPPER_PREFIX().text, note.text.c_str(),
            where.empty() ? "" : (" (" + where + ")").c_str());
}

// The elements as written, from the file a job would read (a soft link followed).
std::vector<JOB_FILE_ELEMENT> elements_of(const std::string& file_name) {
    char path[1024];
    kavro_resolve_filename(file_name.c_str(), path, sizeof(path));
    std::vector<JOB_FILE_ELEMENT> elements;
    FILE* f = kavro_fopen(path, "r");
    // A file that cannot be opened gives an empty list, so later lookups in it find no line and
    // return 0.
    if (!f) return elements;
    struct stat st;
    // Opening a directory for reading can succeed, so the type is checked, and on the open
    // descriptor rather than the path, so that it is the type of the very file about to be read.
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) elements = list_job_file_elements(f);
    fclose(f);
    return elements;
}

// The line of the first element of `option` holding `name` not yet claimed.
int line_of_name(std::vector<JOB_FILE_ELEMENT>& elements, const char* option, const std::string& name) {
    for (JOB_FILE_ELEMENT& e : elements) {
        if (e.depth != 1 || e.name != option || e.line < 0) continue;
        std::string text = e.text;
        // The element's text is as written in the file, with its XML escapes, while `name` comes
        // from the parsed job. Both must be in the same form before they are compared.
        xml_unescape_text(text);
        if (text != name) continue;
        const int line = e.line;
        e.line = -line;  // claimed: the next one of the same name is another element
        return line;
    }
    // No unclaimed element matches: the note is shown without a line.
    return 0;
}

}  // namespace

// Empty and zero values are spelled out, so that a default can be told from a missing line.
// Options that may be repeated give one line per entry, in the job's order, and no line when there
// is none.
std::string describe_job_options(const VBOX_JOB& job) {
    std::string out;
    add(out, "hypervisor", job.hypervisor);
    add(out, "guest_architecture", job.guest_architecture);
    add(out, "os_name", job.os_name.empty() ? "(none)" : job.os_name);
    add(out, "memory_size_mb", job.memory_size_mb.empty() ? "(hypervisor default)" : job.memory_size_mb);
    add(out, "vm_disk_controller_type", job.vm_disk_controller_type);
    add(out, "vm_disk_controller_model", job.vm_disk_controller_model);
    add(out, "job_duration", job.job_duration ? number_text(job.job_duration) + " s"
                                              : "0 (until the guest shuts down)");
    add(out, "minimum_checkpoint_interval", number_text(job.minimum_checkpoint_interval) + " s");
    add(out, "fraction_done_filename", job.fraction_done_filename.empty() ? "(none)" : job.fraction_done_filename);
    add(out, "enable_cern_dataformat", yes_no(job.enable_cern_dataformat));
    add(out, "enable_network", yes_no(job.enable_network));
    add(out, "network_bridged_mode", yes_no(job.network_bridged_mode));
    add(out, "enable_shared_directory", yes_no(job.enable_shared_directory));
    add(out, "enable_floppyio", yes_no(job.enable_floppyio));
    add(out, "enable_cache_disk", yes_no(job.enable_cache_disk));
    add(out, "enable_isocontextualization", yes_no(job.enable_isocontextualization));
    add(out, "enable_remotedesktop", yes_no(job.enable_remotedesktop));
    // The two ports are read together: guest 80 with host 0 shows "(a free port)", because the
    // host side is chosen later, while 0 for both shows "(none)".
    add(out, "pf_guest_port", job.pf_guest_port ? std::to_string(job.pf_guest_port) : "(none)");
    add(out, "pf_host_port", job.pf_host_port ? std::to_string(job.pf_host_port)
                                              : (job.pf_guest_port ? "(a free port)" : "(none)"));
    for (const std::string& name : job.copy_to_shared) add(out, "copy_to_shared", name);
    for (const std::string& name : job.trickle_trigger_files) add(out, "trickle_trigger_file", name);
    add(out, "completion_trigger_file", job.completion_trigger_file.empty() ? "(none)" : job.completion_trigger_file);
    for (const PORT_FORWARD& pf : job.port_forwards) {
        add(out, "port_forward", "host " + std::to_string(pf.host_port) + " -> guest " +
                                     std::to_string(pf.guest_port) + (pf.is_remote ? " (every address)" : " (127.0.0.1)"));
    }
    return out;
}

std::string find_on_path(const std::string& program, const std::string& search_path) {
    size_t start = 0;
    // The test is <= so that an empty entry at the very end is still visited. For "/x:" the second
    // round starts at 3, the length of the list, and yields the current folder; an empty list gets
    // one such round too.
    while (start <= search_path.size()) {
        size_t end = search_path.find(':', start);
        if (end == std::string::npos) end = search_path.size();
        std::string dir = search_path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        struct stat st;
        // Folders usually carry the execute bit as well, so access alone would accept a directory
        // named like the program.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

// The tool runs as a child whose standard output and standard error share one pipe. The parent
// reads until end of file or the deadline, then reaps the child in either case, so that no zombie
// is left.
bool ask_version(const std::string& path, std::string& output, double limit) {
    output.clear();
    int fds[2];
    // Close-on-exec keeps the two pipe ends themselves out of the tool. The copies that dup2 makes
    // in the child do not carry the flag and stay open as its output.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        // A tool that reads its input gets end of file at once instead of waiting on the user's
        // terminal.
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
        const char* argv[] = {path.c_str(), "--version", nullptr};
        execv(path.c_str(), const_cast<char* const*>(argv));
        // Reached only when execv failed. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be written twice; 127 makes the parent
        // report a failure.
        _exit(127);
    }
    // While the parent held its own write end open, read would never report end of file.
    close(fds[1]);
    const double deadline = monotonic_seconds() + limit;
    bool timed_out = false;
    char block[4096];
    for (;;) {
        double left = deadline - monotonic_seconds();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        // The cast cuts off fractions of a millisecond, so 1 is added: with 0.0004 s left poll
        // waits 1 ms instead of returning at once and spinning until the deadline.
        int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        // Nothing to read yet; the top of the loop decides whether time is up.
        if (ready <= 0) continue;
        ssize_t n = read(fds[0], block, sizeof(block));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Beyond 64 KB the blocks are still read but dropped. If reading stopped, a talkative tool
        // would block on a full pipe and look like one that does not answer.
        if (output.size() < 65536) output.append(block, static_cast<size_t>(n));
    }
    close(fds[0]);
    // The kill has to come before waitpid, which would otherwise wait for the tool to end by
    // itself.
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        // Replaces whatever arrived before the deadline, since the caller shows this text as the
        // tool's answer.
        output = "no answer within " + number_text(limit) + " seconds";
        return false;
    }
    // A tool ended by a signal has no exit status, so WIFEXITED is asked first.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string acceleration_note(const VBOX_JOB& job, const std::string& cpu_flags, const std::string& architecture) {
    // VT-x and AMD-V are x86 flags; another host's processor never shows them.
    if (!is_x86_architecture(architecture)) return "";
    if (job.os_name.find("_64") == std::string::npos) return "";
    // Blanks on both sides make the search match whole words, also for the first and last flag:
    // "svm" alone is found, while "vmxon" does not pass for vmx.
    std::string padded = " " + cpu_flags + " ";
    if (padded.find(" vmx ") != std::string::npos || padded.find(" svm ") != std::string::npos) return "";
    return "NOTE: os_name '" + job.os_name +
           "' is a 64-bit guest: it needs VT-x or AMD-V, which this host's processor does not show; "
           "on such a host the job is rescheduled (Please upgrade KAVRO to the latest version.)";
}

int check_job_file(const std::string& file_name, const std::string& hypervisor, const std::string& acceleration,
                   const std::string& architecture) {
    // Warnings go to standard error in the log's own form, as a job writes them.
    fflush(stdout);
    VBOX_JOB job;
    std::vector<JOB_FILE_NOTE> notes;
    // With `notes` given, the complaints are collected instead of being written at once, so that
    // they can be sorted together with those found below.
    int retval = parse_job_file(job, file_name.c_str(), &notes);
    std::vector<JOB_FILE_ELEMENT> elements = elements_of(file_name);
    if (retval == 0) {
        // line_of_name marks an element as used by negating its line. It works on a copy because
        // value_warnings needs the true line numbers.
        std::vector<JOB_FILE_ELEMENT> claims = elements;
        restrict_job_names_to_slot(job, [&](const char* option, const std::string& name, const std::string& text) {
            JOB_FILE_NOTE note;
            // The callback is told only the option and the name, so the line is looked up here.
            // Two equal names claim two different elements and get two different lines.
            note.line = line_of_name(claims, option, name);
            note.text = text;
            notes.push_back(note);
        });
    }
    for (const JOB_FILE_NOTE& warning : value_warnings(elements, job)) notes.push_back(warning);
    // The sort is stable, so several notes on one line keep the order they were found in, and
    // notes without a line (0) come first.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const JOB_FILE_NOTE& a, const JOB_FILE_NOTE& b) { return a.line < b.line; });
    for (const JOB_FILE_NOTE& note : notes) show_note(note);
    fflush(stderr);
    if (retval) {
        printf("%s: refused: a job would end at once with status %d (%s)\n",
               file_name.c_str(), retval, kavro_error_text(retval));
        return JOB_CHECK_REFUSED;
    }

    // As a job chooses: the command line over the job file.
    std::vector<std::string> choice_notes;
    MACHINE_CHOICE choice =
        choose_machine(hypervisor, read_job_hypervisor(file_name.c_str()), acceleration, choice_notes);
    choose_guest_architecture(choice, job.guest_architecture);
    if (!acceleration.empty() && choice.hypervisor != "qemu") {
        choice_notes.push_back("--acceleration applies to QEMU only; it is ignored for VirtualBox.");
    }
    // The options printed below must show the hypervisor that would be used, not the one the file
    // names.
    job.hypervisor = choice.hypervisor;
    for (const std::string& note : choice_notes) printf("NOTE: %s\n", note.c_str());

    printf("%s: the options in effect:\n%s", file_name.c_str(), describe_job_options(job).c_str());
    std::string note = acceleration_note(job, read_host_cpu_flags("/proc/cpuinfo"), architecture);
    if (!note.empty()) printf("%s\n", note.c_str());
    std::string lack;
    int status = check_hypervisor(choice, architecture, lack);
    if (status == JOB_CHECK_USABLE) {
        printf("%s: usable\n", file_name.c_str());
    } else {
        // The wording parts the two results: the file passed, yet the status is that of the
        // missing hypervisor.
        printf("%s: the job file is usable; this host lacks %s\n", file_name.c_str(), lack.c_str());
    }
    return status;
}
