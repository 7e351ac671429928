/*
 * Applies two rules to the file names a parsed job carries and removes the names that break them.
 * List options are rebuilt without the bad entries, single options are cleared, and each refusal
 * passes through report_refused to a callback. Callers that give no callback get log_refused,
 * which prints to standard error.
 */
#include "driver/slot_names.h"

#include <cstdio>
#include <vector>

#include "machine/job_options.h"
#include "machine/wrapper_prefix.h"

bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool is_slot_relative_path(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    size_t start = 0;
    // start may equal the size, as after the slash of "a/": the last component is then empty,
    // compare() still accepts that position, and start becomes 3, which ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        // Whole components are compared: "a/../x" is refused at start 2, end 4, while "a..b" is
        // one component and passes.
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

namespace {

void log_refused(const char* /*option*/, const std::string& /*name*/, const std::string& text) {
    fprintf(stderr, "%s %s\n", WRAPPER_PREFIX().text, text.c_str());
}

void report_refused(const REFUSED_NAME_REPORT& report, const char* option, const std::string& name) {
    report(option, name,
           std::string("WARNING: ignoring ") + option + " '" + name + "' of the job file: it names a file outside the slot.");
}

void keep_plain_names(const REFUSED_NAME_REPORT& report, const char* option, std::vector<std::string>& names) {
    std::vector<std::string> kept;
    for (const std::string& name : names) {
        // Tested first, because is_plain_file_name also refuses an empty name and would cause a
        // warning.
        if (name.empty()) continue;
        if (!is_plain_file_name(name)) {
            report_refused(report, option, name);
            continue;
        }
        kept.push_back(name);
    }
    names.swap(kept);
}

}  // namespace

void restrict_job_names_to_slot(VBOX_JOB& job) { restrict_job_names_to_slot(job, log_refused); }

void restrict_job_names_to_slot(VBOX_JOB& job, const REFUSED_NAME_REPORT& report) {
    keep_plain_names(report, "copy_to_shared", job.copy_to_shared);
    keep_plain_names(report, "trickle_trigger_file", job.trickle_trigger_files);
    if (!job.completion_trigger_file.empty() && !is_plain_file_name(job.completion_trigger_file)) {
        report_refused(report, "completion_trigger_file", job.completion_trigger_file);
        job.completion_trigger_file.clear();
    }
    // This option may hold slashes, so it gets the looser path rule; empty means unset and isn't
    // reported.
    if (!job.fraction_done_filename.empty() && !is_slot_relative_path(job.fraction_done_filename)) {
        report_refused(report, "fraction_done_filename", job.fraction_done_filename);
        job.fraction_done_filename.clear();
    }
}
