// The live link's checkpoint calls against the runtime itself.
#include "driver/live_client_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "client_runtime/app_operations.h"
#include "client_runtime/testing/runtime_test_fixture.h"

namespace {

using LiveClientLink = RuntimeTickTest;

// A quit or abort can reach the runtime at any moment of a checkpoint, also
// after the loop last read the client's flags. Closing the runtime's critical
// section must not end the process then: the machine would run on with
// nobody to stop it. The request waits for the loop's next pass.
TEST_F(LiveClientLink, ClosingTheCheckpointSectionNeverEndsTheProcess) {
    struct CASE {
        const char* message;
        bool completed;  // checkpoint_completed, else checkpoint_deferred
    } cases[] = {{"<quit/>", true}, {"<abort/>", true}, {"<quit/>", false}, {"<abort/>", false}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.message << (c.completed ? " completed" : " deferred"));
        SetUp();
        recording_only();  // the driver's options
        runtime_state().checkpoint_countdown = 1;
        tick(10);
        LIVE_CLIENT_LINK link;
        ASSERT_TRUE(link.time_to_checkpoint());
        send_control(c.message);
        tick();
        EXPECT_EXIT(
            {
                if (c.completed) {
                    link.checkpoint_completed();
                } else {
                    link.checkpoint_deferred();
                }
                _exit(7);
            },
            testing::ExitedWithCode(7), "");
        if (c.completed) {
            link.checkpoint_completed();
        } else {
            link.checkpoint_deferred();
        }
        EXPECT_EQ(0, runtime_state().critical_section_depth);
        CLIENT_FLAGS flags = link.client_flags();
        EXPECT_TRUE(flags.quit_requested || flags.abort_requested) << "left for the next pass";
    }
}

}  // namespace
