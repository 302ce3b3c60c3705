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

namespace {

// One run: consecutive day rows [d, d_end) whose sample times never go back.
struct Cursor {
    std::size_t d, d_end;
    int64_t pos;   // position within day row d
    uint64_t key;  // time_key of the current sample
    int64_t time;
};

}  // namespace

bool merge_in_time(const std::vector<Day> &days, const std::vector<int64_t> &first, const int64_t *start,
                   const Spacing &spacing, const float *value, float *value_out, int64_t *row_out,
                   int64_t *time_out) {
    if ((spacing.integral && spacing.step_ns < 0) || (!spacing.integral && spacing.step_ns_f < 0)) return false;
    const std::size_t n_days = days.size();
    auto time_at = [&](std::size_t d, int64_t pos) -> int64_t {
        if (days[d].kind == Kind::missing || start[d] == NaT) return NaT;
        return start[d] + spacing.at(pos);
    };
    auto count = [&](std::size_t d) { return first[d + 1] - first[d]; };

    // Runs of day rows.
    std::vector<Cursor> runs;
    uint64_t last_key = 0;
    for (std::size_t d = 0; d < n_days; ++d) {
        const int64_t c = count(d);
        if (c == 0) continue;
        const int64_t t0 = time_at(d, 0);
        const uint64_t k0 = time_key(t0);
        if (runs.empty() || k0 < last_key) runs.push_back({d, d, 0, k0, t0});
        runs.back().d_end = d + 1;
        last_key = time_key(time_at(d, c - 1));
    }
    // Each run starts at its first day row with samples.
    auto advance = [&](Cursor &cur) -> bool {
        if (++cur.pos >= count(cur.d)) {
            do {
                if (++cur.d >= cur.d_end) return false;
            } while (count(cur.d) == 0);
            cur.pos = 0;
        }
        cur.time = time_at(cur.d, cur.pos);
        cur.key = time_key(cur.time);
        return true;
    };

    // Min-heap of run indices by (key, run index): equal times come from the
    // earlier run first, which keeps the order stable.
    std::vector<std::size_t> heap(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) heap[i] = i;
    auto before = [&](std::size_t a, std::size_t b) {
        return runs[a].key < runs[b].key || (runs[a].key == runs[b].key && a < b);
    };
    auto sift_down = [&](std::size_t i) {
        const std::size_t size = heap.size();
        for (;;) {
            std::size_t l = 2 * i + 1, r = l + 1, m = i;
            if (l < size && before(heap[l], heap[m])) m = l;
            if (r < size && before(heap[r], heap[m])) m = r;
            if (m == i) return;
            std::swap(heap[i], heap[m]);
            i = m;
        }
    };
    for (std::size_t i = heap.size(); i-- > 0;) sift_down(i);

    int64_t out = 0;
    while (!heap.empty()) {
        const std::size_t r = heap[0];
        Cursor &cur = runs[r];
        // Emit from this run while it stays ahead of every other run.
        std::size_t rival = heap.size() > 1 ? heap[1] : r;
        if (heap.size() > 2 && before(heap[2], rival)) rival = heap[2];
        bool alive = true;
        do {
            const int64_t at = first[cur.d] + cur.pos;
            value_out[out] = value[at];
            row_out[out] = static_cast<int64_t>(cur.d);
            time_out[out] = cur.time;
            ++out;
            alive = advance(cur);
        } while (alive && (rival == r || before(r, rival)));
        if (!alive) {
            heap[0] = heap.back();
            heap.pop_back();
        }
        if (!heap.empty()) sift_down(0);
    }
    return true;
}

}  // namespace kv::daysplit
