/*
 * Tests the reading and conversion of disk images with small shell scripts in place of qemu-img.
 * Each script writes its arguments, its limits or a chosen error, and the tests compare the
 * resulting IMAGE_STEP, facts and files with what that behaviour should give. The parser and the
 * deadline are tested directly, without a program. Script and test share a working directory, so a
 * relative name such as "args.txt" means the same file to both.
 */
#include "qemu/image_preparation.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"

namespace {

// A stand-in for qemu-img: a shell script with `body`.
std::string fake_qemu_img(const TEMP_SLOT& slot, const std::string& body) {
    // The script is written by relative name but returned as the slot's path for it; without the
    // execute bit set below it could not be started.
    TEMP_SLOT::write("fake-qemu-img", "#!/bin/sh\n" + body + "\n");
    chmod("fake-qemu-img", 0755);
    return slot.file("fake-qemu-img");
}

TEST(ImagePreparation, TheReportOfQemuImgInfo) {
    // The first size is 2^48 bytes, or 256 TiB: the parser reports even an absurd claim and leaves
    // judging it to the caller. In the "-1" case the format stays empty too, because the size is
    // checked first.
    struct CASE {
        const char* json;
        bool ok;
        unsigned long long size;
        const char* format;
    } cases[] = {
        {R"({"virtual-size": 281474976710656, "filename": "x.vdi", "format": "vdi", "actual-size": 4096})", true,
         281474976710656ull, "vdi"},
        {R"({"virtual-size": 50331648})", true, 50331648, ""},
        {R"({"virtual-size": -1, "format": "vdi"})", false, 0, ""},
        {R"({"virtual-size": "big"})", false, 0, ""},
        {R"({"format": "vdi"})", false, 0, ""},
        {R"([1, 2])", false, 0, ""},
        {"qemu-img: Could not open 'x': Cannot allocate memory", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        IMAGE_FACTS facts;
        std::string why;
        EXPECT_EQ(c.ok, parse_image_info(c.json, facts, why)) << c.json;
        EXPECT_EQ(c.size, facts.virtual_size) << c.json;
        EXPECT_EQ(c.format, facts.format) << c.json;
        // The reason is a fresh string in each round, so this shows that it is filled on failure
        // and left alone on success.
        EXPECT_EQ(c.ok, why.empty()) << c.json;
    }
}

TEST(ImagePreparation, TheConversionDeadlineGrowsWithTheDiskUpToFourHours) {
    EXPECT_EQ(600, conversion_deadline(0));
    // 16 GiB holds 1024 pieces of 16 MiB, each adding a second. The 256 TiB below would add over
    // 16 million seconds and so meets the ceiling.
    EXPECT_EQ(600 + 1024, conversion_deadline(16ull << 30));
    EXPECT_EQ(4 * 3600, conversion_deadline(256ull << 40));
}

// The facts are read with the image named by options (never probed), by a
// qemu-img whose address space and CPU time are capped.
TEST(ImagePreparation, FactsAreReadUnderLimits) {
    TEMP_SLOT slot;
    // The script reports its own limits as if they were the image's facts: address space as the
    // virtual size and CPU seconds as the format. The checks below thus see the limits that were
    // really in force.
    const std::string tool = fake_qemu_img(
        slot, "echo \"$@\" > args.txt\necho \"{\\\"virtual-size\\\": $(ulimit -v), \\\"format\\\": \\\"$(ulimit -t)\\\"}\"");
    IMAGE_FACTS facts;
    // No image of this name is created: the format comes from the name alone, and the script never
    // opens the file. The empty keep_going means nobody asks for a stop.
    IMAGE_STEP step = read_image_facts(tool, "vm,image.vdi", nullptr, facts);
    ASSERT_EQ(IMAGE_STEP_END::DONE, step.end) << step.detail;
    // 1 GiB is 1048576 KiB.
    EXPECT_EQ(IMAGE_INFO_ADDRESS_SPACE / 1024, facts.virtual_size);  // ulimit -v counts KiB
    EXPECT_EQ(std::to_string(IMAGE_INFO_CPU_SECONDS), facts.format);
    EXPECT_EQ(IMAGE_INFO_WALL_SECONDS, step.deadline);
    EXPECT_EQ("info --output=json --image-opts -- driver=vdi,file.driver=file,file.filename=vm,,image.vdi\n",
              TEMP_SLOT::read("args.txt"));
}

TEST(ImagePreparation, FactsThatCannotBeReadSayWhy) {
    TEMP_SLOT slot;
    const std::string tool =
        fake_qemu_img(slot, "echo \"qemu-img: Could not open 'x': Cannot allocate memory\" >&2\nexit 1");
    IMAGE_FACTS facts;
    IMAGE_STEP step = read_image_facts(tool, "vm_image.vdi", nullptr, facts);
    EXPECT_EQ(IMAGE_STEP_END::FAILED, step.end);
    // The script wrote this to standard error, so that stream has to be collected with the output
    // for the detail to hold it.
    EXPECT_EQ("qemu-img: Could not open 'x': Cannot allocate memory", step.detail);
    // Refused by its name before any program runs; the detail therefore differs from the script's
    // message.
    step = read_image_facts(tool, "vm_image.vmdk", nullptr, facts);
    EXPECT_EQ(IMAGE_STEP_END::FAILED, step.end);
    EXPECT_EQ("the image vm_image.vmdk is not a VDI or raw image", step.detail);
    step = read_image_facts(slot.file("missing"), "vm_image.vdi", nullptr, facts);
    EXPECT_EQ(IMAGE_STEP_END::FAILED, step.end);
    EXPECT_NE(std::string::npos, step.detail.find("cannot run")) << step.detail;
}

// However a conversion ends short of its end, its partial target is gone.
TEST(ImagePreparation, AConversionCutShortLeavesNoTarget) {
    struct CASE {
        // In these scripts "$7" is the target: convert, --image-opts, -O, qcow2, -- and the source
        // options come before it. The sleeping scripts use exec so that sleep replaces the shell
        // and is itself the process to be ended, and redirect its output so that it holds no pipe
        // open.
        const char* body;
        bool stop;
        IMAGE_STEP_END end;
        const char* detail;
    } cases[] = {
        {"echo partial > \"$7\"\necho \"qemu-img: Could not open 'x'\"\nexit 1", false, IMAGE_STEP_END::FAILED,
         "qemu-img: Could not open 'x'"},
        {"echo partial > \"$7\"\necho \"qemu-img: error while writing at byte 1048576: No space left on device\"\n"
         "exit 1",
         false, IMAGE_STEP_END::DISK_FULL, "qemu-img: error while writing at byte 1048576: No space left on device"},
        {"echo partial > \"$7\"\nexec sleep 1000 >/dev/null 2>&1", false, IMAGE_STEP_END::TIMED_OUT, ""},
        {"echo partial > \"$7\"\nexec sleep 1000 >/dev/null 2>&1", true, IMAGE_STEP_END::STOPPED, ""},
        {"kill -SEGV $$", false, IMAGE_STEP_END::FAILED, "(qemu-img ended by signal 11)"},
    };
    for (const auto& c : cases) {
        TEMP_SLOT slot;
        // The conversion deadline is at least 600 s, which the timeout case can only reach in a
        // test on fake time.
        FAKE_CLOCK_SCOPE clock;
        const std::string tool = fake_qemu_img(slot, c.body);
        int asked = 0;
        // Says stop from the second question on, so the script gets some time to run first. When
        // c.stop is false the count is not touched and the answer stays true.
        KEEP_GOING keep_going = [&] { return !(c.stop && ++asked >= 2); };
        IMAGE_STEP step = convert_disk_image(tool, "vm_image.vdi", "out.qcow2.partial", 0, keep_going);
        EXPECT_EQ(c.end, step.end) << c.body;
        EXPECT_EQ(c.detail, step.detail) << c.body;
        // The script killed by signal 11 never writes a target, so that case also covers removing
        // a file that does not exist.
        EXPECT_FALSE(TEMP_SLOT::exists("out.qcow2.partial")) << c.body;
        if (c.end == IMAGE_STEP_END::TIMED_OUT) {
            EXPECT_EQ(conversion_deadline(0), step.deadline);
            EXPECT_GE(step.seconds, step.deadline);
        }
    }
}

TEST(ImagePreparation, AConversionThatSucceedsKeepsItsTarget) {
    TEMP_SLOT slot;
    const std::string tool = fake_qemu_img(slot, "echo \"$@\" > args.txt\necho whole > \"$7\"");
    // The ".img" name stands for a raw image, and 1 << 30 is 1 GiB, giving a deadline of 664 s.
    IMAGE_STEP step = convert_disk_image(tool, "vm_image.img", "out.qcow2.partial", 1 << 30, nullptr);
    EXPECT_EQ(IMAGE_STEP_END::DONE, step.end) << step.detail;
    EXPECT_EQ("whole\n", TEMP_SLOT::read("out.qcow2.partial"));
    EXPECT_EQ(conversion_deadline(1 << 30), step.deadline);
    // Pins the order of the arguments, on which "$7" in these scripts depends.
    EXPECT_EQ("convert --image-opts -O qcow2 -- driver=raw,file.driver=file,file.filename=vm_image.img "
              "out.qcow2.partial\n",
              TEMP_SLOT::read("args.txt"));
}

}  // namespace
