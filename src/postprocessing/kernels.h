// Inner loops of the post-processing module, over plain buffers (no Python
// objects), so the binding can release the GIL around them.  Each one
// reproduces, value for value, the pandas/NumPy operation it replaces; the
// comments say which and where the arithmetic order matters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::postprocessing {

// ---- Hampel filter ------------------------------------------------------

// Centred rolling median and rolling scaled MAD over windows of `w` rows,
// as pandas `rolling(window=w, center=True)` places them: row i gets the
// window of rows [i + 1 + (w-1)/2 - w, i + (w-1)/2].
//
// median[i]: pandas' rolling median: NaN unless the window lies wholly
//   inside the series and all its values are finite (pandas reads
//   infinities in a rolling window as missing); otherwise the middle value,
//   or the mean of the two middle values.
// mad[i]: `np.median(np.abs(x - np.median(x))) * 1.4826` of the same
//   windows, as pandas `rolling(...).apply(..., raw=True)` produces it.
//
// A sorted copy of the window is kept up to date by one binary search and
// one shift per row; the MAD is then the k-th smallest of two sorted runs of
// deviations (left of the median and right of it), found by bisection.
// Every row of both outputs is written, NaN where its window is incomplete;
// those gaps are not filled here (fill_gaps does that).
void rolling_median_mad(const double *x, std::size_t n, std::size_t w, double *median, double *mad);

// Forward fill, then backward fill, of NaN gaps (pandas ffill().bfill()).
void fill_gaps(double *v, std::size_t n);

// ---- grouping -----------------------------------------------------------

// Whether every code of c[0 .. n) lies in [lo, hi).
bool codes_within(const int64_t *c, std::size_t n, int64_t lo, int64_t hi);

// Combines per-column group codes (each in [-1, size) with -1 for "no
// group") into one code per row, keeping the lexicographic order of the
// column codes; rows with any -1 get -1.  Returns the number of groups;
// codes are renumbered 0..G-1 in lexicographic order of the column codes.
int64_t combine_codes(const std::vector<const int64_t *> &codes, const std::vector<int64_t> &sizes, std::size_t n,
                      int64_t *out);

// Rows of `order` (a permutation of 0..n-1 or a subset of it) regrouped so
// each group's rows are contiguous, groups in code order, rows in each group
// in their `order` sequence (a stable counting sort).  Rows with code -1 are
// left out.  `starts` gets G+1 entries: group g is work[starts[g], starts[g+1]).
void group_runs(const int64_t *code, int64_t groups, const std::vector<int64_t> &order, std::vector<int64_t> &work,
                std::vector<int64_t> &starts);

// ---- first differences --------------------------------------------------

// out[work[j]] = v[work[j]] - v[work[j - periods]] within each run of
// `work` given by `starts` (NaN for the first `periods` rows of a run).
template <class T>
void grouped_diff(const T *v, const std::vector<int64_t> &work, const std::vector<int64_t> &starts, int64_t periods,
                  T *out);

// ---- resampling ---------------------------------------------------------

enum class Agg { mean, sum, median, max, min };

// Interval layout of one series, as pandas `resample(freq)` builds it for a
// fixed-length frequency: intervals closed on the left, labelled by their
// start, anchored at midnight of the day of the series' first sample.
struct Bins {
    int64_t first;  // start of the first interval (ns)
    int64_t count;  // intervals up to the one holding the last sample
};

// The intervals of each group run of `work` (rows in time order), from the
// run's first and last sample alone, before anything is laid out per
// interval.  The edges are worked out in 128-bit arithmetic.  False when
// some run's edges, from midnight of its first day to the end of the
// interval holding its last sample, leave the range of int64 times, or its
// intervals outnumber int64 (pandas raises its own error for such a run).
// Otherwise `bins` gets one entry per run and `total` their sum.
bool count_bins(const int64_t *time, const std::vector<int64_t> &work, const std::vector<int64_t> &starts,
                int64_t freq_ns, std::vector<Bins> &bins, __int128 &total);

// For each group run (rows in time order), the reduction of each of its
// intervals `bins` (from count_bins), with pandas' arithmetic to the bit
// (kv/reductions.h).  `labels`, `values` and `group_of_row` have room for
// all the intervals and are filled group after group.
template <class T>
void resample_groups(const int64_t *time, const T *v, const std::vector<int64_t> &work,
                     const std::vector<int64_t> &starts, const std::vector<Bins> &bins, int64_t freq_ns, Agg agg,
                     int64_t *labels, T *values, int64_t *group_of_row);

// pandas takes the medians of float32 values in double and hands a
// series' result back as float32 only when every one of its values lies
// within 5e-4 of its float32 rounding (kv::reductions::float32_keeps);
// otherwise that series stays double.
// `group_of_row` numbers the series, each one's rows contiguous.  Rounds the
// values of the series that pass, in place; true when every series passes.
bool medians_to_float32(double *v, const int64_t *group_of_row, std::size_t n);

// ---- normalised dates ---------------------------------------------------

// Midnight of each time's month and day in `reference_year` (29 February
// becomes 28 February when that year is not a leap year); NaT stays NaT.
// Times are int64 ns of wall-clock time, NaT as INT64_MIN.
void normalise_dates(const int64_t *t, std::size_t n, int64_t reference_year, int64_t *out);

}  // namespace kv::postprocessing
