/*
 * Reads processes from /proc into a table keyed by pid and adds up CPU time and memory over
 * process trees. Each stat file becomes a record; a second pass then links children to their
 * parents, and the walks and sums follow those links. Where the kernel offers children files, the
 * tree under one pid can be read without scanning every process. The visited flag marks records
 * already listed or counted, so a table is good for one walk or sum, and the functions that take
 * only a pid build a new one per call.
 */
#include "support/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/bounded_string.h"

namespace {

// CPU times in stat files are counted in clock ticks: 250 ticks are 2.5 seconds.
constexpr double TICKS_PER_SECOND = 100;
// The priority field of an ordinary process is 20 plus its nice value, so nice 19 gives 39.
constexpr int LOWEST_PRIORITY = 39;

// The first letter is compared on its own to avoid most strncasecmp calls. An empty word is never
// found, since no character before the end of the text equals its NUL.
bool contains_ignoring_case(const char* text, const char* word) {
    size_t n = strlen(word);
    int first = tolower(static_cast<unsigned char>(word[0]));
    for (const char* p = text; *p; ++p) {
        if (tolower(static_cast<unsigned char>(*p)) == first && strncasecmp(p, word, n) == 0) return true;
    }
    return false;
}

// One decimal number as strtoull reads it: white space, an optional sign,
// digits (a value past 64 bits saturates, a negative one wraps around).
// Advances `p` past it; false, `p` unchanged, when no digit follows.
bool scan_decimal(const char*& p, unsigned long long& value) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // Works on a copy, so that `p` stays put when no digit is found.
    const char* q = p;
    while (is_ascii_space(static_cast<unsigned char>(*q))) ++q;
    bool negative = *q == '-';
    if (*q == '-' || *q == '+') ++q;
    if (!is_digit(*q)) return false;
    unsigned long long v = 0;
    // Nineteen digits always fit in 64 bits; only longer numbers are checked.
    int digits = 0;
    for (; is_digit(*q) && digits < 19; ++q, ++digits) v = v * 10 + static_cast<unsigned>(*q - '0');
    bool saturated = false;
    for (; is_digit(*q); ++q) {
        unsigned digit = static_cast<unsigned>(*q - '0');
        // v * 10 + digit fits as long as v is at most (max - digit) / 10. With v =
        // 1844674407370955161 a digit 5 still fits, and a 6 saturates.
        if (v > (~0ull - digit) / 10) saturated = true;
        // After saturation v is meaningless, but the loop goes on so that `p` ends up past the
        // whole number.
        v = v * 10 + digit;
    }
    if (saturated) v = ~0ull;
    // Unsigned wrap-around turns "-1" into the largest 64-bit value, which becomes -1 again once
    // narrowed to int.
    value = negative && !saturated ? 0 - v : v;
    p = q;
    return true;
}

// Depth first, each child ahead of its own children, and without `pid` itself: if 10 has children
// 11 and 12, and 11 has 13, the list is 11, 13, 12. A pid missing from the table ends its branch,
// and the visited flag stops a loop in the links.
void walk_descendants(PROCESS_TABLE& table, int pid, std::vector<int>& descendants) {
    auto it = table.find(pid);
    if (it == table.end() || it->second.visited) return;
    it->second.visited = true;
    // Copy: the walk below does not change children, but keep the loop independent of it.
    const std::vector<int> children = it->second.children;
    for (int child : children) {
        descendants.push_back(child);
        walk_descendants(table, child, descendants);
    }
}

}  // namespace

bool read_stat_file(const char* path, char* buffer, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A single read, with one byte kept for the NUL; a longer file is cut at size - 1. `size` must
    // be at least 1.
    ssize_t n = read(fd, buffer, size - 1);
    close(fd);
    if (n <= 0) return false;
    buffer[n] = '\0';
    return true;
}

// Fills `record` only after the whole line has converted, so a failed parse leaves it as it was.
bool parse_stat_line(const char* text, int own_pid, PROCESS_RECORD& record) {
    if (!text) return false;
    const char* start = text;
    unsigned long long pid_field;
    if (!scan_decimal(start, pid_field)) return false;
    int pid = static_cast<int>(pid_field);
    const char* open_paren = strchr(text, '(');
    // The last ")" ends the name, because a name may hold parentheses itself: in "7 (a) b) S" it
    // is "a) b".
    const char* close_paren = strrchr(text, ')');
    if (!open_paren || !close_paren || close_paren < open_paren) return false;

    // The state letter, then 36 numbers, read as sscanf's " %c %d ... %llu"
    // would (a field that does not convert fails the line) without its cost:
    // sscanf, then strtoull, were most of a table scan.
    const char* p = close_paren + 1;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') return false;
    ++p;  // the state
    // The fields that are %d in that format are narrowed to int.
    static const char UNSIGNED_FIELDS[] = "00000111111100000011" "0" "1111111111111" "00";
    unsigned long long field[36];
    for (int i = 0; i < 36; ++i) {
        if (!scan_decimal(p, field[i])) return false;
        // Fields marked '1' keep their 64 bits; the others go through int, where 4294967295 turns
        // into -1.
        if (UNSIGNED_FIELDS[i] != '1')
            field[i] = static_cast<unsigned long long>(static_cast<int>(field[i]));
    }
    // Positions after the state: ppid 0, minflt 6, majflt 8, utime 10,
    // stime 11, priority 14, vsize 19, rss 20.
    int ppid = static_cast<int>(field[0]);
    unsigned long long minflt = field[6], majflt = field[8], utime = field[10], stime = field[11];
    int priority = static_cast<int>(field[14]);
    unsigned long long vsize = field[19];
    int rss = static_cast<int>(field[20]);

    record = PROCESS_RECORD();
    record.pid = pid;
    record.parent_pid = ppid;
    record.virtual_size = static_cast<double>(vsize);
    // The resident size is counted in pages, unlike the virtual size, which is in bytes: 256 pages
    // of 4096 bytes are 1048576.
    record.resident_size = static_cast<double>(rss) * getpagesize();
    record.page_faults = static_cast<int>(minflt + majflt);
    record.user_seconds = utime / TICKS_PER_SECOND;
    record.system_seconds = stime / TICKS_PER_SECOND;
    size_t name_length = static_cast<size_t>(close_paren - open_paren - 1);
    // A longer name is cut so that the NUL still fits.
    if (name_length > sizeof record.command - 1) name_length = sizeof record.command - 1;
    memcpy(record.command, open_paren + 1, name_length);
    record.command[name_length] = '\0';
    record.is_ours = pid == own_pid || contains_ignoring_case(record.command, "kavro");
    record.is_low_priority = priority == LOWEST_PRIORITY;
    return true;
}

// Expects an empty table, since entries already in it are kept and linked again. If the directory
// cannot be opened the table stays as it is and the result is still 0.
int procinfo_setup_from(const char* proc_dir, int own_pid, PROCESS_TABLE& table) {
    DIR* dir = opendir(proc_dir);
    if (!dir) {
        fprintf(stderr, "procinfo_setup(): can't open /proc\n");
        return 0;
    }
    char path[4096 + 300];
    char text[1024];
    while (struct dirent* entry = readdir(dir)) {
        // Process directories are named by their pid; other entries do not start with a digit.
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        snprintf(path, sizeof path, "%s/%s/stat", proc_dir, entry->d_name);
        // A process can end between readdir and this read; it is then left out.
        if (!read_stat_file(path, text, sizeof text)) continue;
        PROCESS_RECORD record;
        if (!parse_stat_line(text, own_pid, record)) continue;
        table[record.pid] = record;
    }
    closedir(dir);
    // Links are made only once all records are in, because a child may be read before its parent.
    for (auto& [pid, record] : table) {
        auto parent = table.find(record.parent_pid);
        // A record that names itself as parent must not become its own child.
        if (parent != table.end() && parent->first != pid) parent->second.children.push_back(pid);
    }
    return 0;
}

int procinfo_setup(PROCESS_TABLE& table) { return procinfo_setup_from("/proc", getpid(), table); }

namespace {

// Appends the pids listed in a children file ("12 34 ") to `pids`.
void read_children_file(const char* path, std::vector<int>& pids) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[4096];
    // The text is collected whole before it is parsed, since a pid may be split between two reads.
    std::string text;
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    const char* p = text.c_str();
    unsigned long long value;
    while (scan_decimal(p, value)) {
        // Drops 0 and anything an int cannot hold.
        if (value > 0 && value <= 0x7fffffff) pids.push_back(static_cast<int>(value));
    }
}

}  // namespace

// Starts at `root` and keeps a stack of pids still to read. Each process that can be read adds the
// children of all its threads to the stack, until it is empty. The table is cleared first and ends
// up holding only this tree.
int procinfo_setup_tree_from(const char* proc_dir, int root, int own_pid, PROCESS_TABLE& table) {
    table.clear();
    char path[4096 + 300];
    char text[1024];
    std::vector<int> pending{root};
    while (!pending.empty()) {
        int pid = pending.back();
        pending.pop_back();
        if (pid <= 0 || table.count(pid)) continue;  // a pid met twice is read once
        snprintf(path, sizeof path, "%s/%d/stat", proc_dir, pid);
        PROCESS_RECORD record;
        // A process that has ended meanwhile is skipped, and its children are then not looked up
        // through it.
        if (!read_stat_file(path, text, sizeof text) || !parse_stat_line(text, own_pid, record)) continue;
        table[pid] = record;
        snprintf(path, sizeof path, "%s/%d/task", proc_dir, pid);
        DIR* tasks = opendir(path);
        if (!tasks) continue;
        // The kernel lists children under the thread that created them, so each thread's file has
        // to be read.
        while (struct dirent* entry = readdir(tasks)) {
            if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
            snprintf(path, sizeof path, "%s/%d/task/%s/children", proc_dir, pid, entry->d_name);
            read_children_file(path, pending);
        }
        closedir(tasks);
    }
    // The links come from the parent ids, as in the full scan. The parent of `root` is normally
    // not in the table, so `root` stays the top.
    for (auto& [pid, record] : table) {
        auto parent = table.find(record.parent_pid);
        if (parent != table.end() && parent->first != pid) parent->second.children.push_back(pid);
    }
    return 0;
}

bool kernel_lists_children() {
    // Checked once and then remembered. The main thread's id equals the pid, which is why the pid
    // appears twice in the path.
    static const bool available = [] {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(getpid()),
                 static_cast<int>(getpid()));
        return access(path, R_OK) == 0;
    }();
    return available;
}

// Adds the CPU times of the records below `parent` to `total` and marks them as ours; `parent`
// itself is for the caller to add.
void add_descendant_totals(PROCESS_RECORD& total, PROCESS_TABLE& table, const PROCESS_RECORD& parent) {
    for (int child_pid : parent.children) {
        auto it = table.find(child_pid);
        if (it == table.end()) continue;
        PROCESS_RECORD& child = it->second;
        if (child.visited) return;
        total.system_seconds += child.system_seconds;
        total.user_seconds += child.user_seconds;
        // Marked before going deeper, so that a loop in the links comes to an end.
        child.visited = true;
        // Memory takes the largest single value instead of a sum: with 300 in the total, a child
        // of 200 changes nothing and one of 500 raises it to 500.
        if (child.virtual_size > total.virtual_size) total.virtual_size = child.virtual_size;
        if (child.resident_size > total.resident_size) total.resident_size = child.resident_size;
        child.is_ours = true;
        add_descendant_totals(total, table, child);
    }
}

// The roots are total.pid and the pids in `others`. Each root adds its CPU time and memory to
// whatever `total` already holds, and then its descendants are added.
void sum_process_tree(PROCESS_RECORD& total, const std::vector<int>& others, PROCESS_TABLE& table,
                      const char* command_name) {
    for (auto& [pid, record] : table) {
        bool listed = pid == total.pid;
        for (int other : others) listed = listed || pid == other;
        if (listed) {
            record.is_ours = true;
            record.visited = true;
            total.system_seconds += record.system_seconds;
            total.user_seconds += record.user_seconds;
            total.virtual_size += record.virtual_size;
            total.resident_size += record.resident_size;
            add_descendant_totals(total, table, record);
        }
        // A matching name only marks the record as ours; nothing is added to the total for it.
        if (command_name && strcmp(command_name, record.command) == 0) record.is_ours = true;
    }
}

double process_tree_cpu_seconds(int pid) {
    // Without children files the tree can only be found by reading every process.
    if (!kernel_lists_children()) return process_tree_cpu_seconds_full_scan(pid);
    PROCESS_TABLE table;
    procinfo_setup_tree_from("/proc", pid, getpid(), table);
    PROCESS_RECORD total;
    total.pid = pid;
    sum_process_tree(total, {}, table);
    return total.user_seconds + total.system_seconds;
}

double process_tree_cpu_seconds_full_scan(int pid) {
    PROCESS_TABLE table;
    procinfo_setup(table);
    PROCESS_RECORD total;
    total.pid = pid;
    sum_process_tree(total, {}, table);
    return total.user_seconds + total.system_seconds;
}

// Run sum_process_tree on the same table first: the is_ours marks it leaves decide what is skipped
// here. The four sums start from 0, whatever `total` held.
void sum_foreign_processes(PROCESS_RECORD& total, const PROCESS_TABLE& table) {
    total.user_seconds = total.system_seconds = 0;
    total.virtual_size = total.resident_size = 0;
    for (const auto& [pid, record] : table) {
        if (record.is_ours || record.is_low_priority) continue;
        if (strstr(record.command, "VBoxSVC") || strstr(record.command, "VBoxXPCOMIPCD")) continue;
        total.system_seconds += record.system_seconds;
        total.user_seconds += record.user_seconds;
        total.virtual_size += record.virtual_size;
        total.resident_size += record.resident_size;
    }
}

// Needs a table whose visited flags are still clear; a second call for the same pid would give an
// empty list.
void list_descendants_in_table(PROCESS_TABLE& table, int pid, std::vector<int>& descendants) {
    descendants.clear();
    walk_descendants(table, pid, descendants);
}

// The list is a snapshot: processes may end or start before the caller uses it.
void list_descendants(int pid, std::vector<int>& descendants) {
    PROCESS_TABLE table;
    procinfo_setup(table);
    list_descendants_in_table(table, pid, descendants);
}
