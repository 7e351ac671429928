// The job's disk image made ready for QEMU: its facts read first, then the
// copy into the slot's qcow2 made, each by qemu-img under limits.
//
// The image comes from the project and is untrusted: a small file can claim
// an enormous disk (a VDI header's block map is allocated whole), and a
// conversion can run for ever. So `qemu-img info` runs with its address space
// and CPU time capped and a deadline, as cloud image services treat untrusted
// uploads; the virtual size it reports is checked against the job's disk
// bound before anything is written; and the conversion has a deadline of its
// own and stops whenever the caller says (the client asked the job to end).
#pragma once

#include <functional>
#include <string>
#include <vector>

// `qemu-img info` on an untrusted image.
constexpr unsigned long long IMAGE_INFO_ADDRESS_SPACE = 1ull << 30;  // 1 GiB
constexpr unsigned long IMAGE_INFO_CPU_SECONDS = 30;
constexpr double IMAGE_INFO_WALL_SECONDS = 60;
// `qemu-img convert`: room for its I/O threads beside the image's own tables.
constexpr unsigned long long IMAGE_CONVERT_ADDRESS_SPACE = 2ull << 30;  // 2 GiB

// The conversion's deadline: 600 s, plus one second per 16 MiB of the image's
// virtual size (zeros convert far faster), at most four hours.
double conversion_deadline(unsigned long long virtual_size);

struct IMAGE_FACTS {
    std::string format;                  // as qemu-img read it
    unsigned long long virtual_size = 0; // bytes: the disk the guest would see
};

// qemu-img's arguments that read the facts of `source` (its format given,
// never probed; named by options, so no part of its name is a protocol).
std::vector<std::string> image_info_arguments(const std::string& qemu_img, const std::string& source,
                                              const std::string& format);

// Reads `qemu-img info --output=json`. False, with `why`, when the text is
// not such a report or has no virtual size.
bool parse_image_info(const std::string& json_text, IMAGE_FACTS& facts, std::string& why);

enum class IMAGE_STEP_END {
    DONE,
    FAILED,     // qemu-img refused the image (or could not run): `detail` says why
    STOPPED,    // keep_going said stop
    TIMED_OUT,  // the deadline passed
    DISK_FULL,  // the slot's disk filled up ("No space left on device")
};

struct IMAGE_STEP {
    IMAGE_STEP_END end = IMAGE_STEP_END::DONE;
    std::string detail;   // qemu-img's words (bounded), or what kept it from running
    double seconds = 0;   // how long it ran
    double deadline = 0;  // the deadline it had
    bool limited = false; // ran under the limits of the facts (IMAGE_INFO_*)
};

// Asked about once a second while qemu-img runs; false stops it.
using KEEP_GOING = std::function<bool()>;

// The facts of `source`, a VDI or raw image (by its name).
IMAGE_STEP read_image_facts(const std::string& qemu_img, const std::string& source, const KEEP_GOING& keep_going,
                            IMAGE_FACTS& facts);

// Copies `source` into a new qcow2 image `target`, with the deadline for
// `virtual_size`. Whatever ends it short of DONE, `target` is removed.
IMAGE_STEP convert_disk_image(const std::string& qemu_img, const std::string& source, const std::string& target,
                              unsigned long long virtual_size, const KEEP_GOING& keep_going);
