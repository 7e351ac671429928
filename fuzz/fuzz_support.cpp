#include "fuzz/fuzz_support.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/clock.h"

namespace {

// Time moves only when the code under test sleeps: a parser that waits (the
// floppy channel's sync wait) costs nothing and never makes a run flaky.
class INSTANT_CLOCK : public CLOCK_SOURCE {
public:
    double now() override { return time_; }
    double monotonic() override { return time_; }
    void sleep_whole_seconds(unsigned int seconds) override { time_ += seconds; }
    void sleep_microseconds(unsigned int microseconds) override { time_ += microseconds / 1e6; }

private:
    double time_ = 1700000000.0;
};

char scratch_dir[4096];

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void remove_scratch_dir() {
    if (chdir("/") == 0) nftw(scratch_dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

void fuzz_setup() {
    static bool done = false;
    if (done) return;
    done = true;
    static INSTANT_CLOCK clock;
    set_clock_source(&clock);
    // libFuzzer ends a run with _Exit, which skips the removal at exit:
    // scripts/fuzz points TMPDIR at a directory of its own and clears it.
    const char* tmp = getenv("TMPDIR");
    snprintf(scratch_dir, sizeof scratch_dir, "%s/guestpilot-fuzz-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(scratch_dir) || chdir(scratch_dir) != 0) {
        perror("fuzz_setup: scratch directory");
        abort();
    }
    atexit(remove_scratch_dir);
}

std::string fuzz_text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

FILE* fuzz_memory_file(const uint8_t* data, size_t size) {
    // fmemopen keeps no copy and reads at most `size` bytes.
    static std::string holder;
    holder = fuzz_text(data, size);
    FILE* f = size ? fmemopen(&holder[0], size, "r") : fopen("/dev/null", "r");
    if (!f) {
        perror("fuzz_memory_file");
        abort();
    }
    return f;
}

void fuzz_write_file(const char* name, const uint8_t* data, size_t size) {
    FILE* f = fopen(name, "wb");
    if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        perror(name);
        abort();
    }
}

uint8_t fuzz_take_byte(const uint8_t*& data, size_t& size) {
    if (size == 0) return 0;
    uint8_t b = data[0];
    ++data;
    --size;
    return b;
}

void fuzz_require(bool condition, const char* what) {
    if (condition) return;
    fprintf(stderr, "fuzz property failed: %s\n", what);
    abort();
}

void fuzz_require_equal(const std::string& a, const std::string& b, const char* what) {
    if (a == b) return;
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t from = at > 80 ? at - 80 : 0;
    fprintf(stderr, "fuzz property failed: %s\nat byte %zu:\n--- first\n%s\n--- second\n%s\n", what,
            at, a.substr(from, 160).c_str(), b.substr(from, 160).c_str());
    abort();
}
