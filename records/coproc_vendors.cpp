// The three vendor kinds of coprocessor: reading, derived values, writing.
#include <stdio.h>
#include <string.h>

#include "records/coproc.h"
#include "records/int_text.h"
#include "support/xml_reader.h"

namespace {

constexpr double DEFAULT_GPU_PEAK_FLOPS = 5e10;
constexpr double DEFAULT_INTEL_GPU_PEAK_FLOPS = 4.5e10;

// Up to three blank-separated integers; missing ones, and those from the first
// that does not fit an int on, stay 0.
void read_three_ints(const char* text, int* values) {
    // The zeros must go in first: read_int_list may fill fewer than three values, and the caller's
    // array could otherwise keep old numbers. The text "65535 65535" gives 65535, 65535 and 0.
    values[0] = values[1] = values[2] = 0;
    read_int_list(text, ' ', values, 3);
}

// Peak speed from the OpenCL view: compute units x clock (MHz) x
// operations per unit and cycle; nothing without compute units.
double opencl_peak_flops(const COPROC_OPENCL& cl, double ops_per_unit) {
    // The 0 returned here is a signal, not a speed: the set_peak_flops methods turn it into their
    // default. With 24 units at 1000 MHz and 8 operations, the result is 24 x 1000 x 8 x 1e6 =
    // 1.92e11.
    if (cl.max_compute_units == 0) return 0;
    // The first factor is a double, so the whole product is worked out in floating point and
    // cannot wrap like an integer.
    return static_cast<double>(cl.max_compute_units) *
           static_cast<double>(cl.max_clock_frequency) * ops_per_unit * 1e6;
}

// Bounded by the size of the type field, so a longer name would be cut but still end in a null.
// The name matters beyond display: COPROCS::write passes it to coproc_kind to decide which record
// to write.
void set_type(COPROC& c, const char* type) {
    snprintf(c.type, sizeof(c.type), "%s", type);
}

}  // namespace

// ---- CUDA

void COPROC_CUDA::clear() {
    // Wipes the inherited fields too, so the type name has to be set after it. This way of
    // clearing holds only while neither the class nor its members have virtual functions or own
    // memory; a std::string member, for instance, would be destroyed by it.
    memset(this, 0, sizeof(*this));
    set_type(*this, "CUDA");
}

// Takes the CUDA figures when a clock rate is known and falls back to the OpenCL view, at 16
// operations per unit and cycle, when it is not. It needs clockRate, major, minor,
// multiProcessorCount and opencl_prop filled in beforehand, which is why parse calls it only at
// the end tag.
void COPROC_CUDA::set_peak_flops() {
    double x = 0;
    if (clockRate) {
        int cores_per_proc;
        int flops_per_clock;
        switch (major) {
            case 1:
                cores_per_proc = 8;
                flops_per_clock = 3;
                break;
            case 2:
                // Major version 2 is the one case where the minor number counts: 2.0 has 32 cores
                // per processor, 2.1 and the other non-zero minors 48.
                cores_per_proc = minor ? 48 : 32;
                flops_per_clock = 2;
                break;
            case 3:
                cores_per_proc = 192;
                flops_per_clock = 2;
                break;
            // Takes in major version 0, which is what a record without that element has after
            // clear(), as well as 4 and above.
            default:
                cores_per_proc = 128;
                flops_per_clock = 2;
                break;
        }
        // The factor 1000 turns a clock in kHz into Hz. A clockRate of 1400000 with 14 processors
        // at version 2.0 gives 1.4e9 x 14 x 32 x 2 = 1.2544e12. Starting from a double keeps the
        // chain out of int arithmetic, which such figures would overflow.
        x = static_cast<double>(clockRate) * 1000.0 * multiProcessorCount * cores_per_proc *
            flops_per_clock;
    } else {
        x = opencl_peak_flops(opencl_prop, 16);
    }
    // Zero and negative products both end up as the default, so peak_flops is positive after this
    // call. A clock rate with no processors, for example, yields 0 and therefore 5e10.
    peak_flops = x > 0 ? x : DEFAULT_GPU_PEAK_FLOPS;
}

// Expects the start tag to have been consumed already and reads up to the matching end tag.
// Elements may come in any order, because nothing is derived before the end. Returns 0 on success,
// the nested reader's code if the OpenCL part fails, and -112 when input runs out; after a failure
// the fields read so far remain, and COPROCS::parse clears them.
int COPROC_CUDA::parse(XML_READER& xp) {
    clear();
    int pci_count = 0;
    char buf[256];
    while (!xp.next_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.tag_is("/coproc_cuda")) {
            // A value given in the record wins; only a missing or zero one is computed. The same
            // goes for available_ram, which then takes the device's total memory.
            if (!peak_flops) set_peak_flops();
            if (!available_ram) available_ram = totalGlobalMem;
            return 0;
        }
        // The tags shared by the vendor kinds are tried first. Each reader that recognises the tag
        // ends this round of the loop, so a tag is handled by one branch at most.
        if (parse_common_tag(xp)) continue;
        if (xp.read_text("name", name, sizeof(name))) continue;
        if (xp.read_int("cudaVersion", cudaVersion)) continue;
        if (xp.read_int("drvVersion", drvVersion)) continue;
        if (xp.read_double("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.read_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.read_int("regsPerBlock", regsPerBlock)) continue;
        if (xp.read_int("warpSize", warpSize)) continue;
        if (xp.read_double("memPitch", memPitch)) continue;
        if (xp.read_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        if (xp.read_text("maxThreadsDim", buf, sizeof(buf))) {
            read_three_ints(buf, maxThreadsDim);
            continue;
        }
        if (xp.read_text("maxGridSize", buf, sizeof(buf))) {
            read_three_ints(buf, maxGridSize);
            continue;
        }
        if (xp.read_int("clockRate", clockRate)) continue;
        if (xp.read_double("totalConstMem", totalConstMem)) continue;
        if (xp.read_int("major", major)) continue;
        if (xp.read_int("minor", minor)) continue;
        if (xp.read_double("textureAlignment", textureAlignment)) continue;
        if (xp.read_int("deviceOverlap", deviceOverlap)) continue;
        if (xp.read_int("multiProcessorCount", multiProcessorCount)) continue;
        if (xp.tag_is("pci_info")) {
            // Devices beyond the ones held are read but not kept.
            PCI_INFO pci;
            // The bound is tested before the store, so the array cannot be overrun. A record that
            // fails to parse uses up no slot, and the next good one takes its place.
            if (pci.parse(xp) == 0 && pci_count < MAX_PCI_INFOS) pci_infos[pci_count++] = pci;
            continue;
        }
        if (xp.tag_is("coproc_opencl")) {
            int retval = opencl_prop.parse(xp, "/coproc_opencl");
            // Unlike a faulty PCI record, a faulty OpenCL part ends the whole read, and with it
            // this device's entry.
            if (retval) return retval;
            continue;
        }
        xp.skip_element(xp.current_tag, false, "COPROC_CUDA::parse");
    }
    return -112;
}

// Writes the element that parse reads back. The request form gains the fields from
// write_request_fields and loses the PCI records; everything else is the same in both forms.
void COPROC_CUDA::write(MIO_STREAM& out, bool for_request) const {
    out.print(
        "<coproc_cuda>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_cuda>%d</have_cuda>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_cuda ? 1 : 0, have_opencl ? 1 : 0);
    if (for_request) write_request_fields(out);
    // Values are matched to the format purely by position and type, so a new element has to be
    // added at the same place in the text and in the argument list. The two size triples are
    // written blank-separated, as read_three_ints expects them.
    out.print(
        "   <peak_flops>%f</peak_flops>\n"
        "   <cudaVersion>%d</cudaVersion>\n"
        "   <drvVersion>%d</drvVersion>\n"
        "   <totalGlobalMem>%f</totalGlobalMem>\n"
        "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
        "   <regsPerBlock>%d</regsPerBlock>\n"
        "   <warpSize>%d</warpSize>\n"
        "   <memPitch>%f</memPitch>\n"
        "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
        "   <maxGridSize>%d %d %d</maxGridSize>\n"
        "   <clockRate>%d</clockRate>\n"
        "   <totalConstMem>%f</totalConstMem>\n"
        "   <major>%d</major>\n"
        "   <minor>%d</minor>\n"
        "   <textureAlignment>%f</textureAlignment>\n"
        "   <deviceOverlap>%d</deviceOverlap>\n"
        "   <multiProcessorCount>%d</multiProcessorCount>\n",
        peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock,
        warpSize, memPitch, maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1],
        maxThreadsDim[2], maxGridSize[0], maxGridSize[1], maxGridSize[2], clockRate,
        totalConstMem, major, minor, textureAlignment, deviceOverlap, multiProcessorCount);
    if (have_opencl) opencl_prop.write(out, "coproc_opencl");
    if (!for_request) {
        // The device count may be larger than the array of PCI records, so the loop stops at
        // whichever is smaller.
        int n = count < MAX_PCI_INFOS ? count : MAX_PCI_INFOS;
        for (int i = 0; i < n; i++) pci_infos[i].write(out);
    }
    out.print("</coproc_cuda>\n");
}

// ---- ATI

void COPROC_ATI::clear() {
    // As with the CUDA record, everything inherited goes as well, and the type name is restored
    // afterwards.
    memset(this, 0, sizeof(*this));
    set_type(*this, "ATI");
}

void COPROC_ATI::set_peak_flops() {
    double x = 0;
    if (numberOfSIMD) {
        // The platform computes this product in 32 unsigned bits.
        unsigned int product = static_cast<unsigned int>(numberOfSIMD) *
                               static_cast<unsigned int>(wavefrontSize) * 5u * engineClock;
        // The product is in MHz-based units, hence the 1e6. With 20 SIMD units, a wavefront of 64
        // and a clock of 850, it is 20 x 64 x 5 x 850 = 5440000, giving 5.44e12.
        x = static_cast<double>(product) * 1e6;
    } else {
        x = opencl_peak_flops(opencl_prop, 80);
    }
    peak_flops = x > 0 ? x : DEFAULT_GPU_PEAK_FLOPS;
}

// Follows the same pattern as the CUDA reader, with one more value derived at the end tag: the
// numeric form of CALVersion.
int COPROC_ATI::parse(XML_READER& xp) {
    clear();
    int flag = 0;
    while (!xp.next_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.tag_is("/coproc_ati")) {
            // A version whose number would not fit an int stays unknown (0).
            int parts[3];
            // Exactly three integers are required. "1.4.1734" is split into 1, 4 and 1734, which
            // are then combined using the weights 10000000 and 10000; a text with two parts, or an
            // empty one, leaves version_num at the 0 set by clear().
            if (CALVersion[0] && read_int_list(CALVersion, '.', parts, 3) == 3) {
                combine_version(parts[0], 10000000, parts[1], 10000, parts[2], version_num);
            }
            if (!peak_flops) set_peak_flops();
            // localRAM counts units of 1048576 bytes, so 1024 becomes 1073741824. The double
            // constant matters: in int arithmetic 2048 would already overflow.
            if (!available_ram) available_ram = localRAM * 1048576.0;
            return 0;
        }
        if (parse_common_tag(xp)) continue;
        if (xp.read_text("name", name, sizeof(name))) continue;
        if (xp.read_text("CALVersion", CALVersion, sizeof(CALVersion))) continue;
        if (xp.read_bool("atirt_detected", atirt_detected)) continue;
        if (xp.read_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.read_int("target", target)) continue;
        if (xp.read_int("localRAM", localRAM)) continue;
        if (xp.read_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
        if (xp.read_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
        // The reader delivers an unsigned long while the field is an unsigned int, so the value
        // passes through a temporary and is narrowed.
        unsigned long clock = 0;
        if (xp.read_uint("engineClock", clock)) {
            engineClock = static_cast<unsigned int>(clock);
            continue;
        }
        if (xp.read_int("memoryClock", memoryClock)) continue;
        if (xp.read_int("wavefrontSize", wavefrontSize)) continue;
        if (xp.read_int("numberOfSIMD", numberOfSIMD)) continue;
        // Read as a number rather than with read_bool; every non-zero value counts as true. The
        // writer puts out 1 or 0, so the flag survives a round trip.
        if (xp.read_int("doublePrecision", flag)) {
            doublePrecision = flag != 0;
            continue;
        }
        if (xp.read_int("pitch_alignment", pitch_alignment)) continue;
        if (xp.read_int("surface_alignment", surface_alignment)) continue;
        if (xp.read_int("maxResource1DWidth", maxResource1DWidth)) continue;
        if (xp.read_int("maxResource2DWidth", maxResource2DWidth)) continue;
        if (xp.read_int("maxResource2DHeight", maxResource2DHeight)) continue;
        if (xp.tag_is("coproc_opencl")) {
            int retval = opencl_prop.parse(xp, "/coproc_opencl");
            if (retval) return retval;
            continue;
        }
        xp.skip_element(xp.current_tag, false, "COPROC_ATI::parse");
    }
    return -112;
}

void COPROC_ATI::write(MIO_STREAM& out, bool for_request) const {
    out.print(
        "<coproc_ati>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_cal>%d</have_cal>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_cal ? 1 : 0, have_opencl ? 1 : 0);
    if (for_request) write_request_fields(out);
    out.print(
        "   <peak_flops>%f</peak_flops>\n"
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%u</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
        peak_flops, CALVersion, target, localRAM, uncachedRemoteRAM, cachedRemoteRAM,
        engineClock, memoryClock, wavefrontSize, numberOfSIMD, doublePrecision ? 1 : 0,
        pitch_alignment, surface_alignment, maxResource1DWidth, maxResource2DWidth,
        maxResource2DHeight);
    // These two flags are shown by presence: an empty element when set, nothing when not. The
    // reader gets false for an absent one because clear() has already zeroed it.
    if (atirt_detected) out.print("    <atirt_detected/>\n");
    if (amdrt_detected) out.print("    <amdrt_detected/>\n");
    if (have_opencl) opencl_prop.write(out, "coproc_opencl");
    out.print("</coproc_ati>\n");
}

// ---- Intel

void COPROC_INTEL_GPU::clear() {
    memset(this, 0, sizeof(*this));
    set_type(*this, "intel_gpu");
}

void COPROC_INTEL_GPU::set_peak_flops() {
    // The OpenCL view is the only source for this kind, at 8 operations per unit and cycle.
    // Without it the speed is the Intel default of 4.5e10, lower than that of the other two kinds.
    double x = opencl_peak_flops(opencl_prop, 8);
    peak_flops = x > 0 ? x : DEFAULT_INTEL_GPU_PEAK_FLOPS;
}

int COPROC_INTEL_GPU::parse(XML_READER& xp) {
    clear();
    while (!xp.next_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.tag_is("/coproc_intel_gpu")) {
            if (!peak_flops) set_peak_flops();
            // With no memory field of its own, this record falls back to the OpenCL global memory
            // size; that stays 0 if no OpenCL part was read.
            if (!available_ram) available_ram = static_cast<double>(opencl_prop.global_mem_size);
            return 0;
        }
        if (parse_common_tag(xp)) continue;
        if (xp.read_text("name", name, sizeof(name))) continue;
        if (xp.read_text("version", version, sizeof(version))) continue;
        if (xp.tag_is("coproc_opencl")) {
            int retval = opencl_prop.parse(xp, "/coproc_opencl");
            if (retval) return retval;
            continue;
        }
        xp.skip_element(xp.current_tag, false, "COPROC_INTEL_GPU::parse");
    }
    return -112;
}

void COPROC_INTEL_GPU::write(MIO_STREAM& out, bool for_request) const {
    out.print(
        "<coproc_intel_gpu>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_opencl ? 1 : 0);
    if (for_request) write_request_fields(out);
    // The speed is written even when it came from the default, so a later read finds it non-zero
    // and keeps it instead of deriving it again.
    out.print("   <peak_flops>%f</peak_flops>\n   <version>%s</version>\n", peak_flops, version);
    if (have_opencl) opencl_prop.write(out, "coproc_opencl");
    out.print("</coproc_intel_gpu>\n");
}
