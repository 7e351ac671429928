// The host's coprocessor list (element "coprocs").
#pragma once

#include "records/coproc.h"
#include "records/record_io.h"

constexpr int MAX_COPROC_TYPES = 8;

struct COPROCS {
    // Entries in use; entry 0 is always the "CPU" entry.
    int type_count;
    COPROC coprocs[MAX_COPROC_TYPES];
    // The full records of the vendor kinds; the list holds their common part.
    COPROC_CUDA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL_GPU intel_gpu;

    // Clears everything and leaves the one "CPU" entry.
    void clear();
    // Appends an entry; ignored (returns false) when all eight are in use.
    bool add(const COPROC& entry);
    // After the "coprocs" start tag: 0 at "/coprocs", -112 at end of input.
    // Faulty entries are dropped (a plain "coproc" with a message).
    int parse(XML_READER& xp);
    // Every entry but the CPU; vendor kinds as their full record. for_request
    // adds the work-request fields and leaves out the CUDA PCI records.
    void write(MIO_STREAM& out, bool for_request) const;
};
