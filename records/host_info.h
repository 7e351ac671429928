// The host description the client measured (element "host_info").
//
// Plain data: copying copies all bytes.
#pragma once

#include <stdio.h>

#include "records/coprocs.h"
#include "records/opencl_props.h"
#include "records/record_io.h"

constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char reserved[256];   // cleared only; never read or written
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];   // lower case
    double p_fpops;          // never negative after parsing
    double p_iops;           // never negative after parsing
    double p_membw;          // never negative after parsing
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];   // written, never parsed
    char mac_address[256];    // written, never parsed
    char virtualbox_version[256];
    COPROCS coprocs;
    int num_opencl_cpu_platforms;   // 0 to 4
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    // An empty description whose coprocessor list holds only the CPU entry.
    HOST_INFO();

    // Every string empty, every number 0, no OpenCL CPU platforms; the
    // coprocessor list is left as it is.
    void clear_host_info();

    // Reads the element after its "host_info" start tag up to "/host_info".
    // With benchmarks_only, only the benchmark fields and host_cpid are taken.
    // 0, or -112 when the input ends first (what was read stays).
    int parse(XML_READER& xp, bool benchmarks_only = false);

    // Writes the element; the network identity (domain name, address) and the
    // coprocessor list only when asked. Returns 0.
    int write(MIO_STREAM& out, bool include_network_identity, bool include_coprocessors) const;

    // The "cpu_benchmarks" element, line by line, to and from a plain file.
    // Both return 0; the reader takes only finite numbers.
    int write_cpu_benchmarks(FILE* f) const;
    int parse_cpu_benchmarks(FILE* f);
};
