#include "driver/preparation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>

#include "client_runtime/app_init_data.h"
#include "driver/driver_job.h"
#include "driver/startup_stop.h"
#include "driver/state_file.h"
#include "machine/wrapper_prefix.h"
#include "support/directory_util.h"
#include "support/error_codes.h"
#include "support/error_text.h"
#include "support/file_util.h"
#include "support/md5.h"

int copy_into_shared(const char* source, const char* destination) {
    FILE* in = kavro_fopen(source, "r");
    if (!in) return ERR_FOPEN;
    struct stat st;
    mode_t mode = fstat(fileno(in), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // The guest writes into the shared folder: O_EXCL never opens an existing entry,
    // and with O_CREAT it does not follow a link (not even a dangling one).
    int fd;
    do {
        fd = open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fclose(in);
        return ERR_FOPEN;
    }
    bool ok = true;
    char block[65536];
    size_t n;
    while (ok && (n = fread(block, 1, sizeof(block), in)) > 0) ok = write_all_bytes(fd, block, n);
    if (ferror(in)) ok = false;
    fclose(in);
    if (fchmod(fd, mode) != 0) {
        // Best effort, as for any copy: the content is what the guest needs.
    }
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(destination);
        return ERR_FWRITE;
    }
    return 0;
}

void prepare_shared_directory(const MACHINE_CONFIG& config, const std::string& shared_folder) {
    if (!config.enable_shared_directory) return;
    const char* folder = shared_folder.c_str();
    if (kavro_file_exists(folder)) {
        if (!is_dir(folder)) {
            fprintf(stderr, "%s '%s' exists but is not a directory.\n", WRAPPER_PREFIX().text, folder);
        }
    } else {
        int retval = kavro_mkdir(folder);
        if (retval) {
            fprintf(stderr, "%s couldn't created shared directory: %s.\n", WRAPPER_PREFIX().text,
                    kavro_error_text(retval));
        }
    }
    for (const std::string& name : config.copy_to_shared) {
        std::string destination = shared_folder + "/" + name;
        // Any entry counts as present, a link left by the guest too: it is
        // neither followed nor replaced.
        if (path_entry_exists(destination.c_str())) continue;
        if (copy_into_shared(name.c_str(), destination.c_str()) == 0) {
            fprintf(stderr, "%s successfully copied '%s' to the shared directory.\n", WRAPPER_PREFIX().text,
                    name.c_str());
        } else {
            fprintf(stderr, "%s failed to copy '%s' to the shared directory.\n", WRAPPER_PREFIX().text,
                    name.c_str());
        }
    }
}

void choose_machine_names(MACHINE_CONFIG& vm, const APP_INIT_DATA& aid, bool standalone, int disk_image_index) {
    char name[256];
    vm.vm_base_name = "kavro_";
    vm.disk_image_filename = "vm_image.vdi";
    if (standalone) {
        vm.vm_base_name += "standalone";
        vm.vm_description = "standalone";
        if (vm.enable_floppyio) {
            snprintf(name, sizeof(name), "%s.%s", "vm_floppy", "img");
            vm.floppy_image_filename = name;
        }
    } else {
        vm.vm_base_name += md5_hex_string(std::string(aid.result_name)).substr(0, 16);
        vm.vm_description = aid.result_name;
        if (disk_image_index) {
            snprintf(name, sizeof(name), "%s_%d.%s", "vm_image", disk_image_index, "vdi");
            vm.disk_image_filename = name;
        }
        if (vm.enable_floppyio) {
            snprintf(name, sizeof(name), "%s_%d.%s", "vm_floppy", aid.slot, "img");
            vm.floppy_image_filename = name;
        }
    }
    if (vm.enable_cache_disk) vm.cache_disk_filename = "vm_cache.vdi";
    if (vm.enable_isocontextualization) vm.iso_image_filename = "vm_isocontext.iso";
}

std::string choose_cpu_count(double ncpus, double requested_threads) {
    // A thread count that is no positive number counts as not given.
    if (!(requested_threads > 0) || std::isinf(requested_threads)) requested_threads = 0;
    if (!(ncpus > 1 || requested_threads > 1)) return "1";
    double count = std::ceil(requested_threads ? requested_threads : ncpus);
    // Kept inside int: the count is written as a plain decimal number.
    if (!(count < static_cast<double>(INT_MAX))) count = INT_MAX;
    if (count < static_cast<double>(INT_MIN)) count = INT_MIN;
    return std::to_string(static_cast<int>(count));
}

void load_saved_state(MACHINE_CONFIG& config, DRIVER_STATE& state) {
    read_checkpoint(state.elapsed_time, state.current_cpu_time, config);
    state.starting_cpu_time = state.current_cpu_time;
    state.last_checkpoint_time = state.current_cpu_time;
    // The schedule counts elapsed seconds: a multi-CPU guest's CPU time runs
    // far ahead of them and would push the next checkpoint out of this run.
    state.checkpoint_base_elapsed = state.elapsed_time;
    // A restarted job tells the client the progress it had, not 0: its first
    // report (the machine's process id) comes before the first pass.
    state.fraction_done = 0;
    if (config.job_duration > 0) state.fraction_done = std::min(1.0, state.elapsed_time / config.job_duration);
    state.bytes_sent = 0;
    state.bytes_received = 0;
}

bool prepare_machine(DRIVER_JOB& job) {
    MACHINE_CONFIG& config = job.config;
    DRIVER_STATE& state = job.state;
    prepare_shared_directory(config, job.machine.shared_folder_path());
    choose_machine_names(config, job.aid, job.client.is_standalone(), state.disk_image_index);
    config.vm_cpu_count = choose_cpu_count(job.aid.ncpus, state.requested_threads);
    load_saved_state(config, state);
    int ended_with = 0;
    if (read_job_end(ended_with)) {
        // The last run was stopped during its clean-up: complete it, and end
        // as the job ended, without a machine.
        fprintf(stderr, "%s NOTE: The job had already ended; finishing its clean-up.\n", WRAPPER_PREFIX().text);
        job.machine.prepare(config);
        job.machine.poll(false);
        job.machine.clean_up();
        job.client.finish(ended_with);
        return false;
    }
    if (config.job_duration && state.elapsed_time > config.job_duration) {
        job.client.exit_now(197);
        return false;
    }
    let_launch_ask_for_stops(job);
    job.machine.prepare(config);
    return true;
}
