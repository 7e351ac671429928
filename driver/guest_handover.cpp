#include "driver/guest_handover.h"

#include <cstdio>

#include "client_runtime/app_init_data.h"
#include "driver/job_actions.h"
#include "driver/side_channels.h"
#include "machine/wrapper_prefix.h"
#include "support/file_util.h"
#include "vbox/vbox_machine.h"

void set_floppy_image(const APP_INIT_DATA& aid, VBOX_MACHINE& vm, JOB_ACTIONS& actions) {
    if (!vm.enable_floppyio) return;
    actions.write_floppy(floppy_user_data(aid, vm));
}

void set_web_graphics_url(const VBOX_MACHINE& vm, JOB_ACTIONS& actions) {
    for (const PORT_FORWARD& forward : vm.port_forwards) {
        if (forward.guest_port != vm.pf_guest_port) continue;
        char url[256];
        snprintf(url, sizeof(url), "http://localhost:%d", forward.host_port);
        actions.set_web_graphics_url(url);
        return;
    }
}

void set_remote_desktop_info(const VBOX_MACHINE& vm, JOB_ACTIONS& actions) {
    if (!vm.remote_desktop_port) return;
    FILE* f = kavro_fopen("vbox_remote_desktop.xml", "w");
    if (f) {
        fprintf(f, "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n", vm.remote_desktop_port);
        fclose(f);
    } else {
        fprintf(stderr, "%s can't write vbox_remote_desktop.xml\n", WRAPPER_PREFIX().text);
    }
    char addr[256];
    snprintf(addr, sizeof(addr), "localhost:%d", vm.remote_desktop_port);
    actions.set_remote_desktop_addr(addr);
}
