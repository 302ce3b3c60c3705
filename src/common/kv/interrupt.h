// Ctrl-C in long native loops.
//
// The interpreter runs a signal's handler (for SIGINT: raising
// KeyboardInterrupt) only between bytecodes of its main thread; a native
// loop, with or without the GIL, holds it back until the loop returns.  So
// every native loop of the package that can run longer than about 0.1 s on
// big input calls `kv::checkpoint()` between blocks of its work.
//
// The contract:
// - A block is a few milliseconds of work at most (some 10^4 .. 10^5
//   elements of a plain loop) and at least a few microseconds, so that the
//   checks cost nothing measurable.  A checkpoint never changes what the
//   loop computes: loops are cut into blocks where they stand (inside each
//   thread's own range), never split differently.
// - On the thread that called into the package from Python, a checkpoint
//   looks for a pending signal at most every 20 ms (a clock read
//   otherwise): it takes the GIL when the loop released it, calls
//   PyErr_CheckSignals and, when a handler raised (KeyboardInterrupt or
//   whatever a Python handler raises), throws that error as
//   py::error_already_set.  Only the main thread runs handlers: another
//   thread takes the GIL once, to learn that it is not the main one, and
//   never looks again.
// - On a worker thread of `parallel_tasks` / `parallel_blocks`, a
//   checkpoint only reads the stop flag of the parallel call it works for,
//   and unwinds the worker when the flag is set (the calling thread was
//   interrupted, or another worker failed).
// - The parallel helpers run the calling thread's share with checkpoints
//   between tasks; once out of tasks it waits for the workers with timed
//   waits, checking between them.  Any error of a task (the interrupt
//   included) sets the stop flag; the workers stop at their next
//   checkpoint, every thread is joined, and the first error is thrown on
//   the calling thread (a worker's error rethrown as it was).
// - A loop must be ready to unwind at each of its checkpoints, and quickly:
//   it owns its memory through RAII (vectors, arrays) and makes no Python
//   object of what is half made (the row gathers hand their object block
//   to NumPy only once it is filled: NumPy would read every cell of it on
//   release, the untouched ones too, which costs as much as writing them).
//   The GIL comes back through py::gil_scoped_release's destructor, and the
//   binding raises the error to the caller.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace kv {

// The stop flag of one parallel call, chained to that of the parallel call
// its thread works in (when one call runs inside a worker of another).
struct StopFlag {
    std::atomic<bool> set{false};
    const StopFlag *outer = nullptr;

    bool raised() const {
        for (const StopFlag *f = this; f; f = f->outer)
            if (f->set.load(std::memory_order_relaxed)) return true;
        return false;
    }
};

namespace detail {

// Thrown by a checkpoint on a thread whose parallel call is stopping; it
// never leaves the parallel helpers (the error that stopped them does).
struct stopped {};

struct CheckState {
    const StopFlag *flag = nullptr;  // the parallel call this thread works in
    bool worker = false;             // a worker thread of a parallel helper
    int8_t main = -1;                // the interpreter's main thread (-1: not known yet)
    int64_t next_poll = 0;           // steady-clock nanoseconds of the next look for signals
};

// Initial-exec: the state lies in the block of static thread-local storage
// that a thread gets with its stack, so a worker's first checkpoint reads
// memory that is already there.  A library's thread-local variable is
// otherwise made on a thread's first use of it, and glibc aborts the process
// when it cannot allocate it then.  Each extension module that checks puts
// its whole thread-local block in there (this state and pybind11's few
// pointers: 64 bytes), of a surplus of about 1.5 KB that glibc keeps for
// libraries loaded later: keep the state small.
[[gnu::tls_model("initial-exec")]] inline thread_local CheckState check_state;

inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The look for a pending signal on the calling thread (out of line: it is
// taken once per 20 ms at most).
void poll_signals(CheckState &state, int64_t now);

}  // namespace detail

// See the contract above.
inline void checkpoint() {
    detail::CheckState &s = detail::check_state;
    if (s.flag && s.flag->raised()) throw detail::stopped{};
    if (s.worker) return;
    const int64_t now = detail::now_ns();
    if (now >= s.next_poll) detail::poll_signals(s, now);
}

// body(lo, hi) over [begin, end) cut into runs of `block` elements, with a
// checkpoint before each: for loops whose elements are independent.
template <class F>
void in_blocks(int64_t begin, int64_t end, int64_t block, F &&body) {
    for (int64_t lo = begin; lo < end;) {
        checkpoint();
        const int64_t hi = end - lo > block ? lo + block : end;
        body(lo, hi);
        lo = hi;
    }
}

// Elements per block of a plain loop over samples (a few nanoseconds each).
constexpr int64_t CHECK_BLOCK = int64_t{1} << 16;

// Called between blocks of a loop that holds the GIL (it touches Python
// objects), next to its checkpoint.  On a thread other than the
// interpreter's main one it lets the GIL go, and takes it back, when
// another thread has asked for it (after waiting the interpreter's switch
// interval, 5 ms), as the interpreter's own loop does: the main thread (its
// SIGINT handler) and the others run meanwhile.  It costs a look at a flag
// otherwise, so loops may call it often.  On the main thread it does
// nothing.  Only for loops that hold no borrowed pointer another thread
// could invalidate meanwhile: they own references to what they read, or
// read only objects nobody else can reach.  Returns whether the calling
// thread lets the GIL go at all (false on the main thread), so a loop can
// make sure beforehand that it owns what it reads.
bool share_gil();

// Elements between two looks at the GIL in a loop over Python objects (up
// to a microsecond or so each): a thread that asked for the GIL gets it
// within a fraction of a millisecond.
constexpr int64_t OBJECT_BLOCK = 512;

// Between blocks of a loop over Python objects, at its element i (every
// OBJECT_BLOCK elements): a checkpoint, then share_gil.  For loops that may
// let the GIL go, as share_gil says.
inline void checkpoint_sharing_gil(int64_t i) {
    if ((i & (OBJECT_BLOCK - 1)) != 0) return;
    checkpoint();
    share_gil();
}

}  // namespace kv
