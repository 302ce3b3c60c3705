// Reductions of one group of values with the arithmetic of pandas' grouped
// kernels (groupby and resample sum, mean, median, max, min), to the last
// bit, the sign of zero included, and pandas' rule for handing a float64
// result back as float32.  The post-processing resampling and the series
// charts' daily values both reduce through these, so the two agree with
// each other as with pandas.  No Python here: loops that run without the
// GIL call them.
//
// A group's values are read through `value(i)`, i in [0, n): any callable
// (a plain buffer, a strided view, rows picked through an index array).
// NaN values are missing and skipped.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace kv::reductions {

// Compensated (Kahan) sum of the valid values in the value type T, from
// +0.0 (so values that are all -0.0 sum to +0.0, as pandas' groupby sum
// gives, not -0.0 as a plain NumPy sum does).  The mean divides the sum by
// the count in T.  Only additions: no fused multiply-add can change it.
template <class T>
class CompensatedSum {
public:
    void add(T v) {
        if (v != v) return;
        ++count_;
        const T y = v - comp_;
        const T t = sum_ + y;
        comp_ = t - sum_ - y;
        if (comp_ != comp_) comp_ = 0;  // an infinite value: keep the sum infinite, not NaN
        sum_ = t;
    }
    T sum() const { return sum_; }
    int64_t count() const { return count_; }
    T mean() const { return count_ ? sum_ / static_cast<T>(count_) : std::numeric_limits<T>::quiet_NaN(); }

private:
    T sum_ = 0, comp_ = 0;
    int64_t count_ = 0;
};

template <class T, class Value>
CompensatedSum<T> compensated(std::size_t n, Value &&value) {
    CompensatedSum<T> s;
    for (std::size_t i = 0; i < n; ++i) s.add(value(i));
    return s;
}

// Sum of the valid values (0 for none), in T.
template <class T, class Value>
T sum(std::size_t n, Value &&value) {
    return compensated<T>(n, value).sum();
}

// Mean of the valid values (NaN for none), in T.
template <class T, class Value>
T mean(std::size_t n, Value &&value) {
    return compensated<T>(n, value).mean();
}

// Largest (Top) or smallest valid value, NaN for none.  Of equal values
// the first one stays (of 0.0 and -0.0, whichever comes first).
template <class T, bool Top, class Value>
T extreme(std::size_t n, Value &&value) {
    T cur = Top ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const T v = value(i);
        if (v != v) continue;
        any = true;
        if (Top ? (v > cur) : (v < cur)) cur = v;
    }
    return any ? cur : std::numeric_limits<T>::quiet_NaN();
}

// The k-th smallest (0-based) of a[0..n) by Wirth's selection, the routine
// pandas' groupby median runs; a is rearranged in place as that routine
// rearranges it.  Which of several equal values (0.0 and -0.0) comes out
// depends on that rearrangement, so no other selection will do.
inline double kth_smallest(double *a, std::size_t k, std::size_t n) {
    std::ptrdiff_t left = 0, m = static_cast<std::ptrdiff_t>(n) - 1;
    const auto kk = static_cast<std::ptrdiff_t>(k);
    while (left < m) {
        const double x = a[kk];
        std::ptrdiff_t i = left, j = m;
        do {
            while (a[i] < x) ++i;
            while (x < a[j]) --j;
            if (i <= j) {
                std::swap(a[i], a[j]);
                ++i;
                --j;
            }
        } while (i <= j);
        if (j < kk) left = i;
        if (kk < i) m = j;
    }
    return a[kk];
}

// Median of n values a[0..n) that are all valid, NaN for none; a is
// rearranged.  Of an even count, the upper middle value is selected first
// and the lower one from the array as that selection left it.
inline double median_in_place(double *a, std::size_t n) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    if (n % 2) return kth_smallest(a, n / 2, n);
    const double upper = kth_smallest(a, n / 2, n);
    return (upper + kth_smallest(a, n / 2 - 1, n)) / 2;
}

// Median of the valid values, taken in double whatever T is (pandas has
// only a float64 median), in their order of reading; `scratch` is a buffer
// the caller reuses from group to group.
template <class Value>
double median(std::size_t n, Value &&value, std::vector<double> &scratch) {
    scratch.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(value(i));
        if (v == v) scratch.push_back(v);
    }
    return median_in_place(scratch.data(), scratch.size());
}

// Whether a float64 result v passes pandas' check for going back to
// float32: within 5e-4 of its float32 rounding (NumPy's allclose with that
// tolerance, infinities matching themselves, NaN matching NaN).  A finite
// value beyond float32's range rounds to an infinity and fails.
inline bool float32_close(double v) {
    return !std::isfinite(v) || std::fabs(static_cast<double>(static_cast<float>(v)) - v) <= 5e-4;
}

// pandas hands a series' float64 result back as float32 only when every
// one of its values passes.
inline bool float32_keeps(const double *v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!float32_close(v[i])) return false;
    return true;
}

}  // namespace kv::reductions
