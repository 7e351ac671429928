/*
 * Checks reading and writing of the host record by passing XML text through its parser and writer.
 * parse_host closes the element for the caller and write_host returns the output as a string, so a
 * case can state just the child elements and compare text or fields. The benchmark cases run on
 * temporary files, which have to be rewound between writing and reading.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "records/host_info.h"
#include "records/record_test_io.h"

namespace {

int parse_host(HOST_INFO& h, const std::string& body, bool benchmarks_only = false) {
    // The end tag is appended, and no start tag is given because parse expects to be past it. A
    // case about a missing end tag has to call parse_text itself.
    return parse_text(body + "</host_info>\n",
                      [&](XML_READER& xp) { return h.parse(xp, benchmarks_only); });
}

std::string write_host(const HOST_INFO& h, bool network = true, bool coprocs = true) {
    return write_text([&](MIO_STREAM& s) { h.write(s, network, coprocs); });
}

const char OPENCL_CPU[] =
    "<opencl_cpu_prop><platform_vendor>Intel(R) Corporation</platform_vendor>"
    "<opencl_cpu_info><name>CPU</name><max_compute_units>8</max_compute_units></opencl_cpu_info>"
    "</opencl_cpu_prop>\n";

TEST(HostInfoTest, ReadsValuesWithTheirRules) {
    HOST_INFO h;
    // The input mixes signs, letter case, an escaped ampersand and an unknown wrapper.
    // product_name and mac_address are present to show that the parser leaves them empty, which
    // also keeps them out of the output checked below.
    ASSERT_EQ(0, parse_host(h,
                            "<timezone>3600</timezone><domain_name>box.example</domain_name>"
                            "<p_fpops>-2.5e9</p_fpops><p_iops>-1</p_iops><p_calculated>-7</p_calculated>"
                            "<p_features>FPU SSE2 AVX</p_features><p_vendor>Genuine&amp;Intel</p_vendor>"
                            "<product_name>ThinkPad</product_name><mac_address>00:11</mac_address>"
                            "<p_vm_extensions_disabled/><m_nbytes>8e9</m_nbytes>"
                            "<unknown><p_ncpus>4</p_ncpus></unknown>"));
    EXPECT_EQ(3600, h.timezone);
    EXPECT_STREQ("box.example", h.domain_name);
    EXPECT_DOUBLE_EQ(2.5e9, h.p_fpops);
    EXPECT_DOUBLE_EQ(1, h.p_iops);
    EXPECT_DOUBLE_EQ(-7, h.p_calculated);   // keeps its sign
    EXPECT_STREQ("fpu sse2 avx", h.p_features);
    EXPECT_STREQ("Genuine&Intel", h.p_vendor);
    EXPECT_STREQ("", h.product_name);
    EXPECT_STREQ("", h.mac_address);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(8e9, h.m_nbytes);
    // An unknown element is not skipped whole: its known children still count.
    EXPECT_EQ(4, h.p_ncpus);

    std::string out = write_host(h);
    EXPECT_NE(std::string::npos, out.find("    <p_features>fpu sse2 avx</p_features>\n"));
    EXPECT_NE(std::string::npos, out.find("    <p_vendor>Genuine&amp;Intel</p_vendor>\n"));
    EXPECT_EQ(std::string::npos, out.find("product_name"));
    EXPECT_EQ(std::string::npos, out.find("mac_address"));
}

TEST(HostInfoTest, BenchmarksOnlyLeavesTheRestAlone) {
    HOST_INFO h;
    // Differs from both the default and the input: a 7 that survives shows the field was neither
    // read nor reset.
    h.timezone = 7;
    snprintf(h.os_name, sizeof(h.os_name), "Linux");
    ASSERT_EQ(0, parse_host(h,
                            "<timezone>3600</timezone><os_name>Windows</os_name>"
                            "<p_fpops>5</p_fpops><host_cpid>abc</host_cpid><p_calculated>9</p_calculated>",
                            true));
    EXPECT_EQ(7, h.timezone);
    EXPECT_STREQ("Linux", h.os_name);
    EXPECT_DOUBLE_EQ(5, h.p_fpops);
    EXPECT_DOUBLE_EQ(9, h.p_calculated);
    EXPECT_STREQ("abc", h.host_cpid);
}

TEST(HostInfoTest, AtMostFourOpenclCpuPlatforms) {
    std::string body;
    for (int i = 0; i < 5; i++) body += OPENCL_CPU;
    // Placed after the surplus element so that it is read correctly only if skipping stops at the
    // right end tag.
    body += "<p_ncpus>2</p_ncpus>";
    HOST_INFO h;
    ASSERT_EQ(0, parse_host(h, body));
    EXPECT_EQ(4, h.num_opencl_cpu_platforms);
    EXPECT_EQ(2, h.p_ncpus);   // the fifth was skipped whole, reading went on

    HOST_INFO bad;
    // An element with nothing inside its info fails its own parse; the count stays 0, but the host
    // parse still succeeds.
    ASSERT_EQ(0, parse_host(bad, "<opencl_cpu_prop><opencl_cpu_info></opencl_cpu_info></opencl_cpu_prop>"));
    EXPECT_EQ(0, bad.num_opencl_cpu_platforms);
}

TEST(HostInfoTest, WriterLeavesOutWhatItIsNotAskedFor) {
    HOST_INFO h;
    ASSERT_EQ(0, parse_host(h,
                            std::string("<domain_name>d</domain_name><ip_addr>10.0.0.1</ip_addr>"
                                        "<coprocs><coproc><type>x</type></coproc></coprocs>") +
                                OPENCL_CPU));
    std::string bare = write_host(h, false, false);
    // Matching at position 0 shows host_cpid directly after timezone, with no network lines
    // between them.
    EXPECT_EQ(0u, bare.find("<host_info>\n    <timezone>0</timezone>\n    <host_cpid></host_cpid>\n"));
    EXPECT_EQ(std::string::npos, bare.find("domain_name"));
    EXPECT_EQ(std::string::npos, bare.find("ip_addr"));
    EXPECT_EQ(std::string::npos, bare.find("coprocs"));
    EXPECT_NE(std::string::npos, bare.find("<opencl_cpu_prop>"));

    std::string full = write_host(h);
    EXPECT_NE(std::string::npos,
              full.find("    <domain_name>d</domain_name>\n    <ip_addr>10.0.0.1</ip_addr>\n"));
    EXPECT_NE(std::string::npos, full.find("    <coprocs>\n<coproc>\n   <type>x</type>"));
}

TEST(HostInfoTest, WrittenRecordReadsBackToTheSameText) {
    HOST_INFO h;
    ASSERT_EQ(0, parse_host(h,
                            std::string("<timezone>-18000</timezone><domain_name>host</domain_name>"
                                        "<host_cpid>0123456789abcdef</host_cpid><p_ncpus>8</p_ncpus>"
                                        "<p_vendor>AuthenticAMD</p_vendor><p_model>Ryzen &lt;7&gt; \xc3\xa9</p_model>"
                                        "<p_fpops>4.1e9</p_fpops><m_swap>1e9</m_swap><d_free>5e10</d_free>"
                                        "<os_name>Linux</os_name><os_version>5.10</os_version>"
                                        "<virtualbox_version>6.1.38</virtualbox_version>"
                                        "<coprocs><coproc_intel_gpu><count>1</count></coproc_intel_gpu></coprocs>") +
                                OPENCL_CPU));
    std::string first = write_host(h);
    HOST_INFO again;
    // The first output line holds the start tag; it is cut off because parse begins after it.
    ASSERT_EQ(0, parse_text(first.substr(first.find('\n') + 1),
                            [&](XML_READER& xp) { return again.parse(xp); }));
    // Comparing the two texts covers every written field at once, including the ones with no check
    // of their own.
    EXPECT_EQ(first, write_host(again));
    EXPECT_STREQ("Ryzen <7> \xc3\xa9", again.p_model);
}

TEST(HostInfoTest, LongValuesAreCutToTheirFields) {
    HOST_INFO h;
    // Longer than either field: 256 bytes leave room for 255 characters and the terminator, 64
    // bytes for 63.
    std::string long_text(300, 'x');
    ASSERT_EQ(0, parse_host(h, "<os_name>" + long_text + "</os_name><host_cpid>" + long_text +
                                   "</host_cpid>"));
    EXPECT_EQ(255u, strlen(h.os_name));
    EXPECT_EQ(63u, strlen(h.host_cpid));
}

TEST(HostInfoTest, TruncatedElementFailsAndKeepsWhatWasRead) {
    HOST_INFO h;
    // parse_text is called directly so that no end tag is added; the input stops inside os_name,
    // after p_ncpus was already stored.
    EXPECT_EQ(-112, parse_text("<p_ncpus>3</p_ncpus><os_name>Li",
                               [&](XML_READER& xp) { return h.parse(xp); }));
    EXPECT_EQ(3, h.p_ncpus);
}

TEST(HostInfoTest, ClearKeepsTheCoprocessorList) {
    HOST_INFO h;
    ASSERT_EQ(0, parse_host(h, std::string("<p_ncpus>3</p_ncpus><coprocs><coproc><type>x</type>"
                                           "</coproc></coprocs>") + OPENCL_CPU));
    h.clear_host_info();
    EXPECT_EQ(0, h.p_ncpus);
    EXPECT_EQ(0, h.num_opencl_cpu_platforms);
    // The CPU entry of a new list plus the parsed one, both still there after the clear.
    EXPECT_EQ(2, h.coprocs.type_count);
}

FILE* file_with(const std::string& text) {
    // tmpfile gives a stream whose file is deleted once closed; the caller closes it. The rewind
    // puts the parser at the first line.
    FILE* f = tmpfile();
    fputs(text.c_str(), f);
    rewind(f);
    return f;
}

TEST(CpuBenchmarksTest, WrittenElementReadsBack) {
    HOST_INFO h;
    h.p_fpops = 1.5e9;
    h.p_iops = 2.5e9;
    h.p_membw = 3;
    h.p_calculated = 1700000000;
    h.m_cache = 4096;
    FILE* f = tmpfile();
    ASSERT_EQ(0, h.write_cpu_benchmarks(f));
    // A stream open for update needs a repositioning call between writing and reading, and this
    // one also returns to the start.
    rewind(f);
    char text[1024] = {};
    fread(text, 1, sizeof(text) - 1, f);
    EXPECT_STREQ(
        "<cpu_benchmarks>\n    <p_fpops>1500000000.000000</p_fpops>\n"
        "    <p_iops>2500000000.000000</p_iops>\n    <p_membw>3.000000</p_membw>\n"
        "    <p_calculated>1700000000.000000</p_calculated>\n    <m_cache>4096.000000</m_cache>\n"
        "</cpu_benchmarks>\n",
        text);
    rewind(f);
    HOST_INFO back;
    EXPECT_EQ(0, back.parse_cpu_benchmarks(f));
    fclose(f);
    EXPECT_DOUBLE_EQ(1.5e9, back.p_fpops);
    EXPECT_DOUBLE_EQ(2.5e9, back.p_iops);
    EXPECT_DOUBLE_EQ(3, back.p_membw);
    EXPECT_DOUBLE_EQ(1700000000, back.p_calculated);
    EXPECT_DOUBLE_EQ(4096, back.m_cache);
}

TEST(CpuBenchmarksTest, OnlyFiniteValuesBeforeTheEndTagAreTaken) {
    HOST_INFO h;
    // A starting 7 tells a kept value from a stored 0 when 1e999 overflows and is refused.
    h.p_iops = 7;
    FILE* f = file_with(
        "<cpu_benchmarks>\n    <p_fpops>5</p_fpops>\n    <p_iops>1e999</p_iops>\n"
        "    <p_membw>nan</p_membw>\n    <m_cache>x</m_cache>\n</cpu_benchmarks>\n"
        "    <p_calculated>9</p_calculated>\n");
    // Each refused line fails differently: 1e999 is out of range, nan is not finite and x holds no
    // number. p_calculated comes after the end tag, where reading has stopped.
    EXPECT_EQ(0, h.parse_cpu_benchmarks(f));
    fclose(f);
    EXPECT_DOUBLE_EQ(5, h.p_fpops);
    EXPECT_DOUBLE_EQ(7, h.p_iops);
    EXPECT_DOUBLE_EQ(0, h.p_membw);
    EXPECT_DOUBLE_EQ(0, h.m_cache);
    EXPECT_DOUBLE_EQ(0, h.p_calculated);

    HOST_INFO one_line;
    // The whole element sits on the line that is consumed as the start tag, so its value is never
    // looked at.
    f = file_with("<cpu_benchmarks><p_fpops>5</p_fpops></cpu_benchmarks>\n");
    EXPECT_EQ(0, one_line.parse_cpu_benchmarks(f));
    fclose(f);
    EXPECT_DOUBLE_EQ(0, one_line.p_fpops);
}

}  // namespace
