"""Package routes run while another thread rewrites the texts of their input.

A caller's table may be changed by another thread of the caller while a
route runs: the thread here keeps replacing texts of one object array of the
input (a code column of a series table, the names of a catalogue) by equal
new texts, so the old ones are freed as the route goes.  Whatever the route
reads of the array must stay valid: the outcome of each call is a result or
a Python exception, never a crash.

`mutation_child(route, repeat)` builds the route's input in a fresh
interpreter and, for each array the route names in turn, runs the call
`repeat` times with the rewriting thread on that array.  It prints one JSON
list of outcomes: "result", or the type and text of the exception raised.
A child that crashes prints nothing and ends with a signal.

A route is a function `route()` returning `(call, targets)`: `call()` runs
the package once; `targets` maps a name (the column) to the NumPy object
array the thread rewrites, which must be the input's own memory (a table's
object block), not a copy, or to the list a duck-typed table of the caller
hands out as that column's values.
"""
import json
import os
import random
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd

from tests.support.subproc import run_child


CODES = ("STATIONID", "POINTID", "ITEMID")


def rewrite(arr, stop, seed=0):
    """Keeps replacing texts of `arr` by equal new ones until `stop` is set:
    the first rows again and again, and rows anywhere.  Between batches the
    thread sleeps a little: holding the GIL for whole switch intervals, it
    would make every step of the route that lets the GIL go wait that long
    to get it back, and the routes would crawl."""
    rnd = random.Random(seed)
    n = len(arr)
    while not stop.is_set():
        for r in list(range(min(64, n))) + [rnd.randrange(n) for _ in range(256)]:
            v = arr[r]
            if isinstance(v, str):
                arr[r] = "".join([v, "~"])[:-1]  # a new object, equal to the old one
        time.sleep(0.0002)


def series_table(n=300_000, seed=0):
    """A series table of three stations, every code a text of its own."""
    def texts(make):
        out = np.empty(n, dtype=object)
        out[:] = [make(i) for i in range(n)]
        return out
    values = np.random.default_rng(seed).standard_normal(n).astype("float32")
    index = pd.DatetimeIndex(np.repeat(pd.date_range("2024-03-01", periods=-(-n // 3), freq="s").to_numpy(), 3)[:n],
                             name="STARTDATE")
    return pd.DataFrame({"STATIONID": texts(lambda i: "".join(["5300", str(i % 3)])),
                         "POINTID": texts(lambda i: "".join(["1", "0"])),
                         "ITEMID": texts(lambda i: "".join(["41", "12"])),
                         "OBSVALUE": values}, index=index)


def own_columns(table, columns=CODES):
    """The object arrays of `table`'s columns, as the table holds them."""
    out = {}
    for c in columns:
        arr = table[c].to_numpy()
        assert np.shares_memory(arr, table[c].to_numpy()), c
        out[c] = arr
    return out


def lookup_folder(table, folder):
    """Lookup tables for the codes of `table` in `folder`."""
    pairs = table[["STATIONID", "POINTID"]].drop_duplicates()
    stations = sorted(set(pairs["STATIONID"]))
    pd.DataFrame({"STATIONID": stations, "STATIONNAME": [f"台{i}" for i in range(len(stations))],
                  "LONGITUDE": [100.0 + i for i in range(len(stations))],
                  "LATITUDE": [30.0 + i for i in range(len(stations))]}).to_parquet(Path(folder) / "stations.parquet")
    pd.DataFrame({"STATIONID": list(pairs["STATIONID"]), "POINTID": list(pairs["POINTID"]),
                  "POINTNAME": ["点"] * len(pairs)}).to_parquet(Path(folder) / "points.parquet")
    items = sorted(set(table["ITEMID"]))
    pd.DataFrame({"ITEMID": items, "ITEMNAME": ["水位"] * len(items), "UNIT": ["m"] * len(items)}).to_parquet(
        Path(folder) / "items.parquet")


# ---- routes ------------------------------------------------------------------

ROUTES = {}


def route(fn):
    ROUTES[fn.__name__] = fn
    return fn


@route
def items_chart():
    """The chart by item: the whole table is grouped, and each panel's rows
    are taken in full; the panels show ten minutes, to keep the drawing
    short."""
    from kelvoreq import plotting
    ts = series_table()
    lookup_folder(ts, os.getcwd())
    return (lambda: plotting.plot_by_items(ts, None, metadata_dir=os.getcwd(), end_time="2024-03-01 00:10"),
            own_columns(ts))


@route
def stations_chart():
    """The chart by station: the whole table is grouped, and each panel's
    rows are taken in full.  The drawing is kept short: the panels show ten
    minutes, and two of the three stations hold only items the chart leaves
    out, so one figure is drawn."""
    from kelvoreq import plotting
    ts = series_table()
    items = own_columns(ts, ["ITEMID"])["ITEMID"]
    for r in range(len(items)):
        if r % 3:
            items[r] = "".join(["32", "15" if r % 3 == 1 else "16"])
    lookup_folder(ts, os.getcwd())
    return (lambda: plotting.plot_by_stations(ts, None, metadata_dir=os.getcwd(), end_time="2024-03-01 00:10"),
            own_columns(ts))


class Code(str):
    """A code text of a type of its own: telling whether it is missing runs
    Python code (pandas.isna), so other threads get turns while the codes
    are read."""


def shared_codes_table(n=300_000):
    """A series table of three stations whose rows repeat a few code
    objects, as the rows of one day or one query do."""
    table = series_table(n)
    for column, codes in (("STATIONID", [Code("5300" + str(i)) for i in range(3)]), ("POINTID", [Code("10")]),
                          ("ITEMID", [Code("4112")])):
        cells = np.empty(n, dtype=object)
        for i, code in enumerate(codes):
            cells[i::len(codes)] = code
        table[column] = cells
    return table


@route
def grouping_index():
    """The grouping index of the charts alone, on codes that repeat: its
    scan of the rows in blocks, the codes, each group's table."""
    from kelvoreq.series_chart import _grouping
    ts = shared_codes_table()

    def call():
        index = _grouping._GroupingIndex(ts)
        tables = [index.table(g) for g in range(len(index.groups()))]
        index.first_rows({"ITEMID": "4112"}, ["STATIONID", "POINTID"], True)
        return index.unique("STATIONID"), tables
    return call, own_columns(ts)


@route
def kp_window():
    """The Kp step's window (TSPlotter._prepare_kp), whose rows are copied:
    a run of rows of a table in time order, and rows by position of the
    same table seen backwards."""
    from kelvoreq.series_chart import TSPlotter
    ts = series_table()
    lookup_folder(ts, os.getcwd())
    plotter = TSPlotter(metadata_dir=os.getcwd())
    starts = pd.date_range("2024-02-29", periods=24, freq="3h", tz="UTC")
    kp = pd.DataFrame({"Kp": np.linspace(0, 8, len(starts)), "status": ["def"] * len(starts)}, index=starts)
    backwards = ts.iloc[::-1]
    return (lambda: [plotter._prepare_kp(t, kp, "Asia/Shanghai", None, None) for t in (ts, backwards)],
            own_columns(ts))


@route
def catalogue_filter():
    """The station filter of a catalogue whose names (mixed scripts, some
    missing) are texts of their own, labelled row by row."""
    from kelvoreq import seismo
    n = 200_000
    rng = np.random.default_rng(1)
    places = ["河北唐山", "四川汶川", "Inner Mongolia", "Zürich", None]
    names = np.empty(n, dtype=object)
    names[:] = [None if p is None else "".join([p, ""]) for p in (places[k] for k in rng.integers(0, 5, n))]
    df = pd.DataFrame({"lon": np.round(rng.uniform(75, 135, n), 2), "lat": np.round(rng.uniform(20, 50, n), 2),
                       "magnitude": np.round(rng.uniform(1, 7.5, n), 1), "name": names},
                      index=pd.DatetimeIndex(pd.date_range("1990-01-01", periods=n, freq="min"), name="ind"))

    def call():
        # On a thread of its own: the label loops let the GIL go between
        # rows only off the main thread, and the rewriting thread runs then.
        box = {}

        def run():
            try:
                box["result"] = seismo.filtered_seismos(df, (40.47, 115.94))
            except BaseException as error:  # noqa: BLE001 (raised again below)
                box["error"] = error
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
        if "error" in box:
            raise box["error"]
        return box["result"]
    return call, own_columns(df, ["name"])


# ---- post-processing, day-row splitting and the data fetch ------------------

def day_rows(days=120, seed=0):
    """Day rows of three series of minute data, every code and day text a
    text of its own."""
    rng = np.random.default_rng(seed)
    n = 3 * days
    texts = [" ".join(f"{v:.3f}" for v in rng.standard_normal(1440)) for _ in range(8)]

    def column(make):
        out = np.empty(n, dtype=object)
        out[:] = [make(i) for i in range(n)]
        return out
    return pd.DataFrame({"STARTDATE": np.repeat(pd.date_range("2024-03-01", periods=days, freq="D").to_numpy(), 3),
                         "STATIONID": column(lambda i: "".join(["5300", str(i % 3)])),
                         "POINTID": column(lambda i: "".join(["1", "0"])),
                         "ITEMID": column(lambda i: "".join(["41", "12"])),
                         "OBSVALUE": column(lambda i: "".join([" ", texts[i % 8]]))})


def on_both_threads(fn):
    """A call that runs fn on the calling thread, then on a thread of its
    own (whose loops over objects let the GIL go between blocks); an
    exception of either is raised by the call."""
    def call():
        fn()
        failed = []

        def run():
            try:
                fn()
            except Exception as error:  # noqa: BLE001 (raised by the call)
                failed.append(error)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        if failed:
            raise failed[0]
    return call


class _Listed:
    """The values a duck-typed column hands out: a list it keeps."""

    def __init__(self, items):
        self.items = items

    def tolist(self):
        return self.items

    def __iter__(self):
        return iter(list(self.items))


def with_listed_texts(table, texts):
    """`table` as a caller's table whose OBSVALUE column hands out `texts`,
    a list the caller keeps (and the thread rewrites), as its values."""
    class Column(pd.Series):
        def to_numpy(self, *args, **kwargs):
            return _Listed(texts)

    class Table(pd.DataFrame):
        def __getitem__(self, key):
            got = super().__getitem__(key)
            return Column(got) if isinstance(key, str) and key == "OBSVALUE" else got

    return Table(table.copy(deep=False))


@route
def first_difference():
    from kelvoreq import postprocessing
    ts = series_table()
    # copy=False: the codes are read from the caller's own columns.
    return (on_both_threads(lambda: postprocessing.first_difference(ts, copy=False, keep_first=True)),
            own_columns(ts))


@route
def resample_timeseries_data():
    from kelvoreq import postprocessing
    ts = series_table().reset_index()
    return on_both_threads(lambda: postprocessing.resample_timeseries_data(ts, "10min")), own_columns(ts)


@route
def split_lines():
    from kelvoreq import cleaning
    rows = day_rows()
    return on_both_threads(lambda: cleaning.split_lines(rows, 60)), own_columns(rows, CODES + ("OBSVALUE",))


@route
def split_lines_listed_texts():
    from kelvoreq import cleaning
    rows = day_rows()
    texts = list(rows["OBSVALUE"])
    return lambda: cleaning.split_lines(with_listed_texts(rows, texts), 60), {"OBSVALUE": texts}


@route
def fetch_listed_texts():
    """The data fetch of minute data, split natively, from a table whose
    day texts come as a list the caller keeps."""
    from kelvoreq import fetching
    rows = day_rows()
    texts = list(rows["OBSVALUE"])

    class Catalogue:
        @staticmethod
        def get_method_ids(conn, method_name):
            return pd.DataFrame({"methodid": ["411"]})

        @staticmethod
        def get_table_names(conn, method_ids, base_type_id, sample_rate_id):
            return pd.DataFrame({"table_name": ["QZ_411_DYS_01"]})

    fetching.MetadataFetcher = Catalogue
    pd.read_sql = lambda *args, **kwargs: with_listed_texts(rows, texts)
    return (lambda: fetching.fetching_data(None, "20240301", "20240629", "水位", "全部", "分钟值", "原始库"),
            {"OBSVALUE": texts})


# ---- the child ---------------------------------------------------------------

def _outcome(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 (reported to the test)
        return f"{type(error).__name__}: {error}"
    return "result"


def mutation_child(name, repeat):
    call, targets = ROUTES[name]()
    outcomes = []
    for i, arr in enumerate(targets.values()):
        stop = threading.Event()
        thread = threading.Thread(target=rewrite, args=(arr, stop, i), daemon=True)
        thread.start()
        try:
            outcomes += [_outcome(call) for _ in range(repeat)]
        finally:
            stop.set()
            thread.join()
    print(json.dumps(outcomes))


def run_mutated(name, repeat=4, timeout=900):
    """Runs `mutation_child` in a fresh interpreter (its own temporary home
    and working folder); returns the outcomes, or raises AssertionError when
    the child did not end normally."""
    code = f"from tests.support.mutating_thread import mutation_child; mutation_child({name!r}, {repeat})"
    return run_child(code, "kv-mutated-", timeout)
