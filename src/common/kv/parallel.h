// Native loops spread over a few threads.  The bodies run without the GIL
// on the worker threads: they must not touch Python objects (reference
// counts included).  Every helper here stops at Ctrl-C and on an error of
// any thread as kv/interrupt.h describes.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kv/interrupt.h"

namespace kv {

// Number of threads a native loop may use.
int worker_threads();

// Elements below which a loop runs on the calling thread alone: a plain
// loop over fewer ends in a fraction of a millisecond, which starting and
// joining the workers would eat up.  One value for every loop of the
// package; the loops are cut so that their results do not depend on it.
constexpr int64_t PARALLEL_WORK = int64_t{1} << 18;

// Threads for a loop touching `work` elements: 1 below PARALLEL_WORK,
// worker_threads() from there on.
int threads_for(int64_t work);

namespace detail {

// The worker threads of one parallel call, and the calling thread's part
// in it: the call's stop flag, the workers still running and the first
// error one of them met.
class Crew {
public:
    Crew();
    ~Crew();
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;

    // Runs work() on up to `helpers` new threads and on the calling thread;
    // then waits for the workers, looking for signals meanwhile, joins them
    // and throws the first error of any thread.  work() must return once the
    // call's stop flag is raised (its checkpoints throw then), and must do
    // all of the call's work with however many threads run it: a thread the
    // system cannot start (no address space for its stack, a thread limit)
    // leaves its share to the others.
    template <class W>
    void run(std::size_t helpers, W &work) {
        try {
            threads_.reserve(helpers);
            for (std::size_t t = 0; t < helpers; ++t) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++running_;
                try {
                    threads_.emplace_back([this, &work] { serve(work); });
                } catch (const std::system_error &) {
                    --running_;
                    break;
                } catch (...) {
                    --running_;
                    throw;
                }
            }
            work();
        } catch (const stopped &) {
            // A worker failed (finish throws its error) or an outer call is
            // stopping (finish throws `stopped` on).
        } catch (...) {
            abandon();
            throw;
        }
        finish();
    }

private:
    template <class W>
    void serve(W &work) {
        CheckState &s = check_state;
        s.flag = &flag_;
        s.worker = true;
        std::exception_ptr error;
        try {
            work();
        } catch (const stopped &) {
        } catch (...) {
            error = std::current_exception();
        }
        done(error);
    }

    void done(std::exception_ptr error);
    void finish();
    void abandon() noexcept;
    void join() noexcept;

    StopFlag flag_;
    const StopFlag *saved_flag_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;
};

}  // namespace detail

// Runs body(k) for every k in [0, count), the threads taking tasks in turn;
// on the calling thread alone when `threads` is 1 or less.  A checkpoint
// comes before every task.
template <class F>
void parallel_tasks(std::size_t count, int threads, F &&body) {
    const std::size_t used = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(threads, 1)));
    if (used <= 1) {
        for (std::size_t k = 0; k < count; ++k) {
            checkpoint();
            body(k);
        }
        return;
    }
    detail::Crew crew;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next++) < count;) {
            checkpoint();
            body(k);
        }
    };
    crew.run(used - 1, work);
}

// Splits [0, n) into one contiguous block per thread of threads_for(work)
// (`work`: the elements the loop touches) and runs body(begin, end) on each;
// body(0, n) on the calling thread for a single thread.  The body checks for
// signals itself (kv::in_blocks), inside its block.
template <class F>
void parallel_blocks(int64_t n, int64_t work, F &&body) {
    const int threads = static_cast<int>(std::min<int64_t>(threads_for(work), n));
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

// While one lives, the checkpoints of the calling thread look for no signal
// (a parallel call still stops when its stop flag is raised); the look that
// falls due meanwhile comes at the first checkpoint after it.
//
// For a parallel step whose calling thread keeps the GIL so that the
// objects of a caller's array stay where they are while the workers read
// their addresses: that holds only as long as no Python code runs on the
// calling thread, and a signal handler is Python code (other threads may
// run while it does).  Such a step is kept short (a few milliseconds, in
// rounds with a real checkpoint between them, once what the round read is
// held), so Ctrl-C still reaches the caller at once.
class SignalsDeferred {
public:
    SignalsDeferred() : saved_(detail::check_state.next_poll) { detail::check_state.next_poll = INT64_MAX; }
    ~SignalsDeferred() { detail::check_state.next_poll = saved_; }
    SignalsDeferred(const SignalsDeferred &) = delete;
    SignalsDeferred &operator=(const SignalsDeferred &) = delete;

private:
    int64_t saved_;
};

}  // namespace kv
