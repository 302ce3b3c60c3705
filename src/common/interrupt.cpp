#include "kv/interrupt.h"

#include <pybind11/pybind11.h>

#include "kv/parallel.h"

namespace py = pybind11;

namespace kv {

namespace detail {

namespace {

constexpr int64_t POLL_EVERY_NS = 20'000'000;

// Whether the calling thread (holding the GIL) is the interpreter's main
// thread, the only one that runs signal handlers.
bool on_main_thread() {
    try {
        py::object main = py::module_::import("threading").attr("main_thread")();
        return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
    } catch (py::error_already_set &) {
        return true;  // cannot tell: look for signals all the same
    } catch (py::cast_error &) {
        return true;
    }
}

}  // namespace

void poll_signals(CheckState &s, int64_t now) {
    s.next_poll = now + POLL_EVERY_NS;
    if (s.main == 0) return;
    // A thread the interpreter does not know (none of the package's own
    // threads gets here) has no signals to look for.
    if (!PyGILState_GetThisThreadState()) {
        s.main = 0;
        return;
    }
    const bool held = PyThreadState_GetUnchecked() != nullptr;
    PyGILState_STATE gil{};
    if (!held) gil = PyGILState_Ensure();
    if (s.main < 0) s.main = on_main_thread() ? 1 : 0;
    if (s.main && PyErr_CheckSignals() < 0) {
        py::error_already_set error;  // fetched while the GIL is held
        if (!held) PyGILState_Release(gil);
        throw error;
    }
    if (!held) PyGILState_Release(gil);
}

}  // namespace detail

namespace {

constexpr int64_t SHARE_EVERY_NS = 5'000'000;

// Per thread: whether it is the main one (-1: not known yet), and when it
// lets the GIL go next.
struct GilShare {
    int8_t main = -1;
    int64_t next = 0;
};

thread_local GilShare gil_share;

}  // namespace

bool share_gil() {
    GilShare &g = gil_share;
    if (g.main < 0) g.main = detail::on_main_thread() ? 1 : 0;
    if (g.main) return false;
    const int64_t now = detail::now_ns();
    if (now >= g.next) {
        // A thread waiting for the GIL has asked for it after the switch
        // interval: releasing it hands it over, and this thread waits its turn.
        if (g.next != 0) PyEval_RestoreThread(PyEval_SaveThread());
        g.next = detail::now_ns() + SHARE_EVERY_NS;
    }
    return true;
}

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
        if (!error_) error_ = error;
        flag_.set.store(true, std::memory_order_relaxed);
    }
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
            if (idle_.wait_for(lock, std::chrono::milliseconds(10), [&] { return running_ == 0; })) break;
            lock.unlock();
            try {
                checkpoint();
            } catch (const stopped &) {
                // The flag is raised: wait for the workers above.
            } catch (...) {
                abandon();
                throw;
            }
            lock.lock();
        }
    }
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
