"""Package calls under a cap on the address space (RLIMIT_AS), in a fresh
interpreter.

`capped_child(route, margins)` builds the route's input, computes its result
without a cap, then calls it again with the soft limit set to the process's
current size plus each margin (MiB) in turn, lifting the limit after each
call.  It prints one JSON list of outcomes, one a margin: "same" (the result
computed without a cap), "MemoryError" (raised, or the cause of what was
raised), or the type and text of any other error.  A process that aborts
prints nothing.
"""
import json
import os
import resource

from tests.support.subproc import run_child


# Tests that cap the address space cannot run under the sanitizer build,
# which reserves far more address space than it uses.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def _address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def _split_lines():
    from kelvoreq import cleaning
    from tests.support.interrupt_routes import _day_rows
    rows = _day_rows(40, overlap=True)
    return lambda: cleaning.split_lines(rows, 1), lambda a, b: a.equals(b) and a.index.equals(b.index)


def _grouping():
    import numpy as np
    import pandas as pd
    from kelvoreq.series_chart import _grouping
    n = 4_000_000
    ids = np.array(["53001", "53002", "53003"], dtype=object)[np.arange(n) % 3]
    table = pd.DataFrame({"STATIONID": ids, "POINTID": "1", "ITEMID": "2311",
                          "OBSVALUE": np.arange(n, dtype="float32")},
                         index=pd.date_range("2020-01-01", periods=n, freq="s", name="STARTDATE"))

    def call():
        index = _grouping._GroupingIndex(table)
        return [[int(r) for r in g[[0, -1]]] + [len(g)] for g in index.groups()]
    return call, lambda a, b: a == b


def _panel_tables():
    """The item chart's native steps on 4 M rows: the grouping, each panel's
    table and its values offset, put on their grid and reduced to days.
    Matplotlib's drawing is left out: under a cap it crashes the process
    itself now and then (double frees in its Agg renderer and in the
    interpreter's dictionaries when an allocation fails), on the plain-pandas
    chart route as well."""
    import numpy as np
    import pandas as pd
    from kelvoreq.series_chart import TSPlotter, _grouping
    n = 4_000_000
    pairs = [("53001", "1"), ("53002", "1"), ("53003", "2")]
    k = np.arange(n) % len(pairs)
    table = pd.DataFrame({"OBSVALUE": np.random.default_rng(7).standard_normal(n).astype("float32"),
                          "STATIONID": np.array([s for s, _ in pairs], dtype=object)[k],
                          "POINTID": np.array([p for _, p in pairs], dtype=object)[k], "ITEMID": "4112"},
                         index=pd.DatetimeIndex(np.repeat(pd.date_range("2024-03-01", periods=-(-n // 3),
                                                                        freq="s").to_numpy(), 3)[:n],
                                                name="STARTDATE"))
    process = TSPlotter._process_data  # takes no state of the plotter

    def call():
        index = _grouping._GroupingIndex(table)
        out = []
        for g in range(len(index.groups())):
            panel = index.table(g)
            values, base = process(None, panel, True, True)
            days, _ = process(None, panel, True, False, "D")
            out.append([len(panel), float(base), len(values), float(values["OBSVALUE"].sum()),
                        days["OBSVALUE"].round(6).tolist()])
        return out
    return call, lambda a, b: a == b


ROUTES = {"split_lines": _split_lines, "grouping": _grouping, "panel_tables": _panel_tables}


def _outcome(call, expected, same):
    try:
        got = call()
    except Exception as error:  # noqa: BLE001 (reported to the test)
        e = error
        while e is not None and not isinstance(e, MemoryError):
            e = e.__cause__ or e.__context__
        return "MemoryError" if e is not None else f"{type(error).__name__}: {error}"
    return "same" if same(got, expected) else "different"


def capped_child(route, margins):
    call, same = ROUTES[route]()
    expected = call()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    outcomes = []
    for margin in margins:
        resource.setrlimit(resource.RLIMIT_AS, (_address_space() + (margin << 20), hard))
        try:
            outcomes.append(_outcome(call, expected, same))
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(json.dumps(outcomes))


def run_capped(route, margins, timeout=600):
    """Runs `capped_child` in a fresh interpreter; returns its outcomes, or
    raises AssertionError when the child did not end normally."""
    code = f"from tests.support.memory_cap import capped_child; capped_child({route!r}, {list(margins)!r})"
    return run_child(code, "kv-cap-home-", timeout)
