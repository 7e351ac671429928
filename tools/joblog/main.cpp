// guestpilot-logs: reads the logs of many jobs (stderr.txt, with stderr.old)
// and says how each ended, with a summary by class.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/joblog/job_log.h"
#include "tools/joblog/report.h"

namespace {

// Turns the command line into a list of paths, has find_jobs expand them into jobs, reads each
// with read_job and prints the outcomes to stdout as JSON or text. Paths that fail at either step
// gather in one list, which goes to stderr and decides the exit status, so the jobs that could be
// read are still reported.
const char* const USAGE =
    "usage: guestpilot-logs [--json] [--summary-only] PATH...\n"
    "       guestpilot-logs --help | --version\n"
    "\n"
    "Reads guestpilot's logs and prints one line per job: how its last run ended (its class,\n"
    "with the status it finished with), the hypervisor and version, what the host's processor\n"
    "allowed, the run time of all its runs, the number of runs and the last checkpoint; then a\n"
    "summary by class. In JSON, \"status\" is the finish status, or the delay in seconds of a\n"
    "temporary exit.\n"
    "A PATH is a job's slot folder, a folder searched through for folders holding stderr.txt\n"
    "or stderr.old (read together, the cycled part first), or a log file of its own.\n"
    "\n"
    "  --json          one JSON object: {\"jobs\": [...], \"summary\": {class: count}}\n"
    "  --summary-only  only the summary table\n"
    "  --version       print the version\n"
    "\n"
    "Exit status: 0, 1 when a PATH could not be read, 2 for a wrong command line.\n";

}  // namespace

int main(int argc, char** argv) {
    bool json = false, summary_only = false;
    std::vector<std::string> paths;
    // Arguments act in order: "--bad --help" exits with 2, while "--help --bad" prints the usage
    // and exits with 0.
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--json")) {
            json = true;
        } else if (!strcmp(argv[i], "--summary-only")) {
            summary_only = true;
        } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            fputs(USAGE, stdout);
            return 0;
        } else if (!strcmp(argv[i], "--version")) {
            // The release it came with: guestpilot's own version.
            printf("guestpilot-logs %s\n", GUESTPILOT_PROJECT_VERSION);
            return 0;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "guestpilot-logs: unknown option %s\n%s", argv[i], USAGE);
            return 2;
        } else {
            // A lone "-" or an empty argument also lands here. "--" does not end the options, so a
            // file named "-x" has to be given as "./-x".
            paths.push_back(argv[i]);
        }
    }
    if (paths.empty()) {
        fputs(USAGE, stderr);
        return 2;
    }
    std::vector<std::string> errors;
    std::vector<JOB_OUTCOME> jobs;
    // find_jobs runs once, before the first pass, so the paths it rejects are listed ahead of
    // those added below.
    for (const std::string& path : find_jobs(paths, errors)) {
        JOB_OUTCOME job;
        if (read_job(path, job)) {
            jobs.push_back(job);
        } else {
            errors.push_back(path);
        }
    }
    for (const std::string& path : errors) fprintf(stderr, "guestpilot-logs: can't read %s\n", path.c_str());
    if (json) {
        // JSON takes precedence: with --summary-only as well, the jobs are still passed to the
        // report.
        fputs(json_report(jobs).c_str(), stdout);
    } else {
        if (!summary_only) {
            for (const JOB_OUTCOME& job : jobs) fputs(job_line(job).c_str(), stdout);
            if (!jobs.empty()) fputs("\n", stdout);
        }
        fputs(summary_table(jobs).c_str(), stdout);
    }
    return errors.empty() ? 0 : 1;
}
