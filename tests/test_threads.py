"""Worker threads under a cap on the address space.

A worker thread that cannot be started leaves its share of the work to the
threads that run (the results do not depend on their number), and a worker's
first look at its stop flag needs no memory of its own; so under a tight
cap a call ends with MemoryError or with the result it gives without a cap,
and the process lives on.  Each route runs in a child interpreter
(tests/support/memory_cap.py) whose cap is set to its current address space
plus each margin in turn: the small margins leave no room for a thread's
stack, the larger ones let the call get further before memory runs out.
"""
import pytest

from tests.support.memory_cap import SANITIZED, run_capped

MARGINS_MB = [10, 20, 40, 60, 100, 200, 400, 600]


@pytest.mark.skipif(SANITIZED, reason="a memory cap (RLIMIT_AS) cannot hold the sanitizer's address space reservation")
@pytest.mark.parametrize("route", ["split_lines", "grouping", "panel_tables"])
def test_calls_under_a_memory_cap_end_with_memory_error_or_the_result(route):
    outcomes = run_capped(route, MARGINS_MB)
    assert set(outcomes) <= {"same", "MemoryError"}, dict(zip(MARGINS_MB, outcomes))
    assert outcomes[-1] == "same", dict(zip(MARGINS_MB, outcomes))
