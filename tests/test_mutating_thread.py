"""Routes that loop over a table's objects, while another thread of the
caller keeps replacing the texts of one of its object columns (each in
turn) by equal new ones: every call ends with a result or a Python
exception, and the process lives on (tests/support/mutating_thread.py)."""
import pytest

from tests.support.mutating_thread import ROUTES, run_mutated


@pytest.mark.parametrize("route", sorted(ROUTES))
def test_a_table_rewritten_by_another_thread_never_crashes_the_interpreter(route):
    outcomes = run_mutated(route)
    assert outcomes, route
