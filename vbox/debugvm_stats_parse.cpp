#include "vbox/debugvm_stats_parse.h"

#include <cmath>
#include <cstdlib>

// Each counter of the statistics XML carries its value as c="N"; the counters
// of every network device are summed.
double sum_statistics_counters(const std::string& output) {
    double sum = 0;
    const std::string label = "c=\"";
    size_t at = output.find(label);
    while (at != std::string::npos) {
        size_t start = at + label.size();
        size_t end = output.find('"', start);
        std::string number = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // atof also reads "nan" and "inf": such a counter would turn the
        // traffic reported to the client into nan or inf.
        const double value = atof(number.c_str());
        if (std::isfinite(value)) sum += value;
        if (end == std::string::npos) break;
        at = output.find(label, end);
    }
    return sum;
}
