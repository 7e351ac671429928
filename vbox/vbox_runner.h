// The one road to VirtualBox's command-line tool.
//
// vbm_run is what every machine operation calls: it prefixes the tool, runs
// it (retrying by a fixed policy, pauses through the clock seam), records
// each attempt in vbox_trace.txt and vbox_replay.txt in the current (slot)
// directory, and prints one error report after the last attempt.
//
// The tool is never run through a shell: the command line text is split into
// an argument vector (vbox/vbox_command_line.h) and the tool is spawned
// directly, standard output and error into one pipe, standard input from
// /dev/null, with English messages (vbox/vbox_tool_environment.h). The text
// itself is still what the trace files and reports show.
#pragma once

#include <functional>
#include <string>

#include "machine/machine_codes.h"

// Result codes VirtualBox prints (as signed 32-bit values).
constexpr int VBOX_RESULT_SESSION_LOCKED = static_cast<int>(0x80BB0007u);   // another management app locked the VM
constexpr int VBOX_RESULT_SERVICE_UNREACHABLE = static_cast<int>(0x80080005u);
// The service went away (RPC_S_SERVER_UNAVAILABLE); the launch table knows it.
constexpr int VBOX_RESULT_RPC_SERVER_UNAVAILABLE = MACHINE_SERVICE_UNAVAILABLE;

// How vbm_run reports, retries and records a command: an OR of the flags.
using VBM_OPTIONS = unsigned;
// Print one error report after the last failed attempt.
constexpr VBM_OPTIONS VBM_PRINT_ERROR = 1u << 0;
// Retry every failure; without it only the session-lock and
// service-unreachable codes are retried.
constexpr VBM_OPTIONS VBM_RETRY_FAILURES = 1u << 1;
// Leave the attempts out of vbox_trace.txt (the once-a-second state query).
constexpr VBM_OPTIONS VBM_UNTRACED = 1u << 2;
// A command whose failure matters: reported and retried.
constexpr VBM_OPTIONS VBM_CHECKED = VBM_PRINT_ERROR | VBM_RETRY_FAILURES;
// A command whose failure shows only in the trace.
constexpr VBM_OPTIONS VBM_QUIET = 0;
// A run that did not end within its deadline (its process group was killed).
constexpr int VBOX_RESULT_TIMED_OUT = -182;  // ERR_TIMEOUT

// How long a command may take, by what it does (see docs/running-by-hand.md):
// queries and state polls answer at once when VirtualBox is healthy; changes
// to the machine and its start take VirtualBox's service a little longer;
// snapshots, restores and deletions write whole memory images and disks.
enum class VBM_COMMAND_CLASS { QUERY, CONTROL, LONG };
constexpr double VBM_QUERY_DEADLINE_SECONDS = 60;
constexpr double VBM_CONTROL_DEADLINE_SECONDS = 300;
constexpr double VBM_LONG_DEADLINE_SECONDS = 1800;

// The class of a command from its arguments (with or without the tool prefix).
VBM_COMMAND_CLASS vbm_command_class(const std::string& arguments);
// The deadline of a class: the defaults above, or shorter ones from
// GUESTPILOT_VBOXMANAGE_DEADLINES ("QUERY,CONTROL,LONG" seconds; each value
// above 0 and not above the default is taken, anything else is ignored).
double vbm_deadline_seconds(VBM_COMMAND_CLASS command_class);

// Runs `command` (the tool's arguments) with retries. On return `command`
// holds the full line "VBoxManage -q " + arguments and `output` the text of
// the last attempt (plus the notes when an error report was printed).
// `item` labels the action in the error report. At most 6 runs. A time-out
// counts as a failed run (retried only with VBM_RETRY_FAILURES). Returns the
// last attempt's result code.
int vbm_run(std::string& command, std::string& output, const char* item, VBM_OPTIONS options);

// vbm_run for a command whose output is not needed.
int vbm_run_step(std::string command, const char* item, VBM_OPTIONS options);

// vbm_run_step for a change that must not be made twice (a creation step
// such as createvm, whose repetition meets "already exists"). Once an attempt
// has gone unanswered (it ran past its deadline or was killed), every failure
// first asks `took_effect` whether VirtualBox made the change all the same;
// when it did, the step counts as done (0), with a NOTE line, and is not
// repeated.
int vbm_run_step_once(std::string command, const char* item, VBM_OPTIONS options,
                      const std::function<bool()>& took_effect);

// Runs a full command line once. `output` receives standard output and error.
// Result: the hexadecimal code of the first "(0x" group of the output, or
// 0x800706BA when the output reports RPC_S_SERVER_UNAVAILABLE, else 0;
// -108 when the tool cannot be started, was killed by a signal (it did not
// finish its command, whatever it printed) or the line cannot be split;
// VBOX_RESULT_TIMED_OUT when it ran past the deadline of its class.
int vbm_popen(const std::string& command, std::string& output);

// The signal that ended this thread's last tool run; 0 when it exited or
// could not be started.
int vbm_last_signal();

// Result code found in captured output (the rules of vbm_popen's result).
int vbm_result_from_output(const std::string& output);

// Appends one record to vbox_trace.txt (after vbm_replay); failures ignored.
void vbm_trace(const std::string& command, const std::string& output, int result);
// Appends the command line to vbox_replay.txt; failures ignored.
void vbm_replay(const std::string& command);
