/*
 * Exercises both segment forms against the real system: System V segments under keys built from
 * the process id, and files mapped in a temporary slot. Results are checked from outside the call,
 * through a second mapping, the file's size or the captured error text. The channel functions
 * supply the payload, showing that a message put in through one mapping can be taken through
 * another, within one process and across a fork.
 */
#include "client_runtime/shm_segment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "client_runtime/shm_channels.h"
#include "support/clock.h"
#include "support/testing/temp_slot.h"
#include "support/testing/stderr_capture.h"

namespace {


// A key no other test run is likely to hold.
key_t fresh_key(int salt) { return static_cast<key_t>(0x4b000000 | ((getpid() & 0xffff) << 8) | salt); }

off_t size_of(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_size : -1;
}

TEST(ShmSegment, AttachToAMissingKeyFails) {
    const key_t key = fresh_key(1);
    // Keys repeat once the low 16 bits of the process id do, so a leftover segment is removed
    // before the attach that must fail.
    destroy_shmem(key);
    // A non-null marker, since a null start could not show whether a failed attach writes to the
    // pointer.
    void* address = reinterpret_cast<void*>(0x1);
    capture_stderr();
    EXPECT_EQ(attach_shmem(key, &address), -144);
    const std::string log = captured_stderr();
    EXPECT_EQ(log.rfind("shmget in attach_shmem: ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(address, reinterpret_cast<void*>(0x1));
    // Nothing to destroy is not an error.
    EXPECT_EQ(destroy_shmem(key), 0);
    EXPECT_EQ(print_shmem_info(key), -144);
}

TEST(ShmSegment, SystemVSegmentIsSharedBetweenAttachments) {
    const key_t key = fresh_key(2);
    void* created = nullptr;
    ASSERT_EQ(create_shmem(key, SHM_CHANNELS_SIZE, 0, &created), 0);
    void* attached = nullptr;
    ASSERT_EQ(attach_shmem(key, &attached), 0);
    // Two addresses in one process, so the message below has to travel through the shared memory
    // itself.
    ASSERT_NE(created, attached);

    auto* theirs = static_cast<SHM_CHANNELS*>(created);
    auto* ours = static_cast<SHM_CHANNELS*>(attached);
    reset_channels(*theirs);
    ASSERT_TRUE(try_send(theirs->control, "<quit/>"));
    char buffer[SHM_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(try_receive(ours->control, buffer));
    EXPECT_STREQ(buffer, "<quit/>");

    capture_stderr();
    EXPECT_EQ(print_shmem_info(key), 0);
    const std::string info = captured_stderr();
    EXPECT_NE(info.find("size: 8192, nattach: 2\n"), std::string::npos) << info;

    // A System V segment marked for removal lives on until its last detach, so both attachments go
    // before the destroy.
    EXPECT_EQ(detach_shmem(attached), 0);
    EXPECT_EQ(detach_shmem(created), 0);
    EXPECT_EQ(destroy_shmem(key), 0);
    void* again = nullptr;
    capture_stderr();
    EXPECT_EQ(attach_shmem(key, &again), -144);
    captured_stderr();
}

TEST(ShmSegment, AttachMmapRefusesMissingAndEmptyFiles) {
    TEMP_SLOT slot;
    void* address = reinterpret_cast<void*>(0x1);
    // Unlike the System V attach, this form overwrites the marker with null on failure.
    EXPECT_EQ(attach_shmem_mmap("kavro_mmap_file", &address), -144);
    EXPECT_EQ(address, nullptr);

    TEMP_SLOT::write("kavro_mmap_file", "");
    address = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(attach_shmem_mmap("kavro_mmap_file", &address), -144);
    EXPECT_EQ(address, nullptr);

    void* none = reinterpret_cast<void*>(0x1);
    // The file is still empty and a size of 0 does not extend it, so there is nothing to map.
    EXPECT_EQ(create_shmem_mmap("kavro_mmap_file", 0, &none), -144);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(destroy_shmem_mmap("kavro_mmap_file"), 0);
    EXPECT_TRUE(TEMP_SLOT::exists("kavro_mmap_file"));
}

TEST(ShmSegment, CreateMmapExtendsAShortFileOnly) {
    TEMP_SLOT slot;
    // The old bytes take indexes 0 to 99; the extension adds 8092 more, up to index 8191.
    TEMP_SLOT::write("short", std::string(100, 'a'));
    void* address = nullptr;
    ASSERT_EQ(create_shmem_mmap("short", 8192, &address), 0);
    EXPECT_EQ(size_of("short"), 8192);
    // The old bytes stay, the new ones are zero.
    EXPECT_EQ(static_cast<char*>(address)[99], 'a');
    EXPECT_EQ(static_cast<char*>(address)[8191], 0);
    EXPECT_EQ(detach_shmem_mmap(address, 8192), 0);

    TEMP_SLOT::write("long", std::string(10000, 'b'));
    ASSERT_EQ(create_shmem_mmap("long", 8192, &address), 0);
    EXPECT_EQ(size_of("long"), 10000);
    EXPECT_EQ(detach_shmem_mmap(address, 8192), 0);

    ASSERT_EQ(create_shmem_mmap("new", 8192, &address), 0);
    EXPECT_EQ(size_of("new"), 8192);
    EXPECT_EQ(detach_shmem_mmap(address, 8192), 0);
}

// The file-backed form carries messages between two processes.
TEST(ShmSegment, MmapFileCarriesMessagesAcrossProcesses) {
    TEMP_SLOT slot;
    void* created = nullptr;
    ASSERT_EQ(create_shmem_mmap("kavro_mmap_file", SHM_CHANNELS_SIZE, &created), 0);
    auto* client = static_cast<SHM_CHANNELS*>(created);
    // Done before the fork, so the child finds empty slots and no reset can wipe a message.
    reset_channels(*client);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Maps the file anew by its path instead of using the pointer inherited through the fork.
        void* mapped = nullptr;
        if (attach_shmem_mmap("kavro_mmap_file", &mapped) != 0) _exit(2);
        auto* app = static_cast<SHM_CHANNELS*>(mapped);
        char buffer[SHM_CHANNEL_TEXT_SIZE];
        // Bounded, so a lost message ends the child (and fails the test) instead of hanging it.
        for (int tries = 0; !try_receive(app->control, buffer); ++tries) {
            // Gives up after roughly 100 seconds of 1 ms pauses; the exit codes 2, 3 and 4 tell
            // the parent which step failed.
            if (tries > 100000) _exit(3);
            kavro_sleep(0.001);
        }
        std::string reply = std::string("got ") + buffer;
        for (int tries = 0; !try_send(app->status, reply.c_str()); ++tries) {
            if (tries > 100000) _exit(4);
            kavro_sleep(0.001);
        }
        _exit(0);
    }
    ASSERT_TRUE(try_send(client->control, "<suspend/>"));
    int status = 0;
    // The child exits with 0 only after its reply is in the slot, so the parent can take it
    // without polling.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    char buffer[SHM_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(try_receive(client->status, buffer));
    EXPECT_STREQ(buffer, "got <suspend/>");
    detach_shmem_mmap(created, SHM_CHANNELS_SIZE);
}

}  // namespace
