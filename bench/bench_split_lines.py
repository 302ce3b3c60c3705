"""split_lines on 30 days of second data for 3 series (7.8 million samples)
against the plain-pandas route it replaces.

    .venv/bin/python bench/bench_split_lines.py
"""
import sys
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import in_fresh_process, measure, reply, report, require_equal, run, timed  # noqa: E402

DAYS, SERIES, PER_DAY = 30, 3, 86400


def day_rows():
    rng = np.random.default_rng(11)
    rows = []
    for s in range(SERIES):
        for d in range(DAYS):
            values = np.round(100 + np.cumsum(rng.normal(0, 0.01, PER_DAY)), 3).astype(str)
            values[rng.random(PER_DAY) < 0.01] = "NULL"
            rows.append({"STARTDATE": pd.Timestamp("2024-01-01") + pd.Timedelta(days=d),
                         "OBSVALUE": " ".join(values), "STATIONID": f"5300{s}",
                         "POINTID": "1", "ITEMID": "2311", "SAMPLERATE": "01"})
    return pd.DataFrame(rows)


def texts_only(df):
    """Nearly the floor: the day texts read and placed in time order, with
    no other column to repeat per sample."""
    from kelvoreq import cleaning
    return cleaning.split_lines(df[["STARTDATE", "OBSVALUE"]], 1)


def child(route):
    df = day_rows()
    if route == "pandas":
        from tests.support import pandas_routes
        out, m = measure(pandas_routes.split_lines, lambda: (df, 1))
    else:
        from kelvoreq import cleaning
        out, m = measure(cleaning.split_lines, lambda: (df, 1))
    key = out.reset_index().sort_values(["STARTDATE", "STATIONID"], kind="stable")
    reply(dict(m, rows=len(out)), {"t": key["STARTDATE"].to_numpy().view("int64"), "v": key["OBSVALUE"].to_numpy(),
                                   "s": key["STATIONID"].to_numpy().astype(str)})


def main():
    theirs = in_fresh_process(__file__, "pandas")
    ours = in_fresh_process(__file__, "kelvoreq")
    diff = next((f"{part} differs" for part in ("t", "v", "s")
                 if not np.array_equal(theirs["result"][part], ours["result"][part], equal_nan=(part == "v"))), None)
    df = day_rows()
    seconds, _ = timed(lambda: texts_only(df))
    report(f"split_lines, {DAYS} days x {SERIES} series of second data ({ours['rows']:,} samples)",
           theirs, ours, diff=diff, compared="times, values, station codes",
           notes=[f"(for scale: the texts alone, read and ordered with no repeated columns: {seconds:.3f} s)"])
    require_equal(diff)


if __name__ == "__main__":
    run(main, child)
