// Diagnostics: standard output and error reopened onto files in the slot (or
// in a per-user directory), their growth bounded, a time-stamped trace line,
// a handler for fatal signals that writes a stack trace and leaves with a
// fixed exit code, and a few settings read straight from "init_data.xml".
//
// All state is process-wide. Initialisation runs once, in the worker thread,
// before any other thread exists; kavro_trace is meant for one thread at a
// time; the exit code and the aborted-by-client mark may be set from any
// thread.
#pragma once

// The three low bits are stored with the others; nothing here acts on them.
constexpr int DIAG_LOW_BIT_1 = 0x001;
constexpr int DIAG_LOW_BIT_2 = 0x002;
constexpr int DIAG_LOW_BIT_4 = 0x004;
// At initialisation, copy the standard-error (standard-output) file onto its
// ".old" archive.
constexpr int DIAG_COPY_STDERR_TO_OLD = 0x008;
constexpr int DIAG_COPY_STDOUT_TO_OLD = 0x010;
// Reopen standard error onto its file, appending and unbuffered; the file's
// size starts its byte counter, so kavro_cycle_logs bounds it.
constexpr int DIAG_APPEND_STDERR = 0x020;
// Reopen standard output onto its file, appending (buffering unchanged).
constexpr int DIAG_APPEND_STDOUT = 0x040;
// Reopen standard error (unbuffered) / output onto its file, truncating.
constexpr int DIAG_TRUNCATE_STDERR = 0x080;
constexpr int DIAG_TRUNCATE_STDOUT = 0x100;
// Where kavro_trace writes.
constexpr int DIAG_TRACE_TO_STDERR = 0x200;
constexpr int DIAG_TRACE_TO_STDOUT = 0x400;
// Read the client directory, symbol store and HTTP proxy from "init_data.xml".
constexpr int DIAG_READ_INIT_DATA = 0x1000;
// Put the output files in "$HOME/.KAVRO" instead of the working directory.
constexpr int DIAG_LOGS_IN_HOME = 0x2000;

// The exit code of the fatal-signal handler until kavro_set_signal_exit_code.
constexpr int DIAG_DEFAULT_SIGNAL_EXIT_CODE = 193;
// The default size limit of each output file (2 MiB).
constexpr double DIAG_DEFAULT_MAX_LOG_SIZE = 2097152.0;

// Initialises diagnostics: the output files are "<base>.txt" with archives
// "<base>.old" (in "$HOME/.KAVRO" with DIAG_LOGS_IN_HOME). Returns 0;
// -178 when already initialised or when the flags both append and truncate
// the same stream (nothing redirected; the state is marked initialised all
// the same). A file that cannot be opened leaves its stream where it was,
// with a line on standard error saying why, and initialisation goes on.
// Installs the fatal-signal handler; a missing init data file is ignored.
int kavro_diagnostics_init(int flags, const char* stdout_base, const char* stderr_base);
// kavro_diagnostics_init with flags | DIAG_READ_INIT_DATA and the base names
// "stdout" and "stderr" ("stdoutgfx" and "stderrgfx" for graphics).
int kavro_init_diagnostics(int flags);
int kavro_init_graphics_diagnostics(int flags);
// Marks diagnostics as not initialised (streams stay where they are). 0.
int kavro_finish_diagnostics();
bool kavro_diagnostics_initialized();
// The stored flags AND the mask.
int kavro_diag_flags_set(int mask);

// When an appended output file has grown past its limit (counting its size at
// initialisation and what kavro_trace wrote since), copies it onto its
// archive and reopens the stream onto the emptied file. 0, or -108 when the
// stream was never reopened or cannot be reopened.
int kavro_cycle_logs();
// Each non-zero argument replaces its limit (bytes).
void kavro_set_max_log_sizes(int max_stdout_size, int max_stderr_size);

// Writes "[<local time>] TRACE: <message>\n" to standard error and/or output
// as the trace flags say. Returns the length of the last line written, or 0
// (nothing written) when neither trace flag is set.
int kavro_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Settings read from the init data at initialisation ("" / false when none).
const char* kavro_diagnostics_kavro_dir();
const char* kavro_diagnostics_install_dir();  // always "" on this platform
const char* kavro_diagnostics_symstore();
bool kavro_diagnostics_proxy_used();
const char* kavro_diagnostics_proxy_address();  // "host:port"
// Copies the text (cut to 255 characters) only while no symbol store is set. 0.
int kavro_set_symstore(const char* text);

// The exit code the fatal-signal handler ends the process with.
void kavro_set_signal_exit_code(int code);
int kavro_signal_exit_code();
void kavro_set_aborted_by_client();
bool kavro_aborted_by_client();

// Makes kavro_catch_signal the handler of SIGILL, SIGABRT, SIGBUS, SIGSEGV,
// SIGSYS and SIGPIPE, except where a signal is ignored; each keeps its mask
// and flags. 0.
int kavro_install_signal_handlers();
// Replaces the handler of one signal, keeping its mask and flags.
void kavro_set_signal_handler(int signal_number, void (*handler)(int));

// The fatal-signal handler. Writes the signal's line to standard error. For
// SIGHUP and SIGPIPE it then returns; for every other signal it writes
// "Stack trace (N frames):" and one line per frame straight to descriptor 2,
// then "\nExiting...\n", and ends the process at once with the stored exit
// code. Exported under its plain name.
extern "C" __attribute__((visibility("default"))) void kavro_catch_signal(int signal_number);
