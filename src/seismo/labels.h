// Per-event flags, marker sizes and two-line labels of the station filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::quake {

// flag[i] = 1 where distance < dist_limit and magnitude >= mag_limit.
void flag_pair(const double *distance, const double *magnitude, std::size_t n, double dist_limit,
               double mag_limit, int64_t *flag);

// size = 5 (magnitude - 3), at least 5; NaN stays NaN.
void marker_sizes(const double *magnitude, std::size_t n, double *size);

// Label of one event: name, "Ml", magnitude, newline, distance rounded to
// 0.1 km, "km" (numbers written as the interpreter writes floats).
void label(std::string &out, const char *name, std::size_t name_size, double magnitude, double distance);

}  // namespace kv::quake
