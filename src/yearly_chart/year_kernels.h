// Inner loops of the annual comparison chart, over plain buffers (no Python
// objects), so the binding can release the GIL around them: the rows of a
// series split by calendar year, and pandas' centred rolling mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kv::yearly_chart {

// A 1-d buffer read through its byte stride, so a NumPy view (reversed,
// stepped) is read in place.
template <class T>
struct Strided {
    const char *base = nullptr;
    std::ptrdiff_t stride = sizeof(T);
    T operator[](std::size_t i) const {
        T v;
        std::memcpy(&v, base + static_cast<std::ptrdiff_t>(i) * stride, sizeof v);
        return v;
    }
};

// Rows of a series grouped by the calendar year of their times (int64
// nanoseconds of wall-clock time, no NaT): `years` ascending, year k holding
// `starts[k + 1] - starts[k]` rows.  When every year's rows lie in one run
// of the table (`contiguous`: sorted either way, or any order of whole
// years), year k is the rows from `first[k]` on and `rows` stays empty;
// otherwise `rows[starts[k] ..]` lists them, in table order.
struct YearRuns {
    std::vector<int64_t> years;
    std::vector<int64_t> starts;
    std::vector<int64_t> first;
    std::vector<int64_t> rows;
    bool contiguous = true;

    int64_t size(std::size_t k) const { return starts[k + 1] - starts[k]; }
    int64_t row(std::size_t k, int64_t j) const {
        return contiguous ? first[k] + j : rows[static_cast<std::size_t>(starts[k] + j)];
    }
};

YearRuns partition_by_year(Strided<int64_t> time, std::size_t n);

// pandas' `Series.rolling(window, center=True).mean()` (no minimum count, so
// min_periods = window) over x[0 .. n): the same window bounds, infinities
// read as missing, and roll_mean's running Kahan sums (one compensation for
// the values added, one for those removed), its run-of-equal-values rule
// and its sign guards, so every result is the same double.  window >= 1.
template <class T>
void centred_rolling_mean(const T *x, std::size_t n, int64_t window, double *out);

// Smallest value of v[0 .. n), missing values skipped; NaN when there is
// none (pandas' Series.min).
double nan_min(const double *v, std::size_t n);

}  // namespace kv::yearly_chart
