"""Ctrl-C during the long native loops: SIGINT reaches the caller as
KeyboardInterrupt while the loop runs, not after it, and the process stays
usable (the same call then gives the same result, no thread is left over).

The cases run one after the other in one child interpreter
(tests/support/interrupt_routes.py), each on an input on which the native
loops run after the signal.  The bound on the delay is wider under the
ASan build, and the heavy inputs are smaller there.
"""
import os

import pytest

from tests.support.interrupt_routes import run_first_call, run_forked, run_interrupted

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
# Far below what the loops would still run after the signal (a second or
# more for the first three routes); wide enough for a loaded machine (the
# benchmark measures the delay itself).
BOUND = 2.5 if SANITIZED else 1.0

# route, scale of its input, seconds into the call at which SIGINT comes
# (while the native loops run), whether the input is heavy (a GiB or more
# at its peak: halved under ASan, where every allocation costs more; the
# loops run slower there, so they still run when the signal comes).
CASES = [
    ("hampel", 1.5, 0.4, False),
    ("hampel_wide", 1.0, 0.3, False),
    ("resample", 0.5, 1.0, True),
    ("first_difference", 0.7, 0.2, True),
    ("split_lines", 1.0, 0.15, False),
    ("fetch", 1.0, 0.15, False),
    ("normalised_dates", 0.5, 0.05, False),
    ("grouping", 2.0, 0.1, False),
    ("read_seismo", 1.0, 0.8, False),
    ("filtered_seismos", 1.0, 1.5, False),
]


@pytest.fixture(scope="module")
def reports():
    shrink = 0.5 if SANITIZED else 1.0
    return run_interrupted([(route, scale * shrink if heavy else scale, after)
                            for route, scale, after, heavy in CASES])


@pytest.mark.parametrize("route", [c[0] for c in CASES])
def test_sigint_stops_the_native_loop_and_the_process_stays_usable(reports, route):
    report = reports[route]
    assert report["interrupted"], report
    assert report["delay"] is not None and report["delay"] < BOUND, report
    assert report["same_again"], report
    before, after_call = report["threads"]
    assert after_call == before, report


@pytest.mark.parametrize("route", ["grouping", "first_difference", "resample", "read_seismo", "filtered_seismos"])
def test_route_on_a_worker_thread_gives_the_main_thread_result(route):
    """On a thread other than the main one, the loops over objects let the
    GIL go between blocks and read copies of the object columns of their
    own: the result stays the one of the main thread."""
    import threading

    from tests.support.interrupt_routes import ROUTES
    _, small, call = ROUTES[route](0.0)
    expected = call(small)
    got = {}
    worker = threading.Thread(target=lambda: got.update(result=call(small)))
    worker.start()
    worker.join()
    if hasattr(expected, "equals"):
        assert got["result"].equals(expected) and got["result"].index.equals(expected.index)
    else:
        assert got["result"] == expected


# The first native call of a process: its first look for signals comes after
# the index (reversed, so copied by NumPy, which runs no Python code) or the
# time column is read; a SIGINT that came meanwhile is pending then, and must
# reach the caller.  first_difference copies the index of 10 million rows in
# some 30 ms from about 5 ms into the call: the signal lands in that copy.
@pytest.mark.parametrize("route, rows, after", [
    ("first_difference", 10_000_000, 0.015),
    ("first_difference", 10_000_000, 0.03),
    ("resample", 4_000_000, 0.05),
])
def test_sigint_in_the_first_native_call_of_a_process(route, rows, after):
    report = run_first_call(route, rows, after)
    assert report["interrupted"], report
    assert report["right_again"], report


def test_sigint_in_a_process_forked_from_another_thread():
    """The forking thread is the child's main thread: its long calls look
    for Ctrl-C there, though it was not the main thread before the fork."""
    report = run_forked("hampel", 0.75 if SANITIZED else 1.5, 0.4)
    assert report["interrupted"], report
    assert report["delay"] < BOUND, report
