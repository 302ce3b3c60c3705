"""Signed zeros through the grouped reductions, the Hampel filter and first
differences, against the plain-pandas routes in tests/support/.

assert_frame_equal takes 0.0 and -0.0 as equal, so each result is also
compared bit for bit (NaNs aligned); the inputs hold both zeros in
abundance, beside NaN and a few other values, so that which zero a
reduction returns is decided by the order in which it meets them.
"""
import os

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pandas.testing as pdt  # noqa: E402
import pytest  # noqa: E402

from kelvoreq import fetching, series_chart  # noqa: E402
from kelvoreq import postprocessing as pp  # noqa: E402
from tests.support import panel_routes  # noqa: E402
from tests.support import postprocessing_routes as ref  # noqa: E402

VIEWS = {
    "fresh": lambda df: df,
    "reversed": lambda df: df.iloc[::-1],
    "stepped": lambda df: df.iloc[::3],
    "shuffled": lambda df: df.sample(frac=1, random_state=4),
}


def assert_same_bits(got, want):
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype
    width = f"i{got.itemsize}"
    same = (got.view(width) == want.view(width)) | (np.isnan(got) & np.isnan(want))
    assert same.all(), f"{int((~same).sum())} of {len(same)} values differ: got {got[~same][:5]}, want {want[~same][:5]}"


def signed_zeros(rng, n, dtype, others=(np.nan, 1.0, -2.5)):
    """Mostly 0.0 and -0.0 in random order, a few other values between."""
    zeros = rng.choice([0.0, -0.0], n)
    other = rng.choice(others, n)
    return np.where(rng.random(n) < 0.15, other, zeros).astype(dtype)


@pytest.fixture(scope="module")
def long_table():
    """Two stations and two items over five hours, times repeated (several
    rows a minute) so that the order of equal times matters too."""
    rng = np.random.default_rng(11)
    n = 3000
    times = pd.Timestamp("2024-05-01 22:00") + pd.to_timedelta(np.sort(rng.integers(0, 300, n)), unit="min")
    return pd.DataFrame({"STARTDATE": times, "STATIONID": rng.choice(["62002", "51003"], n), "POINTID": "1",
                         "ITEMID": rng.choice([4112, 2312], n), "OBSVALUE": signed_zeros(rng, n, "float64")})


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("agg", ["median", "mean", "sum", "max", "min"])
@pytest.mark.parametrize("view", list(VIEWS))
def test_resampling_keeps_the_sign_of_zero(long_table, dtype, agg, view):
    df = VIEWS[view](long_table.astype({"OBSVALUE": dtype}))
    got = pp.resample_timeseries_data(df, "7min", agg)
    want = ref.resample_timeseries_data(df, "7min", agg)
    pdt.assert_frame_equal(got, want, check_exact=True)
    assert_same_bits(got["OBSVALUE"], want["OBSVALUE"])


def test_resampled_medians_of_zeros_follow_pandas_selection():
    # One interval each: the zero that the median returns depends on the
    # selection routine, not only on the multiset of values.
    rows = [[0.0, -0.0, -0.0, 0.0], [-0.0, 0.0, -0.0, 0.0, 0.0, -0.0], [-0.0, np.nan, 0.0, -0.0, 0.0, -0.0],
            [0.0, 0.0, -0.0, -0.0, -0.0], [-0.0], [np.nan, -0.0]]
    df = pd.DataFrame({"STARTDATE": [pd.Timestamp("2024-01-01") + pd.Timedelta(hours=h, minutes=m)
                                     for h, row in enumerate(rows) for m in range(len(row))],
                       "STATIONID": "S", "POINTID": "1", "ITEMID": "x",
                       "OBSVALUE": [v for row in rows for v in row]})
    got = pp.resample_timeseries_data(df, "h", "median")
    want = ref.resample_timeseries_data(df, "h", "median")
    assert_same_bits(got["OBSVALUE"], want["OBSVALUE"])


@pytest.fixture
def plotter(monkeypatch):
    monkeypatch.setattr(fetching, "timeseries_info", lambda *a, **k: (None, None, None))
    return series_chart.TSPlotter()


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("how", ["D", "sum"])
@pytest.mark.parametrize("view", ["fresh", "reversed", "stepped"])
def test_daily_panel_values_keep_the_sign_of_zero(plotter, dtype, how, view):
    # Ten days of 5-minute samples, a few missing: odd and even counts a day.
    rng = np.random.default_rng(23)
    index = pd.date_range("2024-02-26 03:00", periods=2880, freq="5min", name="STARTDATE").delete([7, 400, 401])
    frame = pd.DataFrame({"OBSVALUE": signed_zeros(rng, len(index), dtype, others=(np.nan,)), "STATIONID": "11001"},
                         index=index)
    frame = VIEWS[view](frame)
    out, base = plotter._process_data(frame, False, False, how)
    want, want_base = panel_routes.process_data(frame.copy(), False, False, how)
    pdt.assert_frame_equal(out, want, check_exact=True)
    assert_same_bits(out["OBSVALUE"], want["OBSVALUE"])
    assert_same_bits(base, want_base)


HAMPEL_CASES = [
    # a spike among negative zeros is replaced by the window's median, -0.0
    ([-0.0, -0.0, 7.0, -0.0, 0.0, 0.0, -9.0, 0.0, -0.0, -0.0, 5.0, -0.0], 3),
    # even windows: the mean of the two middle zeros
    ([0.0, -0.0, -0.0, 6.0, -0.0, 0.0, -0.0, -4.0, -0.0, -0.0, 0.0, 3.0, -0.0], 4),
    # missing values and infinities leave gaps that are filled from the neighbours
    ([-0.0, np.nan, -0.0, 8.0, -0.0, np.inf, 0.0, -0.0, 2.0, -0.0, -0.0, -0.0], 3),
]


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("values, window", HAMPEL_CASES)
def test_hampel_replacements_keep_the_sign_of_zero(dtype, values, window):
    series = pd.Series(np.array(values, dtype=dtype), name="OBSVALUE")
    for data in (series, series.to_frame(), series.iloc[::-1]):
        got = pp.filter_with_fast_mad(data, window_size=window, threshold_factor=1.0)
        want = ref.filter_with_fast_mad(data, window_size=window, threshold_factor=1.0)
        got, want = (x["OBSVALUE"] if isinstance(x, pd.DataFrame) else x for x in (got, want))
        assert_same_bits(got, want)
        # the spikes did go, replaced by zeros of either sign
        assert (np.abs(want.to_numpy()) < 1).sum() > (np.abs(data.to_numpy().ravel()) < 1).sum()


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("kwargs", [{}, {"keep_first": True}, {"periods": 2, "keep_first": True},
                                    {"group_cols": []}])
@pytest.mark.parametrize("view", ["fresh", "reversed", "stepped"])
def test_first_differences_keep_the_sign_of_zero(long_table, dtype, kwargs, view):
    df = VIEWS[view](long_table.astype({"OBSVALUE": dtype}).set_index("STARTDATE"))
    got = pp.first_difference(df, **kwargs)
    want = ref.first_difference(df, **kwargs)
    pdt.assert_frame_equal(got, want, check_exact=True)
    assert_same_bits(got["OBSVALUE"], want["OBSVALUE"])
