// A tiny program for the stand-in's own tests: it finds the segment the way
// an application does (shm_key in init_data.xml; -1 means kavro_mmap_file),
// then answers over the channels.
//
//   test_peer echo       sends "<ready/>" on status, a graphics URL, and a
//                        trickle-up with an upload request; then echoes every
//                        control, heartbeat and trickle_down message on
//                        status ("control: ...", ...); "<quit/>" ends it with
//                        0, "<abort/>" with 194
//   test_peer watch_pid  exits with 42 once the client_pid process is gone
//
// Either mode gives up after 10 seconds (exit 3); no segment: exit 4.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "client_runtime/shm_channels.h"
#include "client_runtime/shm_segment.h"
#include "support/clock.h"

namespace {

int element_value(const std::string& doc, const std::string& name, int missing) {
    size_t p = doc.find("<" + name + ">");
    if (p == std::string::npos) return missing;
    return atoi(doc.c_str() + p + name.size() + 2);
}

// Waits until the status channel is free, then sends.
void send_status(SHM_CHANNELS* ch, const std::string& text) {
    for (int i = 0; i < 500 && !try_send(ch->status, text.c_str()); ++i) kavro_sleep(0.01);
}

int echo(SHM_CHANNELS* ch) {
    send_status(ch, "<ready/>");
    try_send(ch->graphics_info, "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    std::ofstream("trickle_up.xml") << "<variety>test</variety>\nbody\n";
    std::ofstream("kavro_ufr_result.zip");
    try_send(ch->trickle_up, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    char buf[SHM_CHANNEL_SIZE];
    for (int tick = 0; tick < 1000; ++tick) {
        if (try_receive(ch->control, buf)) {
            send_status(ch, std::string("control: ") + buf);
            if (strstr(buf, "<quit/>")) return 0;
            if (strstr(buf, "<abort/>")) return 194;
        }
        if (try_receive(ch->heartbeat, buf)) send_status(ch, std::string("heartbeat: ") + buf);
        if (try_receive(ch->trickle_down, buf)) send_status(ch, std::string("trickle_down: ") + buf);
        kavro_sleep(0.01);
    }
    return 3;
}

int watch_pid(int client_pid) {
    for (int tick = 0; tick < 1000; ++tick) {
        if (kill(client_pid, 0) != 0 && errno == ESRCH) return 42;
        kavro_sleep(0.01);
    }
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ifstream in("init_data.xml");
    std::stringstream doc;
    doc << in.rdbuf();
    if (strcmp(argv[1], "watch_pid") == 0) return watch_pid(element_value(doc.str(), "client_pid", 0));

    int key = element_value(doc.str(), "shm_key", 0);
    void* address = nullptr;
    int retval = key == -1 ? attach_shmem_mmap("kavro_mmap_file", &address) : attach_shmem(key, &address);
    if (retval || !address) return 4;
    return echo(static_cast<SHM_CHANNELS*>(address));
}
