/*
 * Moves a host description between memory and XML, and its benchmark figures to and from a small
 * line-based file. Construction empties the record; both parsers then overwrite just the fields
 * they meet, so anything absent from the input keeps its earlier value. Text is held unescaped in
 * memory, and several strings are escaped on the way out. The XML parser expects its reader to
 * stand just past the start tag, while the benchmark parser consumes the start line itself.
 */
#include "records/host_info.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "support/xml_escape.h"
#include "support/xml_reader.h"

HOST_INFO::HOST_INFO() {
    // clear_host_info touches neither the coprocessor list nor the OpenCL slots, so a new record
    // has to clear them here.
    coprocs.clear();
    for (OPENCL_CPU_PROP& p : opencl_cpu_prop) p.clear();
    clear_host_info();
}

// Strings are emptied by their first byte alone; the bytes after it stay, as do the contents of
// the OpenCL slots, which a count of 0 takes out of use.
void HOST_INFO::clear_host_info() {
    timezone = 0;
    domain_name[0] = 0;
    reserved[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    product_name[0] = 0;
    mac_address[0] = 0;
    virtualbox_version[0] = 0;
    num_opencl_cpu_platforms = 0;
}

namespace {

// Takes the absolute value, so -2.5e9 is stored as 2.5e9. The result says whether the tag matched,
// which lets parse move on to the next name.
bool read_magnitude(XML_READER& xp, const char* name, double& field) {
    if (!xp.read_double(name, field)) return false;
    field = fabs(field);
    return true;
}

void to_lower(char* text) {
    // tolower is undefined for negative values other than EOF, so bytes above 127 must go through
    // unsigned char where char is signed.
    for (char* p = text; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
}

}  // namespace

int HOST_INFO::parse(XML_READER& xp, bool benchmarks_only) {
    while (!xp.next_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.tag_is("/host_info")) return 0;
        if (read_magnitude(xp, "p_fpops", p_fpops)) continue;
        if (read_magnitude(xp, "p_iops", p_iops)) continue;
        if (read_magnitude(xp, "p_membw", p_membw)) continue;
        if (xp.read_double("p_calculated", p_calculated)) continue;
        if (xp.read_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (xp.read_text("host_cpid", host_cpid, sizeof(host_cpid))) continue;
        // The split between the two modes: fields handled above are read in both, those below in a
        // full parse only. In benchmark mode elements such as coprocs are not handed on, and their
        // inner tags pass through this loop one by one.
        if (benchmarks_only) continue;

        if (xp.read_int("timezone", timezone)) continue;
        if (xp.read_text("domain_name", domain_name, sizeof(domain_name))) continue;
        if (xp.read_text("ip_addr", ip_addr, sizeof(ip_addr))) continue;
        if (xp.read_int("p_ncpus", p_ncpus)) continue;
        if (xp.read_text("p_vendor", p_vendor, sizeof(p_vendor))) continue;
        if (xp.read_text("p_model", p_model, sizeof(p_model))) continue;
        if (xp.read_text("p_features", p_features, sizeof(p_features))) {
            to_lower(p_features);
            continue;
        }
        if (xp.read_double("m_nbytes", m_nbytes)) continue;
        if (xp.read_double("m_cache", m_cache)) continue;
        if (xp.read_double("m_swap", m_swap)) continue;
        if (xp.read_double("d_total", d_total)) continue;
        if (xp.read_double("d_free", d_free)) continue;
        if (xp.read_text("os_name", os_name, sizeof(os_name))) continue;
        if (xp.read_text("os_version", os_version, sizeof(os_version))) continue;
        if (xp.read_text("virtualbox_version", virtualbox_version, sizeof(virtualbox_version))) {
            continue;
        }
        if (xp.tag_is("coprocs")) {
            coprocs.parse(xp);
            continue;
        }
        if (xp.tag_is("opencl_cpu_prop")) {
            if (num_opencl_cpu_platforms < MAX_OPENCL_CPU_PLATFORMS) {
                OPENCL_CPU_PROP& next = opencl_cpu_prop[num_opencl_cpu_platforms];
                // A slot is counted only after its parse succeeds, so a failed element leaves the
                // count alone and the next one reuses the same slot. Clearing first removes what a
                // failed attempt left.
                next.clear();
                if (next.parse(xp) == 0) num_opencl_cpu_platforms++;
            } else {
                // With four platforms stored, the element is skipped whole; otherwise its inner
                // tags would come back through this loop and be matched against host fields.
                xp.skip_element(xp.current_tag, false, "HOST_INFO::parse");
            }
            continue;
        }
        // Any other tag is passed over; its contents are read as tokens.
    }
    return -112;
}

int HOST_INFO::write(MIO_STREAM& out, bool include_network_identity,
                     bool include_coprocessors) const {
    char vendor[265], model[256], features[1024], os[256], os_ver[256];
    xml_escape_text(p_vendor, vendor, sizeof(vendor));
    xml_escape_text(p_model, model, sizeof(model));
    xml_escape_text(p_features, features, sizeof(features));
    xml_escape_text(os_name, os, sizeof(os));
    xml_escape_text(os_version, os_ver, sizeof(os_ver));

    out.print("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (include_network_identity) {
        out.print("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n", domain_name,
                  ip_addr);
    }
    out.print(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        host_cpid, p_ncpus, vendor, model, features, p_fpops, p_iops, p_membw, p_calculated,
        p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap, d_total, d_free, os,
        os_ver);
    if (product_name[0]) {
        char product[256];
        xml_escape_text(product_name, product, sizeof(product));
        out.print("    <product_name>%s</product_name>\n", product);
    }
    if (mac_address[0]) out.print("    <mac_address>%s</mac_address>\n", mac_address);
    if (virtualbox_version[0]) {
        char vbox[256];
        xml_escape_text(virtualbox_version, vbox, sizeof(vbox));
        out.print("    <virtualbox_version>%s</virtualbox_version>\n", vbox);
    }
    if (include_coprocessors) coprocs.write(out, false);
    // The count is a public field, so it is capped before it indexes the array: 6 would write four
    // entries, a negative count none.
    int n = num_opencl_cpu_platforms;
    if (n > MAX_OPENCL_CPU_PLATFORMS) n = MAX_OPENCL_CPU_PLATFORMS;
    for (int i = 0; i < n; i++) opencl_cpu_prop[i].write(out);
    out.print("</host_info>\n");
    return 0;
}

int HOST_INFO::write_cpu_benchmarks(FILE* f) const {
    fprintf(f,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}

namespace {

// The finite number right after tag in line, if the line holds the tag.
bool number_after_tag(const char* line, const char* tag, double& out) {
    const char* p = strstr(line, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end = nullptr;
    // strtod sets errno on a range error but does not reset it on success, so an old error would
    // reject a good number.
    errno = 0;
    double value = strtod(p, &end);
    // Text without a number, 1e999 and nan all leave out untouched, yet the result is still true
    // because the tag was found and the line is done with.
    if (end != p && errno == 0 && isfinite(value)) out = value;
    return true;
}

}  // namespace

int HOST_INFO::parse_cpu_benchmarks(FILE* f) {
    char line[256];
    if (!fgets(line, sizeof(line), f)) return 0;   // the start tag
    while (fgets(line, sizeof(line), f)) {
        // Tested before the values, so a number on the same line as the end tag is not read, and
        // lines after it are never reached.
        if (strstr(line, "</cpu_benchmarks>")) break;
        if (strstr(line, "<cpu_benchmarks>")) continue;
        if (number_after_tag(line, "<p_fpops>", p_fpops)) continue;
        if (number_after_tag(line, "<p_iops>", p_iops)) continue;
        if (number_after_tag(line, "<p_membw>", p_membw)) continue;
        if (number_after_tag(line, "<p_calculated>", p_calculated)) continue;
        number_after_tag(line, "<m_cache>", m_cache);
    }
    return 0;
}
