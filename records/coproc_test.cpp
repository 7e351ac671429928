/*
 * Checks the coprocessor list and the OpenCL records by parsing short XML texts, looking at the
 * read and derived fields, and writing them out again. Most cases go through COPROCS, whose parser
 * hands each element to the record of its kind and stores the common part in the coprocs array.
 * Entry 0 is the CPU, so the first parsed element is found at index 1. The OpenCL cases call the
 * record parsers directly and pass the end tag in the text.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/coprocs.h"
#include "records/record_test_io.h"
#include "support/testing/stderr_capture.h"

namespace {

// The list parser starts after the opening tag, so a body holds only the elements and the closing
// tag is added here.
int parse_coprocs(COPROCS& c, const std::string& body) {
    return parse_text(body + "</coprocs>\n", [&](XML_READER& xp) { return c.parse(xp); });
}

// The element has gaps on purpose: two devices but one PCI record, a maxGridSize with two of its
// three values, no peak_flops or available_ram, and an unknown nested element that has to be
// skipped.
const char CUDA_ELEMENT[] =
    "<coproc_cuda>\n"
    "   <count>2</count>\n"
    "   <name>GeForce GTX 680</name>\n"
    "   <have_cuda>1</have_cuda>\n"
    "   <cudaVersion>6050</cudaVersion>\n"
    "   <totalGlobalMem>2147483648.000000</totalGlobalMem>\n"
    "   <maxThreadsDim>1024 1024 64</maxThreadsDim>\n"
    "   <maxGridSize>2147483647 65535</maxGridSize>\n"
    "   <clockRate>1500000</clockRate>\n"
    "   <major>3</major>\n"
    "   <minor>0</minor>\n"
    "   <multiProcessorCount>16</multiProcessorCount>\n"
    "   <pci_info><bus_id>1</bus_id><device_id>2</device_id><domain_id>0</domain_id></pci_info>\n"
    "   <unknown_thing><nested>7</nested></unknown_thing>\n"
    "</coproc_cuda>\n";

TEST(CoprocsTest, CudaElementAddsOneEntryBesideTheCpuAndDerivesItsValues) {
    COPROCS c;
    ASSERT_EQ(0, parse_coprocs(c, CUDA_ELEMENT));
    ASSERT_EQ(2, c.type_count);
    EXPECT_STREQ("CPU", c.coprocs[0].type);
    EXPECT_STREQ("CUDA", c.coprocs[1].type);
    EXPECT_EQ(2, c.coprocs[1].count);

    const COPROC_CUDA& g = c.nvidia;
    EXPECT_STREQ("GeForce GTX 680", g.name);
    EXPECT_EQ(1024, g.maxThreadsDim[1]);
    EXPECT_EQ(64, g.maxThreadsDim[2]);
    EXPECT_EQ(65535, g.maxGridSize[1]);
    EXPECT_EQ(0, g.maxGridSize[2]);   // missing third value
    EXPECT_EQ(2, g.pci_infos[0].device_id);
    // 1500000 kHz x 1000 x 16 multiprocessors x 192 cores x 2 operations.
    EXPECT_DOUBLE_EQ(9.216e12, g.peak_flops);
    EXPECT_DOUBLE_EQ(2147483648.0, g.available_ram);   // from totalGlobalMem
    // The copy in the list must hold the derived speed too, so the values have to be derived
    // before the common part is copied.
    EXPECT_DOUBLE_EQ(9.216e12, c.coprocs[1].peak_flops);

    std::string out = write_text([&](MIO_STREAM& s) { c.write(s, false); });
    // Position 0 pins the very start of the text. The two checks after it show that the CPU entry
    // is not written and that the CUDA entry appears in its vendor form only, not a second time as
    // a plain element.
    EXPECT_EQ(0u, out.find("    <coprocs>\n<coproc_cuda>\n   <count>2</count>\n"));
    EXPECT_EQ(std::string::npos, out.find("CPU"));
    EXPECT_EQ(std::string::npos, out.find("<coproc>"));
    EXPECT_NE(std::string::npos, out.find("   <maxGridSize>2147483647 65535 0</maxGridSize>\n"));
    // One PCI record per device; the second device has none read, so zeros.
    EXPECT_NE(std::string::npos,
              out.find("<pci_info>\n   <bus_id>1</bus_id>\n   <device_id>2</device_id>\n"));
    // The second search starts one past the first hit, so it can only find the record of the
    // second device.
    size_t first_pci = out.find("<pci_info>");
    EXPECT_NE(std::string::npos, out.find("<pci_info>\n   <bus_id>0</bus_id>", first_pci + 1));

    // The request form leaves out the PCI records and adds the work-request fields, which are zero
    // because the element gave none.
    std::string request = write_text([&](MIO_STREAM& s) { c.write(s, true); });
    EXPECT_EQ(std::string::npos, request.find("<pci_info>"));
    EXPECT_NE(std::string::npos, request.find("   <req_secs>0.000000</req_secs>\n"));
}

TEST(CoprocsTest, WrittenListReadsBackToTheSameText) {
    COPROCS c;
    ASSERT_EQ(0, parse_coprocs(c, std::string(CUDA_ELEMENT) +
                                      "<coproc_ati><count>1</count><CALVersion>1.4.1848</CALVersion>"
                                      "<localRAM>1024</localRAM><atirt_detected/>"
                                      "<have_opencl>1</have_opencl><coproc_opencl><name>Tahiti</name>"
                                      "</coproc_opencl></coproc_ati>"
                                      "<coproc><type>miner_asic</type><count>3</count></coproc>"));
    // The CPU, the CUDA and ATI records and the plain miner_asic entry make four.
    ASSERT_EQ(4, c.type_count);
    std::string first = write_text([&](MIO_STREAM& s) { c.write(s, false); });
    COPROCS again;
    // The first line is the opening tag, which the parser expects to be already read, so it is cut
    // off.
    ASSERT_EQ(0, parse_text(first.substr(first.find('\n') + 1),
                            [&](XML_READER& xp) { return again.parse(xp); }));
    // Comparing the two texts covers each written field at once; a value lost or changed in
    // reading would show up as a difference.
    EXPECT_EQ(first, write_text([&](MIO_STREAM& s) { again.write(s, false); }));
}

// The CUDA rows with a clock multiply clock, multiprocessors, cores and operations per clock.
// Major 1 uses 8 cores and 3 operations (4.8e10); the others use 2 operations, with 48 cores for
// 2.1 (1.92e11), 32 for 2.0 (1.28e11) and 128 for major 5 (5.12e11). Without a clock the OpenCL
// units and MHz are used, times 16 for CUDA, 80 for ATI and 8 for Intel. With neither, the default
// remains, and a given peak_flops of 123 is kept.
TEST(CoprocsTest, PeakSpeedRulesByKind) {
    struct CASE {
        const char* element;
        // In the wrapping ATI rows, 65537 x 65536 is 4295032832, which leaves 65536 after taking
        // off 2^32, while 65536 x 65536 is exactly 2^32 and leaves 0.
        double peak_flops;
    } cases[] = {
        {"<coproc_cuda><clockRate>1000000</clockRate><multiProcessorCount>2</multiProcessorCount>"
         "<major>1</major></coproc_cuda>", 1e9 * 2 * 8 * 3},
        {"<coproc_cuda><clockRate>1000000</clockRate><multiProcessorCount>2</multiProcessorCount>"
         "<major>2</major><minor>1</minor></coproc_cuda>", 1e9 * 2 * 48 * 2},
        {"<coproc_cuda><clockRate>1000000</clockRate><multiProcessorCount>2</multiProcessorCount>"
         "<major>2</major></coproc_cuda>", 1e9 * 2 * 32 * 2},
        {"<coproc_cuda><clockRate>1000000</clockRate><multiProcessorCount>2</multiProcessorCount>"
         "<major>5</major></coproc_cuda>", 1e9 * 2 * 128 * 2},
        {"<coproc_cuda><coproc_opencl><max_compute_units>4</max_compute_units>"
         "<max_clock_frequency>1000</max_clock_frequency></coproc_opencl></coproc_cuda>",
         4 * 1000 * 16 * 1e6},
        {"<coproc_cuda></coproc_cuda>", 5e10},
        {"<coproc_cuda><peak_flops>123</peak_flops></coproc_cuda>", 123},
        {"<coproc_ati><numberOfSIMD>20</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
         "<engineClock>850</engineClock></coproc_ati>", 20.0 * 64 * 5 * 850 * 1e6},
        // The product is taken in 32 unsigned bits: it wraps, and a wrap to 0
        // falls back to the default.
        {"<coproc_ati><numberOfSIMD>65537</numberOfSIMD><wavefrontSize>65536</wavefrontSize>"
         "<engineClock>1</engineClock></coproc_ati>", 65536.0 * 5 * 1e6},
        {"<coproc_ati><numberOfSIMD>65536</numberOfSIMD><wavefrontSize>65536</wavefrontSize>"
         "<engineClock>1</engineClock></coproc_ati>", 5e10},
        {"<coproc_ati><coproc_opencl><max_compute_units>2</max_compute_units>"
         "<max_clock_frequency>500</max_clock_frequency></coproc_opencl></coproc_ati>",
         2 * 500 * 80 * 1e6},
        {"<coproc_ati></coproc_ati>", 5e10},
        {"<coproc_intel_gpu><coproc_opencl><max_compute_units>3</max_compute_units>"
         "<max_clock_frequency>1000</max_clock_frequency></coproc_opencl></coproc_intel_gpu>",
         3 * 1000 * 8 * 1e6},
        {"<coproc_intel_gpu></coproc_intel_gpu>", 4.5e10},
    };
    // Each row gets a fresh list, so nothing carries over from the row before. The speed is read
    // from the list entry, which shows that the derived value was copied there.
    for (const CASE& k : cases) {
        COPROCS c;
        ASSERT_EQ(0, parse_coprocs(c, k.element)) << k.element;
        ASSERT_EQ(2, c.type_count) << k.element;
        EXPECT_DOUBLE_EQ(k.peak_flops, c.coprocs[1].peak_flops) << k.element;
    }
}

TEST(CoprocsTest, AtiVersionNumberAndMemory) {
    COPROCS c;
    ASSERT_EQ(0, parse_coprocs(c, "<coproc_ati><CALVersion>1.4.1848</CALVersion>"
                                  "<localRAM>1024</localRAM><doublePrecision>2</doublePrecision>"
                                  "</coproc_ati>"));
    // 1 x 10000000 + 4 x 10000 + 1848.
    EXPECT_EQ(10041848, c.ati.version_num);
    // 1024 MB x 1048576 bytes, taken from localRAM because the element gives no available_ram.
    EXPECT_DOUBLE_EQ(1073741824.0, c.ati.available_ram);
    // The element says 2, so a number other than 1 also has to read as true.
    EXPECT_TRUE(c.ati.doublePrecision);
    EXPECT_STREQ("ATI", c.coprocs[1].type);

    COPROCS partial;
    ASSERT_EQ(0, parse_coprocs(partial, "<coproc_ati><CALVersion>1.4</CALVersion></coproc_ati>"));
    // All three parts are needed; with only two the version stays 0, which stands for unknown.
    EXPECT_EQ(0, partial.ati.version_num);
}

TEST(CoprocsTest, AtiVersionsBeyondTheIntRangeStayUnknown) {
    // 214 x 10000000 + 748 x 10000 + 3647 is 2147483647, so a last part of 3648 is one too many
    // and gives 0. The negative row reaches the lower end of the range in the same way, and that
    // value is still accepted.
    struct CASE { const char* version; int number; } cases[] = {
        {"214.748.3647", 2147483647},   // the largest that fits
        {"214.748.3648", 0},
        {"300.1.1", 0},
        {"1.4.99999999999", 0},        // one part alone out of range
        {"-214.-748.-3648", -2147483648},
    };
    for (const CASE& k : cases) {
        COPROCS c;
        ASSERT_EQ(0, parse_coprocs(c, std::string("<coproc_ati><CALVersion>") + k.version +
                                          "</CALVersion></coproc_ati>")) << k.version;
        EXPECT_EQ(k.number, c.ati.version_num) << k.version;
    }
}

TEST(CoprocsTest, CudaTriplesStopAtAValueBeyondTheIntRange) {
    COPROCS c;
    ASSERT_EQ(0, parse_coprocs(c, "<coproc_cuda><maxThreadsDim>7 99999999999 5</maxThreadsDim>"
                                  "<maxGridSize>-2147483648 2147483648</maxGridSize></coproc_cuda>"));
    EXPECT_EQ(7, c.nvidia.maxThreadsDim[0]);
    // The value that does not fit ends the reading, so the 5 after it is not stored either,
    // although it would fit. Values read before it are kept.
    EXPECT_EQ(0, c.nvidia.maxThreadsDim[1]);
    EXPECT_EQ(0, c.nvidia.maxThreadsDim[2]);
    EXPECT_EQ(-2147483648, c.nvidia.maxGridSize[0]);
    // 2147483648 is one above the largest int, while the -2147483648 before it is the smallest and
    // is kept.
    EXPECT_EQ(0, c.nvidia.maxGridSize[1]);
}

TEST(CoprocsTest, IntelMemoryComesFromTheOpenclView) {
    COPROCS c;
    ASSERT_EQ(0, parse_coprocs(c, "<coproc_intel_gpu><version>1.2</version><coproc_opencl>"
                                  "<global_mem_size>5000000000</global_mem_size>"
                                  "</coproc_opencl></coproc_intel_gpu>"));
    // The element has no memory tag of its own, so the OpenCL global_mem_size is used. The value
    // is beyond 32 bits and has to arrive whole.
    EXPECT_DOUBLE_EQ(5e9, c.intel_gpu.available_ram);
    EXPECT_STREQ("1.2", c.intel_gpu.version);
}

TEST(CoprocsTest, FaultyEntriesAreDroppedAndTheListGoesOn) {
    COPROCS c;
    capture_stderr();
    // The first entry has no type and is dropped with a message. The CUDA entry's OpenCL element
    // is not closed, so its reader takes the following tags as its own, including the "other"
    // entry and the end of the list.
    int retval = parse_coprocs(c,
                               "<coproc><count>1</count></coproc>"
                               "<coproc_cuda><coproc_opencl><name>x</name></coproc_cuda>"
                               "<coproc><type>other</type><device_nums>0 1 3</device_nums></coproc>");
    std::string err = captured_stderr();
    // The CUDA record's OpenCL element never ends, so the list runs out too.
    EXPECT_EQ(-112, retval);
    // The whole captured text is compared, so the CUDA failure must not add a line of its own.
    EXPECT_EQ("failed to parse <coproc>: -112\n", err);
    // Only the CPU is left.
    EXPECT_EQ(1, c.type_count);

    COPROCS ok;
    capture_stderr();
    // The same entry without a type, now followed by a good one: the list parser reports the
    // first, keeps the second and still returns 0.
    ASSERT_EQ(0, parse_coprocs(ok, "<coproc><count>1</count></coproc>"
                                   "<coproc><type>other</type><device_nums>0 1 3</device_nums>"
                                   "</coproc>"));
    EXPECT_EQ("failed to parse <coproc>: -112\n", captured_stderr());
    ASSERT_EQ(2, ok.type_count);
    EXPECT_STREQ("other", ok.coprocs[1].type);
    // "0 1 3" gives three numbers, and the last check shows that they are device numbers and not
    // positions: index 2 holds 3.
    EXPECT_EQ(3, ok.coprocs[1].device_num_count);
    EXPECT_EQ(3, ok.coprocs[1].device_nums[2]);
}

TEST(CoprocsTest, ListHoldsAtMostEightEntries) {
    std::string body;
    // The CPU takes one of the eight places, so t0 to t6 fill indexes 1 to 7. t7 and t8 are left
    // out without making the parse fail.
    for (int i = 0; i < 9; i++) body += "<coproc><type>t" + std::to_string(i) + "</type></coproc>";
    COPROCS c;
    ASSERT_EQ(0, parse_coprocs(c, body));
    EXPECT_EQ(8, c.type_count);
    EXPECT_STREQ("t6", c.coprocs[7].type);
}

TEST(CoprocsTest, DeviceNumbersAreCutAtSixtyFour) {
    std::string nums;
    // Numbers 0 to 69 make 200 characters, which fits the text buffer in COPROC::parse, so the cut
    // comes from the array size and not from the text. The last one kept is 63.
    for (int i = 0; i < 70; i++) nums += std::to_string(i) + " ";
    COPROCS c;
    ASSERT_EQ(0, parse_coprocs(c, "<coproc><type>x</type><device_nums>" + nums +
                                      "</device_nums></coproc>"));
    EXPECT_EQ(64, c.coprocs[1].device_num_count);
    EXPECT_EQ(63, c.coprocs[1].device_nums[63]);
}

// The version number is major x 100 + minor, so 1.2 gives 102 and 21474836.47 just reaches the
// largest int. The revision comes from a number in parentheses: 1214.3 gives 1214 x 100 + 3 x 10 =
// 121430. In the second row "(a)" is passed over for "(7.5)". A text that does not begin with
// "OpenCL" gives 0 for both.
TEST(OpenclTest, VersionNumberAndRevisionFromTheDeviceVersion) {
    struct CASE {
        const char* version;
        int number;
        int revision;
    } cases[] = {
        {"OpenCL 1.2 AMD-APP (1214.3)", 102, 121430},
        {"OpenCL 2.0 (a) (7.5)", 200, 750},
        {"OpenCL 1.1 CUDA", 101, 0},
        {"CL 1.1 (abc)", 0, 0},
        {"OpenCL 21474836.47", 2147483647, 0},       // the largest that fits
        {"OpenCL 30000000.2", 0, 0},                 // the product would not fit
        {"OpenCL 1.99999999999", 0, 0},              // the minor part alone does not
        {"OpenCL -21474836.-48", -2147483648, 0},
    };
    for (const CASE& k : cases) {
        COPROC_OPENCL cl;
        cl.clear();
        std::string text = std::string("<opencl_device_version>") + k.version +
                           "</opencl_device_version></coproc_opencl>";
        // The end tag is an argument because the same record is stored under two element names,
        // coproc_opencl here and opencl_cpu_info in the next test.
        ASSERT_EQ(0, parse_text(text, [&](XML_READER& xp) { return cl.parse(xp, "/coproc_opencl"); }));
        EXPECT_EQ(k.number, cl.opencl_version_number) << k.version;
        EXPECT_EQ(k.revision, cl.opencl_revision) << k.version;
    }
}

TEST(OpenclTest, ReadsWideValuesAndWritesTheFullFormOnlyWhenAsked) {
    const char text[] =
        "<name>Intel(R) Core(TM) i7</name><vendor>GenuineIntel</vendor>"
        "<vendor_id>4294967298</vendor_id><available>1</available>"
        "<half_fp_config>18446744073709551615</half_fp_config><endian_little>1</endian_little>"
        "<global_mem_size>8589934592</global_mem_size><max_clock_frequency>3400</max_clock_frequency>"
        "<max_compute_units>8</max_compute_units><opencl_driver_version>1.2.0.57</opencl_driver_version>"
        "<is_used>1</is_used><peak_flops>3.5</peak_flops>"
        "</opencl_cpu_info>";
    COPROC_OPENCL cl;
    cl.clear();
    ASSERT_EQ(0, parse_text(text, [&](XML_READER& xp) { return cl.parse(xp, "/opencl_cpu_info"); }));
    // 4294967298 is 2^32 + 2, so its low 32 bits are 2.
    EXPECT_EQ(2ul, cl.vendor_id);   // kept in 32 bits
    // The largest unsigned 64-bit value; reading it through a signed type or a double would not
    // keep it exactly.
    EXPECT_EQ(18446744073709551615ull, cl.half_fp_config);
    EXPECT_EQ(1, cl.is_used);

    std::string out = write_text([&](MIO_STREAM& s) { cl.write(s, "opencl_cpu_info"); });
    EXPECT_EQ(0u, out.find("   <opencl_cpu_info>\n      <name>Intel(R) Core(TM) i7</name>\n"));
    EXPECT_NE(std::string::npos, out.find("      <global_mem_size>8589934592</global_mem_size>\n"));
    // The short form leaves is_used out even though it was read and is set. The next check shows
    // that the driver version is the last field before the end tag.
    EXPECT_EQ(std::string::npos, out.find("is_used"));
    EXPECT_NE(std::string::npos, out.find("      <opencl_driver_version>1.2.0.57</opencl_driver_version>\n"
                                          "   </opencl_cpu_info>\n"));
    // The third argument asks for the full form. device_num was not in the input, so its 0 comes
    // from clear().
    std::string full = write_text([&](MIO_STREAM& s) { cl.write(s, "opencl_cpu_info", true); });
    EXPECT_NE(std::string::npos, full.find("      <is_used>1</is_used>\n"
                                           "      <device_num>0</device_num>\n"
                                           "      <peak_flops>3.500000</peak_flops>\n"));
}

TEST(OpenclTest, CpuPlatformNeedsItsVendor) {
    OPENCL_CPU_PROP p;
    p.clear();
    // The nested record is complete here, so the failure comes from the missing platform_vendor
    // alone.
    EXPECT_EQ(-112, parse_text("<opencl_cpu_info><name>x</name></opencl_cpu_info></opencl_cpu_prop>",
                               [&](XML_READER& xp) { return p.parse(xp); }));
    // The vendor alone is enough; the nested opencl_cpu_info may be absent.
    EXPECT_EQ(0, parse_text("<platform_vendor>AMD</platform_vendor></opencl_cpu_prop>",
                            [&](XML_READER& xp) { return p.parse(xp); }));
    // The vendor is given this time, but the input stops before the end tag, and that is a failure
    // of its own.
    EXPECT_EQ(-112, parse_text("<platform_vendor>AMD</platform_vendor>",
                               [&](XML_READER& xp) { return p.parse(xp); }));
}

}  // namespace
