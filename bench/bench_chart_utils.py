"""Reindexing a month of second data onto its grid, plain pandas against ours;
and the statistics record of the same month.

    .venv/bin/python bench/bench_chart_utils.py
"""
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pandas.testing as pdt

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import difference, in_fresh_process, measure, reply, report, require_equal, run  # noqa: E402

STATS = ["mean", "median", "std", "min", "max"]


def month_of_seconds(with_rate):
    index = pd.date_range("2024-01-01", "2024-01-31 23:59:59", freq="s", name="STARTDATE")
    keep = np.random.default_rng(0).random(len(index)) > 0.02   # about 2 % of the samples missing
    index = index[keep]
    df = pd.DataFrame({"OBSVALUE": np.random.default_rng(1).normal(size=len(index)).astype("float32"),
                       "STATIONID": "11001", "POINTID": "1", "ITEMID": "2111"}, index=index)
    if with_rate:
        df["SAMPLERATE"] = "02"
    return df


def child(route, case):
    from kelvoreq import chart_utils
    from tests.support import chart_routes
    if case == "stats":
        df = month_of_seconds(True)
        if route == "pandas":
            fn = lambda: pd.Series({k: getattr(df["OBSVALUE"], k)() for k in STATS})  # noqa: E731
        else:
            fn = lambda: chart_utils.calculate_stats(df)  # noqa: E731
        out, m = measure(fn)
        # The record also holds the limits, which the plain route leaves out.
        reply(dict(m, rows=len(df)), {k: out[k] for k in STATS})
        return
    df = month_of_seconds(case == "rate")
    out, m = measure(chart_routes.reindex_df_by_interval if route == "pandas" else chart_utils.reindex_df_by_interval,
                     lambda: (df,))
    reply(dict(m, rows=len(df)), out)


def main():
    for case, label in (("rate", "SAMPLERATE code"), ("spacings", "step from spacings")):
        theirs = in_fresh_process(__file__, "pandas", [case])
        ours = in_fresh_process(__file__, "kelvoreq", [case])
        result = ours.pop("result")
        diff = difference(pdt.assert_frame_equal, result, theirs.pop("result"))
        report(f"reindex {ours['rows']} second samples ({label}) onto {len(result)} grid times", theirs, ours,
               diff=diff)
        require_equal(diff)
    theirs = in_fresh_process(__file__, "pandas", ["stats"])
    ours = in_fresh_process(__file__, "kelvoreq", ["stats"])
    a, b = ours.pop("result"), theirs.pop("result")
    differing = [k for k in STATS if a[k] != b[k]]
    report(f"statistics of {ours['rows']} samples", theirs, ours,
           diff=f"{', '.join(differing)} differ" if differing else None, compared=", ".join(STATS))


if __name__ == "__main__":
    run(main, child)
