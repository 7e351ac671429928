// The job's init data (init_data.xml) as the client wrote it: job and
// volunteer names, resource bounds, the host description, the preferences,
// the proxy settings and how to reach the client.
//
// The record owns project_preferences (heap text or null); everything else is
// held by value. Copies are deep: a copy never shares project_preferences.
// The authenticator and the proxy credentials are written only into an init
// data file; nothing here logs them.
#pragma once

#include <stdio.h>

#include "records/global_prefs.h"
#include "records/host_info.h"
#include "records/proxy_info.h"

struct APP_INIT_DATA {
    int major_version;
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    char* project_preferences;   // raw XML, owned; null when none
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char kavro_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];
    int slot;
    int client_pid;   // 0 when the client gave none
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;         // -1 after clear
    int gpu_opencl_dev_index;   // -1 after clear
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;
    int shm_key;   // -1: the file-backed segment
    double wu_cpu_time;

    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);   // self-assignment safe
    ~APP_INIT_DATA();

    // Every field to its empty value (gpu_device_num and gpu_opencl_dev_index
    // -1, preferences to their defaults). project_preferences is dropped, not
    // freed: free it first (or use free_project_preferences).
    void clear();
    // Frees project_preferences and sets it to null.
    void free_project_preferences();
};

// Reads an init data document from f's current position into aid.
// 0; -112 when the start tag is missing (aid untouched), the document ends
// early (what was read stays), project_preferences is cut off or the
// preferences are malformed; -101 when memory runs out.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);

// Writes the whole document; always 0 (write errors are not checked).
int write_init_data_file(FILE* f, const APP_INIT_DATA& aid);

// The runtime's process-wide init data, filled by the runtime at start-up and
// on a re-read; constructed before main runs.
extern APP_INIT_DATA kavro_app_init_data;

// Copies the runtime's init data into aid; returns 0.
int kavro_get_init_data(APP_INIT_DATA& aid);
