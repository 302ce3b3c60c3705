#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "kv/interrupt.h"
#include "kv/reductions.h"
#include "kv/timeconv.h"

namespace kv::postprocessing {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Window values that are finite, kept sorted, and a count of the others
// (pandas' rolling windows read infinities as missing values).
class SortedWindow {
public:
    explicit SortedWindow(std::size_t w) { v_.reserve(w); }

    void add(double x) {
        if (!std::isfinite(x)) {
            ++missing_;
            return;
        }
        v_.insert(std::upper_bound(v_.begin(), v_.end(), x), x);
    }

    // Drops `out` (a value of the window) and takes `in`, with one shift of
    // the values between their two places.
    void replace(double out, double in) {
        if (!std::isfinite(out) || !std::isfinite(in)) {
            remove(out);
            add(in);
            return;
        }
        double *b = v_.data();
        double *e = b + v_.size();
        double *p = std::lower_bound(b, e, out);
        if (in < out) {
            double *q = std::upper_bound(b, p, in);
            std::memmove(q + 1, q, static_cast<std::size_t>(p - q) * sizeof(double));
            *q = in;
        } else {
            double *q = std::upper_bound(p + 1, e, in);
            std::memmove(p, p + 1, static_cast<std::size_t>(q - p - 1) * sizeof(double));
            *(q - 1) = in;
        }
    }

    bool complete() const { return missing_ == 0; }
    const double *data() const { return v_.data(); }

private:
    void remove(double x) {
        if (!std::isfinite(x)) {
            --missing_;
            return;
        }
        v_.erase(std::lower_bound(v_.begin(), v_.end(), x));
    }

    std::vector<double> v_;
    std::size_t missing_ = 0;
};

// Median of a sorted run, as pandas' rolling median and NumPy's median both
// form it: the middle value, or the two middle values added and halved.
inline double sorted_median(const double *s, std::size_t k) {
    std::size_t h = k / 2;
    return (k % 2) ? s[h] : (s[h] + s[h - 1]) / 2;
}

// k-th smallest (0-based) of |s[i] - m| over a sorted run s of size k,
// split at `split` (s[i] < m exactly for i < split).  The deviations left
// of the split grow going left, those right of it grow going right (the
// rounding of a subtraction is monotone), so this is a selection from two
// sorted runs.
inline double kth_deviation(const double *s, std::size_t size, std::size_t split, double m, std::size_t k) {
    const std::size_t nl = split, nr = size - split;
    auto L = [&](std::size_t j) { return std::fabs(s[split - 1 - j] - m); };
    auto R = [&](std::size_t j) { return std::fabs(s[split + j] - m); };
    // t values from L and k+1-t from R make up the k+1 smallest.
    std::size_t lo = (k + 1 > nr) ? k + 1 - nr : 0;
    std::size_t hi = std::min(k + 1, nl);
    while (lo < hi) {
        std::size_t t = lo + (hi - lo) / 2;
        if (R(k - t) <= L(t))
            hi = t;
        else
            lo = t + 1;
    }
    const std::size_t t = lo;
    double a = t > 0 ? L(t - 1) : -std::numeric_limits<double>::infinity();
    double b = (k + 1 - t) > 0 ? R(k - t) : -std::numeric_limits<double>::infinity();
    return std::max(a, b);
}

}  // namespace

void rolling_median_mad(const double *x, std::size_t n, std::size_t w, double *median, double *mad) {
    in_blocks(0, static_cast<int64_t>(n), CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        std::fill(median + lo, median + hi, NaN);
        std::fill(mad + lo, mad + hi, NaN);
    });
    if (w == 0 || w > n) return;
    const std::size_t back = w - 1 - (w - 1) / 2;  // rows before the window's own row
    // A row moves up to a window of values (the shift of one insertion), so
    // blocks are counted in values moved, not rows: a wide window makes a
    // row cost up to a millisecond, a narrow one some tens of nanoseconds.
    constexpr std::size_t MOVES_PER_BLOCK = std::size_t{1} << 20;
    const std::size_t row_cost = w + 64;  // the shift, plus the searches and the selections
    std::size_t moved = 0;
    auto spend = [&](std::size_t cost) {
        moved += cost;
        if (moved >= MOVES_PER_BLOCK) {
            checkpoint();
            moved = 0;
        }
    };
    SortedWindow win(w);
    for (std::size_t r = 0; r < w; ++r) {
        spend(r + 64);  // the r-th insertion shifts up to r values
        win.add(x[r]);
    }
    for (std::size_t start = 0; start + w <= n; ++start) {
        spend(row_cost);
        if (start > 0) win.replace(x[start - 1], x[start + w - 1]);
        if (!win.complete()) continue;
        const std::size_t row = start + back;
        const double *s = win.data();
        const double m = sorted_median(s, w);
        median[row] = m;
        const std::size_t split = static_cast<std::size_t>(std::lower_bound(s, s + w, m) - s);
        double dev;
        if (w % 2) {
            dev = kth_deviation(s, w, split, m, w / 2);
        } else {
            double lo = kth_deviation(s, w, split, m, w / 2 - 1);
            double hi = kth_deviation(s, w, split, m, w / 2);
            dev = (lo + hi) / 2;
        }
        mad[row] = dev * 1.4826;
    }
}

void fill_gaps(double *v, std::size_t n) {
    double last = NaN;
    in_blocks(0, static_cast<int64_t>(n), CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            if (std::isnan(v[i]))
                v[i] = last;
            else
                last = v[i];
        }
    });
    double next = NaN;
    in_blocks(0, static_cast<int64_t>(n), CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        // The blocks from the end: [n - hi, n - lo), backwards.
        for (int64_t i = static_cast<int64_t>(n) - lo; i-- > static_cast<int64_t>(n) - hi;) {
            if (std::isnan(v[i]))
                v[i] = next;
            else
                next = v[i];
        }
    });
}

bool codes_within(const int64_t *c, std::size_t n, int64_t lo, int64_t hi) {
    bool ok = true;
    in_blocks(0, static_cast<int64_t>(n), CHECK_BLOCK, [&](int64_t b, int64_t e) {
        bool in = true;
        for (int64_t i = b; i < e; ++i) in &= c[i] >= lo && c[i] < hi;
        ok = ok && in;
    });
    return ok;
}

int64_t combine_codes(const std::vector<const int64_t *> &codes, const std::vector<int64_t> &sizes, std::size_t n,
                      int64_t *out) {
    const auto rows = static_cast<int64_t>(n);
    in_blocks(0, rows, CHECK_BLOCK, [&](int64_t lo, int64_t hi) { std::fill(out + lo, out + hi, 0); });
    int64_t span = 1;  // codes in out lie in [0, span)
    auto compact = [&]() {
        // Renumber the codes in use to 0..G-1, keeping their order.
        std::vector<int64_t> used;
        used.reserve(n);
        in_blocks(0, rows, CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i)
                if (out[i] >= 0) used.push_back(out[i]);
        });
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        in_blocks(0, rows, CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i)
                if (out[i] >= 0) out[i] = std::lower_bound(used.begin(), used.end(), out[i]) - used.begin();
        });
        span = static_cast<int64_t>(used.size());
    };
    for (std::size_t c = 0; c < codes.size(); ++c) {
        const int64_t size = std::max<int64_t>(sizes[c], 1);
        if (span > (int64_t{1} << 62) / size) compact();
        const int64_t *column = codes[c];
        in_blocks(0, rows, CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i) {
                const int64_t code = column[i];
                if (out[i] < 0) continue;
                out[i] = code < 0 ? -1 : out[i] * size + code;
            }
        });
        span *= size;
    }
    // Dense renumbering when the key space is small, sorting otherwise.
    if (span <= static_cast<int64_t>(4 * n + 1024)) {
        std::vector<int64_t> map(static_cast<std::size_t>(span), -1);
        in_blocks(0, rows, CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i)
                if (out[i] >= 0) map[out[i]] = 0;
        });
        int64_t g = 0;
        in_blocks(0, span, CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
            for (int64_t k = lo; k < hi; ++k)
                if (map[k] == 0) map[k] = g++;
        });
        in_blocks(0, rows, CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i)
                if (out[i] >= 0) out[i] = map[out[i]];
        });
        return g;
    }
    compact();
    return span;
}

void group_runs(const int64_t *code, int64_t groups, const std::vector<int64_t> &order, std::vector<int64_t> &work,
                std::vector<int64_t> &starts) {
    starts.assign(static_cast<std::size_t>(groups) + 1, 0);
    const auto m = static_cast<int64_t>(order.size());
    in_blocks(0, m, CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        for (int64_t k = lo; k < hi; ++k)
            if (const int64_t r = order[k]; code[r] >= 0) ++starts[code[r] + 1];
    });
    for (int64_t g = 0; g < groups; ++g) starts[g + 1] += starts[g];
    work.resize(static_cast<std::size_t>(starts[groups]));
    std::vector<int64_t> next(starts.begin(), starts.end() - 1);
    in_blocks(0, m, CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        for (int64_t k = lo; k < hi; ++k)
            if (const int64_t r = order[k]; code[r] >= 0) work[next[code[r]]++] = r;
    });
}

template <class T>
void grouped_diff(const T *v, const std::vector<int64_t> &work, const std::vector<int64_t> &starts, int64_t periods,
                  T *out) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
        const int64_t b = starts[g], e = starts[g + 1];
        in_blocks(b, e, CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
            for (int64_t j = lo; j < hi; ++j) {
                const int64_t r = work[j];
                out[r] = (j - b >= periods) ? static_cast<T>(v[r] - v[work[j - periods]]) : nan;
            }
        });
    }
}

template void grouped_diff<float>(const float *, const std::vector<int64_t> &, const std::vector<int64_t> &, int64_t,
                                  float *);
template void grouped_diff<double>(const double *, const std::vector<int64_t> &, const std::vector<int64_t> &, int64_t,
                                   double *);

namespace {

// One interval's reduction, with pandas' grouped kernels' arithmetic
// (kv/reductions.h): sums (and so means) are compensated in the value type,
// medians are taken in double by pandas' own selection, max/min keep the
// first of equal values.
template <class T, class Value>
T reduce(std::size_t k, Value &&value, Agg agg, std::vector<double> &scratch) {
    namespace red = kv::reductions;
    switch (agg) {
        case Agg::mean: return red::mean<T>(k, value);
        case Agg::sum: return red::sum<T>(k, value);
        case Agg::median: return static_cast<T>(red::median(k, value, scratch));
        case Agg::max: return red::extreme<T, true>(k, value);
        case Agg::min: return red::extreme<T, false>(k, value);
    }
    return std::numeric_limits<T>::quiet_NaN();
}

}  // namespace

bool count_bins(const int64_t *time, const std::vector<int64_t> &work, const std::vector<int64_t> &starts,
                int64_t freq_ns, std::vector<Bins> &bins, __int128 &total) {
    using i128 = __int128;
    const i128 earliest = static_cast<i128>(kv::NaT) + 1, latest = std::numeric_limits<int64_t>::max();
    const i128 freq = freq_ns;
    bins.assign(starts.empty() ? 0 : starts.size() - 1, Bins{0, 0});
    total = 0;
    for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
        const int64_t b = starts[g], e = starts[g + 1];
        if (b == e) continue;
        const i128 first = time[work[b]], last = time[work[e - 1]];
        const i128 origin = static_cast<i128>(kv::floor_div(time[work[b]], kv::NS_PER_DAY)) * kv::NS_PER_DAY;
        const i128 edge = first - (first - origin) % freq;
        const i128 count = (last - edge) / freq + 1;
        const i128 end = edge + count * freq;  // end of the interval holding `last`
        if (origin < earliest || end > latest || count > std::numeric_limits<int64_t>::max()) return false;
        bins[g] = Bins{static_cast<int64_t>(edge), static_cast<int64_t>(count)};
        total += count;
    }
    return true;
}

template <class T>
void resample_groups(const int64_t *time, const T *v, const std::vector<int64_t> &work,
                     const std::vector<int64_t> &starts, const std::vector<Bins> &bins, int64_t freq_ns, Agg agg,
                     int64_t *labels, T *values, int64_t *group_of_row) {
    std::vector<double> scratch;
    std::size_t at = 0;
    int64_t check_at = 0;  // rows and intervals done, at the next checkpoint
    for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
        const int64_t e = starts[g + 1];
        int64_t j = starts[g];
        // Stepped one interval at a time: the edges never pass the end of
        // the last interval, which count_bins found within the int64 range.
        int64_t lo = bins[g].first;
        for (int64_t k = 0; k < bins[g].count; ++k, ++at) {
            if (j + static_cast<int64_t>(at) >= check_at) {
                checkpoint();
                check_at = j + static_cast<int64_t>(at) + CHECK_BLOCK;
            }
            const int64_t hi = lo + freq_ns;
            const int64_t first = j;
            while (j < e && time[work[j]] < hi) ++j;
            labels[at] = lo;
            const int64_t *rows = work.data() + first;
            values[at] =
                reduce<T>(static_cast<std::size_t>(j - first), [&](std::size_t i) { return v[rows[i]]; }, agg, scratch);
            group_of_row[at] = static_cast<int64_t>(g);
            lo = hi;
        }
    }
}

template void resample_groups<float>(const int64_t *, const float *, const std::vector<int64_t> &,
                                     const std::vector<int64_t> &, const std::vector<Bins> &, int64_t, Agg, int64_t *,
                                     float *, int64_t *);
template void resample_groups<double>(const int64_t *, const double *, const std::vector<int64_t> &,
                                      const std::vector<int64_t> &, const std::vector<Bins> &, int64_t, Agg, int64_t *,
                                      double *, int64_t *);

bool medians_to_float32(double *v, const int64_t *group_of_row, std::size_t n) {
    bool all_fit = true;
    for (std::size_t b = 0; b < n;) {
        checkpoint();
        std::size_t e = b;
        while (e < n && group_of_row[e] == group_of_row[b]) ++e;
        const bool fits = kv::reductions::float32_keeps(v + b, e - b);
        if (fits)
            for (std::size_t i = b; i < e; ++i) v[i] = static_cast<double>(static_cast<float>(v[i]));
        all_fit = all_fit && fits;
        b = e;
    }
    return all_fit;
}

void normalise_dates(const int64_t *t, std::size_t n, int64_t reference_year, int64_t *out) {
    const bool leap = kv::is_leap_year(reference_year);
    // Midnight of each (month, day) of the reference year, by day of year.
    int64_t table[13][32];
    for (unsigned m = 1; m <= 12; ++m)
        for (unsigned d = 1; d <= 31; ++d) table[m][d] = kv::days_from_civil(reference_year, m, d) * kv::NS_PER_DAY;
    const int64_t feb28 = table[2][28];
    in_blocks(0, static_cast<int64_t>(n), CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            if (t[i] == kv::NaT) {
                out[i] = kv::NaT;
                continue;
            }
            unsigned m, d;
            kv::civil_from_days(kv::floor_div(t[i], kv::NS_PER_DAY), m, d);
            out[i] = (m == 2 && d == 29 && !leap) ? feb28 : table[m][d];
        }
    });
}

}  // namespace kv::postprocessing
