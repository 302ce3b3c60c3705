"""Long native calls interrupted by SIGINT, run in a fresh interpreter.

Each route builds an input on which the package's native loops run for
seconds (`scale` multiplies its size) and a small input whose result is
known in advance.  `interrupt_one(route, scale, after, sender)` computes the
small result, starts the long call, has the process sent SIGINT `after`
seconds into it, and then calls the route again on the small input; it
reports:

    interrupted   the long call ended with KeyboardInterrupt
    call_seconds  from the start of the long call to its end
    delay         from SIGINT to the KeyboardInterrupt reaching the caller
    same_again    the second call gave the result computed before
    threads       native threads of the process before and after

The test file and `bench/bench_interrupt.py` both run routes through it.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

from tests.support.subproc import run_child



def _day_rows(days, per_day=86400, overlap=False):
    """Day rows of second data for one series, every row holding the same
    text object (so the input costs no memory).  With `overlap`, the rows
    all start on one day, 10 ms apart: series that run side by side off
    each other's grid, merged sample by sample."""
    values = np.round(100 + np.cumsum(np.random.default_rng(3).normal(0, 0.01, per_day)), 3)
    text = " ".join(values.astype(str))
    if overlap:
        starts = pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(days) * 10, unit="ms")
    else:
        starts = pd.date_range("2020-01-01", periods=days, freq="D")
    return pd.DataFrame({"STARTDATE": starts, "OBSVALUE": [text] * days})


# ---- routes: (big input, small input, call) ------------------------------

def split_lines_route(scale):
    from kelvoreq import cleaning
    big = _day_rows(int(100 * scale), overlap=True)
    small = _day_rows(3, per_day=50, overlap=True)
    return big, small, lambda df: cleaning.split_lines(df, 1)


def fetch_route(scale):
    """The fetch's unpacking and splitting of gzip day rows.  The rows come
    from the database stand-in's lookups and a data table of one day; the
    query for the data rows answers with `days` rows of the same gzip text."""
    import gzip

    from kelvoreq import fetching
    from tests.support.sample_qzdata import create_data_table, create_lookup_tables, write_series
    from tests.support.standin_db import StandinDatabase
    folder = Path(tempfile.mkdtemp(prefix="kv-interrupt-"))
    db = StandinDatabase(folder / "db")
    create_lookup_tables(db)
    create_data_table(db, "QZ_231_DYS_02", blob=True)
    write_series(db, "QZ_231_DYS_02", ("42001", "1", "2311"), "2024-03-01", 1, "02", gzip_texts=True)
    conn = db.connect()
    values = np.round(100 + np.cumsum(np.random.default_rng(5).normal(0, 0.01, 86400)), 3)
    blob = gzip.compress(" ".join(values.astype(str)).encode(), compresslevel=1, mtime=0)
    real_read_sql = pd.read_sql
    rows = {"n": 1}

    def read_sql(sql, con=None, params=None, **kwargs):
        out = real_read_sql(sql, con=con, params=params, **kwargs)
        if "QZ_231_DYS_02" in str(sql) and len(out) == 1:
            out = pd.concat([out] * rows["n"], ignore_index=True)
            label = {str(c).upper(): c for c in out.columns}
            out[label["STARTDATE"]] = pd.date_range("2024-03-01", periods=rows["n"], freq="D")
            out[label["OBSVALUE"]] = [blob] * rows["n"]
        return out

    pd.read_sql = read_sql

    def call(days):
        rows["n"] = days
        return fetching.fetching_data(conn, "20240301", "20240301", "水平摆", "全部", "秒钟值", "原始库",
                                      gzip_flag=True)
    return int(120 * scale), 2, call


def _series(n, seed=0):
    rng = np.random.default_rng(seed)
    return pd.Series(rng.normal(size=n), index=pd.date_range("2020-01-01", periods=n, freq="s"),
                     name="OBSVALUE")


def hampel_route(scale):
    from kelvoreq import postprocessing
    return (_series(int(8_000_000 * scale)), _series(500, 1),
            lambda s: postprocessing.filter_with_fast_mad(s, window_size=1001))


def hampel_wide_route(scale):
    """A window of 250,001 rows: its first fill (an insertion per value)
    and each row (a shift of up to a window of values) cost far more than
    with the usual windows."""
    from kelvoreq import postprocessing
    return (_series(int(750_000 * scale)), _series(500, 1),
            lambda s: postprocessing.filter_with_fast_mad(s, window_size=min(250_001, len(s) // 3 | 1)))


def _long_table(n, series=3, shuffled=True, seed=0):
    """`series` series of second data, rows interleaved (and shuffled)."""
    rng = np.random.default_rng(seed)
    per = n // series
    times = np.tile(pd.date_range("2020-01-01", periods=per, freq="s").to_numpy(), series)
    keys = np.repeat(np.arange(series), per)
    frame = pd.DataFrame({"STARTDATE": times,
                          "STATIONID": np.array([f"5300{k}" for k in range(series)], dtype=object)[keys],
                          "POINTID": "1", "ITEMID": "2311",
                          "OBSVALUE": rng.normal(size=per * series).astype("float32")})
    if shuffled:
        frame = frame.iloc[rng.permutation(len(frame))]
    return frame.set_index("STARTDATE")


def first_difference_route(scale):
    from kelvoreq import postprocessing
    return (_long_table(int(12_000_000 * scale)), _long_table(300, seed=1),
            lambda df: postprocessing.first_difference(df))


def resample_route(scale):
    from kelvoreq import postprocessing
    return (_long_table(int(12_000_000 * scale)).reset_index(), _long_table(300, seed=1).reset_index(),
            lambda df: postprocessing.resample_timeseries_data(df, "1s", "median"))


def normalised_dates_route(scale):
    from kelvoreq import postprocessing
    n = int(40_000_000 * scale)
    big = pd.DataFrame(index=pd.DatetimeIndex(np.arange(n, dtype="int64") * 7_919_000_000, name="STARTDATE"))
    small = pd.DataFrame({"OBSVALUE": np.arange(400.0)},
                         index=pd.date_range("2019-02-20", periods=400, freq="7h", name="STARTDATE"))
    return big, small, lambda df: postprocessing.create_normalized_dates(df.copy(), 2023)


def grouping_route(scale):
    """The grouping index's row-by-row pass (with the GIL): code columns
    whose rows hold objects of their own."""
    from kelvoreq.series_chart import _grouping

    def table(n):
        ids = np.arange(n) % 5003 + 10_000
        frame = pd.DataFrame({"STATIONID": [str(i) for i in ids], "POINTID": [int(i) for i in ids],
                              "ITEMID": "2311", "OBSVALUE": np.arange(n, dtype="float32")},
                             index=pd.date_range("2020-01-01", periods=n, freq="s", name="STARTDATE"))
        return frame

    def call(df):
        index = _grouping._GroupingIndex(df)
        return [g.tolist() for g in index.groups()[:3]]
    return table(int(2_000_000 * scale)), table(20_000), call


def _catalogue_lines(n, seed=0):
    """`n` catalogue lines (fixed columns, names of mixed scripts): a block
    of distinct lines repeated, so that even millions cost little to make."""
    rng = np.random.default_rng(seed)
    k = max(1, min(n, 20_000))
    times = pd.to_datetime(rng.integers(0, 50 * 365 * 86400, k), unit="s", origin="1970-01-01").strftime("%Y%m%d%H%M%S")
    places = np.array(["河北唐山", "四川汶川", "新疆和田", "Inner Mongolia", ""], dtype=object)
    block = [f"{t} {la:6.2f}{lo:6.2f} {m:4.1f}       {p}\n"
             for t, la, lo, m, p in zip(times, rng.uniform(20, 50, k), rng.uniform(75, 135, k),
                                        rng.uniform(1, 7.5, k), places[rng.integers(0, len(places), k)])]
    text = "".join(block)
    return text * (n // k) + "".join(block[:n % k])


def read_seismo_route(scale):
    """Reading a catalogue file: its text turned into UTF-8, the lines
    parsed, the per-event columns and names built."""
    from kelvoreq import seismo
    folder = Path(tempfile.mkdtemp(prefix="kv-interrupt-"))
    big, small = folder / "big.txt", folder / "small.txt"
    big.write_text(_catalogue_lines(int(2_000_000 * scale)), encoding="utf-8")
    small.write_text(_catalogue_lines(300, seed=1), encoding="utf-8")
    return str(big), str(small), seismo.read_seismo


def filtered_seismos_route(scale):
    """The station filter of a catalogue: distances, flags and the labels
    built event by event."""
    from kelvoreq import seismo

    def table(n, seed):
        rng = np.random.default_rng(seed)
        names = np.array(["河北唐山", "四川汶川", "新疆和田", "Inner Mongolia", None], dtype=object)
        return pd.DataFrame({"lon": np.round(rng.uniform(75, 135, n), 2), "lat": np.round(rng.uniform(20, 50, n), 2),
                             "magnitude": np.round(rng.uniform(1, 7.5, n), 1),
                             "name": names[rng.integers(0, len(names), n)]},
                            index=pd.DatetimeIndex(pd.date_range("1990-01-01", periods=n, freq="min"), name="ind"))
    return table(int(2_000_000 * scale), 0), table(300, 1), lambda df: seismo.filtered_seismos(df, (40.47, 115.94))


# ---- the child ------------------------------------------------------------

ROUTES = {
    "split_lines": split_lines_route,
    "fetch": fetch_route,
    "hampel": hampel_route,
    "hampel_wide": hampel_wide_route,
    "first_difference": first_difference_route,
    "resample": resample_route,
    "normalised_dates": normalised_dates_route,
    "grouping": grouping_route,
    "read_seismo": read_seismo_route,
    "filtered_seismos": filtered_seismos_route,
}


def _native_threads():
    return len(os.listdir("/proc/self/task"))


def _same(a, b):
    if isinstance(a, (pd.DataFrame, pd.Series)):
        return a.equals(b) and a.index.equals(b.index)
    return a == b


# The signal comes from another process, as Ctrl-C comes from the terminal:
# a thread of the child itself could not send it while a loop holds the GIL.
# The sender reads "pid time" lines, sends SIGINT to pid at that wall-clock
# time and answers with the time it sent it.
SENDER = """
import os, signal, sys, time
for line in sys.stdin:
    pid, at = line.split()
    time.sleep(max(0.0, float(at) - time.time()))
    sent = time.time()
    os.kill(int(pid), signal.SIGINT)
    print(sent, flush=True)
"""


def _call_signalled(call, arg, after, sender):
    """call(arg) with SIGINT sent by `sender` `after` seconds into it.
    Returns whether the call ended with KeyboardInterrupt, its start and end
    and the moment the signal went (time.time() each)."""
    start = time.time()
    sender.stdin.write(f"{os.getpid()} {start + after}\n")
    sender.stdin.flush()
    try:
        call(arg)
    except KeyboardInterrupt:
        return True, start, time.time(), float(sender.stdout.readline())
    end = time.time()
    try:
        time.sleep(after + 10.0)  # the call ended first: the signal comes meanwhile
    except KeyboardInterrupt:
        pass
    return False, start, end, float(sender.stdout.readline())


def interrupt_one(route, scale, after, sender):
    """One route in this process: the report described above."""
    big, small, call = ROUTES[route](scale)
    expected = call(small)
    threads_before = _native_threads()
    interrupted, start, end, sent = _call_signalled(call, big, after, sender)
    del big
    again = call(small)
    return {"interrupted": interrupted, "call_seconds": end - start,
            "delay": end - sent if interrupted else None,
            "same_again": bool(_same(again, expected)),
            "threads": [threads_before, _native_threads()]}


def interrupt_child(cases):
    """The routes of `cases` ((route, scale, after) each) one after the
    other in this process; prints their reports as one JSON object."""
    sender = subprocess.Popen([sys.executable, "-c", SENDER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        reports = {route: interrupt_one(route, scale, after, sender) for route, scale, after in cases}
    finally:
        sender.stdin.close()
        sender.wait()
    print(json.dumps(reports))


# ---- the first native call of a process -----------------------------------

def _reversed_table(n, seed=0):
    """Two series of float32 second data, rows in reversed time order: the
    package first puts the index in time order, a NumPy copy that runs no
    Python code, so a signal that comes then is still pending when the first
    native loop looks for it."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"OBSVALUE": rng.standard_normal(n).astype("float32"),
                         "STATIONID": np.where(np.arange(n) % 7 == 0, "a", "b").astype(object),
                         "POINTID": "1", "ITEMID": "2311"},
                        index=pd.date_range("2000-01-01", periods=n, freq="s", name="STARTDATE")[::-1])


def first_call_routes(route):
    """(big input, small input, call, plain-pandas reference call)."""
    from kelvoreq import postprocessing
    from tests.support import postprocessing_routes as ref
    if route == "first_difference":
        # In place: no copy of the whole table before that of the index.
        return (lambda n: _reversed_table(n), lambda n: _reversed_table(n, seed=1),
                lambda df: postprocessing.first_difference(df, copy=False),
                lambda df: ref.first_difference(df, copy=False))
    if route == "resample":
        return (lambda n: _reversed_table(n).reset_index(), lambda n: _reversed_table(n, seed=1).reset_index(),
                lambda df: postprocessing.resample_timeseries_data(df, "1s", "median"),
                lambda df: ref.resample_timeseries_data(df, "1s", "median"))
    raise KeyError(route)


def first_call_child(route, rows, after):
    """The route on `rows` rows as the first call of the package in this
    process, SIGINT `after` seconds into it; then the route on a small
    input.  Prints one JSON object: interrupted (the call ended with
    KeyboardInterrupt), call_seconds, sent (seconds into the call at which
    the signal went) and right_again (the small call matches the reference
    route)."""
    big_of, small_of, call, reference = first_call_routes(route)
    big = big_of(rows)
    sender = subprocess.Popen([sys.executable, "-c", SENDER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        interrupted, start, end, sent = _call_signalled(call, big, after, sender)
        sent -= start
    finally:
        sender.stdin.close()
        sender.wait()
    del big
    try:
        pd.testing.assert_frame_equal(call(small_of(500)), reference(small_of(500)), check_exact=True,
                                      check_freq=False)
        right_again = True
    except AssertionError:
        right_again = False
    print(json.dumps({"interrupted": interrupted, "call_seconds": end - start, "sent": sent,
                      "right_again": right_again}))


def run_first_call(route, rows, after, python=None, timeout=300):
    """Runs `first_call_child` in a fresh interpreter; returns its report."""
    code = ("from tests.support.interrupt_routes import first_call_child; "
            f"first_call_child({route!r}, {rows!r}, {after!r})")
    return _run_child(code, python, timeout)


# ---- a process forked from a thread other than the main one ----------------

def forked_child(route, scale, after):
    """A thread other than the main one calls the route (so the package
    learns that it is not the main thread), then forks; in the child, whose
    main thread it now is, the route runs on the big input with SIGINT
    `after` seconds into it.  Prints the child's report as interrupt_one
    does (interrupted, call_seconds, delay)."""
    import threading
    big, small, call = ROUTES[route](scale)
    call(small)
    done = {}

    def fork_here():
        call(small)
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            sender = subprocess.Popen([sys.executable, "-c", SENDER], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            interrupted, start, end, sent = _call_signalled(call, big, after, sender)
            sender.stdin.close()
            sender.wait()
            os.write(write, json.dumps({"interrupted": interrupted, "call_seconds": end - start,
                                        "delay": end - sent if interrupted else None}).encode())
            os._exit(0)
        os.close(write)
        with os.fdopen(read) as reply:
            done["report"] = reply.read()
        done["status"] = os.waitpid(pid, 0)[1]

    thread = threading.Thread(target=fork_here)
    thread.start()
    thread.join()
    assert done["status"] == 0, done
    print(done["report"])


def run_forked(route, scale, after, python=None, timeout=300):
    """Runs `forked_child` in a fresh interpreter; returns the child's report."""
    code = ("import warnings; warnings.simplefilter('ignore', DeprecationWarning); "
            "from tests.support.interrupt_routes import forked_child; "
            f"forked_child({route!r}, {scale!r}, {after!r})")
    return _run_child(code, python, timeout)


def _run_child(code, python, timeout):
    return run_child(code, "kv-interrupt-home-", timeout, python)


def run_interrupted(cases, python=None, timeout=600):
    """Runs `interrupt_child(cases)` in a fresh interpreter; returns the
    reports by route."""
    code = ("from tests.support.interrupt_routes import interrupt_child; "
            f"interrupt_child({[tuple(c) for c in cases]!r})")
    return _run_child(code, python, timeout)
