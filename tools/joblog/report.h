// What guestpilot-logs prints: a line per job and a summary by class, as
// text for people or as JSON for scripts.
#pragma once

#include <string>
#include <vector>

#include "tools/joblog/job_log.h"

// "45s", "12m05s", "3h02m".
std::string duration_text(double seconds);

std::string job_line(const JOB_OUTCOME& job);
std::string summary_table(const std::vector<JOB_OUTCOME>& jobs);
std::string json_report(const std::vector<JOB_OUTCOME>& jobs);

// Text as a JSON string, quotes included.
std::string json_string(const std::string& text);
