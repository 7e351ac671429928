// MD5 of a 256 MB buffer against OpenSSL's, and of a 256 MB file against the
// md5sum command.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "bench/bench_report.h"
#include "support/md5.h"

extern char** environ;

namespace {

const size_t SIZE = 256u << 20;
// main fills both of these before the benchmarks run, and the cases only read them.
std::vector<unsigned char> data;
std::string data_path;

void BM_md5_ours(benchmark::State& state) {
    unsigned char digest[16];
    for (auto _ : state) {
        MD5_STATE md5;
        // Each iteration starts a new digest, so init and finish are timed along with the append.
        md5_init(md5);
        md5_append(md5, data.data(), data.size());
        md5_finish(md5, digest);
        benchmark::DoNotOptimize(digest);
    }
    // The total over all iterations, from which the library derives the bytes_per_second that
    // throughput_row compares.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(SIZE));
}

void BM_md5_openssl(benchmark::State& state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(SIZE));
}

void BM_md5_file_ours(benchmark::State& state) {
    char hex[33];
    double bytes = 0;
    for (auto _ : state) md5_file(data_path.c_str(), hex, bytes);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(SIZE));
}

void BM_md5sum_command(benchmark::State& state) {
    // The argument vector takes pointers to non-const char, hence arrays here instead of literals.
    char program[] = "md5sum";
    std::vector<char> path(data_path.begin(), data_path.end());
    path.push_back('\0');
    char* argv[] = {program, path.data(), nullptr};
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        int error = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // Waiting inside the timed loop makes the measured time cover the start of the process,
        // the hashing and its exit.
        if (error == 0) waitpid(pid, &status, 0);
        if (error != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            // The error flag makes the reporter drop this run, so the row says "not measured"
            // instead of showing a false rate.
            state.SkipWithError("md5sum failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(SIZE));
}

BENCHMARK(BM_md5_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_md5_openssl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_md5_file_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall-clock time matters most here: the hashing happens in a child, whose CPU time is not in this
// process's own count.
BENCHMARK(BM_md5sum_command)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<BENCH_ROW> rows(const BENCH_RESULTS& r) {
    // The case names must equal the function names registered above; a misspelt one would read as
    // zero and look unmeasured.
    return {throughput_row(r, "MD5 of a 256 MB buffer (md5_init, md5_append, md5_finish) vs OpenSSL EVP", "BM_md5_ours", "BM_md5_openssl", 0.9),
            throughput_row(r, "MD5 of a 256 MB file (md5_file) vs the md5sum command", "BM_md5_file_ours", "BM_md5sum_command",
                           0.9)};
}

}  // namespace

int main(int argc, char** argv) {
    // Lives until main returns, so the data file is there for the whole run.
    BENCH_DIR dir("md5");
    data.resize(SIZE);
    // The seed must not be zero, because xorshift would then yield zeros forever. Being fixed, it
    // gives the same buffer on each run.
    uint32_t x = 2463534242u;  // xorshift: incompressible, repeatable bytes
    for (unsigned char& byte : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<unsigned char>(x);
    }
    data_path = dir.path() + "/data.bin";
    // The string is a second 256 MB copy, freed at the end of this statement, before anything is
    // measured.
    if (!write_whole_file(data_path, std::string(data.begin(), data.end()))) return 1;
    return run_benchmarks(argc, argv, rows);
}
