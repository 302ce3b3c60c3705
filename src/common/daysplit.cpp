#include "kv/daysplit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "kv/interrupt.h"
#include "kv/numparse.h"
#include "kv/parallel.h"
#include "kv/pytext.h"
#include "kv/timeconv.h"

namespace kv::daysplit {

int64_t Spacing::at(int64_t i) const {
    return integral ? i * step_ns : static_cast<int64_t>(std::llround(static_cast<double>(i) * step_ns_f));
}

std::vector<int64_t> count_samples(std::vector<Day> &days) {
    std::vector<int64_t> first(days.size() + 1);
    int64_t n = 0;
    for (std::size_t d = 0; d < days.size(); ++d) {
        checkpoint();
        first[d] = n;
        Day &day = days[d];
        switch (day.kind) {
            case Kind::missing: n += 1; break;
            case Kind::null_fill: n += day.fill; break;
            case Kind::text: {
                const char *b = day.data, *e = day.data + day.size;
                python_strip(b, e);
                day.data = b;
                day.size = static_cast<std::size_t>(e - b);
                // Every blank ends a part; an empty text is one empty part.
                n += 1 + std::count(b, e, ' ');
                break;
            }
        }
    }
    first[days.size()] = n;
    return first;
}

namespace {

void parse_range(const std::vector<Day> &days, const std::vector<int64_t> &first, std::size_t d0, std::size_t d1,
                 float *value, int64_t *row) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t d = d0; d < d1; ++d) {
        checkpoint();
        const Day &day = days[d];
        int64_t at = first[d], end = first[d + 1];
        if (row) std::fill(row + at, row + end, static_cast<int64_t>(d));
        if (day.kind != Kind::text) {
            std::fill(value + at, value + end, nan);
            continue;
        }
        const char *p = day.data, *e = day.data + day.size;
        for (;;) {
            const char *q = static_cast<const char *>(std::memchr(p, ' ', e - p));
            const char *stop = q ? q : e;
            value[at++] = static_cast<float>(parse_number(p, stop));
            if (!q) break;
            p = q + 1;
        }
    }
}

}  // namespace

void parse_values(const std::vector<Day> &days, const std::vector<int64_t> &first, float *value, int threads) {
    parse_samples(days, first, value, nullptr, threads);
}

void parse_samples(const std::vector<Day> &days, const std::vector<int64_t> &first, float *value, int64_t *row,
                   int threads) {
    const int64_t total = first.back();
    threads = std::min(threads, threads_for(total));
    if (threads <= 1 || days.size() < 2) {
        parse_range(days, first, 0, days.size(), value, row);
        return;
    }
    threads = std::min<int>(threads, static_cast<int>(days.size()));
    // Contiguous blocks of day rows with about the same number of samples.
    std::vector<std::size_t> cut{0};
    for (int t = 1; t < threads; ++t) {
        int64_t goal = total * t / threads;
        auto it = std::lower_bound(first.begin(), first.end() - 1, goal);
        cut.push_back(std::max<std::size_t>(cut.back(), it - first.begin()));
    }
    cut.push_back(days.size());
    parallel_tasks(static_cast<std::size_t>(threads), threads,
                   [&](std::size_t t) { parse_range(days, first, cut[t], cut[t + 1], value, row); });
}

bool times_fit(const std::vector<Day> &days, const std::vector<int64_t> &first, const int64_t *start,
               const Spacing &spacing) {
    if (!spacing.integral && !(std::fabs(spacing.step_ns_f) < 9.2e18)) return false;  // also NaN
    for (std::size_t d = 0; d < days.size(); ++d) {
        if ((d & 4095) == 0) checkpoint();
        const int64_t last = first[d + 1] - first[d] - 1;
        if (days[d].kind == Kind::missing || start[d] == NaT || last <= 0) continue;
        int64_t offset, end;
        if (spacing.integral) {
            if (__builtin_mul_overflow(last, spacing.step_ns, &offset)) return false;
        } else {
            const double off = static_cast<double>(last) * spacing.step_ns_f;
            if (!(std::fabs(off) < 9.2e18)) return false;  // also NaN
            offset = spacing.at(last);
        }
        if (__builtin_add_overflow(start[d], offset, &end) || end == NaT) return false;
    }
    return true;
}

void sample_times(const std::vector<Day> &days, const std::vector<int64_t> &first, const int64_t *start,
                  const Spacing &spacing, int64_t *time) {
    for (std::size_t d = 0; d < days.size(); ++d) {
        checkpoint();
        int64_t at = first[d], end = first[d + 1];
        if (days[d].kind == Kind::missing || start[d] == NaT) {
            std::fill(time + at, time + end, NaT);
            continue;
        }
        const int64_t s = start[d];
        if (spacing.integral) {
            for (int64_t i = at; i < end; ++i) time[i] = s + (i - at) * spacing.step_ns;
        } else {
            for (int64_t i = at; i < end; ++i) time[i] = s + spacing.at(i - at);
        }
    }
}

namespace {

// A day row being read: its next sample's time key and text position.
struct Cursor {
    uint64_t key;
    int64_t time;
    uint32_t day;
    int64_t left;  // samples still to emit
    const char *p, *e;
};

struct Later {
    bool operator()(const Cursor &a, const Cursor &b) const { return a.key != b.key ? a.key > b.key : a.day > b.day; }
};

inline float next_value(const Day &day, Cursor &c) {
    if (day.kind != Kind::text) return std::numeric_limits<float>::quiet_NaN();
    const char *q = static_cast<const char *>(std::memchr(c.p, ' ', c.e - c.p));
    const char *stop = q ? q : c.e;
    float v = static_cast<float>(parse_number(c.p, stop));
    c.p = q ? q + 1 : c.e;
    return v;
}

// One split in time order: the day rows, where their samples go, and the
// two ways of putting them there.  Each sample is written straight to its
// final place, its time, value and day row at once.
class TimeOrderSplit {
public:
    TimeOrderSplit(const std::vector<Day> &days, const std::vector<int64_t> &first, const int64_t *start,
                   const Spacing &spacing, int64_t *time, float *value, int64_t *row)
        : days_(days), first_(first), start_(start), spacing_(spacing), time_(time), value_(value), row_(row) {
        for (uint32_t d = 0; d < days.size(); ++d)
            (days[d].kind == Kind::missing || start[d] == NaT ? untimed_ : timed_).push_back(d);
        std::stable_sort(timed_.begin(), timed_.end(), [&](uint32_t a, uint32_t b) { return start[a] < start[b]; });
    }

    // Counting sort over the slots of one common grid of the spacing; false,
    // with nothing written, when the day rows do not all start on one grid
    // or the grid would be mostly empty.  On success `placed` is the number
    // of samples written.
    bool by_grid_slot(int threads, int64_t &placed);
    // Merge of the day rows like sorted lists; returns the number of samples
    // written.
    int64_t by_merging();
    // The samples of the day rows without a time (a missing text or a NaT
    // start), from place k on, in input order.
    void untimed_from(int64_t k);

private:
    Cursor open(uint32_t d) const {
        const Day &day = days_[d];
        return Cursor{time_key(start_[d]), start_[d], d, first_[d + 1] - first_[d], day.data, day.data + day.size};
    }

    const std::vector<Day> &days_;
    const std::vector<int64_t> &first_;
    const int64_t *start_;
    const Spacing &spacing_;
    int64_t *time_;
    float *value_;
    int64_t *row_;
    std::vector<uint32_t> timed_;    // by start, ties in input order
    std::vector<uint32_t> untimed_;  // in input order
};

bool TimeOrderSplit::by_grid_slot(int threads, int64_t &placed) {
    // Every day row starts on one common grid of the spacing (days start at
    // midnight, the rate divides the day), so a sample's place is fixed by
    // its grid slot and a counting sort over slots orders them all in one
    // pass, ties in input order.
    if (timed_.empty() || !spacing_.integral || spacing_.step_ns <= 0) return false;
    const int64_t step = spacing_.step_ns, t0 = start_[timed_.front()];
    int64_t nslots = 0;
    for (uint32_t d : timed_) {
        int64_t since;  // starts more than 292 years apart make no grid
        if (__builtin_sub_overflow(start_[d], t0, &since) || since % step != 0) return false;
        nslots = std::max(nslots, since / step + first_[d + 1] - first_[d]);
    }
    if (nslots > 4 * first_.back() + 1024) return false;
    // Filled in blocks: at tens of millions of slots, memory takes a while
    // to fill.
    std::unique_ptr<int64_t[]> at(new int64_t[static_cast<std::size_t>(nslots) + 1]);
    in_blocks(0, nslots + 1, CHECK_BLOCK, [&](int64_t lo, int64_t hi) { std::fill(at.get() + lo, at.get() + hi, 0); });
    for (uint32_t d : timed_) {  // samples per slot, as differences
        int64_t s0 = (start_[d] - t0) / step;
        ++at[s0];
        --at[s0 + first_[d + 1] - first_[d]];
    }
    int64_t run = 0, k = 0;
    for (int64_t s = 0; s < nslots; ++s) {  // first output place per slot
        if ((s & (CHECK_BLOCK - 1)) == 0) checkpoint();
        run += at[s];
        at[s] = k;
        k += run;
    }
    // Parsing is the costly part and runs on several threads into a buffer
    // in input order; placing the samples is a cheap pass.
    std::unique_ptr<float[]> parsed(new float[static_cast<std::size_t>(first_.back())]);
    parse_values(days_, first_, parsed.get(), threads);
    for (uint32_t d = 0; d < days_.size(); ++d) {
        checkpoint();
        if (days_[d].kind == Kind::missing || start_[d] == NaT) continue;
        int64_t *slot = at.get() + (start_[d] - t0) / step;
        const float *src = parsed.get() + first_[d];
        const int64_t count = first_[d + 1] - first_[d], s0 = start_[d];
        for (int64_t i = 0; i < count; ++i) {
            int64_t p = slot[i]++;
            time_[p] = s0 + i * step;
            value_[p] = src[i];
            row_[p] = d;
        }
    }
    placed = k;
    return true;
}

int64_t TimeOrderSplit::by_merging() {
    // Only day rows that have begun are in the heap, so it stays as small as
    // the number of series running side by side.
    std::vector<Cursor> heap;
    std::size_t next = 0;
    int64_t k = 0, check_at = 0;
    const uint64_t none = std::numeric_limits<uint64_t>::max();
    for (;;) {
        if (k >= check_at) {
            checkpoint();
            check_at = k + CHECK_BLOCK;
        }
        while (next < timed_.size() && (heap.empty() || time_key(start_[timed_[next]]) <= heap.front().key)) {
            Cursor c = open(timed_[next++]);
            if (c.left == 0) continue;
            heap.push_back(c);
            std::push_heap(heap.begin(), heap.end(), Later{});
        }
        if (heap.empty()) break;
        std::pop_heap(heap.begin(), heap.end(), Later{});
        Cursor c = heap.back();
        heap.pop_back();
        // Emit from this day row while it stays ahead of every other, equal
        // times going to the earlier day row, which keeps the order stable.
        std::pair<uint64_t, uint32_t> limit{none, UINT32_MAX};
        if (!heap.empty()) limit = {heap.front().key, heap.front().day};
        if (next < timed_.size())
            limit = std::min(limit, std::pair<uint64_t, uint32_t>{time_key(start_[timed_[next]]), timed_[next]});
        const Day &day = days_[c.day];
        const int64_t base = start_[c.day];
        const int64_t done0 = first_[c.day + 1] - first_[c.day] - c.left;
        int64_t i = done0;
        do {
            time_[k] = c.time;
            value_[k] = next_value(day, c);
            row_[k] = c.day;
            ++k;
            ++i;
            if (--c.left == 0) break;
            c.time = base + spacing_.at(i);
            c.key = time_key(c.time);
        } while (c.left > 0 && std::pair<uint64_t, uint32_t>{c.key, c.day} < limit);
        if (c.left > 0) {
            heap.push_back(c);
            std::push_heap(heap.begin(), heap.end(), Later{});
        }
    }
    return k;
}

void TimeOrderSplit::untimed_from(int64_t k) {
    for (uint32_t d : untimed_) {
        checkpoint();
        Cursor c = open(d);
        const bool missing = days_[d].kind == Kind::missing;
        for (; c.left > 0; --c.left) {
            time_[k] = NaT;
            value_[k] = missing ? std::numeric_limits<float>::quiet_NaN() : next_value(days_[d], c);
            row_[k] = d;
            ++k;
        }
    }
}

}  // namespace

bool split_in_time_order(const std::vector<Day> &days, const std::vector<int64_t> &first, const int64_t *start,
                         const Spacing &spacing, int64_t *time, float *value, int64_t *row, int threads) {
    if (spacing.integral ? spacing.step_ns < 0 : !(spacing.step_ns_f >= 0)) return false;
    TimeOrderSplit split(days, first, start, spacing, time, value, row);
    int64_t placed = 0;
    if (!split.by_grid_slot(threads, placed)) placed = split.by_merging();
    // Rows without a time go last, in input order.
    split.untimed_from(placed);
    return true;
}

void integers_as_pandas(const std::vector<Day> &days, float *value, const int64_t *row, std::size_t n) {
    // Below 2^53 every integer is exact in a double: only one rounding.
    bool big = false;
    for (std::size_t lo = 0; lo < n; lo += CHECK_BLOCK) {
        checkpoint();
        const std::size_t hi = std::min<std::size_t>(n, lo + CHECK_BLOCK);
        for (std::size_t k = lo; k < hi; ++k) {
            if (std::isnan(value[k])) return;  // a missing sample: pandas reads floats
            if (std::fabs(value[k]) >= 9007199254740992.0f) big = true;
        }
    }
    if (!big) return;
    using u128 = unsigned __int128;
    const u128 u64_max = std::numeric_limits<uint64_t>::max();
    const u128 i64_max = static_cast<u128>(std::numeric_limits<int64_t>::max());
    std::vector<const char *> at(days.size());
    for (std::size_t d = 0; d < days.size(); ++d) at[d] = days[d].data;
    std::vector<u128> magnitude(n);
    std::vector<bool> negative(n);
    bool any_negative = false, any_above_int64 = false;
    for (std::size_t k = 0; k < n; ++k) {
        if ((k & (CHECK_BLOCK - 1)) == 0) checkpoint();
        const Day &day = days[static_cast<std::size_t>(row[k])];
        if (day.kind != Kind::text) return;
        const char *&p = at[static_cast<std::size_t>(row[k])];
        const char *e = day.data + day.size;
        const char *q = static_cast<const char *>(std::memchr(p, ' ', static_cast<std::size_t>(e - p)));
        const char *stop = q ? q : e;
        bool integer = false;
        parse_number(p, stop, &integer);
        if (!integer) return;  // a decimal, an exponent or an infinity: floats
        const char *c = p;
        while (is_ascii_space(*c)) ++c;
        bool neg = false;
        if (*c == '+' || *c == '-') neg = *c++ == '-';
        u128 m = 0;
        for (; c < stop && *c >= '0' && *c <= '9'; ++c) {
            m = m * 10 + static_cast<unsigned>(*c - '0');
            if (m > u64_max) return;  // beyond the integer types: floats
        }
        neg = neg && m != 0;
        if (neg && m > i64_max + 1) return;
        any_negative |= neg;
        any_above_int64 |= !neg && m > i64_max;
        magnitude[k] = m;
        negative[k] = neg;
        p = q ? q + 1 : e;
    }
    if (any_negative && any_above_int64) return;  // no integer type holds both: floats
    for (std::size_t k = 0; k < n; ++k) {
        if ((k & (CHECK_BLOCK - 1)) == 0) checkpoint();
        if (any_above_int64) {
            value[k] = static_cast<float>(static_cast<uint64_t>(magnitude[k]));
        } else {
            const uint64_t m = static_cast<uint64_t>(magnitude[k]);
            value[k] = static_cast<float>(negative[k] ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m));
        }
    }
}

std::vector<int64_t> time_order(const int64_t *time, std::size_t n) {
    // Natural merge sort: samples of a day are already in order and day rows
    // come sorted per series, so the input is a handful of long ascending
    // runs; merging them pairwise costs O(n log runs) and keeps ties stable.
    struct Entry {
        uint64_t key;
        int64_t idx;
    };
    std::vector<std::size_t> bounds{0};
    in_blocks(1, static_cast<int64_t>(n), CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        for (auto i = static_cast<std::size_t>(lo); i < static_cast<std::size_t>(hi); ++i)
            if (time_key(time[i]) < time_key(time[i - 1])) bounds.push_back(i);
    });
    if (bounds.size() == 1) return {};
    bounds.push_back(n);

    std::vector<Entry> a(n), b(n);
    in_blocks(0, static_cast<int64_t>(n), CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) a[i] = {time_key(time[i]), i};
    });
    auto less = [](const Entry &x, const Entry &y) { return x.key < y.key; };
    while (bounds.size() > 2) {
        std::vector<std::size_t> next{0};
        std::size_t r = 0;
        for (; r + 2 < bounds.size(); r += 2) {
            checkpoint();
            std::merge(a.begin() + bounds[r], a.begin() + bounds[r + 1], a.begin() + bounds[r + 1],
                       a.begin() + bounds[r + 2], b.begin() + bounds[r], less);
            next.push_back(bounds[r + 2]);
        }
        if (r + 1 < bounds.size()) {
            std::copy(a.begin() + bounds[r], a.begin() + bounds[r + 1], b.begin() + bounds[r]);
            if (next.back() != bounds[r + 1]) next.push_back(bounds[r + 1]);
        }
        a.swap(b);
        bounds.swap(next);
    }
    std::vector<int64_t> order(n);
    in_blocks(0, static_cast<int64_t>(n), CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) order[i] = a[i].idx;
    });
    return order;
}

}  // namespace kv::daysplit
