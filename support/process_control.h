// Signals, waits and CPU times of single processes and of this program's
// descendants; starting programs. Linux-specific.
#pragma once

#include <sys/types.h>

// SIGKILL; 0, or -164 when kill fails.
int kill_process(int pid);
// False when no process has the id or its process has ended but not yet been
// reaped (a zombie); a process that exists but may not be signalled counts as
// alive.
bool process_is_alive(int pid);
// SIGCONT when resume, else SIGSTOP; failures are ignored.
void pause_or_continue_process(int pid, bool resume);
// Blocking waitpid (resumed after signals); the raw wait status, or -1 when
// the process is not a child.
int wait_for_exit_status(int pid);

// (utime + stime) / 100 from /proc/<pid>/stat; 0 when it cannot be read.
double process_cpu_seconds(int pid);
// This process's user plus system time; 0, or -132 when getrusage fails.
int own_cpu_seconds(double& seconds);

// SIGCONT (resume) or SIGSTOP to every descendant of this process.
void pause_or_continue_descendants(bool resume);
// With child_pid 0: SIGTERM to every descendant, no waiting. Otherwise SIGTERM
// to child_pid, then up to 10 one-second pauses while any descendant listed
// at the start is still a waitable child; after that SIGTERM to the listed
// descendants and to those found anew.
void terminate_descendants(int child_pid);

// Forks; the child enters `directory` (when given) and execs `path` with argv
// (null-terminated; argc is its length). With wait not 0 the parent pauses 3 s
// and reports -1 when the child has already ended. 0 with the child's id in
// pid; -147 when fork fails. A child that cannot enter the directory or exec
// the program ends with a failure status after a perror line.
int start_program(const char* directory, const char* path, int argc, char* const argv[], double wait,
                  int& pid);
