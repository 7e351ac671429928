// Upload-status files ("kavro_ufs_" + logical name) from any bytes: the first
// line's status is taken, or the file is logged and skipped.
#include <cstring>
#include <mutex>
#include <string>

#include "client_runtime/runtime_state.h"
#include "client_runtime/upload_status.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const std::string text = fuzz_text(data, size);
    int status = 12345;
    if (!parse_upload_status_line(text.c_str(), status)) {
        fuzz_require(status == 12345, "status changed on a refused line");
    }

    fuzz_write_file("kavro_ufs_result.zip", data, size);
    RUNTIME_STATE& rs = runtime_state();
    {
        std::lock_guard<std::mutex> guard(rs.upload_status_lock);
        rs.upload_statuses.clear();
    }
    handle_upload_file_status();
    std::lock_guard<std::mutex> guard(rs.upload_status_lock);
    fuzz_require(rs.upload_statuses.size() <= 1, "one file gave several statuses");
    if (!rs.upload_statuses.empty()) {
        fuzz_require(rs.upload_statuses[0].name == "result.zip", "logical name not kept");
    }
    rs.upload_statuses.clear();
    return 0;
}
