/*
 * Scans int64 nanosecond time buffers using no Python objects, so the chart code can run them with
 * the GIL released. strictly_increasing decides whether a series can be merged with a grid.
 * grid_positions then walks the series and the grid together to give each grid time its row.
 * spacing_mode counts the differences between neighbouring times to find the most common one.
 * Every loop calls checkpoint every CHECK_BLOCK steps.
 */
#include "grid.h"

#include <algorithm>
#include <unordered_map>

#include "kv/interrupt.h"
#include "kv/timeconv.h"

namespace kv::chart_utils {

// Starts at 1, so n of 0 or 1 gives true; {0, 5, 5} gives false at the repeated 5.
bool strictly_increasing(const int64_t *t, std::size_t n) {
    for (std::size_t lo = 1; lo < n; lo += CHECK_BLOCK) {
        checkpoint();
        const std::size_t hi = std::min<std::size_t>(n, lo + CHECK_BLOCK);
        for (std::size_t i = lo; i < hi; ++i)
            if (t[i] <= t[i - 1]) return false;
    }
    return true;
}

// Two-pointer walk in O(n + m); j only moves forward, so both inputs must be sorted. Example: src
// {0, 60, 180} and grid {0, 60, 120, 180} give pos {0, 1, -1, 2}, and same is false.
bool grid_positions(const int64_t *src, std::size_t n, const int64_t *grid, std::size_t m, int64_t *pos) {
    std::size_t j = 0;
    bool same = n == m;
    for (std::size_t i = 0; i < m; ++i) {
        // The mask acts as a modulo only while CHECK_BLOCK is a power of two.
        if ((i & (CHECK_BLOCK - 1)) == 0) checkpoint();
        const int64_t g = grid[i];
        while (j < n && src[j] < g) ++j;
        if (j < n && src[j] == g) {
            pos[i] = static_cast<int64_t>(j);
            if (j != i) same = false;
            ++j;
        } else {
            pos[i] = -1;
            same = false;
        }
    }
    return same;
}

Mode spacing_mode(const int64_t *t, std::size_t n) {
    Mode mode;
    std::unordered_map<int64_t, std::size_t> counts;
    // Regular series have a handful of spacings: remember the last one to
    // skip most hash look-ups.
    int64_t last = 0;
    std::size_t *last_count = nullptr;
    bool overflow = false;
    // Starts at 1 because each step takes a pair; n below 2 leaves counts empty and found false.
    for (std::size_t i = 1; i < n; ++i) {
        if ((i & (CHECK_BLOCK - 1)) == 0) checkpoint();
        if (t[i] == NaT || t[i - 1] == NaT) continue;
        int64_t d;
        if (__builtin_sub_overflow(t[i], t[i - 1], &d)) {
            // Beyond the range of a spacing: leave the choice to the caller.
            mode.unique = false;
            mode.found = true;
            overflow = true;
            continue;
        }
        if (last_count && d == last) {
            ++*last_count;
            continue;
        }
        last = d;
        // The cached pointer stays valid because unordered_map never moves its elements on rehash.
        last_count = &counts[d];
        ++*last_count;
    }
    std::size_t best = 0;
    // A strictly higher count resets unique, so iteration order does not matter: counts {60: 5,
    // 120: 5, 30: 2} end with unique false.
    for (auto &[d, c] : counts) {
        if (c > best) {
            best = c;
            mode.spacing = d;
            mode.unique = true;
        } else if (c == best) {
            mode.unique = false;
        }
    }
    mode.found = best > 0 || overflow;
    if (overflow) mode.unique = false;
    return mode;
}

}  // namespace kv::chart_utils
