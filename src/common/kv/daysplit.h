// Day rows to samples.  A day row holds all samples of one day as a single
// text separated by single blanks; the kernel turns a batch of day rows into
// one sample per part: its value (as float32), the day row it came from and
// its time (day start + position x spacing), ordered by time.
//
// Pure C++ over buffers: the texts must stay alive and unchanged while the
// kernel runs, which lets the binding release the GIL around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kv/interrupt.h"

namespace kv::daysplit {

enum class Kind : uint8_t {
    text,       // samples in data[0, size)
    missing,    // no text: one sample without a time or a value
    null_fill,  // `fill` samples that are not numbers, at positions 0..fill-1
};

struct Day {
    const char *data = nullptr;
    std::size_t size = 0;
    Kind kind = Kind::missing;
    int64_t fill = 0;
};

// Offset of sample i from its day start, in nanoseconds.
struct Spacing {
    int64_t step_ns = 0;     // used when integral
    double step_ns_f = 0.0;  // used otherwise
    bool integral = true;
    int64_t at(int64_t i) const;
};

// Strips each text at both ends (Python's str.strip) and counts its parts:
// returns, per day row, the index of its first sample; the last entry is
// the number of samples.
std::vector<int64_t> count_samples(std::vector<Day> &days);

// Writes each sample's value and day row (when `row` is not null), in
// natural order (day rows in input order, parts in text order).  Runs the
// day rows on `threads` threads when there is enough work.
void parse_samples(const std::vector<Day> &days, const std::vector<int64_t> &first, float *value, int64_t *row,
                   int threads = 1);

// parse_samples without the day rows.
void parse_values(const std::vector<Day> &days, const std::vector<int64_t> &first, float *value, int threads = 1);

// Whether every sample time start + spacing.at(i) of every day row is an
// int64 other than NaT.  Checked once per day row, on its last sample (the
// offsets grow or shrink steadily with the position); sample_times and
// split_in_time_order need it to hold.
bool times_fit(const std::vector<Day> &days, const std::vector<int64_t> &first, const int64_t *start,
               const Spacing &spacing);

// time[i] = start[row[i]] + spacing.at(position of i in its day); NaT for a
// missing day row or a NaT start.
void sample_times(const std::vector<Day> &days, const std::vector<int64_t> &first, const int64_t *start,
                  const Spacing &spacing, int64_t *time);

// Everything at once, in time order: each sample's time, value and day row
// are written straight to their final place (no intermediate arrays).  When
// every day row starts on one common grid of the spacing, a counting sort
// over the grid's slots places the samples; otherwise the day rows are
// merged like sorted lists, since each one's samples ascend.  Rows with a
// missing text or a NaT start come last, in input order.  Needs a
// non-negative spacing; returns false (writing nothing) otherwise.
bool split_in_time_order(const std::vector<Day> &days, const std::vector<int64_t> &first, const int64_t *start,
                         const Spacing &spacing, int64_t *time, float *value, int64_t *row, int threads = 1);

// pandas reads a column whose samples are all integers as integers and
// rounds each once to float32; read through a double, an integer beyond
// 2^53 could round twice.  Given the values as parsed and each sample's day
// row, with the samples of a day row in text order, this writes those
// integers' float32 values when the whole column is of integers that
// pandas keeps as integers (int64, or uint64 without negative ones).
void integers_as_pandas(const std::vector<Day> &days, float *value, const int64_t *row, std::size_t n);

// Stable ascending order of `time` with NaT last, as a permutation; empty
// when the times are already in order.
std::vector<int64_t> time_order(const int64_t *time, std::size_t n);

// data[i] = old data[order[i]].
template <class T>
void apply_order(T *data, const std::vector<int64_t> &order) {
    std::vector<T> tmp(data, data + order.size());
    in_blocks(0, static_cast<int64_t>(order.size()), CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) data[i] = tmp[order[i]];
    });
}

}  // namespace kv::daysplit
