// Placing a time-indexed series onto a regular grid: the row of the series
// that each grid time takes, and the most frequent spacing of the series.
// Pure C++ over int64 nanosecond buffers (NaT as INT64_MIN).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::chart_utils {

// True when every time is later than the one before it (so no time
// repeats); NaT sorts first and may only stand at the start.
bool strictly_increasing(const int64_t *t, std::size_t n);

// For each grid time, the position of the equal time in `src` (strictly
// increasing) or -1; returns true when the grid is exactly `src`.
bool grid_positions(const int64_t *src, std::size_t n, const int64_t *grid, std::size_t m, int64_t *pos);

// Most frequent difference between neighbouring times (pairs involving
// NaT are left out).  `found` is false when there is no pair; `unique` is
// false when two spacings share the highest count.
struct Mode {
    int64_t spacing = 0;
    bool found = false;
    bool unique = true;
};
Mode spacing_mode(const int64_t *t, std::size_t n);

}  // namespace kv::chart_utils
