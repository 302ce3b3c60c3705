#include "kv/daysplit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "kv/numparse.h"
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
                int64_t parts = 1;
                for (const char *p = b; (p = static_cast<const char *>(std::memchr(p, ' ', e - p))); ++p)
                    ++parts;
                n += parts;
                break;
            }
        }
    }
    first[days.size()] = n;
    return first;
}

namespace {

void parse_range(const std::vector<Day> &days, const std::vector<int64_t> &first, std::size_t d0,
                 std::size_t d1, float *value, int64_t *row) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t d = d0; d < d1; ++d) {
        const Day &day = days[d];
        int64_t at = first[d], end = first[d + 1];
        std::fill(row + at, row + end, static_cast<int64_t>(d));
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

void parse_samples(const std::vector<Day> &days, const std::vector<int64_t> &first,
                   float *value, int64_t *row, int threads) {
    const int64_t total = first.back();
    // Below a few hundred thousand samples a thread costs more than it saves.
    if (threads <= 1 || total < (1 << 18) || days.size() < 2) {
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
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(parse_range, std::cref(days), std::cref(first), cut[t], cut[t + 1], value, row);
    for (auto &th : pool) th.join();
}

void sample_times(const std::vector<Day> &days, const std::vector<int64_t> &first,
                  const int64_t *start, const Spacing &spacing, int64_t *time) {
    for (std::size_t d = 0; d < days.size(); ++d) {
        int64_t at = first[d], end = first[d + 1];
        if (days[d].kind == Kind::missing || start[d] == NaT) {
            std::fill(time + at, time + end, NaT);
            continue;
        }
        const int64_t s = start[d];
        if (spacing.integral) {
            int64_t t = s;
            for (int64_t i = at; i < end; ++i, t += spacing.step_ns) time[i] = t;
        } else {
            for (int64_t i = at; i < end; ++i) time[i] = s + spacing.at(i - at);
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
    for (std::size_t i = 1; i < n; ++i)
        if (time_key(time[i]) < time_key(time[i - 1])) bounds.push_back(i);
    if (bounds.size() == 1) return {};
    bounds.push_back(n);

    std::vector<Entry> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = {time_key(time[i]), static_cast<int64_t>(i)};
    auto less = [](const Entry &x, const Entry &y) { return x.key < y.key; };
    while (bounds.size() > 2) {
        std::vector<std::size_t> next{0};
        std::size_t r = 0;
        for (; r + 2 < bounds.size(); r += 2) {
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
    for (std::size_t i = 0; i < n; ++i) order[i] = a[i].idx;
    return order;
}

}  // namespace kv::daysplit
