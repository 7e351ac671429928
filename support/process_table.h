// The machine's process table as /proc shows it, the parent/child tree built
// from it, and totals of CPU time and memory over a tree. Linux-specific.
//
// Every query builds a fresh table; nothing is cached between calls. The
// callers query at most once per monitoring pass.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

struct PROCESS_RECORD {
    int pid = 0;
    int parent_pid = 0;
    double virtual_size = 0;   // bytes
    double resident_size = 0;  // bytes (resident pages x page size)
    int page_faults = 0;       // minor + major
    double user_seconds = 0;
    double system_seconds = 0;
    bool is_ours = false;          // this program, a platform process, or a summed tree member
    bool is_low_priority = false;  // runs at nice 19 (priority value 39)
    char command[256] = {};
    bool visited = false;       // already counted by a tree walk
    std::vector<int> children;  // direct children, ascending
};

using PROCESS_TABLE = std::map<int, PROCESS_RECORD>;

// Parses one /proc/<pid>/stat text into `record` (children left empty). The
// command name runs from the first "(" to the last ")" of the text, so a name
// that itself holds ") " still parses; all 37 fields after it must convert.
// `own_pid` marks this program's own record as ours. False when the text does
// not have the stat layout.
bool parse_stat_line(const char* text, int own_pid, PROCESS_RECORD& record);

// Reads a stat file with one open and one read into `buffer` (`size` bytes,
// the text ends with a NUL); false when it cannot be opened or is empty.
bool read_stat_file(const char* path, char* buffer, size_t size);

// Fills the table from /proc (every numeric entry whose stat file can be read
// and parsed; others are skipped silently) and links each record into its
// parent's children. An unreadable /proc leaves the table empty after a line
// on standard error. Always 0.
int procinfo_setup(PROCESS_TABLE& table);
// The same from another directory laid out like /proc (for tests).
int procinfo_setup_from(const char* proc_dir, int own_pid, PROCESS_TABLE& table);

// Only the process `root` and its descendants, found through the kernel's
// lists of each thread's children (/proc/<pid>/task/<tid>/children), so the
// cost follows the size of the tree, not of the whole system. The table holds
// what could be read (empty when the root is gone), linked as the full one.
int procinfo_setup_tree_from(const char* proc_dir, int root, int own_pid, PROCESS_TABLE& table);
// Whether this kernel provides those lists (looked at once, at the first call).
bool kernel_lists_children();

// Adds the process total.pid, the processes in `others` and all their
// descendants into total: CPU times are summed over the trees, while memory
// sizes of descendants count as the largest value met (the roots' sizes are
// added). Members are marked is_ours and visited. Every record whose command
// equals command_name (when given) is marked is_ours as well.
void sum_process_tree(PROCESS_RECORD& total, const std::vector<int>& others, PROCESS_TABLE& table,
                      const char* command_name = nullptr);
// The descendant walk of sum_process_tree. A child already visited ends the
// walk at its level, which guards against cycles in the table.
void add_descendant_totals(PROCESS_RECORD& total, PROCESS_TABLE& table, const PROCESS_RECORD& parent);

// User plus system seconds of the process and all its descendants; 0 when it
// is gone. Walks the tree alone where the kernel lists children, else reads
// the whole process table.
double process_tree_cpu_seconds(int pid);
// The same, always from the whole table.
double process_tree_cpu_seconds_full_scan(int pid);

// Totals (times and sizes, summed) over the records that are not ours, not at
// the lowest priority, and not VirtualBox's service processes.
void sum_foreign_processes(PROCESS_RECORD& total, const PROCESS_TABLE& table);

// Ids of all descendants of pid (not pid itself), each child followed by its
// own descendants. Empty when pid is not in the table.
void list_descendants(int pid, std::vector<int>& descendants);
void list_descendants_in_table(PROCESS_TABLE& table, int pid, std::vector<int>& descendants);
