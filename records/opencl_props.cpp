/*
 * Reads OpenCL device descriptions from XML into flat records and prints them back as XML. Each
 * parse loop takes one tag at a time and offers it to the readers in turn; the first that accepts
 * it ends the round, and an unclaimed element is skipped whole. The CPU platform record hands its
 * nested element to the device record's parser, which consumes everything up to that element's end
 * tag. Neither parser resets its record, so clear() has to run first if absent elements are to
 * read as zero or empty. The version and revision numbers are never written, but worked out again
 * from the device version text on each parse.
 */
#include "records/opencl_props.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "records/int_text.h"
#include "support/xml_reader.h"

namespace {

// The 64-bit readers keep their value in a local of the reader's own type.
bool read_u64(XML_READER& xp, const char* name, uint64_t& field) {
    unsigned long long value = 0;
    if (!xp.read_ulonglong(name, value)) return false;
    field = static_cast<uint64_t>(value);
    return true;
}

bool read_int_as_bool(XML_READER& xp, const char* name, bool& field) {
    int value = 0;
    if (!xp.read_int(name, value)) return false;
    field = value != 0;
    return true;
}

// Counts that are 32-bit unsigned values on the platform, read as ints.
bool read_int_as_u32(XML_READER& xp, const char* name, unsigned long& field) {
    int value = 0;
    if (!xp.read_int(name, value)) return false;
    // The step through unsigned int keeps the value within 32 bits where unsigned long has 64: -1
    // becomes 4294967295 instead of being sign-extended to a far larger number.
    field = static_cast<unsigned int>(value);
    return true;
}

// "(...1214.3)" -> 121430: the number after the last "(", times 100.
int revision_of(const char* device_version) {
    char text[64];
    snprintf(text, sizeof(text), "%s", device_version);
    // The last parenthesis counts, so earlier ones in the version text do no harm. Without any,
    // the revision is 0.
    const char* paren = strrchr(text, '(');
    if (!paren) return 0;
    char* end = nullptr;
    double value = strtod(paren + 1, &end);
    // When strtod converts nothing it leaves end at its starting point, which tells "no number
    // here" from a real 0. Infinity and NaN, which strtod also accepts as text, are turned away
    // before the scaling.
    if (end == paren + 1 || !isfinite(value)) return 0;
    double scaled = value * 100.0;
    // The range is tested while the value is still a double, because converting an out-of-range
    // value to int is undefined.
    if (scaled > 2147483647.0 || scaled < -2147483648.0) return 0;
    // Rounding matters because a decimal fraction such as 1214.3 has no exact binary form: a
    // product falling just under 121430 would be truncated to 121429.
    return static_cast<int>(lround(scaled));
}

}  // namespace

void COPROC_OPENCL::clear() {
    memset(this, 0, sizeof(*this));
}

// Elements may come in any order, and one that is repeated goes through its reader again. The
// derived numbers are computed only at the end tag, when the device version is known wherever it
// stood. If the input ends first, the fields read so far stay set but the derived ones are not
// updated.
int COPROC_OPENCL::parse(XML_READER& xp, const char* end_tag) {
    while (!xp.next_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.tag_is(end_tag)) {
            // "OpenCL 1.2 ..." -> 102; a version whose number would not fit an
            // int stays unknown (0).
            int parts[2];
            // For "OpenCL 1.2 ..." the list reader starts at " 1.2 ...", skips the blank, reads 1
            // and 2 around the dot and ignores the rest; 1 * 100 + 2 gives 102. With fewer than
            // two numbers the field keeps its earlier value.
            if (strncmp(opencl_device_version, "OpenCL", 6) == 0 &&
                read_int_list(opencl_device_version + 6, '.', parts, 2) == 2) {
                combine_version(parts[0], 100, parts[1], 1, 0, opencl_version_number);
            }
            opencl_revision = revision_of(opencl_device_version);
            return 0;
        }
        if (xp.read_text("name", name, sizeof(name))) continue;
        if (xp.read_text("vendor", vendor, sizeof(vendor))) continue;
        if (xp.read_text("extensions", extensions, sizeof(extensions))) continue;
        if (xp.read_text("opencl_platform_version", opencl_platform_version,
                         sizeof(opencl_platform_version))) continue;
        if (xp.read_text("opencl_device_version", opencl_device_version,
                         sizeof(opencl_device_version))) continue;
        if (xp.read_text("opencl_driver_version", opencl_driver_version,
                         sizeof(opencl_driver_version))) continue;
        uint64_t id = 0;
        if (read_u64(xp, "vendor_id", id)) {
            // Only the low 32 bits are kept: an id of 4294967297 is stored as 1.
            vendor_id = static_cast<uint32_t>(id);
            continue;
        }
        if (read_u64(xp, "half_fp_config", half_fp_config)) continue;
        if (read_u64(xp, "single_fp_config", single_fp_config)) continue;
        if (read_u64(xp, "double_fp_config", double_fp_config)) continue;
        if (read_u64(xp, "execution_capabilities", execution_capabilities)) continue;
        if (read_u64(xp, "global_mem_size", global_mem_size)) continue;
        if (read_u64(xp, "local_mem_size", local_mem_size)) continue;
        if (read_int_as_bool(xp, "available", available)) continue;
        if (read_int_as_bool(xp, "endian_little", endian_little)) continue;
        if (read_int_as_u32(xp, "max_clock_frequency", max_clock_frequency)) continue;
        if (read_int_as_u32(xp, "max_compute_units", max_compute_units)) continue;
        if (xp.read_int("is_used", is_used)) continue;
        if (xp.read_int("device_num", device_num)) continue;
        if (xp.read_int("opencl_device_index", opencl_device_index)) continue;
        if (xp.read_double("peak_flops", peak_flops)) continue;
        if (xp.read_double("opencl_available_ram", opencl_available_ram)) continue;
        xp.skip_element(xp.current_tag, false, "COPROC_OPENCL::parse");
    }
    return -112;
}

// The texts go out exactly as stored, without escaping. The 64-bit fields are cast because %llu
// requires unsigned long long, while uint64_t may be a different type of the same width. Booleans
// are printed as 1 or 0, the form read_int_as_bool takes back.
void COPROC_OPENCL::write(MIO_STREAM& out, const char* element_name, bool full) const {
    out.print(
        "   <%s>\n"
        "      <name>%s</name>\n"
        "      <vendor>%s</vendor>\n"
        "      <vendor_id>%lu</vendor_id>\n"
        "      <available>%d</available>\n"
        "      <half_fp_config>%llu</half_fp_config>\n"
        "      <single_fp_config>%llu</single_fp_config>\n"
        "      <double_fp_config>%llu</double_fp_config>\n"
        "      <endian_little>%d</endian_little>\n"
        "      <execution_capabilities>%llu</execution_capabilities>\n"
        "      <extensions>%s</extensions>\n"
        "      <global_mem_size>%llu</global_mem_size>\n"
        "      <local_mem_size>%llu</local_mem_size>\n"
        "      <max_clock_frequency>%lu</max_clock_frequency>\n"
        "      <max_compute_units>%lu</max_compute_units>\n"
        "      <opencl_platform_version>%s</opencl_platform_version>\n"
        "      <opencl_device_version>%s</opencl_device_version>\n"
        "      <opencl_driver_version>%s</opencl_driver_version>\n",
        element_name, name, vendor, vendor_id, available ? 1 : 0,
        static_cast<unsigned long long>(half_fp_config),
        static_cast<unsigned long long>(single_fp_config),
        static_cast<unsigned long long>(double_fp_config), endian_little ? 1 : 0,
        static_cast<unsigned long long>(execution_capabilities), extensions,
        static_cast<unsigned long long>(global_mem_size),
        static_cast<unsigned long long>(local_mem_size), max_clock_frequency,
        max_compute_units, opencl_platform_version, opencl_device_version,
        opencl_driver_version);
    // parse accepts these elements whether or not they were written, so after reading a short form
    // they hold whatever the record had before.
    if (full) {
        out.print(
            "      <is_used>%d</is_used>\n"
            "      <device_num>%d</device_num>\n"
            "      <peak_flops>%f</peak_flops>\n"
            "      <opencl_available_ram>%f</opencl_available_ram>\n"
            "      <opencl_device_index>%d</opencl_device_index>\n",
            is_used, device_num, peak_flops, opencl_available_ram, opencl_device_index);
    }
    out.print("   </%s>\n", element_name);
}

void OPENCL_CPU_PROP::clear() {
    platform_vendor[0] = 0;
    opencl_prop.clear();
}

// Success depends on platform_vendor being non-empty at the end tag; a missing opencl_cpu_info is
// not an error. A vendor left from earlier use would satisfy the test too, which is another reason
// to call clear() first.
int OPENCL_CPU_PROP::parse(XML_READER& xp) {
    while (!xp.next_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.tag_is("/opencl_cpu_prop")) return platform_vendor[0] ? 0 : -112;
        if (xp.read_text("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
        if (xp.tag_is("opencl_cpu_info")) {
            int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
            // A failure inside the nested record is passed on at once, leaving this record partly
            // filled.
            if (retval) return retval;
            continue;
        }
        xp.skip_element(xp.current_tag, false, "OPENCL_CPU_PROP::parse");
    }
    return -112;
}

void OPENCL_CPU_PROP::write(MIO_STREAM& out) const {
    out.print("<opencl_cpu_prop>\n   <platform_vendor>%s</platform_vendor>\n", platform_vendor);
    opencl_prop.write(out, "opencl_cpu_info");
    out.print("</opencl_cpu_prop>\n");
}
