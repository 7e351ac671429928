// What the stand-in knows: machines, media and the scripted-failure counters,
// kept in one plain-text file under VirtualBox's home directory.
//
// Every invocation takes an exclusive lock (flock on "vboxmanage.lock"),
// reads "vboxmanage-registry.txt", and writes it back (temporary file, fsync,
// rename) only when something changed, so a stand-in killed in the middle of
// a command leaves either the old or the new registry. A machine's settings
// file ({basefolder}/{name}/{name}.vbox) holds the same machine record, so
// `registervm` can bring an unregistered machine back.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace standin {

struct CONTROLLER {
    std::string name;
    std::string bus;    // ide, sata, scsi, sas, floppy
    std::string model;  // PIIX4, IntelAhci, I82078, ...
    int port_count = 0;
    bool host_io_cache = true;
};

struct ATTACHMENT {
    std::string controller;
    int port = 0;
    int device = 0;
    std::string type;    // hdd, dvddrive, fdd
    std::string medium;  // medium UUID; empty for an empty drive
};

struct BANDWIDTH_GROUP {
    std::string name;
    std::string type;  // network or disk
    std::string limit; // as given, e.g. 1024G or 500K
};

struct SHARED_FOLDER {
    std::string name;
    std::string host_path;
};

struct NAT_RULE {
    std::string name;
    std::string protocol;
    std::string host_ip;
    int host_port = 0;
    std::string guest_ip;
    int guest_port = 0;
};

struct SNAPSHOT {
    std::string uuid;
    std::string parent;  // empty for the first snapshot
    std::string name;
    bool online = false;  // taken while the machine ran: restoring gives "saved"
    double taken_at = 0;
};

struct MACHINE {
    std::string uuid;
    std::string name;
    std::string settings_file;
    std::string state = "poweroff";  // poweroff, running, paused, saved, aborted
    double state_changed_at = 0;
    int pid = 0;                     // the guest process while running or paused
    std::string pid_start;           // its start time (field 22 of /proc/<pid>/stat)
    double started_at = 0;
    std::map<std::string, std::string> settings;  // modifyvm options without "--"
    std::vector<CONTROLLER> controllers;
    std::vector<ATTACHMENT> attachments;
    std::vector<BANDWIDTH_GROUP> bandwidth_groups;
    std::vector<SHARED_FOLDER> shared_folders;
    std::vector<NAT_RULE> nat_rules;
    std::vector<SNAPSHOT> snapshots;
    std::string current_snapshot;

    std::string folder() const;
    std::string log_folder() const;
    std::string setting(const std::string& key, const std::string& fallback = "") const;
    CONTROLLER* find_controller(const std::string& controller_name);
    SNAPSHOT* find_snapshot(const std::string& name_or_uuid);
    // Running, paused, or stopped by a guru meditation: the machine's process
    // lives and holds the session (the machine is locked, can be powered off).
    bool has_session() const { return state == "running" || state == "paused" || state == "gurumeditation"; }
};

struct MEDIUM {
    std::string uuid;
    std::string type;  // hdd, dvd, floppy
    std::string location;
};

struct REGISTRY {
    std::vector<MACHINE> machines;
    std::vector<MEDIUM> media;
    std::map<std::string, int> failure_counts;  // scripted failures used so far

    MACHINE* find_machine(const std::string& name_or_uuid);
    MEDIUM* find_medium(const std::string& type, const std::string& location_or_uuid);
    MEDIUM* find_medium_by_uuid(const std::string& uuid);
    // Machines (names) to which the medium is attached in their current state.
    std::vector<std::string> machines_using(const std::string& medium_uuid) const;
    void remove_medium(const std::string& uuid);
};

// Serialised forms (the registry file and a settings file).
std::string format_registry(const REGISTRY& registry);
bool parse_registry(const std::string& text, REGISTRY* registry);
// The settings file of a machine carries its media as type and location, so
// that registering it elsewhere can register them again.
std::string format_settings_file(const MACHINE& machine, const REGISTRY& registry);
bool parse_settings_file(const std::string& text, MACHINE* machine, std::vector<MEDIUM>* media);

// VirtualBox's home directory: VBOX_USER_HOME, else $HOME/.VirtualBox.
std::string virtualbox_home();

// The registry of one invocation: locked from open to destruction.
class REGISTRY_SESSION {
public:
    REGISTRY_SESSION() = default;
    ~REGISTRY_SESSION();
    REGISTRY_SESSION(const REGISTRY_SESSION&) = delete;
    REGISTRY_SESSION& operator=(const REGISTRY_SESSION&) = delete;

    // Creates the home directory when missing, locks and reads. False (with
    // `error` set) when the home cannot be used or the registry is unreadable.
    bool open(const std::string& home, std::string* error);
    // Writes the registry back when `changed` was set; false on a write error.
    bool save();

    REGISTRY registry;
    bool changed = false;
    std::string home;

private:
    int lock_fd_ = -1;
};

std::string registry_path(const std::string& home);
std::string exit_marker_path(const std::string& home, const std::string& uuid);
// Written by a living guest whose state changed by itself (a guru meditation).
std::string state_marker_path(const std::string& home, const std::string& uuid);

}  // namespace standin
