// Coprocessor records: the plain COPROC entry (also the common first part of
// the vendor records), the three vendor kinds and their PCI addresses.
//
// Plain data: copying copies all bytes. Copying a vendor record into a COPROC
// keeps its common part, which is how the coprocessor list stores it.
#pragma once

#include "records/opencl_props.h"
#include "records/record_io.h"

constexpr int MAX_COPROC_DEVICE_NUMS = 64;
constexpr int MAX_PCI_INFOS = 64;

struct PCI_INFO {
    int bus_id;
    int device_id;
    int domain_id;

    void clear();
    // After the "pci_info" start tag: 0 at "/pci_info", -112 at end of input.
    int parse(XML_READER& xp);
    void write(MIO_STREAM& out) const;
};

struct COPROC {
    char type[256];   // "CPU", "CUDA"/"NVIDIA", "ATI", "intel_gpu" or another name
    int count;
    double peak_flops;
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;   // bytes, one device
    double req_secs;
    double req_instances;
    double estimated_delay;
    int device_nums[MAX_COPROC_DEVICE_NUMS];
    int device_num_count;   // how many of device_nums are in use
    COPROC_OPENCL opencl_prop;

    void clear();
    // After the "coproc" start tag: 0 at "/coproc" when a type was given,
    // -112 when not or when the input ends first.
    int parse(XML_READER& xp);
    void write(MIO_STREAM& out, bool for_request) const;

protected:
    // The tags every kind shares (count, peak_flops, have_*, available_ram,
    // the work-request fields). True when the tag was one of them.
    bool parse_common_tag(XML_READER& xp);
    void write_request_fields(MIO_STREAM& out) const;
};

// Kind of a coprocessor type text, used when writing the list.
enum COPROC_KIND { COPROC_KIND_OTHER, COPROC_KIND_CUDA, COPROC_KIND_ATI, COPROC_KIND_INTEL };
COPROC_KIND coproc_kind(const char* type);

struct COPROC_CUDA : COPROC {
    int cudaVersion;
    int drvVersion;
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;   // kHz
    double totalConstMem;
    int major;
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;
    PCI_INFO pci_infos[MAX_PCI_INFOS];

    // Clears every field; the type becomes "CUDA".
    void clear();
    // After the "coproc_cuda" start tag. Fills peak_flops and available_ram
    // when the element gave none. 0, -112, or the OpenCL record's failure.
    int parse(XML_READER& xp);
    void write(MIO_STREAM& out, bool for_request) const;
    // Peak speed from clock, multiprocessors and compute capability (or the
    // OpenCL view); 5e10 when that gives nothing positive.
    void set_peak_flops();
};

struct COPROC_ATI : COPROC {
    char name[256];
    char CALVersion[50];
    int version_num;   // a.b.c -> a*10000000 + b*10000 + c
    bool atirt_detected;
    bool amdrt_detected;
    int target;
    int localRAM;      // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    unsigned int engineClock;   // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    bool doublePrecision;
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    // Clears every field; the type becomes "ATI".
    void clear();
    // After the "coproc_ati" start tag; derives version_num, peak_flops and
    // available_ram. 0, -112, or the OpenCL record's failure.
    int parse(XML_READER& xp);
    void write(MIO_STREAM& out, bool for_request) const;
    void set_peak_flops();
};

struct COPROC_INTEL_GPU : COPROC {
    char name[256];
    char version[50];

    // Clears every field; the type becomes "intel_gpu".
    void clear();
    // After the "coproc_intel_gpu" start tag; derives peak_flops and
    // available_ram. 0, -112, or the OpenCL record's failure.
    int parse(XML_READER& xp);
    void write(MIO_STREAM& out, bool for_request) const;
    void set_peak_flops();
};
