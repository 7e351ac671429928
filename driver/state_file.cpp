/*
 * Keeps the job's progress in a one-line text file in the working directory, so that a later run
 * can pick it up. The line holds two times and two ports, and a finished=STATUS word once the job
 * has ended. Checkpoints and the end record both go through write_values to write_state_file,
 * which replaces the file as a whole; read_checkpoint and read_job_end go through read_state_file.
 */
#include "driver/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/driver_job.h"
#include "support/file_util.h"
#include "machine/machine.h"
#include "machine/wrapper_prefix.h"

const char* const STATE_FILE_NAME = "vbox_checkpoint.txt";

// Returns false when the file can't be opened or its four numbers can't be read; values then holds
// the defaults, never a partly read line.
bool read_state_file(const char* path, STATE_FILE_VALUES& values) {
    values = STATE_FILE_VALUES();
    FILE* f = kavro_fopen(path, "r");
    if (!f) return false;
    STATE_FILE_VALUES read;
    int n = fscanf(f, "%lf %lf %d %d", &read.elapsed_time, &read.cpu_time, &read.pf_host_port,
                   &read.remote_desktop_port);
    // The rest of the first line: words of the form NAME=VALUE.
    char rest[256] = "";
    // After "10.0 5.0 0 0 finished=3" the rest is " finished=3", with the space that the search
    // below relies on. With nothing left to read, fgets fails and the rest is set to empty.
    if (n == 4 && !fgets(rest, sizeof(rest), f)) rest[0] = '\0';
    fclose(f);
    if (n != 4) return false;
    const char* word = strstr(rest, " finished=");
    if (word) {
        char* end = nullptr;
        long status = strtol(word + strlen(" finished="), &end, 10);
        // end equals the start of the number when there were no digits, and a long can exceed an
        // int. In either case the word is ignored, and the four numbers still count as a
        // checkpoint.
        if (end != word + strlen(" finished=") && status >= INT_MIN && status <= INT_MAX) {
            read.finished = true;
            read.finish_status = static_cast<int>(status);
        }
    }
    values = read;
    return true;
}

namespace {

// The directory entry of the rename must reach the disk too, or a power loss
// right after it can bring back the old name.
void sync_directory_of(const std::string& path) {
    std::string dir = ".";
    size_t slash = path.rfind('/');
    // "state.txt" gives ".", "/state.txt" gives "/" and "a/state.txt" gives "a".
    if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By now the rename has been done, so a failure here isn't reported.
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

// Writes a temporary file beside the target and renames it over the old one, so a reader finds
// either the old line or the new one, whole. Returns 0, or -105 on failure, which leaves the old
// file in place.
int write_state_file(const char* path, const STATE_FILE_VALUES& values) {
    char line[256];
    int len = values.finished
                  ? snprintf(line, sizeof(line), "%f %f %d %d finished=%d\n", values.elapsed_time, values.cpu_time,
                             values.pf_host_port, values.remote_desktop_port, values.finish_status)
                  : snprintf(line, sizeof(line), "%f %f %d %d\n", values.elapsed_time, values.cpu_time,
                             values.pf_host_port, values.remote_desktop_port);
    // snprintf returns the length the full text needs. %f writes a huge double with hundreds of
    // digits, and such a line is refused rather than cut short.
    if (len < 0 || static_cast<size_t>(len) >= sizeof(line)) return -105;

    std::string temporary = std::string(path) + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -105;
    // The data must reach the disk before the rename, or a power loss could leave the final name
    // on an incomplete file.
    bool ok = write_all_bytes(fd, line, static_cast<size_t>(len)) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok || rename(temporary.c_str(), path) != 0) {
        unlink(temporary.c_str());
        return -105;
    }
    sync_directory_of(path);
    return 0;
}

void read_checkpoint(double& elapsed_time, double& cpu_time, MACHINE_CONFIG& vm) {
    STATE_FILE_VALUES values;
    // The result isn't needed: without a readable file the defaults are taken over.
    read_state_file(STATE_FILE_NAME, values);
    elapsed_time = values.elapsed_time;
    cpu_time = values.cpu_time;
    vm.pf_host_port = values.pf_host_port;
    vm.remote_desktop_port = values.remote_desktop_port;
}

namespace {

// Fills in all but the finish fields, which the caller sets beforehand, and logs a failed write.
int write_values(STATE_FILE_VALUES& values, double elapsed_time, double cpu_time, const MACHINE_STATUS& vm) {
    values.elapsed_time = elapsed_time;
    values.cpu_time = cpu_time;
    values.pf_host_port = vm.pf_host_port;
    values.remote_desktop_port = vm.remote_desktop_port;
    int retval = write_state_file(STATE_FILE_NAME, values);
    if (retval) {
        char buf[256];
        fprintf(stderr, "%s can't write %s (%d)\n", vbox_msg_prefix(buf, sizeof(buf)), STATE_FILE_NAME,
                retval);
    }
    return retval;
}

}  // namespace

// Starts from fresh values without an end record, so calling this after write_job_end would erase
// the recorded end.
int write_checkpoint(double elapsed_time, double cpu_time, const MACHINE_STATUS& vm) {
    STATE_FILE_VALUES values;
    return write_values(values, elapsed_time, cpu_time, vm);
}

int write_job_end(double elapsed_time, double cpu_time, const MACHINE_STATUS& vm, int status) {
    STATE_FILE_VALUES values;
    values.finished = true;
    values.finish_status = status;
    int retval = write_values(values, elapsed_time, cpu_time, vm);
    if (retval == 0)
        fprintf(stderr, "%s Job end recorded (status %d); cleaning up.\n", WRAPPER_PREFIX().text, status);
    return retval;
}

void record_job_end(DRIVER_JOB& job, int status) {
    // The result is dropped here; write_values has already logged a failure.
    write_job_end(job.state.elapsed_time, job.state.current_cpu_time, job.machine.status(), status);
}

// status is changed only when true is returned; a plain checkpoint gives false.
bool read_job_end(int& status) {
    STATE_FILE_VALUES values;
    if (!read_state_file(STATE_FILE_NAME, values) || !values.finished) return false;
    status = values.finish_status;
    return true;
}

const char* const STATE_NOT_SAVED_REASON = "Unable to save the job's state (is the disk full?), restarting later.";

void log_state_not_saved(int retval) {
    char buf[256];
    fprintf(stderr,
            "%s ERROR: The job's state could not be saved (%d), rescheduling task for a later time.\n"
            "%s   Check the free space of the slot's disk.\n",
            vbox_msg_prefix(buf, sizeof(buf)), retval, vbox_msg_prefix(buf, sizeof(buf)));
}
