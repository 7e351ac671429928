/*
 * Manages the lifetime of the init data record: construction, deep copy, reset and release, plus
 * the process-wide instance and the call that hands out copies of it. The one resource freed by
 * hand is the project_preferences text, so the constructors set that pointer to null before
 * anything else touches it. Copy construction goes through assignment, which frees the old text
 * and duplicates the new. Assignment and clear both list the fields one by one, so a field added
 * to the struct must be added to both.
 */
#include "client_runtime/app_init_data.h"

#include <stdlib.h>
#include <string.h>

#include "support/bounded_string.h"

APP_INIT_DATA kavro_app_init_data;

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    clear();
}

// The null matters: assignment frees the current project_preferences first, and without it would
// free an uninitialized pointer.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
    *this = other;
}

APP_INIT_DATA::~APP_INIT_DATA() {
    free_project_preferences();
}

// Setting null afterwards makes a second call, or the destructor after a call, harmless, since
// free accepts null. The text must come from malloc or strdup, never from new.
void APP_INIT_DATA::free_project_preferences() {
    free(project_preferences);
    project_preferences = nullptr;
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& a) {
    // Without this check a self-assignment would free the preferences text and then try to
    // duplicate it.
    if (this == &a) return *this;

    major_version = a.major_version;
    minor_version = a.minor_version;
    release = a.release;
    app_version = a.app_version;
    // sizeof gives the full capacity, 256 here and 64 for gpu_type, because these fields are
    // arrays inside the struct. It would give a pointer's size if one became a char pointer.
    copy_bounded(app_name, a.app_name, sizeof(app_name));
    copy_bounded(symstore, a.symstore, sizeof(symstore));
    copy_bounded(acct_mgr_url, a.acct_mgr_url, sizeof(acct_mgr_url));

    // The copy owns its own preferences text. strdup failing leaves none.
    free_project_preferences();
    if (a.project_preferences) project_preferences = strdup(a.project_preferences);

    userid = a.userid;
    teamid = a.teamid;
    hostid = a.hostid;
    copy_bounded(user_name, a.user_name, sizeof(user_name));
    copy_bounded(team_name, a.team_name, sizeof(team_name));
    copy_bounded(project_dir, a.project_dir, sizeof(project_dir));
    copy_bounded(kavro_dir, a.kavro_dir, sizeof(kavro_dir));
    copy_bounded(wu_name, a.wu_name, sizeof(wu_name));
    copy_bounded(result_name, a.result_name, sizeof(result_name));
    copy_bounded(authenticator, a.authenticator, sizeof(authenticator));
    slot = a.slot;
    client_pid = a.client_pid;
    user_total_credit = a.user_total_credit;
    user_expavg_credit = a.user_expavg_credit;
    host_total_credit = a.host_total_credit;
    host_expavg_credit = a.host_expavg_credit;
    resource_share_fraction = a.resource_share_fraction;
    host_info = a.host_info;
    proxy_info = a.proxy_info;
    global_preferences = a.global_preferences;
    starting_elapsed_time = a.starting_elapsed_time;
    using_sandbox = a.using_sandbox;
    vm_extensions_disabled = a.vm_extensions_disabled;
    rsc_fpops_est = a.rsc_fpops_est;
    rsc_fpops_bound = a.rsc_fpops_bound;
    rsc_memory_bound = a.rsc_memory_bound;
    rsc_disk_bound = a.rsc_disk_bound;
    computation_deadline = a.computation_deadline;
    fraction_done_start = a.fraction_done_start;
    fraction_done_end = a.fraction_done_end;
    copy_bounded(gpu_type, a.gpu_type, sizeof(gpu_type));
    gpu_device_num = a.gpu_device_num;
    gpu_opencl_dev_index = a.gpu_opencl_dev_index;
    gpu_usage = a.gpu_usage;
    ncpus = a.ncpus;
    vbox_window = a.vbox_window;
    checkpoint_period = a.checkpoint_period;
    shm_key = a.shm_key;
    wu_cpu_time = a.wu_cpu_time;
    return *this;
}

void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    // Text fields are emptied by ending them at the first byte; the rest of each array keeps its
    // old contents.
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    kavro_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear_host_info();
    proxy_info.clear();
    global_preferences.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = 0;
    // Minus one means no device, since 0 is a usable index.
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// Plain assignment, so aid must already be constructed; its old preferences text is freed and it
// receives its own copy, which later changes to the global do not affect. No lock is taken here.
int kavro_get_init_data(APP_INIT_DATA& aid) {
    aid = kavro_app_init_data;
    return 0;
}
