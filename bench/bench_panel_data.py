"""Panel data preparation of a year of second data (offset, daily median,
daily sum), plain pandas against ours.

    .venv/bin/python bench/bench_panel_data.py
"""
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pandas.testing as pdt

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import difference, in_fresh_process, measure, reply, report, require_equal, run  # noqa: E402

CASES = {"offset": (True, False, None), "daily median": (True, False, "D"), "daily sum": (True, False, "sum")}


def year_of_seconds():
    index = pd.date_range("2024-01-01", "2024-12-31 23:59:59", freq="s", name="STARTDATE")
    rng = np.random.default_rng(0)
    values = (rng.normal(size=len(index)) * 50 + 1000).astype("float32")
    values[rng.random(len(index)) < 0.02] = np.nan   # about 2 % of the samples missing
    return pd.DataFrame({"OBSVALUE": values, "STATIONID": "11001", "POINTID": "1", "ITEMID": "2111"},
                        index=index)


def child(route, case):
    from kelvoreq import fetching, series_chart
    from tests.support import panel_routes
    fetching.timeseries_info = lambda *a, **k: (None, None, None)   # no lookup tables needed here
    plotter = series_chart.TSPlotter()
    df = year_of_seconds()
    fn = panel_routes.process_data if route == "pandas" else plotter._process_data
    out, m = measure(fn, lambda: (df, *CASES[case]))
    reply(dict(m, rows=len(df)), out)


def main():
    for case in CASES:
        theirs = in_fresh_process(__file__, "pandas", [case])
        ours = in_fresh_process(__file__, "kelvoreq", [case])
        (route, route_base), (result, base) = theirs.pop("result"), ours.pop("result")
        diff = difference(pdt.assert_frame_equal, result, route, check_exact=True)
        if diff is None and base != route_base:
            diff = f"offsets differ: {base} against {route_base}"
        report(f"{case} of {ours['rows']} second samples", theirs, ours, diff=diff)
        require_equal(diff)


if __name__ == "__main__":
    run(main, child)
