// Per-event flags, marker sizes and the distance of the two-line labels of
// the station filter.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kv::seismo {

// flag[i] = 1 where distance < dist_limit and magnitude >= mag_limit.
void flag_pair(const double *distance, const double *magnitude, std::size_t n, double dist_limit, double mag_limit,
               int64_t *flag);

// size = 5 (magnitude - 3), at least 5; NaN stays NaN.
void marker_sizes(const double *magnitude, std::size_t n, double *size);

// A distance rounded to 0.1 km as the array library's round(1) rounds it:
// scale, round half to even, scale back (which differs from Python's own
// round() on some values).
inline double tenth_rounded(double distance) { return std::nearbyint(distance * 10.0) / 10.0; }

}  // namespace kv::seismo
