/*
 * Sends the guest its user data and turns the port numbers in a MACHINE_STATUS into localhost
 * addresses for the client. The functions keep no state of their own, so the status passed in must
 * already hold the ports in effect.
 */
#include "driver/guest_handover.h"

#include <cstdio>

#include "driver/driver_job.h"
#include "driver/side_channels.h"
#include "machine/wrapper_prefix.h"
#include "support/file_util.h"

void set_floppy_image(DRIVER_JOB& job) {
    if (!job.config.enable_floppyio) return;
    std::string text = floppy_user_data(job.aid, job.config);
    if (text.size() > FLOPPY_USER_DATA_LIMIT) {
        // The floppy's message area holds no more; the guest gets the head.
        fprintf(stderr, "%s WARNING: the user data is %zu bytes; the floppy carries only its first %zu bytes\n",
                WRAPPER_PREFIX().text, text.size(), FLOPPY_USER_DATA_LIMIT);
    }
    // The whole text is passed on even above the limit: 15000 bytes cause the warning and are
    // still handed over as 15000.
    job.machine.send_floppy(text);
}

void set_web_graphics_url(int pf_guest_port, const MACHINE_STATUS& machine, CLIENT_LINK& client) {
    for (const PORT_FORWARD& forward : machine.port_forwards) {
        if (forward.guest_port != pf_guest_port) continue;
        char url[256];
        snprintf(url, sizeof(url), "http://localhost:%d", forward.host_port);
        client.set_web_graphics_url(url);
        return;
    }
}

void set_remote_desktop_info(const MACHINE_STATUS& machine, CLIENT_LINK& client) {
    // Port 0 means there is no remote desktop, so neither the file nor the address is produced.
    if (!machine.remote_desktop_port) return;
    FILE* f = kavro_fopen("vbox_remote_desktop.xml", "w");
    if (f) {
        fprintf(f, "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n", machine.remote_desktop_port);
        fclose(f);
    } else {
        fprintf(stderr, "%s can't write vbox_remote_desktop.xml\n", WRAPPER_PREFIX().text);
    }
    char addr[256];
    snprintf(addr, sizeof(addr), "localhost:%d", machine.remote_desktop_port);
    client.set_remote_desktop_addr(addr);
}
