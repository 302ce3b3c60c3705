import datetime as dt
import inspect
import os
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from kelvoreq import cleaning
from kelvoreq import postprocessing as pp
from tests.support import postprocessing_routes as ref
from tests.support.caller_tables import handing_out
from tests.support.outcomes import assert_same_outcome, outcome
from tests.support.subproc import run_fresh


def assert_same_frame(got, want):
    """Values, dtypes, columns and index all equal."""
    pd.testing.assert_frame_equal(got, want, check_exact=True, check_freq=False)


def series_table(rows):
    """A small long table: rows of (time, station, point, item, value)."""
    df = pd.DataFrame(rows, columns=["STARTDATE", "STATIONID", "POINTID", "ITEMID", "OBSVALUE"])
    df["STARTDATE"] = pd.to_datetime(df["STARTDATE"])
    return df.set_index("STARTDATE")


# ---------------------------------------------------------------- module surface

def test_functions_signatures_and_help_texts():
    names = [n for n, v in vars(pp).items() if inspect.isfunction(v)]
    assert names == ["first_difference", "_is_leap_year", "create_normalized_dates",
                     "resample_timeseries_data", "fast_mad", "filter_with_fast_mad"]
    sig = {n: str(inspect.signature(getattr(pp, n))) for n in names}
    assert sig["first_difference"] == ("(df, value_col='OBSVALUE', group_cols=None, periods=1, "
                                       "keep_first=False, sort=True, copy=True)")
    assert sig["create_normalized_dates"] == "(df, reference_year=2024)"
    assert sig["resample_timeseries_data"] == "(df, freq, agg_method='mean')"
    assert sig["filter_with_fast_mad"] == "(df, window_size=15, threshold_factor=5.0)"
    assert pp._is_leap_year.__doc__ == "检查是否为闰年"
    assert pp.first_difference.__doc__ == (
        "\n    Calculate first differences while keeping the kelvoreq long-table layout.\n\n"
        "    The result keeps the original columns and writes the differenced values back\n"
        "    to ``value_col`` so it can be passed directly to plotting functions.\n    ")
    assert pp.fast_mad.__doc__ == ("\n    计算中位数绝对偏差 (MAD) 乘以比例因子 1.4826。\n"
                                   "    1.4826 是为了使 MAD 在正态分布下等价于标准差。\n    ")
    assert pp.filter_with_fast_mad.__doc__.splitlines()[1:4] == [
        "    基于滚动窗口 MAD 的异常值过滤（Hampel Filter）。", "    ", "    参数:"]
    assert pp.resample_timeseries_data.__doc__.endswith("    DataFrame: 重采样后的数据\n    ")
    assert "    reference_year: 映射到的参考年份（默认2024是闰年，可以容纳2月29日）\n" in \
        pp.create_normalized_dates.__doc__


# ---------------------------------------------------------------- first differences

def test_first_difference_example():
    df = series_table([(f"2024-01-0{i + 1}", "S1", "1", "4112", v) for i, v in enumerate([1, 4, 9, 16])])
    kept = pp.first_difference(df, keep_first=True)
    assert np.isnan(kept["OBSVALUE"].iloc[0]) and kept["OBSVALUE"].tolist()[1:] == [3, 5, 7]
    dropped = pp.first_difference(df)
    assert dropped["OBSVALUE"].tolist() == [3, 5, 7]
    assert list(dropped.index) == list(df.index[1:])


@pytest.fixture
def mixed_long_table():
    """Two stations interleaved, rows out of time order, repeated times in
    one series, a text that is no number, a missing station code."""
    rows = [
        ("2024-01-01 02:00", "S1", "1", "4112", 5.0),
        ("2024-01-01 00:00", "S2", "1", "4112", 100.0),
        ("2024-01-01 00:00", "S1", "1", "4112", 1.0),
        ("2024-01-01 01:00", "S2", "1", "4112", 90.0),
        ("2024-01-01 01:00", "S1", "1", "4112", 2.0),
        ("2024-01-01 01:00", "S1", "1", "4112", 2.5),
        ("2024-01-01 03:00", "S1", "1", "4112", 11.0),
        ("2024-01-01 02:00", "S2", "1", "4112", 70.0),
        ("2024-01-01 04:00", "S1", "1", "4112", 20.0),
        ("2024-01-01 00:00", None, "1", "4112", 7.0),
        ("2024-01-01 01:00", None, "1", "4112", 9.0),
        ("2024-01-01 03:00", "S2", "1", "4112", 40.0),
    ]
    return series_table(rows)


@pytest.mark.parametrize("kwargs", [
    {}, {"keep_first": True}, {"sort": False}, {"periods": 2}, {"group_cols": []},
    {"group_cols": ("POINTID",)}, {"group_cols": ["ITEMID", "STATIONID"]},
])
@pytest.mark.parametrize("values", ["float32", "float64", "text"])
def test_first_difference_matches_pandas_route(mixed_long_table, kwargs, values):
    df = mixed_long_table
    if values == "text":
        df = df.assign(OBSVALUE=df["OBSVALUE"].astype(str).where(df["OBSVALUE"] != 11.0, "NULL"))
    else:
        df = df.astype({"OBSVALUE": values})
    before = df.copy()
    assert_same_frame(pp.first_difference(df, **kwargs), ref.first_difference(df, **kwargs))
    assert_same_frame(df, before)


def test_first_difference_per_series_in_time_order(mixed_long_table):
    out = pp.first_difference(mixed_long_table, keep_first=True)
    # S1 in time order is 1, 2, 2.5 (same time: row order), 5, 11, 20; the
    # differences come back on the rows in their input order.
    np.testing.assert_array_equal(out[out["STATIONID"] == "S1"]["OBSVALUE"],
                                  [2.5, np.nan, 1.0, 0.5, 6.0, 9.0])
    np.testing.assert_array_equal(out[out["STATIONID"] == "S2"]["OBSVALUE"], [np.nan, -10, -20, -30])
    # the rows without a station code form a series of their own
    assert out[out["STATIONID"].isna()]["OBSVALUE"].tolist()[1] == 2.0
    assert list(out.index) == list(mixed_long_table.index)
    assert "__kelvoreq_order__" not in out.columns


def test_first_difference_in_place():
    df = series_table([("2024-01-01", "S1", "1", "4112", 1.0), ("2024-01-02", "S1", "1", "4112", 4.0)])
    same = pp.first_difference(df, keep_first=True, copy=False)
    assert same is df and df["OBSVALUE"].tolist()[1] == 3.0

    df = series_table([("2024-01-01", "S1", "1", "4112", 1.0), ("2024-01-02", "S1", "1", "4112", 4.0)])
    filtered = pp.first_difference(df, copy=False)
    assert filtered is not df and len(filtered) == 1 and len(df) == 2
    assert np.isnan(df["OBSVALUE"].iloc[0]) and "__kelvoreq_order__" not in df.columns


def test_first_difference_keeps_an_input_order_column():
    df = pd.DataFrame({"OBSVALUE": [1.0, 3.0, 6.0], "__kelvoreq_order__": ["a", "b", "c"]})
    out = pp.first_difference(df)
    assert out["__kelvoreq_order__"].tolist() == ["b", "c"] and out["OBSVALUE"].tolist() == [2.0, 3.0]


def test_first_difference_index_of_texts_and_unorderable_index():
    df = pd.DataFrame({"OBSVALUE": [10.0, 1.0, 3.0]}, index=["c", "a", "b"])
    assert_same_frame(pp.first_difference(df, keep_first=True), ref.first_difference(df, keep_first=True))
    bad = pd.DataFrame({"OBSVALUE": [1.0, 2.0]}, index=[1, "a"])
    with pytest.raises(TypeError):
        pp.first_difference(bad, copy=False)
    assert bad["OBSVALUE"].tolist() == [1.0, 2.0]


class SurrogateLabel:
    """A column label whose repr has no UTF-8 form."""

    def __repr__(self):
        return "\udc80"


@pytest.mark.parametrize("call, error, text", [
    (lambda df: pp.first_difference(df["OBSVALUE"]), TypeError, "df must be a pandas DataFrame"),
    (lambda df: pp.first_difference(df, value_col="VALUE"), KeyError, "'VALUE'"),
    (lambda df: pp.first_difference(df, periods=0), ValueError, "periods must be a positive integer"),
    (lambda df: pp.first_difference(df, periods=-1), ValueError, "periods must be a positive integer"),
    (lambda df: pp.first_difference(df, periods=0.5), ValueError, "periods must be a positive integer"),
    (lambda df: pp.first_difference(df, group_cols=["X", "ITEMID", "POINT"]), KeyError,
     "\"Missing group columns: ['X', 'POINT']\""),
    (lambda df: pp.first_difference(df, group_cols=[SurrogateLabel()]), KeyError,
     "'Missing group columns: [\\udc80]'"),
])
def test_first_difference_errors(call, error, text):
    df = series_table([("2024-01-01", "S1", "1", "4112", 1.0)])
    with pytest.raises(error) as info:
        call(df)
    assert str(info.value) == text


class Undecided:
    """A flag whose truth value cannot be told."""

    def __bool__(self):
        raise RuntimeError("undecided")


@pytest.mark.parametrize("call, error", [
    (lambda df: pp.first_difference(df["OBSVALUE"], keep_first=Undecided()), TypeError),
    (lambda df: pp.first_difference(df, value_col="VALUE", sort=Undecided()), KeyError),
    (lambda df: pp.first_difference(df, periods=0, copy=Undecided()), ValueError),
    (lambda df: pp.first_difference(df, group_cols=["X"], copy=Undecided()), KeyError),
])
def test_first_difference_checks_come_before_the_flags(call, error):
    df = series_table([("2024-01-01", "S1", "1", "4112", 1.0)])
    with pytest.raises(error):
        call(df)


def test_first_difference_key_error_carries_the_label():
    with pytest.raises(KeyError) as info:
        pp.first_difference(pd.DataFrame({"a": [1]}), value_col=("x", 1))
    assert info.value.args == (("x", 1),)


# ---------------------------------------------------------------- resampling

def resample_fixture():
    rng = np.random.default_rng(7)
    n = 400
    times = pd.Timestamp("2023-12-30 22:00") + pd.to_timedelta(np.sort(rng.integers(0, 4 * 86400, n)), unit="s")
    df = pd.DataFrame({
        "STARTDATE": times,
        "STATIONID": rng.choice(["62002", "51001"], n),
        "POINTID": rng.choice(["1", "2", None], n, p=[0.45, 0.45, 0.1]),
        "ITEMID": rng.choice(["4112", "2312"], n),
        "OBSVALUE": rng.normal(1e4, 3, n).astype("float32"),
        "SAMPLERATE": "01",
    })
    df.loc[rng.random(n) < 0.1, "OBSVALUE"] = np.nan
    return df.sample(frac=1, random_state=1)  # rows out of time order


@pytest.mark.parametrize("agg", ["mean", "sum", "median", "max", "min"])
@pytest.mark.parametrize("freq", ["D", "6h", "90min", "W", "7min"])
@pytest.mark.parametrize("values", ["float32", "float64", "int64"])
def test_resample_matches_pandas_route(agg, freq, values):
    df = resample_fixture()
    if values == "int64":
        df = df.dropna(subset=["OBSVALUE"]).astype({"OBSVALUE": "int64"})
    else:
        df = df.astype({"OBSVALUE": values})
    before = df.copy()
    got = pp.resample_timeseries_data(df, freq, agg)
    assert list(got.columns) == ["STARTDATE", "OBSVALUE", "STATIONID", "POINTID", "ITEMID"]
    assert_same_frame(got, ref.resample_timeseries_data(df, freq, agg))
    assert_same_frame(df, before)


def test_resample_integer_codes_and_text_times():
    df = pd.DataFrame({"STARTDATE": ["2024-01-01 10:00", "2024-01-01 11:00", "2024-01-02 01:00"],
                       "STATIONID": [2, 1, 2], "POINTID": [1, 1, 1], "ITEMID": [4112, 4112, 4112],
                       "OBSVALUE": [1.0, 2.0, 3.0]})
    assert_same_frame(pp.resample_timeseries_data(df, "D"), ref.resample_timeseries_data(df, "D"))


@pytest.mark.parametrize("agg, second_day", [
    ("mean", np.nan), ("sum", 0.0), ("median", np.nan), ("max", np.nan), ("min", np.nan)])
def test_resample_gap_day(agg, second_day):
    df = series_table([("2024-01-01 10:00", "S1", "1", "4112", 1.0),
                       ("2024-01-03 12:00", "S1", "1", "4112", 3.0)]).reset_index()
    out = pp.resample_timeseries_data(df, "D", agg)
    assert out["STARTDATE"].tolist() == list(pd.date_range("2024-01-01", periods=3, freq="D"))
    assert out["OBSVALUE"].tolist()[0::2] == [1.0, 3.0]
    np.testing.assert_equal(out["OBSVALUE"].iloc[1], second_day)
    assert list(out.index) == [0, 1, 2]


def test_resample_sorted_by_station_then_time():
    df = series_table([("2024-01-02", "S2", "1", "4112", 1.0), ("2024-01-01", "S2", "1", "4112", 2.0),
                       ("2024-01-01", "S1", "1", "4112", 3.0), ("2024-01-02", "S1", "1", "4112", 4.0)])
    out = pp.resample_timeseries_data(df.reset_index(), "D")
    assert out["STATIONID"].tolist() == ["S1", "S1", "S2", "S2"]
    assert out["OBSVALUE"].tolist() == [3.0, 4.0, 2.0, 1.0]


@pytest.mark.parametrize("stations, dtype", [(["S1"], "float32"), (["S1", "S2"], "float64")])
def test_resample_median_of_float32_values(stations, dtype):
    # S1's medians lie within float32 rounding, S2's midpoint 1000000.03125
    # does not, so S2 keeps its medians in double and the joined column
    # with it; S1's value is then its float32 rounding, 1.0.
    rows = {"S1": [1.0, np.nextafter(np.float32(1), np.float32(2))],
            "S2": [1000000.0, 1000000.0625]}
    df = pd.DataFrame([("2024-01-01 10:00", s, "1", "4112", v) for s in stations for v in rows[s]],
                      columns=["STARTDATE", "STATIONID", "POINTID", "ITEMID", "OBSVALUE"])
    df = df.astype({"OBSVALUE": "float32"})
    got = pp.resample_timeseries_data(df, "D", "median")
    assert got["OBSVALUE"].dtype == dtype
    assert got["OBSVALUE"].tolist() == [1.0, 1000000.03125][:len(stations)]
    assert_same_frame(got, ref.resample_timeseries_data(df, "D", "median"))


def quiet_outcome(route, *args):
    """The table a route returns, or the type of error it raises."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # means of empty bins
        return outcome(route, *args)


@pytest.mark.parametrize("times, freq", [
    (["1677-09-21 00:12:43.145224193", "1677-09-21 03:00"], "h"),  # the first midnight is no time
    (["1677-09-22 00:00", "1677-09-22 03:00"], "h"),
    (["2262-04-11 22:00", "2262-04-11 23:30"], "h"),              # the last bin ends past the last time
    (["2262-04-11 22:47:16.854775807"], "h"),                     # ... ends on it
    (["2262-04-10", "2262-04-11 23:30"], "D"),
    (["2024-01-01", "2024-01-02"], "100000D"),                   # one bin wider than the rest of the range
    (["1700-01-01", "2024-01-02"], "100000D"),                   # 324 years from the first midnight
    (["2200-01-01", "2200-01-02"], "20000D"),
])
def test_resample_at_the_ends_of_nanosecond_times(times, freq):
    df = pd.DataFrame({"STARTDATE": pd.to_datetime(times, format="ISO8601"), "STATIONID": "S1", "POINTID": "1",
                       "ITEMID": "4112", "OBSVALUE": np.arange(len(times), dtype="float64")})
    # a second series in ordinary times: the edges are the table's, not only a series'
    df = pd.concat([df, df.assign(STATIONID="S2", STARTDATE=pd.Timestamp("2000-01-01"))], ignore_index=True)
    got, want = (quiet_outcome(route, df, freq, "mean") for route in (pp.resample_timeseries_data,
                                                                      ref.resample_timeseries_data))
    assert_same_outcome(got, want, assert_same_frame)


@pytest.mark.parametrize("frame, agg, text", [
    (lambda t: t, "mean", "缺少必要的列: STARTDATE"),
    (lambda t: t.reset_index().drop(columns=["STATIONID", "OBSVALUE"]), "mean", "缺少必要的列: STATIONID"),
    (lambda t: t.reset_index(), "MEAN", "不支持的聚合方法，请选择'mean', 'sum', 'median', 'max', 'min'之一"),
    (lambda t: t.reset_index(), "count", "不支持的聚合方法，请选择'mean', 'sum', 'median', 'max', 'min'之一"),
    (lambda t: t.reset_index().iloc[:0], "MEAN", "No objects to concatenate"),
    (lambda t: t.reset_index().assign(POINTID=None), "mean", "No objects to concatenate"),
])
def test_resample_errors(frame, agg, text):
    table = series_table([("2024-01-01", "S1", "1", "4112", 1.0)])
    with pytest.raises(ValueError, match="^" + text.replace("(", r"\(").replace(")", r"\)") + "$"):
        pp.resample_timeseries_data(frame(table), "D", agg)


TIME_MIN, TIME_MAX = pd.Timestamp.min.value, pd.Timestamp.max.value
HOUR, DAY = 3600 * 10**9, 86400 * 10**9


@pytest.mark.parametrize("first, last, freq", [
    (TIME_MAX - 100, TIME_MAX, "ns"),             # the last interval ends past the latest time
    (TIME_MAX - 4 * HOUR, TIME_MAX - 3 * HOUR, "D"),
    (TIME_MIN, TIME_MIN + HOUR, "h"),             # midnight of the first day precedes the earliest time
    (TIME_MAX - 5 * HOUR, TIME_MAX - 4 * HOUR, "3h"),
    (TIME_MIN + DAY, TIME_MAX - DAY, "D"),        # edges more than the int64 range apart
])
def test_resample_at_the_ends_of_the_time_range(first, last, freq):
    df = pd.DataFrame({"STARTDATE": np.array([first, last], dtype="int64").view("datetime64[ns]"),
                       "STATIONID": "S1", "POINTID": "1", "ITEMID": "4112", "OBSVALUE": [1.0, 2.0]})
    try:
        want = ref.resample_timeseries_data(df, freq)
    except pd.errors.OutOfBoundsDatetime as e:
        with pytest.raises(pd.errors.OutOfBoundsDatetime, match="^" + str(e) + "$"):
            pp.resample_timeseries_data(df, freq)
    else:
        assert_same_frame(pp.resample_timeseries_data(df, freq), want)


# A frequency far finer than the data asks for far more intervals than rows;
# pandas asks for its whole interval range at once.  Run in a child under a
# memory cap, so that a regression cannot take the machine's memory.  The
# child counts the calls of pandas' Series.resample to tell the routes apart:
# the native route never makes one.
FINE_FREQ_CHILD = """
    import json, resource
    cap = 3 << 30
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    import numpy as np
    import pandas as pd
    from kelvoreq import postprocessing as pp
    from tests.support import postprocessing_routes as ref

    resample, calls = pd.Series.resample, []

    def counted(self, *args, **kwargs):
        calls.append(1)
        return resample(self, *args, **kwargs)

    pd.Series.resample = counted
    times = pd.date_range("2021-01-01", periods={periods}, freq={step!r})
    df = pd.DataFrame({{"STARTDATE": np.tile(times, {series}),
                        "STATIONID": np.repeat(["62002", "51001"][:{series}], len(times)),
                        "POINTID": "1", "ITEMID": "4112",
                        "OBSVALUE": np.arange({series} * len(times), dtype="float64")}})

    def outcome(fn):
        try:
            return fn(df, {freq!r})
        except MemoryError as e:
            return "MemoryError: " + str(e)

    ours = outcome(pp.resample_timeseries_data)
    pandas_calls = len(calls)
    theirs = outcome(ref.resample_timeseries_data)
    if isinstance(ours, str) or isinstance(theirs, str):
        same, ours = ours == theirs, ours if isinstance(ours, str) else len(ours)
    else:
        same, ours = ours.equals(theirs) and ours.index.equals(theirs.index), len(ours)
    print(json.dumps({{"ours": ours, "same": same, "pandas_route": pandas_calls > 0}}))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a memory cap (RLIMIT_AS) cannot hold the sanitizer's address space reservation")
@pytest.mark.parametrize("freq, periods, step, series, pandas_route", [
    ("1ms", 3 * 365 * 24, "h", 1, True),      # "1ms" for "1min": 9.5e10 intervals
    ("1ns", 2000, "min", 1, True),            # 1.2e14 intervals
    ("1ns", 2, "100ms", 1, True),             # 1e8 intervals for two rows
    ("1s", 30 * 24, "h", 2, False),           # hourly data to seconds: 3,600 intervals a row
])
def test_resample_far_finer_than_the_data(tmp_path, freq, periods, step, series, pandas_route):
    code = FINE_FREQ_CHILD.format(freq=freq, periods=periods, step=step, series=series)
    out, _ = run_fresh(code, tmp_path, env={"PYTHONPATH": str(Path(__file__).resolve().parent.parent)})
    assert out["pandas_route"] == pandas_route
    assert out["same"], out["ours"]
    if pandas_route and freq == "1ms":
        assert out["ours"].startswith("MemoryError: Unable to allocate")


@pytest.mark.parametrize("make", [lambda v: np.ones(len(v)), lambda v: v[:-1]], ids=["numbers", "one short"])
@pytest.mark.parametrize("operation", [
    lambda df: pp.first_difference(df.set_index("STARTDATE"), copy=False, keep_first=True),
    lambda df: pp.resample_timeseries_data(df, "6h"),
], ids=["first_difference", "resample"])
def test_code_column_handing_out_other_values_gives_the_pandas_result(make, operation):
    # The native route reads a code column's values as objects only when
    # they are objects, one per row; otherwise pandas' own steps decide.
    df = resample_fixture().reset_index(drop=True)
    assert_same_frame(operation(handing_out(df.copy(), "STATIONID", make)), operation(df.copy()))


def test_resample_does_not_depend_on_builtins_sorted(tmp_path):
    out, _ = run_fresh("""
        import builtins, json
        import numpy as np
        import pandas as pd
        from kelvoreq import postprocessing as pp
        n = 600
        df = pd.DataFrame({"STARTDATE": pd.date_range("2024-01-01", periods=n, freq="min"),
                           "STATIONID": np.array(["c", "a", "b"] * (n // 3), dtype=object),
                           "POINTID": "1", "ITEMID": "4112", "OBSVALUE": np.arange(n, dtype="float64")})
        want = pp.resample_timeseries_data(df, "1h")
        real = builtins.sorted
        builtins.sorted = lambda iterable, **kwargs: real(iterable, **kwargs)[:1]
        try:
            got = pp.resample_timeseries_data(df, "1h")
        finally:
            builtins.sorted = real
        print(json.dumps(got.equals(want) and list(got["STATIONID"].unique()) == ["a", "b", "c"]))
    """, tmp_path)
    assert out is True


# ---------------------------------------------------------------- Hampel filter

def test_fast_mad():
    assert pp.fast_mad(np.array([1, 2, 3, 4, 100.0])) == pytest.approx(1.4826, abs=0)
    assert np.isnan(pp.fast_mad(np.array([1.0, np.nan, 3.0])))


def brute_filter(values, window, factor):
    """The filter built on window statistics computed directly with NumPy."""
    med, mad = ref.brute_hampel_stats(values, window)
    med = pd.Series(med).ffill().bfill().to_numpy()
    mad = pd.Series(mad).ffill().bfill().to_numpy()
    x = np.asarray(values, dtype="float64")
    mask = np.abs(x - med) > factor * mad
    return np.where(mask, med, x), mask


def hampel_series(n, dtype, seed):
    """Few distinct values (many ties), NaN runs, spikes near both ends."""
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 5, n).astype("float64") * 0.5 + 100
    x[rng.random(n) < 0.04] = np.nan
    x[[1, n // 2, n - 2]] = [500.0, -300.0, 700.0]
    return pd.Series(x.astype(dtype))


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("window", [1, 2, 3, 4, 7, 8, 15, 16, 61])
@pytest.mark.parametrize("factor", [0.0, 0.7, 3.0])
def test_hampel_against_window_by_window_reference(dtype, window, factor):
    s = hampel_series(240, dtype, seed=window)
    want, mask = brute_filter(s, window, factor)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # float32 receiving even-window medians
        got = pp.filter_with_fast_mad(s, window_size=window, threshold_factor=factor)
        literal = ref.filter_with_fast_mad(s, window_size=window, threshold_factor=factor)
    np.testing.assert_array_equal(got.to_numpy(dtype="float64"), want)
    pd.testing.assert_series_equal(got, literal, check_exact=True)
    if factor == 0.0 and window > 1:
        assert mask.any()  # the case really replaces samples


@pytest.mark.parametrize("values, window", [
    ([1.0, 2.0, np.inf, 3.0, 4.0, 5.0, 50.0, 6.0, 7.0, -np.inf, 8.0, 9.0], 3),
    ([1.0, 2.0, np.inf, 3.0, 4.0, 5.0, 50.0, 6.0, 7.0, -np.inf, 8.0, 9.0], 4),
    ([3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 80, 9, 7], 5),  # integers
    ([np.nan] * 5 + [1.0, 2.0, 30.0, 3.0, 4.0] + [np.nan] * 5, 3),
])
def test_hampel_unusual_values_match_pandas_route(values, window):
    s = pd.Series(values)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        pd.testing.assert_series_equal(pp.filter_with_fast_mad(s, window, 1.0),
                                       ref.filter_with_fast_mad(s, window, 1.0), check_exact=True)


def test_hampel_spike_example_and_inputs_untouched():
    values = np.full(30, 10.0, dtype="float32")
    values[15] = 100.0
    times = pd.date_range("2024-01-01", periods=30, freq="s")
    table = series_table([(t, "S1", "1", "4112", v) for t, v in zip(times, values)]).astype(
        {"OBSVALUE": "float32"})
    before = table.copy()
    out = pp.filter_with_fast_mad(table)
    assert isinstance(out, pd.DataFrame) and out is not table
    assert list(out.columns) == list(table.columns) and out["OBSVALUE"].dtype == "float32"
    assert (out["OBSVALUE"] == 10.0).all()
    assert_same_frame(table, before)

    series = table["OBSVALUE"]
    out = pp.filter_with_fast_mad(series)
    assert isinstance(out, pd.Series) and out is not series and (out == 10.0).all()
    assert series.iloc[15] == 100.0


def test_hampel_short_series_comes_back_as_a_copy():
    s = pd.Series([1.0, 50.0, 2.0])
    out = pp.filter_with_fast_mad(s, window_size=15)
    assert out is not s and out.equals(s)


def test_hampel_uses_a_replaced_fast_mad(monkeypatch):
    calls = []

    def huge_mad(x):
        calls.append(len(x))
        return 1e9

    monkeypatch.setattr(pp, "fast_mad", huge_mad)
    s = pd.Series([1.0, 1.0, 1.0, 100.0, 1.0, 1.0, 1.0])
    assert pp.filter_with_fast_mad(s, window_size=3).equals(s)  # nothing is far enough out
    assert calls == [3] * 5


@pytest.mark.parametrize("window", [2.5, "x", -1])
def test_hampel_rejected_window_raises_pandas_error(window):
    s = pd.Series([1.0, 2.0, 3.0])
    with pytest.raises(Exception) as ours:
        pp.filter_with_fast_mad(s, window_size=window)
    with pytest.raises(Exception) as theirs:
        ref.filter_with_fast_mad(s, window_size=window)
    assert type(ours.value) is type(theirs.value) and str(ours.value) == str(theirs.value)


def test_hampel_missing_column():
    with pytest.raises(KeyError):
        pp.filter_with_fast_mad(pd.DataFrame({"VALUE": [1.0]}))


# ---------------------------------------------------------------- normalised dates

@pytest.mark.parametrize("year, leap", [(2024, True), (2000, True), (2023, False), (1900, False)])
def test_is_leap_year(year, leap):
    assert pp._is_leap_year(year) is leap


@pytest.mark.parametrize("when, year, want", [
    ("2023-02-28 13:45", 2024, "2024-02-28"),
    ("2020-02-29 08:00", 2024, "2024-02-29"),
    ("2020-02-29 08:00", 2023, "2023-02-28"),
    ("2021-02-28 00:00", 2023, "2023-02-28"),
    ("1969-12-31 23:59:59", 2024, "2024-12-31"),
    ("2019-03-15 23:00", 2024, "2024-03-15"),
])
def test_normalised_date_cases(when, year, want):
    df = pd.DataFrame({"OBSVALUE": [1.0]}, index=pd.DatetimeIndex([when], name="STARTDATE"))
    assert pp.create_normalized_dates(df, year)["datetime_norm"].iloc[0] == pd.Timestamp(want)


@pytest.mark.parametrize("year", [2024, 2023, 1900, 3000])
def test_normalised_dates_match_pandas_route(year):
    rng = np.random.default_rng(year)
    times = pd.to_datetime(rng.integers(-10 * 365, 60 * 365, 500), unit="D") + pd.to_timedelta(
        rng.integers(0, 86400, 500), unit="s")
    times = times.append(pd.DatetimeIndex(["2020-02-29 12:00", "2000-02-29", "1900-02-28"]))
    got = pp.create_normalized_dates(pd.DataFrame({"v": 0}, index=times), year)
    assert_same_frame(got, ref.create_normalized_dates(pd.DataFrame({"v": 0}, index=times), year))


def test_normalised_dates_in_place_and_index_kinds():
    texts = pd.DataFrame({"v": [1, 2]}, index=["2021-07-01 10:00", "2022-07-01 11:00"])
    assert pp.create_normalized_dates(texts) is texts
    assert isinstance(texts.index, pd.DatetimeIndex)
    assert (texts["datetime_norm"] == pd.Timestamp("2024-07-01")).all()

    words = pd.DataFrame({"v": [1]}, index=["not a date"])
    assert pp.create_normalized_dates(words) is words
    assert list(words.columns) == ["v"] and list(words.index) == ["not a date"]

    ints = pd.DataFrame({"v": [1, 2]}, index=[5, 10 ** 12])
    assert (pp.create_normalized_dates(ints)["datetime_norm"] == pd.Timestamp("2024-01-01")).all()

    aware = pd.DataFrame({"v": [1]}, index=pd.DatetimeIndex(["2021-03-31 20:00"]).tz_localize("UTC"))
    aware.index = aware.index.tz_convert("Asia/Shanghai")  # 1 April locally
    out = pp.create_normalized_dates(aware)
    assert out["datetime_norm"].iloc[0] == pd.Timestamp("2024-04-01") and out["datetime_norm"].dt.tz is None

    again = pp.create_normalized_dates(aware, 2023)
    assert list(again.columns) == ["v", "datetime_norm"]
    assert again["datetime_norm"].iloc[0] == pd.Timestamp("2023-04-01")


@pytest.mark.parametrize("unit, leap_rule", [
    ("us", None), ("ms", None), ("ns", lambda y: y % 4 == 0 and (y % 100 != 0 or y % 400 == 0))])
def test_zoned_index_of_any_resolution_gives_dates_without_zone(monkeypatch, unit, leap_rule):
    if leap_rule:
        monkeypatch.setattr(pp, "_is_leap_year", leap_rule)
    index = pd.DatetimeIndex(["2021-03-31 20:00", "2020-02-28 17:00"]).tz_localize("UTC")
    df = pd.DataFrame({"v": [1, 2]}, index=index.tz_convert("Asia/Shanghai").as_unit(unit))
    out = pp.create_normalized_dates(df)
    assert out["datetime_norm"].dt.tz is None
    assert out["datetime_norm"].tolist() == [pd.Timestamp("2024-04-01"), pd.Timestamp("2024-02-29")]


def test_missing_time_gives_missing_date():
    # A day row without text becomes a sample without a time.
    days = pd.DataFrame({"STARTDATE": pd.to_datetime(["2024-02-29", "2024-03-01"]),
                         "OBSVALUE": ["1 2", None], "STATIONID": "S1"})
    table = cleaning.split_lines(days, 3600)
    assert table.index.isna().any()
    out = pp.create_normalized_dates(table, 2023)
    assert out["datetime_norm"].isna().tolist() == [False, False, True]
    assert (out["datetime_norm"].iloc[:2] == pd.Timestamp("2023-02-28")).all()


def test_normalised_dates_consult_a_replaced_leap_rule(monkeypatch):
    asked = []
    monkeypatch.setattr(pp, "_is_leap_year", lambda y: asked.append(y) or False)
    df = pd.DataFrame({"v": [1, 2]}, index=pd.DatetimeIndex(["2020-02-29", "2020-03-01"]))
    out = pp.create_normalized_dates(df)
    assert asked == [2024]  # only for 29 February
    assert out["datetime_norm"].tolist() == [pd.Timestamp("2024-02-28"), pd.Timestamp("2024-03-01")]


def test_normalised_dates_are_built_by_a_replaced_datetime(monkeypatch):
    # A caller who rebinds the module's datetime gets dates made by it.
    made = []

    class Recorded(dt.datetime):
        def __new__(cls, *args):
            made.append(args)
            return super().__new__(cls, *args)

    monkeypatch.setattr(pp, "datetime", Recorded)
    df = pd.DataFrame({"v": [1, 2]}, index=pd.DatetimeIndex(["2021-02-28", "2020-02-29"]))
    out = pp.create_normalized_dates(df, 2023)
    assert made and set(made) == {(2023, 2, 28)}
    assert out["datetime_norm"].tolist() == [pd.Timestamp("2023-02-28")] * 2


def test_reference_year_out_of_range():
    df = pd.DataFrame({"v": [1]}, index=pd.DatetimeIndex(["2020-05-01"]))
    with pytest.raises(ValueError):
        pp.create_normalized_dates(df, 10000)
    assert "datetime_norm" not in df.columns
