// The OpenCL view of a device (COPROC_OPENCL) and an OpenCL CPU platform
// (OPENCL_CPU_PROP), as they appear inside the host description.
//
// Plain data: copying copies all bytes.
#pragma once

#include <cstdint>

#include "records/record_io.h"

struct COPROC_OPENCL {
    char name[256];
    char vendor[256];
    unsigned long vendor_id;           // read as 64 bits, kept in 32
    bool available;
    uint64_t half_fp_config;
    uint64_t single_fp_config;
    uint64_t double_fp_config;
    bool endian_little;
    uint64_t execution_capabilities;
    char extensions[1024];
    uint64_t global_mem_size;          // bytes
    uint64_t local_mem_size;           // bytes
    unsigned long max_clock_frequency; // MHz
    unsigned long max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    char opencl_driver_version[32];
    int is_used;
    int device_num;
    double peak_flops;
    double opencl_available_ram;
    int opencl_device_index;
    // Derived from opencl_device_version when the element ends.
    int opencl_version_number;  // "OpenCL 1.2 ..." -> 102
    int opencl_revision;        // "(...1214.3)" -> 121430

    void clear();
    // Reads the element whose start tag was just read, up to end_tag (e.g.
    // "/coproc_opencl"). 0, or -112 when the input ends first.
    int parse(XML_READER& xp, const char* end_tag);
    // Writes the element under element_name; with full also the five fields
    // from is_used on (every writer of this program passes false).
    void write(MIO_STREAM& out, const char* element_name, bool full = false) const;
};

struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    COPROC_OPENCL opencl_prop;   // element "opencl_cpu_info"

    void clear();
    // After the "opencl_cpu_prop" start tag: 0, or -112 when the input ends
    // first, the OpenCL record fails, or no platform_vendor was given.
    int parse(XML_READER& xp);
    void write(MIO_STREAM& out) const;
};
