"""Native routes on views of their input.

A reversed, stepped or reversed-stepped view of a table (``df.iloc[::-1]``,
``df.iloc[::2]``, ``df.iloc[::-2]``) hands out strided buffers for its index
and columns.  Every route must give for such a view exactly what it gives
for the same rows held in fresh, contiguous arrays, and what its plain
pandas route gives.
"""
import warnings
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pandas as pd
import pytest

from kelvoreq import chart_utils, cleaning, fetching, seismo
from kelvoreq import postprocessing as pp
from tests.support import chart_routes, fetching_routes, pandas_routes
from tests.support import postprocessing_routes as ref
from tests.support.sample_qzdata import build_sample
from tests.support.standin_db import StandinDatabase

# Writing a column into a view draws pandas' chained-assignment warning, as
# it does for the plain routes; the values are what is checked here.
pytestmark = pytest.mark.filterwarnings("ignore::pandas.errors.SettingWithCopyWarning")

VIEWS = {
    "reversed": slice(None, None, -1),
    "stepped": slice(None, None, 2),
    "reversed-stepped": slice(None, None, -2),
}


def contiguous(values):
    return np.asarray(values).flags.c_contiguous


def buffers(df):
    out = [] if isinstance(df.index, pd.RangeIndex) else [df.index.to_numpy()]
    return out + [df[c].to_numpy() for c in df.columns]


def fresh(df):
    """The same rows, every column and the index in new contiguous arrays
    (``df.copy()`` keeps the index's buffer as it is)."""
    index = df.index
    if not isinstance(index, pd.RangeIndex):
        index = pd.Index(np.ascontiguousarray(index.to_numpy()), dtype=index.dtype, name=index.name)
    columns = {c: pd.Series(np.ascontiguousarray(df[c].to_numpy()), dtype=df[c].dtype, index=index)
               for c in df.columns}
    out = pd.DataFrame(columns, index=index)
    assert all(contiguous(b) for b in buffers(out))
    return out


def same_frame(got, want):
    pd.testing.assert_frame_equal(got, want, check_exact=True, check_freq=False)


def same_record(got, want):
    assert got.keys() == want.keys()
    for key in want:
        assert type(got[key]) is type(want[key]) and got[key] == want[key], key


# ---------------------------------------------------------------- inputs

def day_rows():
    """Minute day rows of two stations, out of time order; the second
    station's days start 30 s later, so no two samples share a time."""
    rng = np.random.default_rng(1)
    rows = []
    for day in rng.permutation(7):
        for station, offset in (("53001", "0s"), ("53002", "30s")):
            values = rng.normal(100, 5, 6).round(2).astype(str)
            values[rng.integers(0, 6)] = "NULL"
            rows.append((pd.Timestamp("2024-03-01") + pd.Timedelta(days=int(day)) + pd.Timedelta(offset),
                         station, " ".join(values)))
    return pd.DataFrame({"STARTDATE": [r[0] for r in rows], "STATIONID": [r[1] for r in rows],
                         "POINTID": "1", "ITEMID": "2311",
                         "OBSVALUE": np.array([r[2] for r in rows], dtype=object)})


def long_table(n=90, dtype="float64"):
    """Series table: two stations and rows without one, times out of order
    with repeats, a few missing values."""
    rng = np.random.default_rng(2)
    times = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 48, n), unit="h")
    values = rng.normal(50, 10, n)
    values[rng.random(n) < 0.1] = np.nan
    df = pd.DataFrame({"STATIONID": rng.choice(np.array(["S1", "S2", None], dtype=object), n),
                       "POINTID": "1", "ITEMID": "4112", "OBSVALUE": values.astype(dtype)},
                      index=pd.DatetimeIndex(times, name="STARTDATE"))
    return df


def resample_input(dtype):
    return long_table(120, dtype).reset_index()


def hampel_input():
    rng = np.random.default_rng(3)
    x = rng.integers(0, 5, 80) * 0.5 + 100
    x[[2, 30, 77]] = [400.0, -200.0, 900.0]
    x[rng.random(80) < 0.05] = np.nan
    return pd.DataFrame({"OBSVALUE": x, "STATIONID": "S1"},
                        index=pd.date_range("2024-01-01", periods=80, freq="min", name="STARTDATE"))


def dated_table():
    """Times over several years, both 29 Februaries among them."""
    rng = np.random.default_rng(4)
    times = pd.to_datetime(rng.integers(0, 6 * 365, 200), unit="D", origin="2019-01-01")
    times = times + pd.to_timedelta(rng.integers(0, 86400, 200), unit="s")
    times = times.append(pd.DatetimeIndex(["2020-02-29 06:00", "2024-02-29 23:00"]))
    return pd.DataFrame({"OBSVALUE": np.arange(len(times), dtype="float64")}, index=times)


def hourly_with_gaps(rate):
    times = pd.date_range("2024-01-01", periods=60, freq="h", name="STARTDATE").delete([5, 6, 20, 41])
    df = pd.DataFrame({"OBSVALUE": np.arange(len(times), dtype="float32"), "STATIONID": "11001"}, index=times)
    if rate is not None:
        df["SAMPLERATE"] = rate
    return df


def catalogue():
    rng = np.random.default_rng(5)
    n = 40
    times = pd.to_datetime(rng.integers(-5 * 365, 50 * 365, n), unit="D")  # some before 1970
    return pd.DataFrame({"lon": rng.uniform(113, 119, n).round(2), "lat": rng.uniform(38, 43, n).round(2),
                         "magnitude": rng.uniform(1, 7, n).round(1),
                         "name": rng.choice(np.array(["北京", "河北", None], dtype=object), n)},
                        index=pd.DatetimeIndex(times, name="ind"))


def stats_by_pandas(df, column="OBSVALUE", multiplier=2.0):
    col = df[column]
    out = {name: getattr(col, name)() for name in ("mean", "median", "std", "min", "max")}
    out["lower_limit"] = out["mean"] - multiplier * out["std"]
    out["upper_limit"] = out["mean"] + multiplier * out["std"]
    return out


# ---------------------------------------------------------------- the routes

@dataclass
class Route:
    name: str
    make: Callable
    native: Callable
    pandas: Callable
    same: Callable = same_frame


STATION = (40.47, 115.94)
QUAKE_FILTERS = [(200, 3.0), (300, 4.0)]

ROUTES = [
    Route("split_lines", day_rows,
          lambda t: cleaning.split_lines(t, 60), lambda t: pandas_routes.split_lines(t, 60)),
    Route("first_difference", long_table,
          lambda t: pp.first_difference(t, keep_first=True), lambda t: ref.first_difference(t, keep_first=True)),
    Route("first_difference float32 by item", lambda: long_table(dtype="float32"),
          lambda t: pp.first_difference(t, group_cols=["ITEMID"], periods=2),
          lambda t: ref.first_difference(t, group_cols=["ITEMID"], periods=2)),
    Route("resample_timeseries_data mean", lambda: resample_input("float64"),
          lambda t: pp.resample_timeseries_data(t, "6h", "mean"),
          lambda t: ref.resample_timeseries_data(t, "6h", "mean")),
    Route("resample_timeseries_data median float32", lambda: resample_input("float32"),
          lambda t: pp.resample_timeseries_data(t, "90min", "median"),
          lambda t: ref.resample_timeseries_data(t, "90min", "median")),
    Route("filter_with_fast_mad", hampel_input,
          lambda t: pp.filter_with_fast_mad(t, 7, 3.0), lambda t: ref.filter_with_fast_mad(t, 7, 3.0)),
    Route("create_normalized_dates", dated_table,
          lambda t: pp.create_normalized_dates(t, 2023), lambda t: ref.create_normalized_dates(t, 2023)),
    Route("reindex_df_by_interval by rate code", lambda: hourly_with_gaps("60"),
          chart_utils.reindex_df_by_interval, chart_routes.reindex_df_by_interval),
    Route("reindex_df_by_interval by spacing", lambda: hourly_with_gaps(None),
          chart_utils.reindex_df_by_interval, chart_routes.reindex_df_by_interval),
    Route("calculate_stats", hampel_input,
          lambda t: chart_utils.calculate_stats(t, "OBSVALUE", 2.0), stats_by_pandas, same_record),
    Route("filtered_seismos", catalogue,
          lambda t: seismo.filtered_seismos(t, station=STATION, filters=QUAKE_FILTERS),
          lambda t: chart_routes.filtered_seismos(t, station=STATION, filters=QUAKE_FILTERS)),
]


@pytest.mark.parametrize("view", VIEWS)
@pytest.mark.parametrize("route", ROUTES, ids=[r.name for r in ROUTES])
def test_view_gives_what_fresh_arrays_and_pandas_give(route, view):
    def viewed():  # a new view each time: some routes write into their input
        return route.make().iloc[VIEWS[view]]

    assert not all(contiguous(b) for b in buffers(viewed()))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # float32 columns receiving float64 medians
        got = route.native(viewed())
        route.same(got, route.native(fresh(viewed())))
        route.same(got, route.pandas(fresh(viewed())))


def test_reported_cases():
    days = pd.DataFrame({"OBSVALUE": np.arange(6.0)},
                        index=pd.date_range("2024-03-01", periods=6, freq="D"))
    out = pp.create_normalized_dates(days.iloc[::-1], 2024)
    assert out["datetime_norm"].tolist() == list(pd.date_range("2024-03-01", periods=6, freq="D")[::-1])

    hours = pd.DataFrame({"OBSVALUE": np.arange(12.0)},
                         index=pd.date_range("2024-03-01", periods=12, freq="h"))
    assert len(chart_utils.reindex_df_by_interval(hours.iloc[::2])) == 6


# ---------------------------------------------------------------- the data fetch

@pytest.fixture(scope="module")
def pendulum_db(tmp_path_factory):
    """Two tilt series (same station and times) over six days."""
    db = StandinDatabase(tmp_path_factory.mktemp("views-db"))
    build_sample(db, days=6, methods=["231"], second=False)
    conn = db.connect(host="views-host", alias="views")
    yield conn
    conn.close()
    db.close()


def in_time_order(table):
    """Samples of the two items share their times: fix one order of them."""
    return table.reset_index().sort_values(["STARTDATE", "ITEMID"], kind="stable").set_index("STARTDATE")


@pytest.mark.parametrize("view", VIEWS)
@pytest.mark.parametrize("base, rate_name, gzip_flag, rate", [
    ("原始库", "分钟值", True, 60),
    ("预处理库", "小时值", False, 3600),
])
def test_fetch_of_rows_read_as_a_view(pendulum_db, monkeypatch, view, base, rate_name, gzip_flag, rate):
    """The database driver may hand the rows over as a view of its own
    table: the fetch reads them as it reads fresh ones."""
    real_read_sql = pd.read_sql
    read, shape = [], {}

    def read_sql(sql, *args, **kwargs):
        table = real_read_sql(sql, *args, **kwargs)
        if str(sql).lstrip().startswith("SELECT * FROM QZDATA."):  # the day rows
            table = shape["rows"](table.iloc[VIEWS[view]])
            read.append((all(contiguous(b) for b in buffers(table)), fresh(table)))
        return table

    monkeypatch.setattr(pd, "read_sql", read_sql)

    def fetch(rows):
        shape["rows"] = rows
        return fetching.DataFetcher.fetch_data(pendulum_db, "20240301", "20240306", "水平摆", "全部",
                                               rate_name, base, gzip_flag=gzip_flag)

    got = fetch(lambda view_rows: view_rows)
    same_frame(got, fetch(fresh))
    assert [was_contiguous for was_contiguous, _ in read] == [False, True]
    expected = fetching_routes.prepare_day_rows(read[0][1], rate, gzip_flag)
    same_frame(in_time_order(got), in_time_order(expected))
