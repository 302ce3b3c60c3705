// Native loops spread over a few threads.  The bodies run without the GIL
// on the worker threads: they must not touch Python objects (reference
// counts included).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace kv {

// Number of threads a native loop may use.
int worker_threads();

// Runs body(k) for every k in [0, count), the threads taking tasks in turn;
// on the calling thread alone when `threads` is 1 or less.
template <class F>
void parallel_tasks(std::size_t count, int threads, F &&body) {
    const std::size_t used = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(threads, 1)));
    if (used <= 1) {
        for (std::size_t k = 0; k < count; ++k) body(k);
        return;
    }
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t k; (k = next++) < count;) body(k);
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < used; ++t) pool.emplace_back(worker);
    worker();
    for (auto &th : pool) th.join();
}

// Splits [0, n) into one contiguous block per worker thread and runs
// body(begin, end) on each, when `work` (the elements the loop touches) is
// at least `min_work`; otherwise body(0, n) on the calling thread.
template <class F>
void parallel_blocks(int64_t n, int64_t work, F &&body, int64_t min_work = int64_t{1} << 20) {
    const int threads = work < min_work ? 1 : static_cast<int>(std::min<int64_t>(worker_threads(), n));
    if (threads <= 1) {
        body(int64_t{0}, n);
        return;
    }
    const int64_t step = (n + threads - 1) / threads;
    parallel_tasks(static_cast<std::size_t>(threads), threads, [&](std::size_t t) {
        const int64_t b = static_cast<int64_t>(t) * step;
        if (b < n) body(b, std::min(n, b + step));
    });
}

}  // namespace kv
