"""split_lines on 30 days of second data for 3 series (7.8 million samples)
against the plain-pandas route it replaces.

    .venv/bin/python bench/bench_split_lines.py
"""
import json
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import measure, report, run_child, timed  # noqa: E402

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


def child(route, out_dir):
    df = day_rows()
    if route == "pandas":
        from tests.support import pandas_routes
        out, stats = measure(pandas_routes.split_lines, lambda: (df, 1))
    else:
        from kelvoreq import cleaning
        out, stats = measure(cleaning.split_lines, lambda: (df, 1))
    key = out.reset_index().sort_values(["STARTDATE", "STATIONID"], kind="stable")
    np.save(Path(out_dir) / f"{route}_t.npy", key["STARTDATE"].to_numpy().view("int64"))
    np.save(Path(out_dir) / f"{route}_v.npy", key["OBSVALUE"].to_numpy())
    np.save(Path(out_dir) / f"{route}_s.npy", key["STATIONID"].to_numpy().astype(str))
    print(json.dumps(dict(stats, rows=len(out))))


def main():
    out_dir = tempfile.mkdtemp()
    theirs = run_child(__file__, "pandas", [out_dir])
    ours = run_child(__file__, "kelvoreq", [out_dir])
    for part in ("t", "v", "s"):
        a = np.load(Path(out_dir) / f"pandas_{part}.npy")
        b = np.load(Path(out_dir) / f"kelvoreq_{part}.npy")
        assert np.array_equal(a, b, equal_nan=(part == "v")), f"results differ ({part})"
    report(f"split_lines, {DAYS} days x {SERIES} series of second data ({ours['rows']:,} samples)",
           theirs, ours)
    df = day_rows()
    seconds, _ = timed(lambda: texts_only(df))
    print(f"  (for scale: the texts alone, read and ordered with no repeated columns: {seconds:.3f} s)")
    print("  results equal: yes")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
