"""Post-processing against the plain-pandas routes.

Data: a month of second data for one series (2,592,000 samples) and a year
of hourly data for 20 series (175,200 rows, in time order as split_lines
leaves them).  For each operation, each route in a fresh interpreter: the
pandas route's time, ours, the ratio, the peak memory of each, and whether
the results are identical.  The Hampel pandas route on the month of second
data takes minutes; `--quick` times it on the first 10 % instead (and
compares on that part).

    .venv/bin/python bench/bench_postprocessing.py [--quick]
"""
import sys
import warnings
from pathlib import Path
from typing import Callable, NamedTuple

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import (copies_made_beforehand, difference, in_fresh_process, measure,  # noqa: E402
                           reply, report, run)
from kelvoreq import postprocessing as pp  # noqa: E402
from tests.support import postprocessing_routes as ref  # noqa: E402

QUICK = "--quick" in sys.argv


def month_of_seconds():
    n = 30 * 86400
    rng = np.random.default_rng(0)
    values = (np.cumsum(rng.normal(0, 0.01, n)) + 1000).astype("float32")
    values[rng.random(n) < 0.001] += 50  # spikes
    values[rng.random(n) < 0.0005] = np.nan
    index = pd.date_range("2024-01-01", periods=n, freq="s", name="STARTDATE")
    return pd.DataFrame({"STATIONID": "62002", "POINTID": "1", "ITEMID": "4112", "OBSVALUE": values},
                        index=index)


def year_of_hours(series=20):
    hours = pd.date_range("2023-01-01", periods=365 * 24, freq="h")
    rng = np.random.default_rng(1)
    parts = []
    for k in range(series):
        v = (np.cumsum(rng.normal(0, 0.1, len(hours))) + 100 * k).astype("float32")
        parts.append(pd.DataFrame({"STARTDATE": hours, "STATIONID": f"{51000 + k // 4}",
                                   "POINTID": str(k % 4 + 1), "ITEMID": "2312", "OBSVALUE": v}))
    df = pd.concat(parts).sort_values("STARTDATE", kind="mergesort")
    return df.set_index("STARTDATE")


def same(a, b):
    if isinstance(a, pd.Series):
        return a.equals(b) and a.dtype == b.dtype and a.index.equals(b.index)
    return a.equals(b) and a.dtypes.equals(b.dtypes) and a.index.equals(b.index)


def first_difference_of(a, b):
    """What differs between two results that are not the same."""
    check = pd.testing.assert_series_equal if isinstance(a, pd.Series) else pd.testing.assert_frame_equal
    return difference(check, a, b, check_exact=True) or "not identical"


def hampel_part(month):
    series = month["OBSVALUE"]
    return series.iloc[: len(series) // 10] if QUICK else series


class Case(NamedTuple):
    title: str
    data: Callable          # (month, year) -> the input
    theirs: Callable        # the pandas route; None: ours is timed alone
    ours: Callable
    pandas_runs: int = 1    # ours runs three times
    fresh_copy: bool = False  # the operation adds a column to the table given: a copy for each run, made beforehand
    per_sample: bool = False  # reported per sample too


CASES = {
    "hampel seconds": Case(f"Hampel w=15, seconds{' (first 10 %)' if QUICK else ''}",
                           lambda month, year: hampel_part(month), ref.filter_with_fast_mad, pp.filter_with_fast_mad,
                           per_sample=True),
    "hampel 101": Case("Hampel w=101, seconds (ours only)", lambda month, year: month["OBSVALUE"], None,
                       lambda s: pp.filter_with_fast_mad(s, window_size=101), per_sample=True),
    "hampel 1001": Case("Hampel w=1001, seconds (ours only)", lambda month, year: month["OBSVALUE"], None,
                        lambda s: pp.filter_with_fast_mad(s, window_size=1001), per_sample=True),
    "hampel hourly": Case("Hampel w=15, hourly x20 (one sequence)", lambda month, year: year,
                          ref.filter_with_fast_mad, pp.filter_with_fast_mad, per_sample=True),
    "dates seconds": Case("normalised dates, seconds", lambda month, year: month,
                          ref.create_normalized_dates, pp.create_normalized_dates, fresh_copy=True),
    "dates hourly": Case("normalised dates, hourly x20", lambda month, year: year,
                         ref.create_normalized_dates, pp.create_normalized_dates, fresh_copy=True),
    "differences seconds": Case("first differences, seconds", lambda month, year: month,
                                ref.first_difference, pp.first_difference, 3),
    "differences hourly": Case("first differences, hourly x20", lambda month, year: year,
                               ref.first_difference, pp.first_difference, 3),
    "minutes": Case("resample to minutes (mean), seconds", lambda month, year: month.reset_index(),
                    lambda df: ref.resample_timeseries_data(df, "min"),
                    lambda df: pp.resample_timeseries_data(df, "min"), 3),
    "days": Case("resample to days (mean), hourly x20", lambda month, year: year.reset_index(),
                 lambda df: ref.resample_timeseries_data(df, "D"), lambda df: pp.resample_timeseries_data(df, "D"), 3),
    "days median": Case("resample to days (median), hourly x20", lambda month, year: year.reset_index(),
                        lambda df: ref.resample_timeseries_data(df, "D", "median"),
                        lambda df: pp.resample_timeseries_data(df, "D", "median"), 3),
}


def child(route, name, *flags):  # the flags (--quick) were read with the module
    case = CASES[name]
    data = case.data(month_of_seconds(), year_of_hours())
    runs = case.pandas_runs if route == "pandas" else 3
    make_args = copies_made_beforehand(data, runs) if case.fresh_copy else (lambda: (data,))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        out, m = measure(case.theirs if route == "pandas" else case.ours, make_args, runs)
    reply(dict(m, samples=len(data)), out)


def main():
    month = month_of_seconds()
    year = year_of_hours()
    print(f"month of second data: {len(month)} samples; year of hourly data: {len(year)} rows in 20 series",
          flush=True)
    del month, year
    extra = ["--quick"] if QUICK else []
    for name, case in CASES.items():
        theirs = in_fresh_process(__file__, "pandas", [name, *extra]) if case.theirs else None
        ours = in_fresh_process(__file__, "kelvoreq", [name, *extra])
        result = ours.pop("result")
        if case.per_sample:
            ours["notes"] = [f"{ours['seconds'] / ours['samples'] * 1e9:.1f} ns/sample"]
        if theirs is None:
            report(case.title, None, ours)
            continue
        route = theirs.pop("result")
        report(case.title, theirs, ours, peer_label="pandas route",
               diff=None if same(route, result) else first_difference_of(result, route))


if __name__ == "__main__":
    run(main, child)
