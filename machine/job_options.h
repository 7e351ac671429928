// The job options read from vbox_job.xml.
//
// Every machine implementation reads the same job file: the driver parses it
// into a VBOX_JOB (inside its MACHINE_CONFIG, machine/machine.h) and hands the
// machine a copy with prepare(). Construction sets the defaults a job file
// may leave out.
#pragma once

#include <string>
#include <vector>

// One forwarded TCP port from the host to the guest.
struct PORT_FORWARD {
    int host_port = 0;
    int guest_port = 0;
    // true: listen on every host address; false: only on 127.0.0.1.
    bool is_remote = false;
};

struct VBOX_JOB {
    // Which hypervisor runs the machine: "virtualbox" (the default) or "qemu".
    std::string hypervisor = "virtualbox";
    // The guest's processor: "x86_64" (the default) or "aarch64". QEMU starts
    // the matching qemu-system-* program; VirtualBox runs x86 guests only.
    std::string guest_architecture = "x86_64";
    std::string os_name;
    // Decimal text (or empty); placed unquoted in a command line, so the job
    // file parser accepts nothing but digits here.
    std::string memory_size_mb;
    std::string vm_disk_controller_type = "ide";
    std::string vm_disk_controller_model = "PIIX4";
    double job_duration = 0;                    // seconds; 0 = until the VM stops itself
    double minimum_checkpoint_interval = 600;   // seconds
    std::string fraction_done_filename;
    bool enable_cern_dataformat = false;
    bool enable_network = false;
    bool network_bridged_mode = false;
    bool enable_shared_directory = false;
    bool enable_floppyio = false;
    bool enable_cache_disk = false;
    bool enable_isocontextualization = false;
    bool enable_remotedesktop = false;
    int pf_guest_port = 0;
    int pf_host_port = 0;
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;   // tag "trickle_trigger_file"
    std::string completion_trigger_file;
    std::vector<PORT_FORWARD> port_forwards;          // tag "port_forward"
    // Ask VirtualBox for the machine's state on every pass instead of when the
    // machine's log or process shows a change (and every tenth pass).
    bool poll_every_pass = false;
};
