// Reading preferences from a file: the file is closed only once the reader
// over it has let go of the FILE's lock (a reader destroyed after the close
// would unlock a FILE that no longer exists).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include "records/global_prefs.h"
#include "support/testing/temp_slot.h"

namespace {

std::atomic<bool> watching_closes{false};
std::atomic<int> closed_while_locked{0};

// Whether a thread holds f's lock: a thread of its own then cannot take it.
bool lock_is_held(FILE* f) {
    bool held = false;
    std::thread probe([&] {
        held = ftrylockfile(f) != 0;
        if (!held) funlockfile(f);
    });
    probe.join();
    return held;
}

}  // namespace

// Every fclose of this test program passes here on its way to the C library;
// while a test watches, a FILE closed with its lock still held is counted.
extern "C" int fclose(FILE* f) {
    using CLOSE_FUNCTION = int (*)(FILE*);
    static CLOSE_FUNCTION real_fclose = reinterpret_cast<CLOSE_FUNCTION>(dlsym(RTLD_NEXT, "fclose"));
    if (watching_closes && lock_is_held(f)) closed_while_locked++;
    return real_fclose(f);
}

namespace {

TEST(GlobalPrefsFileTest, TheFileIsClosedOnlyAfterItsReaderLetGoOfIt) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("prefs.xml", "<global_preferences><max_cpus>3</max_cpus></global_preferences>\n");
    GLOBAL_PREFS p;
    bool found = true;
    closed_while_locked = 0;
    watching_closes = true;
    int retval = p.parse_file("prefs.xml", "", found);
    watching_closes = false;
    EXPECT_EQ(0, retval);
    EXPECT_EQ(3, p.max_cpus);
    EXPECT_FALSE(found);
    EXPECT_EQ(0, closed_while_locked.load());
}

}  // namespace
