/*
 * Reads and writes PCI addresses and plain coprocessor entries as XML, and gives the vendor
 * records their shared tag reader and request fields. Both parsers clear the record first, so a
 * field without a tag is zero, then take tags up to their own end tag. An unknown element is
 * skipped whole, which lets newer input pass.
 */
#include "records/coproc.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/xml_reader.h"

// The comparison is exact, including case, and any other text counts as COPROC_KIND_OTHER. type
// must not be null.
COPROC_KIND coproc_kind(const char* type) {
    if (!strcmp(type, "CUDA") || !strcmp(type, "NVIDIA")) return COPROC_KIND_CUDA;
    if (!strcmp(type, "ATI")) return COPROC_KIND_ATI;
    if (!strcmp(type, "intel_gpu")) return COPROC_KIND_INTEL;
    return COPROC_KIND_OTHER;
}

void PCI_INFO::clear() {
    bus_id = 0;
    device_id = 0;
    domain_id = 0;
}

int PCI_INFO::parse(XML_READER& xp) {
    clear();
    while (!xp.next_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.tag_is("/pci_info")) return 0;
        if (xp.read_int("bus_id", bus_id)) continue;
        if (xp.read_int("device_id", device_id)) continue;
        if (xp.read_int("domain_id", domain_id)) continue;
        xp.skip_element(xp.current_tag, false, "PCI_INFO::parse");
    }
    return -112;
}

void PCI_INFO::write(MIO_STREAM& out) const {
    out.print(
        "<pci_info>\n"
        "   <bus_id>%d</bus_id>\n"
        "   <device_id>%d</device_id>\n"
        "   <domain_id>%d</domain_id>\n"
        "</pci_info>\n",
        bus_id, device_id, domain_id);
}

void COPROC::clear() {
    // Zeroing the bytes is right only while the struct stays plain data. The size is that of
    // COPROC, so on a vendor record this clears just the common part.
    memset(this, 0, sizeof(COPROC));
}

bool COPROC::parse_common_tag(XML_READER& xp) {
    // The chain stops at the first reader that accepts the tag, so at most one field is set per
    // call.
    return xp.read_int("count", count) || xp.read_double("peak_flops", peak_flops) ||
           xp.read_bool("have_cuda", have_cuda) || xp.read_bool("have_cal", have_cal) ||
           xp.read_bool("have_opencl", have_opencl) ||
           xp.read_double("available_ram", available_ram) ||
           xp.read_double("req_secs", req_secs) ||
           xp.read_double("req_instances", req_instances) ||
           xp.read_double("estimated_delay", estimated_delay);
}

void COPROC::write_request_fields(MIO_STREAM& out) const {
    out.print(
        "   <req_secs>%f</req_secs>\n"
        "   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        req_secs, req_instances, estimated_delay);
}

namespace {

// "0 1 3" -> device numbers; at most max of them are kept.
int split_device_nums(const char* text, int* nums, int max) {
    int n = 0;
    const char* p = text;
    while (n < max) {
        char* end = nullptr;
        errno = 0;
        long value = strtol(p, &end, 10);
        // strtol leaves end at the start when it finds no number, which ends the loop at the end
        // of the text or at a stray word.
        if (end == p) break;
        nums[n++] = static_cast<int>(value);
        p = end;
    }
    return n;
}

}  // namespace

int COPROC::parse(XML_READER& xp) {
    clear();
    char buf[1024];
    while (!xp.next_tag()) {
        if (!xp.token_is_tag) continue;
        // An entry without a type is refused even though it is properly closed.
        if (xp.tag_is("/coproc")) return type[0] ? 0 : -112;
        if (xp.read_text("type", type, sizeof(type))) continue;
        if (xp.read_int("count", count)) continue;
        if (xp.read_double("peak_flops", peak_flops)) continue;
        if (xp.read_text("device_nums", buf, sizeof(buf))) {
            device_num_count = split_device_nums(buf, device_nums, MAX_COPROC_DEVICE_NUMS);
            continue;
        }
        xp.skip_element(xp.current_tag, false, "COPROC::parse");
    }
    return -112;
}

void COPROC::write(MIO_STREAM& out, bool for_request) const {
    out.print("<coproc>\n   <type>%s</type>\n   <count>%d</count>\n", type, count);
    // Request fields go out only in a request, and the OpenCL part only when have_opencl is set,
    // whatever opencl_prop holds.
    if (for_request) write_request_fields(out);
    if (have_opencl) opencl_prop.write(out, "coproc_opencl");
    out.print("</coproc>\n");
}
