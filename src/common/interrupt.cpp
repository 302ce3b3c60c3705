#include "kv/interrupt.h"

#include <pthread.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

// The interpreter's own answer to "may this thread run signal handlers?" (the
// main thread of the main interpreter); exported, though not in the public
// headers, and no public call gives it.
extern "C" int _PyOS_IsMainThread(void);

namespace kv {

namespace detail {

namespace {

constexpr int64_t POLL_EVERY_NS = 20'000'000;

// Whether the calling thread (holding the GIL) is the interpreter's main
// thread, the only one that runs signal handlers.  Asked of the interpreter
// itself, which runs no Python code for it: asking `threading` would, and a
// pending handler would run and raise there, before PyErr_CheckSignals below
// could see it.
bool on_main_thread() { return _PyOS_IsMainThread() != 0; }

// The thread that forks is the child's only thread, and the interpreter
// makes it the child's main thread: the answer it cached before the fork
// (no, when it was another thread) is asked again.  Registered once per
// module, the first time a thread's answer is cached.
void forget_main_thread_in_child() { check_state.main = -1; }

void remember_main_thread(CheckState &s) {
    static const int at_fork = pthread_atfork(nullptr, nullptr, forget_main_thread_in_child);
    (void)at_fork;  // without it (no memory) a thread forked from keeps its answer
    s.main = on_main_thread() ? 1 : 0;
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
    if (s.main < 0) remember_main_thread(s);
    if (s.main && PyErr_CheckSignals() < 0) {
        py::error_already_set error;  // fetched while the GIL is held
        if (!held) PyGILState_Release(gil);
        throw error;
    }
    if (!held) PyGILState_Release(gil);
}

}  // namespace detail

bool share_gil() {
    detail::CheckState &s = detail::check_state;
    // Called with the GIL held, so the interpreter knows this thread.
    if (s.main < 0) detail::remember_main_thread(s);
    if (s.main) return false;
    // A thread that has waited a switch interval for the GIL asks for it in
    // the holder's eval breaker, which the interpreter's own loop reads
    // between bytecodes (bit 0 in 3.13).  Released then, the GIL goes to
    // that thread for certain: the interpreter lets the releasing thread
    // take it back only after another one had it.  Released when nobody
    // asked, it would be taken straight back and only restart the waiting
    // thread's interval.
    constexpr uintptr_t GIL_DROP_REQUEST = 1;
    if (__atomic_load_n(&PyThreadState_GetUnchecked()->eval_breaker, __ATOMIC_RELAXED) & GIL_DROP_REQUEST)
        PyEval_RestoreThread(PyEval_SaveThread());
    return true;
}

}  // namespace kv
