/*
 * Chooses how many threads parallel work gets and runs a Crew of worker threads that share one
 * stop flag. A Crew puts its own flag into check_state for as long as it lives, linked to the flag
 * it replaces. Workers report through done(), and finish() waits for them, then rethrows the first
 * error or stopped. abandon() raises the flag and joins, and the destructor does the same before
 * it puts the outer flag back.
 */
#include "kv/parallel.h"

#include <algorithm>
#include <thread>

namespace kv {

int worker_threads() {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown. The clamp turns that into 1
    // and caps large machines, so 0 → 1, 4 → 4 and 16 → 8.
    return static_cast<int>(std::clamp<unsigned>(n, 1, 8));
}

// Work below PARALLEL_WORK runs on one thread. Only larger work pays for starting a crew.
int threads_for(int64_t work) { return work < PARALLEL_WORK ? 1 : worker_threads(); }

namespace detail {

Crew::Crew() : saved_flag_(check_state.flag) {
    flag_.outer = saved_flag_;
    check_state.flag = &flag_;
}

Crew::~Crew() {
    abandon();
    check_state.flag = saved_flag_;
}

void Crew::done(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error) {
        // Only the first error is kept. Later errors are dropped, but each one still raises the
        // flag so the other workers stop.
        if (!error_) error_ = error;
        flag_.set.store(true, std::memory_order_relaxed);
    }
    // The decrement and the notify happen under the mutex, so finish() cannot miss the last worker
    // leaving.
    --running_;
    idle_.notify_all();
}

void Crew::finish() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (running_ > 0) {
            if (flag_.raised()) {
                // Stopping: the workers leave at their next checkpoint.
                idle_.wait(lock, [&] { return running_ == 0; });
                break;
            }
            // Waking every 10 ms lets this thread run checkpoint() while workers are busy, so a
            // stop from outside is seen here too.
            if (idle_.wait_for(lock, std::chrono::milliseconds(10), [&] { return running_ == 0; })) break;
            lock.unlock();
            try {
                checkpoint();
            } catch (const stopped &) {
                // The flag is raised: wait for the workers above.
            } catch (...) {
                // Any other failure of the checkpoint stops and joins the workers before it
                // propagates, so no thread outlives the call.
                abandon();
                throw;
            }
            lock.lock();
        }
    }
    // Joining comes after running_ reaches 0, so each thread has already reported through done().
    join();
    if (error_) std::rethrow_exception(error_);
    if (flag_.raised()) throw stopped{};  // an outer parallel call is stopping
}

void Crew::abandon() noexcept {
    flag_.set.store(true, std::memory_order_relaxed);
    join();
}

void Crew::join() noexcept {
    for (auto &t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace detail

}  // namespace kv
