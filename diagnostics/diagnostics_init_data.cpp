#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/diagnostics_state.h"
#include "support/xml_find.h"

namespace {

// The integer right after the tag; false when the conversion reports an error
// (out of range). Text that is not a number converts to 0 without an error.
bool port_after_tag(const char* line, const char* tag, int& port) {
    const char* p = strstr(line, tag);
    if (!p) return false;
    errno = 0;
    long value = strtol(p + strlen(tag), nullptr, 10);
    if (errno || value < INT_MIN || value > INT_MAX) return false;
    port = static_cast<int>(value);
    return true;
}

}  // namespace

void read_diagnostics_init_data(DIAGNOSTICS_STATE& s) {
    FILE* f = fopen("init_data.xml", "re");
    if (!f) return;
    char host[DIAG_NAME_SIZE] = "";
    int port = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (strstr(line, "</app_init_data>")) break;
        if (strstr(line, "<kavro_dir>")) {
            find_element_text(line, "<kavro_dir>", s.kavro_dir, sizeof s.kavro_dir);
        } else if (strstr(line, "<symstore>")) {
            find_element_text(line, "<symstore>", s.symstore, sizeof s.symstore);
        } else if (strstr(line, "<use_http_proxy/>")) {
            s.proxy_used = true;
        } else if (strstr(line, "<http_server_name>")) {
            find_element_text(line, "<http_server_name>", host, sizeof host);
        } else if (strstr(line, "<http_server_port>")) {
            port_after_tag(line, "<http_server_port>", port);
        }
    }
    fclose(f);
    if (s.proxy_used) {
        // Cut to the field's size like every other text here.
        int n = snprintf(s.proxy_address, sizeof s.proxy_address, "%s:%d", host, port);
        (void)n;
    }
}
