"""Fetch of 30 days of second data for three series from the database
stand-in (gzip-compressed day texts, some "NULLALL" days), end to end:
`fetching.fetching_data` against a plain-pandas script that does the same
job step by step on the same rows (read, codes as text, sort, rate, unpack,
fill, split).

Each route runs once, in a fresh interpreter of its own (the connection is
opened before the timing).  Prints both times, the ratio, the peak memory of
each, and whether the two series tables are equal.

    .venv/bin/python bench/bench_fetch.py [--days 30]
"""
import argparse
import datetime
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from bench._common import difference, in_fresh_process, measure, reply, report, require_equal  # noqa: E402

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


def route_ours(conn, days):
    from kelvoreq import fetching
    return fetching.fetching_data(conn, START.replace("-", ""), end_day(days), "水平摆", "全部", "秒钟值",
                                  "原始库", gzip_flag=True)


def route_pandas(conn, days):
    import pandas as pd

    from tests.support.fetching_routes import prepare_day_rows
    sql = (f"SELECT * FROM QZDATA.{TABLE} WHERE STARTDATE >= TO_DATE(:start_day, 'yyyymmdd') "
           "AND STARTDATE < TO_DATE(:end_day, 'yyyymmdd') + 1")
    rows = pd.read_sql(sql, con=conn, params={"start_day": START.replace("-", ""), "end_day": end_day(days)})
    return prepare_day_rows(rows, 1, gzip_flag=True, split=True)


def child(route, folder, days):
    from tests.support.standin_db import StandinDatabase
    db = StandinDatabase(folder)
    # The route's modules are imported before the timing.
    if route == "ours":
        from kelvoreq import fetching  # noqa: F401
    else:
        from tests.support import fetching_routes  # noqa: F401
    out, m = measure(route_ours if route == "ours" else route_pandas, lambda: (db.connect(), days), repeat=1)
    reply(dict(m, rows=len(out)), out)


def run(route, folder, days):
    return in_fresh_process(__file__, route, ["--db", folder, "--days", days],
                            env={"HOME": str(Path(folder).parent)}, cwd=folder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--days", type=int, default=30)
    parser.add_argument("--child")
    parser.add_argument("--db")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.db, args.days)
        return

    import pandas as pd
    with tempfile.TemporaryDirectory(prefix="bench-fetch-") as tmp:
        folder = Path(tmp) / "db"
        t = time.perf_counter()
        build(folder, args.days)
        print(f"stand-in with {args.days} days x {len(SERIES)} series of second data built "
              f"in {time.perf_counter() - t:.1f} s")
        pandas_res = run("pandas", folder, args.days)
        ours_res = run("ours", folder, args.days)
    # Samples of different series at the same time come in no defined
    # order in the plain route: compare in one fixed order.
    keys = ["STARTDATE", "STATIONID", "ITEMID"]
    theirs = pandas_res.pop("result").reset_index().sort_values(keys, kind="stable")
    ours = ours_res.pop("result").reset_index().sort_values(keys, kind="stable")
    diff = difference(pd.testing.assert_frame_equal, ours.reset_index(drop=True), theirs.reset_index(drop=True))
    report(f"fetch of {args.days} days x {len(SERIES)} series of second data, end to end ({ours_res['rows']} samples)",
           pandas_res, ours_res, diff=diff, peer_label="pandas route", compared="series tables")
    require_equal(diff)


if __name__ == "__main__":
    main()
