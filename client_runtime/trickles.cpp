/*
 * Exchanges trickles and upload requests through slot files, with flags in runtime_state() linking
 * the application's calls to the timer thread. Outgoing calls write their file first and then set
 * a pending flag, which the timer turns into a channel message. Incoming news makes the timer set
 * have_trickle_down or run handle_upload_file_status, whose list kavro_upload_status searches
 * under the same lock. The trickle-down channel is read only after kavro_receive_trickle_down or
 * kavro_upload_file has switched on the watch.
 */
#include "client_runtime/trickles.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_runtime/msg_prefix.h"
#include "client_runtime/runtime_state.h"
#include "client_runtime/timer_log.h"
#include "client_runtime/upload_status.h"
#include "support/bounded_string.h"
#include "support/error_codes.h"
#include "support/directory_util.h"
#include "support/file_util.h"

namespace {

constexpr const char UPLOAD_REQUEST_PREFIX[] = "kavro_ufr_";
constexpr const char UPLOAD_STATUS_PREFIX[] = "kavro_ufs_";

bool starts_with(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

}  // namespace

int kavro_send_trickle_up(const char* variety, const char* text) {
    // Opening with "wb" empties the file, so a new trickle replaces the one before it.
    FILE* f = kavro_fopen("trickle_up.xml", "wb");
    if (!f) return ERR_FOPEN;
    fprintf(f, "<variety>%s</variety>\n", variety ? variety : "");
    bool written = true;
    // Null or empty text skips the write and still counts as written.
    const size_t n = text ? strlen(text) : 0;
    if (n > 0) written = fwrite(text, 1, n, f) == n;
    // A buffered write can also fail only when the file is closed; a trickle
    // that did not reach the file must not be announced.
    if (fclose(f) != 0) written = false;
    if (!written) return ERR_WRITE;
    runtime_state().trickle_up_pending = true;
    return 0;
}

bool kavro_receive_trickle_down(char* buffer, size_t size) {
    RUNTIME_STATE& rs = runtime_state();
    rs.trickle_down_watch = true;
    if (!rs.have_trickle_down) return false;

    char slot_dir[4096];
    absolute_path("", slot_dir);
    DIR* dir = open_directory(slot_dir);
    std::string name;
    while (next_directory_entry(dir, name)) {
        if (name.find("trickle_down") != std::string::npos) {
            copy_bounded(buffer, name.c_str(), size);
            close_directory(dir);
            return true;
        }
    }
    // Only a listing without a match clears the flag. After a match the next call lists again and
    // can return the same name until the caller removes that file.
    rs.have_trickle_down = false;
    close_directory(dir);
    return false;
}

int kavro_upload_file(const char* name) {
    char path[4096];
    snprintf(path, sizeof path, "%s%s", UPLOAD_REQUEST_PREFIX, name ? name : "");
    FILE* f = kavro_fopen(path, "w");
    if (!f) return ERR_FOPEN;
    fclose(f);
    RUNTIME_STATE& rs = runtime_state();
    rs.upload_request_pending = true;
    // The client's answer about the upload comes over the trickle-down channel, which is not read
    // without this.
    rs.trickle_down_watch = true;
    return 0;
}

int kavro_upload_status(const char* name) {
    RUNTIME_STATE& rs = runtime_state();
    WORKER_SIDE_LOCK guard(rs.upload_status_lock);
    for (const UPLOAD_FILE_STATUS& entry : rs.upload_statuses) {
        // A null name matches no entry and ends as ERR_NOT_FOUND.
        if (name && entry.name == name) return entry.status;
    }
    return ERR_NOT_FOUND;
}

bool parse_upload_status_line(const char* line, int& status) {
    const char* tag = strstr(line, "<status>");
    if (!tag) return false;
    // strtol sets errno on overflow but never resets it, so an old value would look like a
    // failure. The range test catches what fits a 64-bit long but not an int, such as 3000000000.
    errno = 0;
    long value = strtol(tag + strlen("<status>"), nullptr, 0);
    if (errno != 0 || value < INT_MIN || value > INT_MAX) return false;
    status = static_cast<int>(value);
    return true;
}

void handle_upload_file_status() {
    RUNTIME_STATE& rs = runtime_state();
    char slot_dir[4096];
    absolute_path("", slot_dir);
    DIR* dir = open_directory(slot_dir);
    std::string entry;
    while (next_directory_entry(dir, entry)) {
        if (!starts_with(entry, UPLOAD_STATUS_PREFIX)) continue;
        // "kavro_ufs_result.zip" gives the logical name "result.zip".
        const std::string logical_name = entry.substr(strlen(UPLOAD_STATUS_PREFIX));
        const std::string path = std::string(slot_dir) + "/" + entry;
        FILE* f = kavro_fopen(path.c_str(), "r");
        if (!f) {
            timer_log("%s handle_file_upload_status: can't open %s\n", KAVRO_PREFIX().text, entry.c_str());
            continue;
        }
        char line[256];
        const bool have_line = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        int status = 0;
        if (have_line && parse_upload_status_line(line, status)) {
            // Held only for the append, so file reading does not keep kavro_upload_status waiting.
            std::lock_guard<std::mutex> guard(rs.upload_status_lock);
            rs.upload_statuses.push_back(UPLOAD_FILE_STATUS{logical_name, status});
            continue;
        }
        timer_log("%s handle_upload_file_status: can't parse %s\n", KAVRO_PREFIX().text,
                  have_line ? line : entry.c_str());
    }
    close_directory(dir);
}
