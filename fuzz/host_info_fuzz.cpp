// HOST_INFO with its coprocessor list and OpenCL records, read after the
// "host_info" start tag, and the plain-file benchmark reader. What is written
// reads back, and after one such round the record no longer changes (the first
// round may normalise: a refused element can leave raw text in its field).
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/record_text.h"
#include "records/host_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const uint8_t mode = fuzz_take_byte(data, size);
    const std::string text = fuzz_text(data, size);

    std::unique_ptr<HOST_INFO> host(new HOST_INFO);
    parse_from_text(text, [&](XML_READER& xp) { return host->parse(xp, mode & 1); });
    fuzz_require(host->coprocs.type_count >= 1 && host->coprocs.type_count <= MAX_COPROC_TYPES,
                 "coprocessor count out of range");
    fuzz_require(host->num_opencl_cpu_platforms >= 0 &&
                     host->num_opencl_cpu_platforms <= MAX_OPENCL_CPU_PLATFORMS,
                 "OpenCL CPU platform count out of range");

    auto write_all = [&](const HOST_INFO& h) {
        return write_to_text([&](MIO_STREAM& out) { return h.write(out, true, true); });
    };
    const std::string first = write_all(*host);
    // The network identity, host_cpid and the coprocessor texts are written as
    // stored, unescaped, so markup in them breaks the document, and entities
    // in them are undone once more on every reading; a text too long for its
    // field cannot be read back. None of these is expected to survive a round
    // trip. (Markup reaches a field from CDATA, or from a refused text
    // element, which leaves the token it read in the field.)
    const bool comparable = text.find('&') == std::string::npos && !has_markup_line(first) &&
                            !has_text_longer_than(first, 255);
    auto round = [&](const std::string& written) {
        std::unique_ptr<HOST_INFO> again(new HOST_INFO);
        const int status = parse_from_text(after_start_tag(written),
                                           [&](XML_READER& xp) { return again->parse(xp); });
        fuzz_require(status == 0, "written host_info does not read back");
        return write_all(*again);
    };
    if (comparable) {
        // The first round may normalise (a refused element can have left raw
        // text in its field); after it nothing may change.
        const std::string second = round(first);
        fuzz_require_equal(second, round(second), "host_info changed on a write-read-write");
    }

    FILE* f = fuzz_memory_file(data, size);
    host->parse_cpu_benchmarks(f);
    fclose(f);
    return 0;
}
