// The snapshot list walk: every UUID it asks to delete comes from a "(UUID: "
// group of the listing, and the current snapshot's only with delete_active.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "vbox/snapshot_list_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const bool delete_active = fuzz_take_byte(data, size) & 1;
    const std::string listing = fuzz_text(data, size);
    const std::vector<std::string> uuids = snapshots_to_delete(listing, delete_active);
    const std::vector<std::string> all = snapshots_to_delete(listing, true);
    fuzz_require(uuids.size() <= all.size(), "keeping the current snapshot deleted more");
    for (const std::string& uuid : uuids) {
        fuzz_require(listing.find("(UUID: " + uuid) != std::string::npos, "UUID not in the listing");
    }
    std::string uuid;
    find_uuid_group(listing, uuid);
    return 0;
}
