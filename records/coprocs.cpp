/*
 * Keeps the host's coprocessors as a short list plus one full record for each vendor kind. Reading
 * fills the vendor record first and then copies its common part into the list; writing walks the
 * list and uses the type name to pick the full record again. The list therefore sets the order and
 * the vendor records supply the detail.
 */
#include "records/coprocs.h"

#include <stdio.h>
#include <string.h>

#include "support/xml_reader.h"

void COPROCS::clear() {
    for (COPROC& c : coprocs) c.clear();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
    // Has to follow the clearing loop, which would otherwise take the name away again.
    snprintf(coprocs[0].type, sizeof(coprocs[0].type), "%s", "CPU");
    type_count = 1;
}

bool COPROCS::add(const COPROC& entry) {
    if (type_count >= MAX_COPROC_TYPES) return false;
    // Stores a copy of the common part only, so later changes to a vendor record do not reach the
    // list.
    coprocs[type_count++] = entry;
    return true;
}

int COPROCS::parse(XML_READER& xp) {
    clear();
    while (!xp.next_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.tag_is("/coprocs")) return 0;
        if (xp.tag_is("coproc_cuda")) {
            if (nvidia.parse(xp)) {
                // Removes the half-read fields; the list is left as it was and reading goes on.
                nvidia.clear();
            } else {
                add(nvidia);
            }
            continue;
        }
        if (xp.tag_is("coproc_ati")) {
            if (ati.parse(xp)) {
                ati.clear();
            } else {
                add(ati);
            }
            continue;
        }
        if (xp.tag_is("coproc_intel_gpu")) {
            if (intel_gpu.parse(xp)) {
                intel_gpu.clear();
            } else {
                add(intel_gpu);
            }
            continue;
        }
        if (xp.tag_is("coproc")) {
            COPROC entry;
            int retval = entry.parse(xp);
            if (retval) {
                fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
            } else {
                add(entry);
            }
            continue;
        }
    }
    return -112;
}

void COPROCS::write(MIO_STREAM& out, bool for_request) const {
    out.print("    <coprocs>\n");
    int n = type_count < MAX_COPROC_TYPES ? type_count : MAX_COPROC_TYPES;
    // Starts at 1 to pass over the CPU entry.
    for (int i = 1; i < n; i++) {
        switch (coproc_kind(coprocs[i].type)) {
            case COPROC_KIND_CUDA:
                nvidia.write(out, for_request);
                break;
            case COPROC_KIND_ATI:
                ati.write(out, for_request);
                break;
            case COPROC_KIND_INTEL:
                intel_gpu.write(out, for_request);
                break;
            case COPROC_KIND_OTHER:
                coprocs[i].write(out, for_request);
                break;
        }
    }
    out.print("    </coprocs>\n");
}
