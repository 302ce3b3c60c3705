"""Post-processing against the plain-pandas routes.

Data: a month of second data for one series (2,592,000 samples) and a year
of hourly data for 20 series (175,200 rows, in time order as split_lines
leaves them).  For each operation: the pandas route's time, ours, the ratio,
and whether the results are identical.  The Hampel pandas route on the
month of second data takes minutes; `--quick` times it on the first 10 %
instead (and compares on that part).

    .venv/bin/python bench/bench_postprocessing.py [--quick]
"""
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import timed  # noqa: E402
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


def report(name, pandas_fn, ours_fn, repeat_pandas=1, repeat_ours=3, samples=None):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        t_pd, r_pd = timed(pandas_fn, repeat_pandas)
        t_us, r_us = timed(ours_fn, repeat_ours)
    per = f"  {t_us / samples * 1e9:7.1f} ns/sample" if samples else ""
    print(f"{name:<46} pandas {t_pd:9.3f} s  ours {t_us:8.4f} s  ratio {t_pd / t_us:8.1f}x"
          f"  equal {same(r_pd, r_us)}{per}", flush=True)


def main():
    month = month_of_seconds()
    year = year_of_hours()
    n = len(month)
    print(f"month of second data: {n} samples; year of hourly data: {len(year)} rows in 20 series")

    series = month["OBSVALUE"]
    part = series.iloc[: n // 10] if QUICK else series
    report(f"Hampel w=15, seconds{' (first 10 %)' if QUICK else ''}",
           lambda: ref.filter_with_fast_mad(part), lambda: pp.filter_with_fast_mad(part),
           samples=len(part))
    for w in (101, 1001):
        t, _ = timed(lambda: pp.filter_with_fast_mad(series, window_size=w), 3)
        print(f"{'Hampel w=' + str(w) + ', seconds (ours only)':<46} ours {t:8.4f} s"
              f"  {t / n * 1e9:7.1f} ns/sample", flush=True)
    report("Hampel w=15, hourly x20 (one sequence)", lambda: ref.filter_with_fast_mad(year),
           lambda: pp.filter_with_fast_mad(year), samples=len(year))

    # The operation adds its column to the table given: each run gets a
    # fresh copy, made outside the timing.
    for label, table in (("seconds", month), ("hourly x20", year)):
        theirs, ours = [table.copy()], [table.copy() for _ in range(3)]
        report(f"normalised dates, {label}", lambda: ref.create_normalized_dates(theirs.pop()),
               lambda: pp.create_normalized_dates(ours.pop()))

    report("first differences, seconds", lambda: ref.first_difference(month),
           lambda: pp.first_difference(month), repeat_pandas=3)
    report("first differences, hourly x20", lambda: ref.first_difference(year),
           lambda: pp.first_difference(year), repeat_pandas=3)

    flat_month, flat_year = month.reset_index(), year.reset_index()
    report("resample to minutes (mean), seconds",
           lambda: ref.resample_timeseries_data(flat_month, "min"),
           lambda: pp.resample_timeseries_data(flat_month, "min"), repeat_pandas=3)
    report("resample to days (mean), hourly x20",
           lambda: ref.resample_timeseries_data(flat_year, "D"),
           lambda: pp.resample_timeseries_data(flat_year, "D"), repeat_pandas=3)
    report("resample to days (median), hourly x20",
           lambda: ref.resample_timeseries_data(flat_year, "D", "median"),
           lambda: pp.resample_timeseries_data(flat_year, "D", "median"), repeat_pandas=3)


if __name__ == "__main__":
    main()
