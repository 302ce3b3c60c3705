import logging
import os
import warnings

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib  # noqa: E402
import matplotlib.dates as mdates  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pandas.testing as pdt  # noqa: E402
import pytest  # noqa: E402

from kelvoreq import chart_utils, postprocessing, yearly_chart  # noqa: E402
from tests.support import chart_routes  # noqa: E402
from tests.support.caller_tables import handing_out  # noqa: E402

HELPERS = {name: getattr(chart_utils, name)
           for name in ["font_title", "font_xlabel", "font_unit", "legend_font", "create_figures_folder"]}
HELPERS["create_normalized_dates"] = postprocessing.create_normalized_dates



def table(index, values, dtype="float64", norm=False):
    df = pd.DataFrame({"OBSVALUE": np.asarray(values, dtype=dtype), "STATIONID": "11001"}, index=index)
    if norm:
        # The normalised dates as create_normalized_dates gives them.
        wall = df.index.tz_localize(None) if getattr(df.index, "tz", None) is not None else df.index
        df["datetime_norm"] = pd.to_datetime({"year": 2024, "month": wall.month, "day": wall.day}).to_numpy()
    return df


def hourly(start, periods, seed=0, dtype="float64"):
    index = pd.date_range(start, periods=periods, freq="h", name="STARTDATE")
    values = np.random.default_rng(seed).normal(10, 2, size=periods).cumsum() / 10
    return table(index, values, dtype)


def draw(df, **kwargs):
    kwargs.setdefault("output_file", "chart.svg")
    return yearly_chart.plot_annual_comparison(df, **kwargs)


def bits(values):
    return np.asarray(values, dtype="float64").view("int64")


# --- the numbers handed to Matplotlib ----------------------------------------

class Recorder:
    """Stands in for pyplot (the chart reads its module global `plt` at call
    time): records every call made on it, on the figure and on the axes."""

    cm = plt.cm

    def __init__(self):
        self.calls = []

    def subplots(self, **kwargs):
        self.calls.append(("subplots", (), kwargs))
        return Recorded(self, "fig"), Recorded(self, "ax")

    def __getattr__(self, name):
        return lambda *args, **kwargs: self.calls.append((name, args, kwargs))


class Recorded:
    def __init__(self, recorder, name):
        self._recorder, self._name = recorder, name

    def __getattr__(self, name):
        if name in ("xaxis", "yaxis"):
            return Recorded(self._recorder, f"{self._name}.{name}")
        return lambda *args, **kwargs: self._recorder.calls.append((f"{self._name}.{name}", args, kwargs))


def recorded(monkeypatch, route, df, **kwargs):
    recorder = Recorder()
    if route is yearly_chart.plot_annual_comparison:
        monkeypatch.setattr(yearly_chart, "plt", recorder)
    else:
        monkeypatch.setattr(chart_routes, "plt", recorder)
        kwargs["helpers"] = HELPERS
    route(df, **kwargs)
    monkeypatch.undo()
    return recorder.calls


def comparable(value):
    if isinstance(value, (pd.Series, np.ndarray)):
        array = np.asarray(value)
        if array.dtype.kind in "fM":
            array = array.view(f"i{array.itemsize}")
        return ("array", np.asarray(value).dtype.str, array.tolist())
    if isinstance(value, (np.floating, float)):
        return ("float", np.float64(value).view("int64").item())
    if callable(value) or type(value).__name__ in ("DateFormatter", "MonthLocator"):
        return type(value).__name__
    return value


def assert_same_calls(ours, theirs):
    """The same Matplotlib calls with the same arguments: arrays of the same
    dtype and bits, numbers of the same bits."""
    assert [c[0] for c in ours] == [c[0] for c in theirs]
    for (name, args, kwargs), (_, args2, kwargs2) in zip(ours, theirs):
        if name == "figtext":       # "Generated: " and the minute of the call
            args, args2 = args[:2], args2[:2]
        assert [comparable(a) for a in args] == [comparable(a) for a in args2], name
        assert {k: comparable(v) for k, v in kwargs.items()} == {k: comparable(v) for k, v in kwargs2.items()}, name


def awkward_years(dtype):
    """Four years whose values exercise the running sums: missing values,
    infinities, runs of equal values, a large offset with small changes,
    only negative values, signed zeros, and a year shorter than most
    windows."""
    rng = np.random.default_rng(7)
    parts = []
    a = rng.normal(size=500)
    a[rng.random(500) < 0.1] = np.nan
    a[[20, 21, 300]] = [np.inf, -np.inf, np.inf]
    a[100:140] = 3.25
    parts.append(("2019-01-01", a))
    parts.append(("2020-02-01", 1e8 + rng.normal(size=400) * 1e-3))
    b = -np.abs(rng.normal(size=300))
    b[50:60] = -0.0
    b[200:220] = np.nan
    parts.append(("2021-03-01", b))
    parts.append(("2022-12-31 21:00", np.array([1.5, np.nan, -2.0])))
    frames = [table(pd.date_range(start, periods=len(v), freq="h"), v, dtype) for start, v in parts]
    return pd.concat(frames)


def expected_rolling(df, window):
    out = []
    for year in sorted(df.index.year.unique()):
        values = df.loc[df.index.year == year, "OBSVALUE"]
        out.append(values.rolling(window=window, center=True).mean().to_numpy())
    return out


def curves(calls):
    return [args[1] for name, args, _ in calls if name == "ax.plot"]


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("window", [1, 2, 3, 5, 24, 1000])
def test_rolling_means_are_pandas_own(monkeypatch, dtype, window):
    df = awkward_years(dtype)
    got = curves(recorded(monkeypatch, yearly_chart.plot_annual_comparison, df, rolling_window=window))
    expected = expected_rolling(df, window)
    assert len(got) == len(expected) == 4
    for ours, want in zip(got, expected):
        assert ours.dtype == np.float64 and np.array_equal(bits(ours), bits(want))


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("view", [slice(None, None, -1), slice(None, None, 2), slice(None, None, -3), "shuffled"])
@pytest.mark.parametrize("subtract_mean", [False, True])
def test_views_and_row_orders_give_what_fresh_copies_give(monkeypatch, dtype, view, subtract_mean):
    df = awkward_years(dtype)
    df["datetime_norm"] = table(df.index, df["OBSVALUE"], norm=True)["datetime_norm"]
    if view == "shuffled":
        part = df.iloc[np.random.default_rng(3).permutation(len(df))]
    else:
        part = df.iloc[view]
        assert np.shares_memory(part["OBSVALUE"].to_numpy(), df["OBSVALUE"].to_numpy())
    fresh = pd.DataFrame({c: part[c].to_numpy().copy() for c in part.columns}, index=part.index.copy())
    chart = yearly_chart.plot_annual_comparison
    ours = recorded(monkeypatch, chart, part, subtract_mean=subtract_mean)
    assert_same_calls(ours, recorded(monkeypatch, chart, fresh, subtract_mean=subtract_mean))
    assert_same_calls(ours, recorded(monkeypatch, chart_routes.plot_annual_comparison, fresh.copy(),
                                     subtract_mean=subtract_mean))


@pytest.mark.parametrize("case", ["zone-aware", "microsecond index", "missing time", "integer values",
                                  "numpy window", "object dates", "no normalised dates", "empty"])
def test_every_kind_of_table_makes_the_calls_of_the_plain_steps(monkeypatch, case):
    df = table(pd.concat([hourly("2021-12-30", 60, seed=1), hourly("2023-06-01", 50, seed=2)]).index,
               np.random.default_rng(4).normal(size=110), "float32", norm=True)
    kwargs = {"rolling_window": 5}
    if case == "zone-aware":
        # 2022-12-31 20:00 UTC is already 2023 on the wall clock in Shanghai.
        df = df.drop(columns="datetime_norm")
        df.index = df.index.tz_localize("UTC").tz_convert("Asia/Shanghai")
    elif case == "microsecond index":
        df.index = df.index.as_unit("us")
    elif case == "missing time":
        df.index = df.index.insert(3, pd.NaT).delete(4)
    elif case == "integer values":
        df["OBSVALUE"] = np.arange(len(df)) % 7
    elif case == "numpy window":
        kwargs["rolling_window"] = np.int64(4)
    elif case == "object dates":
        df["datetime_norm"] = df["datetime_norm"].astype(object)
    elif case == "no normalised dates":
        df = df.drop(columns="datetime_norm")
    elif case == "empty":
        df = df.iloc[:0]
    ours_df, theirs_df = df.copy(), df.copy()
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        ours = recorded(monkeypatch, yearly_chart.plot_annual_comparison, ours_df, **kwargs)
        theirs = recorded(monkeypatch, chart_routes.plot_annual_comparison, theirs_df, **kwargs)
    assert_same_calls(ours, theirs)
    pdt.assert_frame_equal(ours_df, theirs_df)


@pytest.mark.parametrize("shuffled", [False, True])
def test_long_series_split_over_threads(monkeypatch, shuffled):
    # Enough rows for the years to be worked on side by side.
    index = pd.date_range("2021-01-01", "2023-12-31 23:55", freq="5min")
    df = table(index, np.random.default_rng(5).normal(size=len(index)).cumsum(), "float32", norm=True)
    if shuffled:
        df = df.iloc[np.random.default_rng(6).permutation(len(df))]
    ours = recorded(monkeypatch, yearly_chart.plot_annual_comparison, df, rolling_window=12)
    assert_same_calls(ours, recorded(monkeypatch, chart_routes.plot_annual_comparison, df, rolling_window=12))


@pytest.mark.parametrize("column, make", [
    ("OBSVALUE", lambda v: v[:-1]),                                  # one value short
    ("datetime_norm", lambda v: v.view("int64").astype("int32")),     # dates of another width
])
def test_columns_handing_out_other_arrays_make_the_calls_of_the_plain_steps(monkeypatch, column, make):
    # The native route reads the columns by row position: it takes them only
    # when they hand out one 8-byte element per row.
    df = table(pd.concat([hourly("2021-12-30", 60, seed=1), hourly("2023-06-01", 50, seed=2)]).index,
               np.random.default_rng(4).normal(size=110), "float32", norm=True)
    ours = recorded(monkeypatch, yearly_chart.plot_annual_comparison, handing_out(df, column, make))
    theirs = recorded(monkeypatch, chart_routes.plot_annual_comparison, handing_out(df, column, make))
    assert_same_calls(ours, theirs)


@pytest.mark.parametrize("unit", ["ns", "us"])
def test_centring_warns_as_pandas_subtraction_does(monkeypatch, unit):
    # inf - inf is NaN: pandas' arithmetic says nothing about it, only the
    # mean of a year holding both infinities warns.
    values = [np.inf, 1.0, 2.0, 3.0, np.inf, 4.0, 5.0, -np.inf, 6.0, 7.0]
    df = table(pd.date_range("2021-03-01", periods=10, freq="D", unit=unit), values, norm=True)
    df = pd.concat([df, table(pd.date_range("2022-03-01", periods=3, freq="D", unit=unit), [np.inf, 1.0, 2.0],
                              norm=True)])

    def warned(route, **kwargs):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            calls = recorded(monkeypatch, route, df.copy(), subtract_mean=True, **kwargs)
        return calls, sorted(str(w.message) for w in caught if w.category is RuntimeWarning)

    ours, ours_warned = warned(yearly_chart.plot_annual_comparison)
    theirs, theirs_warned = warned(chart_routes.plot_annual_comparison)
    assert ours_warned == theirs_warned
    assert_same_calls(ours, theirs)


# --- what the chart shows -----------------------------------------------------

def test_three_years_in_any_row_order():
    df = pd.concat([hourly("2023-03-01", 30, 3), hourly("2021-03-01", 30, 1), hourly("2022-03-01", 30, 2)])
    df = df.iloc[np.random.default_rng(0).permutation(len(df))]
    fig, ax = draw(df)
    assert plt.fignum_exists(fig.number)                       # left open for the caller
    viridis = matplotlib.colormaps["viridis"]
    curves = ax.get_lines()[:3]
    assert [line.get_label()[:4] for line in curves] == ["2021", "2022", "2023"]
    for line, colour in zip(curves, [viridis(0.0), viridis(1 / 3), viridis(2 / 3)]):
        assert matplotlib.colors.to_rgba(line.get_color()) == colour
        assert line.get_linewidth() == 2.0 and line.get_alpha() == 0.9
    scatters = [c for c in ax.collections if c.get_sizes().size]
    bands = [c for c in ax.collections if not c.get_sizes().size]
    assert len(scatters) == 3 and len(bands) == 1
    assert tuple(bands[0].get_facecolor()[0][:3]) == viridis(2 / 3)[:3]
    # Each year's points in table order, at their normalised dates.
    rows_2022 = df[df.index.year == 2022]
    np.testing.assert_array_equal(scatters[1].get_offsets()[:, 1], rows_2022["OBSVALUE"].to_numpy())
    np.testing.assert_array_equal(scatters[1].get_offsets()[:, 0], mdates.date2num(rows_2022["datetime_norm"]))
    means = [df.loc[df.index.year == y, "OBSVALUE"].mean() for y in (2021, 2022, 2023)]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == [
        f"{y} (Mean: {m:.2f})" for y, m in zip((2021, 2022, 2023), means)]
    assert ax.get_legend().get_title().get_text() == "年份 (年平均值)"
    red = ax.get_lines()[-1]
    assert red.get_color() == "red" and red.get_linestyle() == "--"
    assert red.get_ydata()[0] == np.mean(means)
    assert isinstance(ax.xaxis.get_major_locator(), mdates.MonthLocator)
    assert isinstance(ax.xaxis.get_major_formatter(), mdates.DateFormatter)
    assert ax.xaxis.get_major_formatter().fmt == "%m-%d"
    assert ax.get_xlabel() == "日期 (月-日)" and ax.get_ylabel() == "Observation Value"
    assert ax.xaxis.label.get_fontfamily() == ["STSong"]
    assert ax.title.get_fontfamily() == ["STSong"] and ax.title.get_fontsize() == 11
    assert all(line.get_visible() for line in ax.get_xgridlines())
    note = [t for t in fig.texts if t.get_text().startswith("Generated: ")]
    assert len(note) == 1 and note[0].get_position() == (0.99, 0.01) and note[0].get_style() == "italic"


def test_one_year_subtracted_and_inverted():
    df = hourly("2020-05-01", 48, dtype="float32")
    fig, ax = draw(df, subtract_mean=True, invert_y=True, y_label="应变", grid=False,
                   y_axis_format=lambda v, pos: f"<{v:g}>", station_name="泰安", direction="NS")
    viridis = matplotlib.colormaps["viridis"]
    curve, red = ax.get_lines()
    assert matplotlib.colors.to_rgba(curve.get_color()) == viridis(0.0)
    assert curve.get_label() in ("2020 (Mean: 0.00)", "2020 (Mean: -0.00)")
    assert abs(red.get_ydata()[0]) < 1e-5
    centred = df["OBSVALUE"] - df["OBSVALUE"].mean()
    np.testing.assert_array_equal(ax.collections[0].get_offsets()[:, 1], centred.to_numpy())
    assert len(ax.collections) == 2                            # its points and its band
    assert ax.yaxis_inverted()
    assert ax.get_title() == "泰安NS同年对比" and ax.get_ylabel() == "应变"
    assert ax.yaxis.get_major_formatter()(2, 0) == "<2>"
    assert not any(line.get_visible() for line in ax.get_ygridlines())


@pytest.mark.parametrize("station_name, direction, title", [
    ("", "", "同年对比曲线"), ("泰安", "", "泰安同年对比"), ("", "EW", "EW同年对比"), (None, 0, "同年对比曲线"),
])
def test_titles(monkeypatch, station_name, direction, title):
    calls = recorded(monkeypatch, yearly_chart.plot_annual_comparison, hourly("2021-01-01", 10),
                     station_name=station_name, direction=direction)
    assert [(args, kwargs) for name, args, kwargs in calls if name == "ax.set_title"] == [
        ((title,), {"fontdict": chart_utils.font_title, "pad": 15})]


def test_short_years_gaps_and_a_window_of_one():
    df = pd.concat([hourly("2021-01-01", 40), hourly("2022-01-01", 3)])
    df.iloc[10, 0] = np.nan
    _, ax = draw(df, rolling_window=5)
    first, last, _ = ax.get_lines()
    assert np.flatnonzero(np.isnan(first.get_ydata())).tolist() == [0, 1, 8, 9, 10, 11, 12, 38, 39]
    assert np.isnan(last.get_ydata()).all()                     # fewer rows than the window: no curve
    assert last.get_label() == f"2022 (Mean: {df['OBSVALUE'].iloc[40:].mean():.2f})"
    band = ax.collections[-1]
    assert all(len(p.vertices) == 0 for p in band.get_paths())  # nothing filled under it
    _, ax = draw(df, rolling_window=1)
    np.testing.assert_array_equal(ax.get_lines()[0].get_ydata(), df["OBSVALUE"].iloc[:40].to_numpy())


def test_empty_table_is_drawn_and_saved(tmp_path):
    df = hourly("2021-01-01", 5).iloc[:0]
    with pytest.warns(RuntimeWarning):                          # the mean of no yearly means
        fig, ax = draw(df)
    assert len(ax.collections) == 0 and len(ax.get_lines()) == 1
    assert np.isnan(ax.get_lines()[0].get_ydata()[0])
    assert (tmp_path / "figures" / "chart.svg").is_file()


# --- normalised dates ---------------------------------------------------------

def test_missing_normalised_dates_are_added_to_the_table():
    df = pd.concat([hourly("2021-02-28 20:00", 8), hourly("2023-12-31 22:00", 4)])
    index = df.index.copy()
    assert draw(df)[1] is not None
    pdt.assert_index_equal(df.index, index)
    expected = pd.DatetimeIndex(["2024-02-28"] * 4 + ["2024-03-01"] * 4 + ["2024-12-31"] * 2 + ["2024-01-01"] * 2)
    np.testing.assert_array_equal(df["datetime_norm"].to_numpy(), expected.to_numpy())


def test_existing_normalised_dates_are_used_as_they_are():
    df = hourly("2021-06-01", 20)
    df["datetime_norm"] = pd.date_range("2024-01-10", periods=20, freq="D")
    before = df.copy()
    _, ax = draw(df)
    pdt.assert_frame_equal(df, before)
    np.testing.assert_array_equal(ax.collections[0].get_offsets()[:, 0], mdates.date2num(df["datetime_norm"]))


# --- saving -------------------------------------------------------------------

def test_default_save_is_a_300_dpi_png_under_figures(tmp_path, caplog):
    from PIL import Image

    caplog.set_level(logging.INFO, logger="plotting")
    fig, ax = yearly_chart.plot_annual_comparison(hourly("2022-01-01", 24), figsize=(3, 2))
    path = tmp_path / "figures" / "Annual_Comparison.png"
    with Image.open(path) as image:
        assert image.format == "PNG" and round(image.info["dpi"][0]) == 300
    assert caplog.messages[-1] == "Annual comparison chart saved as: ./figures/Annual_Comparison.png"
    assert plt.fignum_exists(fig.number)


@pytest.mark.parametrize("output_file, saved, error", [
    ("./figures/kept.svg", "figures/kept.svg", None),
    ("figures/nested.svg", None, "No such file or directory"),
    ("chart.unknownformat", None, "Format 'unknownformat' is not supported"),
    (42, None, "'int' object has no attribute 'startswith'"),
])
def test_save_path_rule_and_logged_save_errors(tmp_path, caplog, output_file, saved, error):
    caplog.set_level(logging.INFO, logger="plotting")
    fig, ax = yearly_chart.plot_annual_comparison(hourly("2022-01-01", 24), output_file=output_file)
    records = [r for r in caplog.records if r.name == "plotting"]
    if saved:
        assert (tmp_path / saved).is_file()
        assert records[-1].getMessage() == f"Annual comparison chart saved as: {output_file}"
    else:
        assert records[-1].levelno == logging.ERROR
        assert records[-1].getMessage().startswith("Error saving chart: ")
        assert error in records[-1].getMessage()
        assert not any("saved as" in r.getMessage() for r in records)
    assert plt.fignum_exists(fig.number)


# --- errors that reach the caller ---------------------------------------------

def test_errors_reach_the_caller(tmp_path):
    open_before = len(plt.get_fignums())
    with pytest.raises(KeyError):
        draw(pd.DataFrame({"value": [1.0, 2.0]}, index=pd.date_range("2021-01-01", periods=2)))
    assert len(plt.get_fignums()) == open_before + 1           # the figure made stays open
    with pytest.raises(AttributeError):
        draw(pd.DataFrame({"OBSVALUE": [1.0, 2.0]}, index=["a", "b"]))
    with pytest.raises(AttributeError):
        draw(pd.DataFrame({"OBSVALUE": [1.0], "datetime_norm": [pd.Timestamp("2024-01-01")]}, index=[5]))
    assert len(plt.get_fignums()) == open_before + 1           # no figure before the years are known
    assert (tmp_path / "figures").is_dir()
    with pytest.raises(ValueError, match="window must be an integer 0 or greater"):
        draw(hourly("2021-01-01", 10), rolling_window=-1)


class Subplots:
    """A pyplot whose subplots returns `value` in place of (figure, axes)."""

    cm = plt.cm

    def __init__(self, value):
        self.value = value

    def subplots(self, **kwargs):
        return self.value


@pytest.mark.parametrize("make", [lambda: (1, 2, 3), lambda: [1], lambda: iter([1, 2, 3]), lambda: 5],
                         ids=["three", "one", "iterator", "not iterable"])
def test_figure_is_unpacked_as_the_interpreter_unpacks(monkeypatch, make):
    with pytest.raises(Exception) as plain:
        fig, ax = make()
    monkeypatch.setattr(yearly_chart, "plt", Subplots(make()))
    with pytest.raises(type(plain.value)) as raised:
        draw(hourly("2021-01-01", 10))
    assert str(raised.value) == str(plain.value)

class NoTruth:
    def __bool__(self):
        raise ValueError("no truth value")


@pytest.mark.parametrize("unit", ["ns", "us"])
def test_the_centring_switch_is_read_once_the_figure_exists(unit):
    df = table(pd.date_range("2021-01-01", periods=10, freq="D", unit=unit), np.arange(10.0), norm=True)
    open_before = len(plt.get_fignums())
    with pytest.raises(ValueError, match="no truth value"):
        draw(df, subtract_mean=NoTruth())
    assert len(plt.get_fignums()) == open_before + 1
    assert len(plt.gcf().axes[0].collections) == 0             # nothing drawn yet
    # A table without rows never asks.
    fig, _ = draw(df.iloc[:0], subtract_mean=NoTruth())
    assert plt.fignum_exists(fig.number)


def test_module_surface():
    assert yearly_chart.plot_annual_comparison.__doc__ == "\n    绘制同年对比曲线图。\n    "
    assert yearly_chart.plot_annual_comparison.__defaults__ == (
        "Annual_Comparison.png", False, False, "Observation Value", 300, (12, 8), True, None, "", "", 5)
    assert yearly_chart.logger is logging.getLogger("plotting")
    for name in ["font_title", "font_unit", "font_xlabel", "legend_font", "create_figures_folder"]:
        assert getattr(yearly_chart, name) is getattr(chart_utils, name)
    assert yearly_chart.plt is plt and yearly_chart.mdates is mdates
    assert not hasattr(yearly_chart, "__all__")
