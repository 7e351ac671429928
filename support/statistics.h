// Random deviates and decaying averages of the library.
#pragma once

// A standard normal deviate (Box-Muller over rand()). Deviates come in pairs:
// every second call returns the one saved by the call before (process-wide,
// unsynchronised state).
double gaussian_random();

// Updates an exponentially decaying average of work per day with the given
// half-life (seconds): the old average decays by the time since avg_time and
// the work done since then is blended in; a first update (avg_time 0) starts
// the average from the work per day since work_start_time. avg_time becomes now.
void decay_average(double now, double work_start_time, double work, double half_life, double& avg,
                   double& avg_time);
