#include "driver/side_channels.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_runtime/app_init_data.h"
#include "driver/job_actions.h"
#include "driver/wrapper_prefix.h"
#include "support/clock.h"
#include "support/error_text.h"
#include "support/file_util.h"
#include "vbox/vbox_machine.h"

void read_fraction_done(double& fraction_done, const VBOX_MACHINE& vm) {
    FILE* f = kavro_fopen(vm.fraction_done_filename.c_str(), "r");
    if (!f) return;
    // Only the end matters: the guest appends its progress line by line.
    if (fseek(f, -32, SEEK_END) != 0) fseek(f, 0, SEEK_SET);
    double candidate = 0;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        char* end = nullptr;
        double value = strtod(line, &end);
        if (end != line) candidate = value;
    }
    fclose(f);
    if (candidate < 0) candidate = 0;
    if (candidate > 1) candidate = 1;
    fraction_done = candidate;
}

void check_trickle_triggers(const VBOX_MACHINE& vm, JOB_ACTIONS& actions) {
    for (const std::string& name : vm.trickle_trigger_files) {
        std::string path = "shared/" + name;
        if (!kavro_file_exists(path.c_str())) continue;
        std::string text;
        int retval = read_file_into_string(path.c_str(), text, 0, false);
        if (retval) {
            fprintf(stderr, "%s can't read trickle trigger file %s\n", WRAPPER_PREFIX().text, name.c_str());
        } else {
            retval = actions.send_trickle_up(name, text);
            if (retval) {
                fprintf(stderr, "%s kavro_send_trickle_up() failed: %s\n", WRAPPER_PREFIX().text,
                        kavro_error_text(retval));
            } else {
                fprintf(stderr, "%s sent trickle-up of variety %s\n", WRAPPER_PREFIX().text, name.c_str());
            }
        }
        remove_file_retrying(path.c_str());
    }
}

void check_trickle_period(DRIVER_STATE& state, JOB_ACTIONS& actions) {
    if (state.elapsed_time - state.last_trickle_time < state.trickle_period) return;
    state.last_trickle_time = state.elapsed_time;
    fprintf(stderr, "%s Status Report: Trickle-Up Event.\n", WRAPPER_PREFIX().text);
    char text[256];
    snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", state.last_trickle_time);
    int retval = actions.send_trickle_up("cpu_time", text);
    if (retval) {
        fprintf(stderr, "%s Sending Trickle-Up Event failed (%d).\n", WRAPPER_PREFIX().text, retval);
    }
}

bool check_completion_trigger(VBOX_MACHINE& vm, DRIVER_STATE& state, JOB_ACTIONS& actions) {
    if (state.completion_detected_time) {
        // The guest gets a minute after the trigger to finish writing its results.
        if (now_seconds() > state.completion_detected_time + 60) {
            actions.cleanup();
            actions.dump_hypervisor_logs(true);
            actions.finish(0);
            return true;
        }
        return false;
    }
    std::string path = "shared/" + vm.completion_trigger_file;
    if (kavro_file_exists(path.c_str())) state.completion_detected_time = now_seconds();
    return false;
}

std::string floppy_user_data(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm) {
    std::string text;
    if (!vm.enable_cern_dataformat) {
        if (read_file_into_string("init_data.xml", text, 0, false)) {
            fprintf(stderr, "%s can't write init_data.xml to floppy abstration device\n",
                    WRAPPER_PREFIX().text);
            text.clear();
        }
        return text;
    }
    char line[512];
    snprintf(line, sizeof(line), "KAVRO_USERNAME=%s\n", aid.user_name);
    text += line;
    snprintf(line, sizeof(line), "KAVRO_AUTHENTICATOR=%s\n", aid.authenticator);
    text += line;
    snprintf(line, sizeof(line), "KAVRO_USERID=%d\n", aid.userid);
    text += line;
    snprintf(line, sizeof(line), "KAVRO_HOSTID=%d\n", aid.hostid);
    text += line;
    snprintf(line, sizeof(line), "KAVRO_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
    text += line;
    snprintf(line, sizeof(line), "KAVRO_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
    text += line;
    return text;
}
