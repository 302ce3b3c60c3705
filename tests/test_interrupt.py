"""Ctrl-C during the long native loops: SIGINT reaches the caller as
KeyboardInterrupt while the loop runs, not after it, and the process stays
usable (the same call then gives the same result, no thread is left over).

The cases run one after the other in one child interpreter
(tests/support/interrupt_routes.py), each on an input on which the native
loops run for a second or more after the signal.  Under the ASan build the native code runs several times slower:
the inputs are scaled down there and the bound on the delay is wider.
"""
import os

import pytest

from tests.support.interrupt_routes import run_interrupted

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
SCALE = 0.25 if SANITIZED else 1.0
# Far below what the loops would still run after the signal; wide enough
# for a loaded machine (the benchmark measures the delay itself).
BOUND = 2.5 if SANITIZED else 1.0

# route, scale of its input, seconds into the call at which SIGINT comes
# (while the native loops run, for the usual machine).
CASES = [
    ("hampel", 1.0, 0.4),
    ("split_lines", 1.0, 0.3),
    ("fetch", 1.0, 0.4),
    ("first_difference", 0.5, 1.2),
    ("resample", 0.4, 1.2),
    ("normalised_dates", 0.5, 0.05),
    ("grouping", 1.0, 0.1),
]


@pytest.fixture(scope="module")
def reports():
    return run_interrupted([(route, scale * SCALE, after) for route, scale, after in CASES])


@pytest.mark.parametrize("route", [c[0] for c in CASES])
def test_sigint_stops_the_native_loop_and_the_process_stays_usable(reports, route):
    report = reports[route]
    assert report["interrupted"], report
    assert report["delay"] is not None and report["delay"] < BOUND, report
    assert report["same_again"], report
    before, after_call = report["threads"]
    assert after_call == before, report
