/*
 * Splits a time series' rows by calendar year, and computes a centred rolling mean and a
 * NaN-skipping minimum over plain buffers. partition_by_year makes one pass that counts rows per
 * year slot and notes where each year first appears, then turns the counts into running start
 * offsets. Only when some year comes back after another year has intervened does it make a second
 * pass, a counting sort that lists each year's rows in table order. centred_rolling_mean slides
 * its window with running compensated sums, and starts the sums again whenever consecutive windows
 * stop overlapping.
 */
#include "year_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kv/interrupt.h"
#include "kv/timeconv.h"

namespace kv::yearly_chart {

namespace {

// Years that a datetime64[ns] value can name (1677 .. 2262), with room.
constexpr int64_t FIRST_YEAR = 1670;
constexpr std::size_t YEAR_SLOTS = 600;

// Calendar year of a time, remembering the last year's range of times: in
// a series sorted by time almost every row falls in the year before it, and
// then costs two comparisons.
struct YearOf {
    // lo > hi makes the cached range empty, so the first call always works out the year.
    int64_t lo = 1, hi = 0, year = 0;  // [lo, hi) in nanoseconds
    int64_t operator()(int64_t t) {
        if (t < lo || t >= hi) {
            year = year_from_days(floor_div(t, NS_PER_DAY));
            lo = ns_of_day(days_from_civil(year, 1, 1));
            hi = ns_of_day(days_from_civil(year + 1, 1, 1));
        }
        return year;
    }
    // A day's first nanosecond, held at the ends of the int64 range.
    static int64_t ns_of_day(int64_t day) {
        int64_t ns;
        // Days far outside the nanosecond range clamp instead of wrapping, so the cached range
        // still compares correctly.
        if (__builtin_mul_overflow(day, NS_PER_DAY, &ns))
            return day < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        return ns;
    }
};

}  // namespace

YearRuns partition_by_year(Strided<int64_t> time, std::size_t n) {
    YearRuns r;
    std::vector<int64_t> count(YEAR_SLOTS, 0), first(YEAR_SLOTS, -1);
    YearOf year_of;
    int64_t prev = -1;
    in_blocks(0, static_cast<int64_t>(n), CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            // Slot is the year minus FIRST_YEAR; for example 2024 goes to slot 354.
            const int64_t slot = year_of(time[i]) - FIRST_YEAR;
            ++count[static_cast<std::size_t>(slot)];
            // A year's first row is recorded when its run begins. For the years 2020, 2021, 2020,
            // the third run finds slot 2020 already set, so the rows are not contiguous.
            if (slot != prev) {
                if (first[static_cast<std::size_t>(slot)] >= 0)
                    r.contiguous = false;
                else
                    first[static_cast<std::size_t>(slot)] = i;
                prev = slot;
            }
        }
    });
    // starts is a running sum of the counts: years holding 3 and 2 rows give 0, 3, 5.
    r.starts.push_back(0);
    // slot_pos is each year's write cursor into rows, beginning at that year's start.
    std::vector<int64_t> slot_pos(YEAR_SLOTS, 0);
    for (std::size_t s = 0; s < YEAR_SLOTS; ++s) {
        if (!count[s]) continue;
        r.years.push_back(static_cast<int64_t>(s) + FIRST_YEAR);
        r.first.push_back(first[s]);
        slot_pos[s] = r.starts.back();
        r.starts.push_back(r.starts.back() + count[s]);
    }
    if (r.contiguous) return r;
    r.rows.resize(n);
    YearOf again;
    in_blocks(0, static_cast<int64_t>(n), CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            const auto slot = static_cast<std::size_t>(again(time[i]) - FIRST_YEAR);
            // Rows are read in table order, so each year's list keeps table order.
            r.rows[static_cast<std::size_t>(slot_pos[slot]++)] = i;
        }
    });
    return r;
}

template <class T>
void centred_rolling_mean(const T *x, std::size_t n, int64_t window, double *out) {
    // FixedWindowIndexer with center=True: row i averages rows [s, e), both
    // clipped to the series.
    const auto N = static_cast<int64_t>(n);
    // With window 5 the offset is 2 and row i covers [i-2, i+3). With window 4 the offset is 1 and
    // row i covers [i-2, i+2).
    const int64_t offset = (window - 1) / 2;
    auto end_of = [&](int64_t i) { return std::clamp<int64_t>(i + 1 + offset, 0, N); };
    auto start_of = [&](int64_t i) { return std::clamp<int64_t>(i + 1 + offset - window, 0, N); };
    // _prep_values: float64, infinities as missing.
    auto value = [&](int64_t j) {
        const double v = static_cast<double>(x[j]);
        return std::isinf(v) ? std::numeric_limits<double>::quiet_NaN() : v;
    };

    double sum_x = 0, comp_add = 0, comp_remove = 0, prev_value = 0;
    int64_t nobs = 0, neg_ct = 0, same = 0;
    auto add = [&](double val) {
        // NaN is the only value unequal to itself, so missing values are skipped.
        if (val != val) return;
        ++nobs;
        const double y = val - comp_add;
        const double t = sum_x + y;
        comp_add = t - sum_x - y;
        sum_x = t;
        if (std::signbit(val)) ++neg_ct;
        // Equal values in a row are remembered, so a window of one value
        // gives that value exactly.
        if (val == prev_value)
            ++same;
        else
            same = 1;
        prev_value = val;
    };
    auto remove = [&](double val) {
        if (val != val) return;
        --nobs;
        const double y = -val - comp_remove;
        const double t = sum_x + y;
        comp_remove = t - sum_x - y;
        sum_x = t;
        if (std::signbit(val)) --neg_ct;
    };

    for (int64_t i = 0; i < N; ++i) {
        if ((i & (CHECK_BLOCK - 1)) == 0) checkpoint();
        const int64_t s = start_of(i), e = end_of(i);
        // If this window begins at or after the previous window's end, no rows are shared, and the
        // sums are rebuilt from zero.
        if (i == 0 || s >= end_of(i - 1)) {
            comp_add = comp_remove = sum_x = 0;
            nobs = neg_ct = 0;
            prev_value = value(s);
            same = 0;
            for (int64_t j = s; j < e; ++j) add(value(j));
        } else {
            for (int64_t j = start_of(i - 1); j < s; ++j) remove(value(j));
            for (int64_t j = end_of(i - 1); j < e; ++j) add(value(j));
        }
        double result;
        // nobs reaches window only when the full window lies inside the series and holds no
        // missing value. With window 5, row 0 holds only 3 rows, so it gives NaN.
        if (nobs >= window && nobs > 0) {
            result = sum_x / static_cast<double>(nobs);
            // After rounding drift, an all-non-negative window cannot yield a negative mean, and
            // an all-negative window cannot yield a positive one.
            if (same >= nobs)
                result = prev_value;
            else if (neg_ct == 0 && result < 0)
                result = 0;
            else if (neg_ct == nobs && result > 0)
                result = 0;
        } else {
            result = std::numeric_limits<double>::quiet_NaN();
        }
        out[i] = result;
    }
}

// These two instantiations cover the float32 and float64 buffers that callers pass in.
template void centred_rolling_mean<float>(const float *, std::size_t, int64_t, double *);
template void centred_rolling_mean<double>(const double *, std::size_t, int64_t, double *);

double nan_min(const double *v, std::size_t n) {
    double m = std::numeric_limits<double>::infinity();
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        // m starts at infinity. any tells an all-missing input, which gives NaN, apart from inputs
        // that do hold values.
        if (v[i] != v[i]) continue;
        any = true;
        if (v[i] < m) m = v[i];
    }
    return any ? m : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace kv::yearly_chart
