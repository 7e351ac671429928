// The job's init data (init_data.xml) as the client wrote it: job and
// volunteer names, resource bounds, the host description, the preferences,
// the proxy settings and how to reach the client.
//
// Every field is held by value and starts at its empty value (the
// preferences at their defaults), so copying, and clearing by assigning a
// fresh record, are the compiler's. The names stay fixed-size arrays (the
// reader cuts what does not fit); only the preferences grow with the file.
// The authenticator and the proxy credentials are written only into an init
// data file; nothing here logs them.
#pragma once

#include <stdio.h>

#include <string>

#include "records/global_prefs.h"
#include "records/host_info.h"
#include "records/proxy_info.h"

struct APP_INIT_DATA {
    int major_version = 0;
    int minor_version = 0;
    int release = 0;
    int app_version = 0;
    char app_name[256] = {};
    char symstore[256] = {};
    char acct_mgr_url[256] = {};
    std::string project_preferences;   // raw XML; empty when none
    int userid = 0;
    int teamid = 0;
    int hostid = 0;
    char user_name[256] = {};
    char team_name[256] = {};
    char project_dir[256] = {};
    char kavro_dir[256] = {};
    char wu_name[256] = {};
    char result_name[256] = {};
    char authenticator[256] = {};
    int slot = 0;
    int client_pid = 0;   // 0 when the client gave none
    double user_total_credit = 0;
    double user_expavg_credit = 0;
    double host_total_credit = 0;
    double host_expavg_credit = 0;
    double resource_share_fraction = 0;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time = 0;
    bool using_sandbox = false;
    bool vm_extensions_disabled = false;
    double rsc_fpops_est = 0;
    double rsc_fpops_bound = 0;
    double rsc_memory_bound = 0;
    double rsc_disk_bound = 0;
    double computation_deadline = 0;
    double fraction_done_start = 0;
    double fraction_done_end = 0;
    char gpu_type[64] = {};
    int gpu_device_num = -1;
    int gpu_opencl_dev_index = -1;
    double gpu_usage = 0;
    double ncpus = 0;
    bool vbox_window = false;
    double checkpoint_period = 0;
    int shm_key = 0;   // -1: the file-backed segment
    double wu_cpu_time = 0;
};

// Reads an init data document from f's current position into aid, which
// starts again from a fresh record (with fraction_done_end 1).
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
