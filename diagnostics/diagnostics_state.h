// The process-wide diagnostics state shared by the diagnostics' own files.
// Internal: other modules use diagnostics/diagnostics.h.
#pragma once

#include <atomic>
#include <cstdio>

constexpr int DIAG_PATH_SIZE = 4096;
constexpr int DIAG_NAME_SIZE = 256;

struct DIAGNOSTICS_STATE {
    bool initialized = false;
    int flags = 0;

    char stdout_path[DIAG_PATH_SIZE] = "";
    char stdout_archive_path[DIAG_PATH_SIZE] = "";
    char stderr_path[DIAG_PATH_SIZE] = "";
    char stderr_archive_path[DIAG_PATH_SIZE] = "";

    // The streams as reopened; null until a reopen succeeded.
    FILE* stdout_stream = nullptr;
    FILE* stderr_stream = nullptr;

    // Bytes in each output file: its size when it was opened for appending,
    // plus what kavro_trace wrote since.
    double stdout_bytes = 0;
    double stderr_bytes = 0;
    double max_stdout_size = 2097152.0;
    double max_stderr_size = 2097152.0;

    char kavro_dir[DIAG_PATH_SIZE] = "";
    char install_dir[DIAG_PATH_SIZE] = "";
    char symstore[DIAG_NAME_SIZE] = "";
    bool proxy_used = false;
    char proxy_address[DIAG_NAME_SIZE] = "";

    // Read by the signal handler and set from any thread.
    std::atomic<int> signal_exit_code{193};
    std::atomic<bool> aborted_by_client{false};
};

DIAGNOSTICS_STATE& diagnostics_state();

// Reads the client directory, symbol store and proxy from "init_data.xml" in
// the working directory into the state; a missing file changes nothing.
void read_diagnostics_init_data(DIAGNOSTICS_STATE& state);

