"""Fetch of 30 days of second data for three series from the database
stand-in (gzip-compressed day texts, some "NULLALL" days), end to end:
`fetching.fetching_data` against a plain-pandas script that follows the
documented steps on the same rows (read, codes as text, sort, rate, unpack,
fill, split).

Each route runs in a fresh interpreter so that its peak memory can be read
from the process's high-water mark.  Prints both times, the ratio and the
peak memory of each, and checks that the two series tables are equal.

    .venv/bin/python bench/bench_fetch.py [--days 30]
"""
import argparse
import datetime
import json
import resource
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from bench._common import run_child  # noqa: E402

SERIES = [("42001", "1", "2311"), ("42001", "1", "2312"), ("32008", "1", "2311")]
TABLE = "QZ_231_DYS_02"
START = "2024-03-01"


def build(folder, days):
    from tests.support.sample_qzdata import create_data_table, create_lookup_tables, write_series
    from tests.support.standin_db import StandinDatabase
    db = StandinDatabase(folder)
    create_lookup_tables(db)
    create_data_table(db, TABLE, blob=True)
    for n, key in enumerate(SERIES):
        write_series(db, TABLE, key, START, days, "02", gzip_texts=True, nullall_days=(3 + n, 17),
                     keep_texts=False)
    db.close()


def end_day(days):
    import pandas as pd
    return (pd.Timestamp(START) + datetime.timedelta(days=days - 1)).strftime("%Y%m%d")


def route_ours(db, days):
    from kelvoreq import fetching
    conn = db.connect()
    start = time.perf_counter()
    out = fetching.fetching_data(conn, START.replace("-", ""), end_day(days), "水平摆", "全部", "秒钟值",
                                 "原始库", gzip_flag=True)
    return time.perf_counter() - start, out


def route_pandas(db, days):
    import pandas as pd

    from tests.support.fetching_routes import prepare_day_rows
    conn = db.connect()
    sql = (f"SELECT * FROM QZDATA.{TABLE} WHERE STARTDATE >= TO_DATE(:start_day, 'yyyymmdd') "
           "AND STARTDATE < TO_DATE(:end_day, 'yyyymmdd') + 1")
    start = time.perf_counter()
    rows = pd.read_sql(sql, con=conn, params={"start_day": START.replace("-", ""), "end_day": end_day(days)})
    out = prepare_day_rows(rows, 1, gzip_flag=True, split=True)
    return time.perf_counter() - start, out


def child(route, folder, days, result):
    from tests.support.standin_db import StandinDatabase
    db = StandinDatabase(folder)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    seconds, out = (route_ours if route == "ours" else route_pandas)(db, days)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out.to_pickle(result)
    print(json.dumps({"seconds": seconds, "peak_mib": (peak - base) / 1024, "rows": len(out)}))


def run(route, folder, days, result):
    return run_child(__file__, route, ["--db", folder, "--days", days, "--result", result],
                     env={"HOME": str(Path(folder).parent)}, cwd=folder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--days", type=int, default=30)
    parser.add_argument("--child")
    parser.add_argument("--db")
    parser.add_argument("--result")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.db, args.days, args.result)
        return

    import pandas as pd
    with tempfile.TemporaryDirectory(prefix="bench-fetch-") as tmp:
        folder = Path(tmp) / "db"
        t = time.perf_counter()
        build(folder, args.days)
        print(f"stand-in with {args.days} days x {len(SERIES)} series of second data built "
              f"in {time.perf_counter() - t:.1f} s")
        pandas_res = run("pandas", folder, args.days, Path(tmp) / "pandas.pkl")
        ours_res = run("ours", folder, args.days, Path(tmp) / "ours.pkl")
        print(f"pandas route : {pandas_res['seconds']:8.3f} s   peak +{pandas_res['peak_mib']:8.1f} MiB")
        print(f"kelvoreq     : {ours_res['seconds']:8.3f} s   peak +{ours_res['peak_mib']:8.1f} MiB")
        print(f"ratio        : {pandas_res['seconds'] / ours_res['seconds']:8.1f} x faster, "
              f"{pandas_res['peak_mib'] / max(ours_res['peak_mib'], 1e-9):.1f} x less memory")
        # Samples of different series at the same time come in no defined
        # order in the plain route: compare in one fixed order.
        keys = ["STARTDATE", "STATIONID", "ITEMID"]
        theirs = pd.read_pickle(Path(tmp) / "pandas.pkl").reset_index().sort_values(keys, kind="stable")
        ours = pd.read_pickle(Path(tmp) / "ours.pkl").reset_index().sort_values(keys, kind="stable")
        pd.testing.assert_frame_equal(ours.reset_index(drop=True), theirs.reset_index(drop=True))
        print(f"results equal ({ours_res['rows']} samples)")


if __name__ == "__main__":
    main()
