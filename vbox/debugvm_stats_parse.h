// `debugvm statistics` output: the sum of every c="..." counter value.
#pragma once

#include <string>

double sum_statistics_counters(const std::string& output);
