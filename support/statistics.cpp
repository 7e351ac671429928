/*
 * Produces normal deviates in pairs and maintains work-per-day averages that decay by half-lives.
 * The second deviate of a pair goes to the next caller, whoever that is; decay_average keeps
 * nothing itself and works on the caller's avg and avg_time, which belong together from call to
 * call.
 */
#include "support/statistics.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr double TWO_PI = 6.2831852;
constexpr double SECONDS_PER_DAY = 86400;
constexpr double LN2 = 0.69314718055994530942;

// srand does not clear this, so the first deviate after reseeding may still come from the old
// sequence.
bool have_saved_deviate = false;
double saved_deviate = 0;

}  // namespace

double gaussian_random() {
    if (have_saved_deviate) {
        have_saved_deviate = false;
        return saved_deviate;
    }
    double u1;
    // log(0) would make the pair infinite.
    do {
        u1 = rand() / 2147483647.0;
    } while (u1 <= 0);
    double u2 = rand() / 2147483647.0;
    double radius = std::sqrt(-2 * std::log(u1));
    saved_deviate = radius * std::sin(TWO_PI * u2);
    have_saved_deviate = true;
    return radius * std::cos(TWO_PI * u2);
}

void decay_average(double now, double work_start_time, double work, double half_life, double& avg,
                   double& avg_time) {
    if (avg_time > 0) {
        double elapsed = now - avg_time;
        // A clock set back counts as no time passed; otherwise the weight would exceed 1 and the
        // average would grow.
        if (elapsed < 0) elapsed = 0;
        double weight = std::exp(-elapsed * LN2 / half_life);
        avg *= weight;
        if (1 - weight > 1e-6) {
            avg += (1 - weight) * work / (elapsed / SECONDS_PER_DAY);
        } else {
            // Too little time for the blend above: its limit for elapsed -> 0.
            avg += LN2 * work * SECONDS_PER_DAY / half_life;
        }
    } else if (work > 0) {
        double days = (now - work_start_time) / SECONDS_PER_DAY;
        if (days > 0) avg = work / days;
    }
    avg_time = now;
}
