import inspect
import logging
import math
import os

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pandas.testing as pdt  # noqa: E402
import pytest  # noqa: E402

from kelvoreq import chart_utils, fetching, series_chart  # noqa: E402
from kelvoreq.series_chart import TSPlotter  # noqa: E402
from tests.support import panel_routes  # noqa: E402
from tests.support.outcomes import assert_same_outcome, outcome  # noqa: E402

OPERATIONS = ["__init__", "_process_data", "_sanitize_plot_kwargs", "_prepare_kp", "_draw_kp", "_get_plot_type",
              "_setup_axis", "_add_statistics", "_add_annotations", "_add_secondary_data", "_save_figure", "plot",
              "plot_by_items", "plot_by_stations", "set_stats_style"]
CORE = {
    "__init__": ("(self, conn=None, mean_color='r', std_color='gray', mean_linestyle='--', std_linestyle=':', "
                 "mean_alpha=0.7, std_alpha=0.5, mean_linewidth=1.0, std_linewidth=1.0, metadata_dir=None, "
                 "refresh_metadata=False)",
                 "初始化绘图器\n\n参数:\nconn: 数据库连接对象\nmean_color: 均值线颜色\nstd_color: 标准差线颜色\n"
                 "mean_linestyle: 均值线线型\nstd_linestyle: 标准差线线型\nmean_alpha: 均值线透明度\n"
                 "std_alpha: 标准差线透明度\nmean_linewidth: 均值线线宽\nstd_linewidth: 标准差线线宽"),
    "_process_data": ("(self, ts_tmp, set_zero=True, reindex=False, resample=None)", "处理时间序列数据"),
    "_sanitize_plot_kwargs": ("(self, kwargs)", None),
    "_get_plot_type": ("(self, index, plot_type, plot_types=None)", "获取指定索引的绘图类型"),
    "_setup_axis": ("(self, ax, title, unit=None, y_ticks=None, invert_y=False, xlabel='')", "配置坐标轴"),
    "_add_statistics": ("(self, ax, data, show_mean=False, show_std=False, multiplier=2.0)", "添加统计信息到图中"),
    "_add_annotations": ("(self, ax, annotations=None)", "添加注释到图中"),
    "_add_secondary_data": ("(self, ax, secondary_data, color='red', marker='o', label='地震', alpha=0.7, "
                            "size_multiplier=5)", "\n        在图表上添加第二Y轴数据（如地震数据）\n        "),
    "_save_figure": ("(self, fig, filename, format='png', dpi=300)", "保存图像"),
    "plot": ("(self, ts, groupby='item', prefix='', fig_label='', xlabel='', **kwargs)", "绘制时间序列图"),
    "set_stats_style": ("(self, **kwargs)", "更新统计线样式设置"),
}
STYLE_DEFAULTS = {"mean_color": "r", "std_color": "gray", "mean_linestyle": "--", "std_linestyle": ":",
                  "mean_alpha": 0.7, "std_alpha": 0.5, "mean_linewidth": 1.0, "std_linewidth": 1.0}



@pytest.fixture
def lookup(monkeypatch):
    """Stand-in lookup service; records how it was called."""
    tables = (pd.DataFrame({"STATIONID": ["11001"], "STATIONNAME": ["甲台"], "LONGITUDE": [116.0],
                            "LATITUDE": [40.0]}),
              pd.DataFrame({"STATIONID": ["11001"], "POINTID": ["1"], "POINTNAME": ["一"]}),
              pd.DataFrame({"ITEMID": ["3121"], "ITEMNAME": ["水位"], "UNIT": ["m"]}))
    calls = []

    def timeseries_info(*args, **kwargs):
        calls.append((args, kwargs))
        return tables

    monkeypatch.setattr(fetching, "timeseries_info", timeseries_info)
    return tables, calls


@pytest.fixture
def plotter(lookup):
    return TSPlotter()


def panel(values, start="2024-01-01", freq="h", **columns):
    n = len(values)
    frame = pd.DataFrame({"OBSVALUE": values, **{k: [v] * n for k, v in columns.items()}},
                         index=pd.date_range(start, periods=n, freq=freq, name="STARTDATE"))
    return frame


def plotting_records(caplog, level=logging.WARNING):
    return [r.getMessage() for r in caplog.records if r.name == "plotting" and r.levelno == level]


# --- module and class --------------------------------------------------------

def test_module_top_level_and_class_surface():
    names = [n for n in vars(series_chart) if not n.startswith("__")]
    assert names == ["plt", "mdates", "np", "pd", "tsf", "kp", "logger", "calculate_stats", "create_figures_folder",
                     "font_title", "font_unit", "font_xlabel", "reindex_df_by_interval", "TSPlotter"]
    assert series_chart.tsf is fetching and series_chart.logger is logging.getLogger("plotting")
    for name in ["font_title", "font_unit", "font_xlabel", "calculate_stats", "reindex_df_by_interval"]:
        assert getattr(series_chart, name) is getattr(chart_utils, name)
    assert TSPlotter.__bases__ == (object,)
    assert TSPlotter.__doc__ == "\n    时间序列绘图类，提供灵活的绘图功能\n    "
    ops = [n for n, v in vars(TSPlotter).items() if inspect.isfunction(v)]
    assert ops == [n for n in OPERATIONS if n in ops] and set(CORE) <= set(ops)
    assert set(vars(TSPlotter)) - set(ops) == {"__module__", "__doc__", "__dict__", "__weakref__"}
    for name, (signature, doc) in CORE.items():
        op = vars(TSPlotter)[name]
        assert str(inspect.signature(op)) == signature, name
        assert op.__doc__ == doc, name


def test_seismo_is_not_loaded_by_import(suite_home):
    from tests.support.subproc import run_fresh
    loaded, _ = run_fresh("""
        import sys, json
        import kelvoreq.series_chart
        print(json.dumps("kelvoreq.seismo" in sys.modules))
    """, suite_home, env={"MPLBACKEND": "Agg"})
    assert loaded is False


def test_constructor_loads_lookup_tables_through_the_module_global(lookup):
    tables, calls = lookup
    p = TSPlotter()
    assert calls == [((None,), {"cache_dir": None, "refresh_cache": False})]
    assert list(vars(p)) == ["conn", "stations_table", "points_table", "items_table", "stats_style"]
    assert p.conn is None
    assert all(a is b for a, b in zip((p.stations_table, p.points_table, p.items_table), tables))
    assert list(p.stats_style.items()) == list(STYLE_DEFAULTS.items())

    conn = object()
    q = TSPlotter(conn, "k", metadata_dir="cache", refresh_metadata=True)
    assert calls[-1] == ((conn,), {"cache_dir": "cache", "refresh_cache": True})
    assert q.conn is conn and q.stats_style["mean_color"] == "k"
    q.set_stats_style(std_color="blue")
    assert p.stats_style["std_color"] == "gray" and p.stats_style is not q.stats_style


def test_constructor_errors_reach_the_caller(monkeypatch):
    with pytest.raises(RuntimeError, match="未找到本地元数据缓存"):
        TSPlotter()
    monkeypatch.setattr(fetching, "timeseries_info", lambda *a, **k: (1, 2))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        TSPlotter()


def test_lookup_module_is_read_at_call_time(monkeypatch):
    class Stand:
        @staticmethod
        def timeseries_info(conn, cache_dir=None, refresh_cache=False):
            return ("s", "p", "i")

    monkeypatch.setattr(series_chart, "tsf", Stand)
    assert TSPlotter().items_table == "i"


def test_set_stats_style(plotter, caplog):
    caplog.set_level(logging.INFO, logger="plotting")
    plotter.set_stats_style()
    assert plotting_records(caplog) == [] and list(plotter.stats_style.values()) == list(STYLE_DEFAULTS.values())
    plotter.set_stats_style(mean_color="blue", width=2, std_alpha="x")
    assert plotting_records(caplog) == ["未知的统计线样式参数: width"]
    assert plotter.stats_style["mean_color"] == "blue" and plotter.stats_style["std_alpha"] == "x"
    assert "width" not in plotter.stats_style
    with pytest.raises(TypeError):
        plotter.set_stats_style({"mean_color": "k"})


# --- panel data --------------------------------------------------------------

def test_offset_and_base_value(plotter):
    frame = panel(np.array([1, 3, 8], dtype="float32"), STATIONID="11001")
    kept = frame.copy()
    out, base = plotter._process_data(frame)
    assert type(base) is np.float32 and base == 4.5
    assert out["OBSVALUE"].dtype == "float32" and out["OBSVALUE"].tolist() == [-3.5, -1.5, 3.5]
    assert out is not frame and list(out.columns) == ["OBSVALUE", "STATIONID"]
    pdt.assert_frame_equal(frame, kept)

    out, base = plotter._process_data(frame, False)
    assert base == 4.5 and out["OBSVALUE"].tolist() == [1, 3, 8]

    out, base = plotter._process_data(panel([1, 3, 8]))  # int64 values: the base is NumPy's float
    assert type(base) is np.float64 and out["OBSVALUE"].tolist() == [-3.5, -1.5, 3.5]


def test_empty_and_all_missing_panels(plotter):
    empty = panel(np.array([], dtype="float32"), STATIONID="11001")
    out, base = plotter._process_data(empty, True, True)
    assert type(base) is int and base == 0
    assert out is not empty and list(out.columns) == ["OBSVALUE", "STATIONID"] and len(out) == 0

    out, base = plotter._process_data(panel(np.array([np.nan, np.nan], dtype="float32")))
    assert math.isnan(base) and out["OBSVALUE"].isna().all()


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("view", ["fresh", "reversed", "stepped", "reversed-stepped"])
@pytest.mark.parametrize("set_zero,reindex,resample", [(True, False, None), (True, True, None),
                                                       (True, False, "D"), (False, False, "sum"),
                                                       (True, False, True)])
def test_matches_the_plain_pandas_route_on_views(plotter, dtype, view, set_zero, reindex, resample):
    rng = np.random.default_rng(7)
    n = 240
    values = rng.normal(100, 5, n).astype(dtype)
    values[rng.choice(n, 20, replace=False)] = np.nan
    times = pd.date_range("2024-03-01", periods=n, freq="17min", name="STARTDATE").delete([50, 51, 52])
    base_frame = pd.DataFrame({"OBSVALUE": values[:len(times)], "STATIONID": "11001", "ITEMID": "3121"},
                              index=times)
    frame = {"fresh": base_frame, "reversed": base_frame.iloc[::-1], "stepped": base_frame.iloc[::2],
             "reversed-stepped": base_frame.iloc[::-2]}[view]
    fresh = frame.copy()
    if view.startswith("reversed") and reindex:
        frame, fresh = frame.sort_index(), fresh.sort_index()
    out, base = plotter._process_data(frame, set_zero, reindex, resample)
    want, want_base = panel_routes.process_data(fresh, set_zero, reindex, resample)
    pdt.assert_frame_equal(out, want, check_exact=True)
    assert type(base) is type(want_base) and (base == want_base or (math.isnan(base) and math.isnan(want_base)))


def test_large_panel_offset_matches_numpy(plotter):
    values = np.random.default_rng(1).normal(0, 1e3, 1_200_000).astype("float32")
    frame = pd.DataFrame({"OBSVALUE": values},
                         index=pd.date_range("2024-01-01", periods=len(values), freq="s", name="STARTDATE"))
    for view in (frame, frame.iloc[::-3]):
        out, base = plotter._process_data(view)
        np.testing.assert_array_equal(out["OBSVALUE"].to_numpy(), view["OBSVALUE"].to_numpy() - base)


def test_daily_resampling(plotter):
    times = pd.to_datetime(["2024-01-01 01:00", "2024-01-01 05:00", "2024-01-01 09:00",
                            "2024-01-03 00:00", "2024-01-03 12:00"])
    frame = pd.DataFrame({"OBSVALUE": np.array([1, 2, 6, 4, 8], dtype="float32"), "STATIONID": "11001"},
                         index=pd.DatetimeIndex(times, name="STARTDATE"))
    out, base = plotter._process_data(frame, False, False, "D")
    assert list(out.columns) == ["OBSVALUE"] and out["OBSVALUE"].dtype == "float32"
    assert list(out.index.strftime("%Y-%m-%d")) == ["2024-01-01", "2024-01-02", "2024-01-03"]
    np.testing.assert_array_equal(out["OBSVALUE"].to_numpy(), np.array([2, np.nan, 6], dtype="float32"))
    assert base == 4

    out, _ = plotter._process_data(frame, False, False, "sum")
    assert out["OBSVALUE"].tolist() == [9, 0, 12]

    # "d" is not "D": only the selection and the number conversion
    out, _ = plotter._process_data(frame, False, False, "d")
    assert list(out.columns) == ["OBSVALUE"] and out.index.equals(frame.index)


@pytest.mark.parametrize("times", [
    ["1677-09-21 00:12:43.145224193", "1677-09-21 03:00"],  # the first midnight is no time
    ["1677-09-22 01:00", "1677-09-23 05:00"],
    ["2262-04-10 22:00", "2262-04-11 23:30"],               # the midnight after the last day is none
    ["2262-04-09 22:00", "2262-04-10 23:30"],
])
@pytest.mark.parametrize("resample", ["D", "sum"])
def test_daily_values_at_the_ends_of_nanosecond_times(plotter, times, resample):
    frame = pd.DataFrame({"OBSVALUE": np.arange(len(times), dtype="float32")},
                         index=pd.DatetimeIndex(pd.to_datetime(times, format="ISO8601"), name="STARTDATE"))
    got, want = (outcome(lambda route=route: route(frame, False, False, resample)[0])
                 for route in (plotter._process_data, panel_routes.process_data))
    assert_same_outcome(got, want, lambda a, b: pdt.assert_frame_equal(a, b, check_exact=True))


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and bool(((a.view(f"i{a.itemsize}") == b.view(f"i{b.itemsize}"))
                                        | (np.isnan(a) & np.isnan(b))).all())


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("values", [
    [0.0, -0.0, -0.0, 1.0, np.nan, -0.0, 0.0, 2.5],       # signed zeros as pandas' selection leaves them
    [np.inf, 1.0, -np.inf, np.nan, np.inf, 1e30, -1e30, 3.0],
    [123456.7, 98765.43, 0.1, 777777.7, 5.5, 1.25, 3e7, 2e7],  # medians that float32 cannot hold within 5e-4
    [0.5, 0.25, 0.125, 1.0, 2.0, 4.0, 8.0, 16.0],
])
def test_daily_values_match_pandas_to_the_bit(plotter, dtype, values):
    times = pd.to_datetime(["1969-12-31 22:00", "1969-12-31 23:00", "1970-01-01 00:00", "1970-01-01 00:00",
                            "1970-01-01 07:00", "1970-01-01 23:59", "1970-01-03 00:00", "1970-01-03 01:00"])
    frame = pd.DataFrame({"OBSVALUE": np.array(values, dtype=dtype)}, index=pd.DatetimeIndex(times, name="STARTDATE"))
    frame.attrs["source"] = "test"
    for how in ("D", "sum"):
        for view in (frame, frame.iloc[::2], frame.iloc[::-1]):
            out, base = plotter._process_data(view, False, False, how)
            want, want_base = panel_routes.process_data(view.copy(), False, False, how)
            pdt.assert_frame_equal(out, want, check_exact=True)
            assert same_bits(out["OBSVALUE"], want["OBSVALUE"]) and out.attrs == want.attrs


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # inf + -inf, as NumPy warns
@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("values", [[-0.0, 0.0, np.nan, -0.0], [-0.0, 5.0, 1.0], [0.0, -3.0], [np.inf, 1.0, np.nan],
                                    [-np.inf, np.inf], [0.1, 0.7, 1e-30], [np.nan, np.nan]])
def test_base_value_and_offset_match_pandas_to_the_bit(plotter, dtype, values):
    frame = panel(np.array(values, dtype=dtype))
    out, base = plotter._process_data(frame)
    want, want_base = panel_routes.process_data(frame)
    assert type(base) is type(want_base) and same_bits(base, want_base)
    assert same_bits(out["OBSVALUE"], want["OBSVALUE"])


def test_large_daily_resampling_matches_pandas(plotter):
    n = 1_300_000
    rng = np.random.default_rng(5)
    values = rng.normal(500, 50, n).astype("float32")
    values[rng.choice(n, 1000, replace=False)] = np.nan
    frame = pd.DataFrame({"OBSVALUE": values},
                         index=pd.date_range("2024-01-01 00:00:30", periods=n, freq="s", name="STARTDATE"))
    for how in (None, "D", "sum"):
        out, base = plotter._process_data(frame, True, False, how)
        want, want_base = panel_routes.process_data(frame, True, False, how)
        assert same_bits(out["OBSVALUE"], want["OBSVALUE"]) and out.index.equals(want.index)
        assert type(base) is type(want_base) and same_bits(base, want_base)


@pytest.mark.parametrize("dtype", ["Float32", "Float64", "int64", "object"])
@pytest.mark.parametrize("set_zero,resample", [(True, None), (True, "D"), (False, "sum")])
def test_other_value_dtypes_follow_pandas(plotter, dtype, set_zero, resample):
    frame = panel(pd.array([1, 3, 8, 5], dtype=dtype), freq="10h")
    if dtype == "object" and not resample:
        frame["OBSVALUE"] = frame["OBSVALUE"].astype(float).astype(object)
    out, base = plotter._process_data(frame, set_zero, False, resample)
    want, want_base = panel_routes.process_data(frame, set_zero, False, resample)
    pdt.assert_frame_equal(out, want, check_exact=True)
    assert base == want_base and type(base) is type(want_base)


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_two_value_columns_of_one_name_follow_pandas(plotter, dtype):
    frame = pd.DataFrame(np.array([[1, 2], [3, 6], [np.nan, 4]], dtype=dtype), columns=["OBSVALUE", "OBSVALUE"],
                         index=pd.date_range("2024-01-01", periods=3, freq="h", name="STARTDATE"))
    for set_zero in (True, False):
        out, base = plotter._process_data(frame, set_zero)
        want, want_base = panel_routes.process_data(frame.copy(), set_zero)
        pdt.assert_frame_equal(out, want, check_exact=True)
        pdt.assert_series_equal(base, want_base, check_exact=True)


def test_resampled_text_values_become_numbers(plotter):
    frame = panel(["1.5", "x", "2.5", "4"], freq="12h", STATIONID="11001")
    out, base = plotter._process_data(frame, True, False, True)
    assert out["OBSVALUE"].dtype == "float64"
    np.testing.assert_array_equal(out["OBSVALUE"].to_numpy(), [-1.25, np.nan, -0.25, 1.25])
    out, base = plotter._process_data(frame, False, False, "D")
    assert out["OBSVALUE"].tolist() == [1.5, 3.25] and base == 2.375


def test_reindexing_follows_the_offset(plotter):
    frame = panel(np.array([10, 20, 30], dtype="float32"), SAMPLERATE="60").drop(index=pd.Timestamp("2024-01-01 01:00"))
    out, base = plotter._process_data(frame, True, True)
    assert base == 20
    assert len(out) == 3 and out["OBSVALUE"].iloc[0] == -10 and out["OBSVALUE"].iloc[2] == 10
    assert out.iloc[1].isna().all()


def test_reindex_function_is_read_at_call_time(plotter, monkeypatch):
    seen = []
    monkeypatch.setattr(series_chart, "reindex_df_by_interval", lambda df: seen.append(df) or df)
    plotter._process_data(panel([1.0, 2.0]), True, True)
    assert len(seen) == 1


def test_sanitize_plot_kwargs(plotter, caplog):
    caplog.set_level(logging.INFO, logger="plotting")
    given = {"color": "k", "remove_peaks_steps": 3}
    out = plotter._sanitize_plot_kwargs(given)
    assert out == {"color": "k"} and given == {"color": "k", "remove_peaks_steps": 3}
    assert plotting_records(caplog) == [
        "remove_peaks_steps is not a matplotlib plotting option; the value was ignored."]
    caplog.clear()
    empty = {}
    out = plotter._sanitize_plot_kwargs(empty)
    assert out == {} and out is not empty and plotting_records(caplog) == []


@pytest.mark.parametrize("index,kinds,want", [(1, ["stem", "scatter"], "scatter"), (2, ["stem", "scatter"], "line"),
                                              (1, ("stem", "scatter"), "line"), (0, [], "line"),
                                              (0, None, "line")])
def test_get_plot_type(plotter, index, kinds, want):
    assert plotter._get_plot_type(index, "line", kinds) == want


# --- axes, statistics lines, annotations -------------------------------------

@pytest.mark.parametrize("unit,label", [("ms", "$ 10^{-3} $角秒"), ("10-10", "应变/$ 10^{-10} $"),
                                        ("10-9", "应变/$ 10^{-9} $"), ("mm", "mm"), (None, ""), ("", "")])
def test_unit_labels(plotter, unit, label):
    fig, ax = plt.subplots()
    assert plotter._setup_axis(ax, "11001/1/3121", unit) is None
    assert ax.get_ylabel() == label and ax.get_title() == "11001/1/3121" and ax.get_xlabel() == ""


def test_axis_ticks_orientation_and_fonts_at_call_time(plotter, monkeypatch):
    fig, ax = plt.subplots()
    ax.plot([0, 1], [-7, 7])
    auto = list(ax.get_yticks())
    plotter._setup_axis(ax, "t", "m", [])
    assert list(ax.get_yticks()) == auto and not ax.yaxis_inverted()
    monkeypatch.setitem(chart_utils.font_title, "size", 14)
    monkeypatch.setattr(series_chart, "font_xlabel", {"family": "SimHei", "size": 9})
    plotter._setup_axis(ax, "t", "m", [-5.0, 0, 5.0], True, "时间")
    assert list(ax.get_yticks()) == [-5.0, 0, 5.0] and ax.yaxis_inverted()
    assert ax.title.get_fontsize() == 14 and ax.title.get_fontfamily() == ["STSong"]
    assert ax.yaxis.label.get_fontfamily() == ["STSong"] and ax.yaxis.label.get_fontsize() == 11
    assert ax.get_xlabel() == "时间" and ax.xaxis.label.get_fontfamily() == ["SimHei"]
    with pytest.raises(ValueError):
        plotter._setup_axis(ax, "t", None, np.array([1.0, 2.0]))


def line_record(line):
    return (line.get_label(), line.get_ydata()[0], line.get_color(), line.get_linestyle(), line.get_alpha(),
            line.get_linewidth())


def test_statistics_lines_follow_the_style_at_call_time(plotter):
    data = panel(np.array([1, 2, 3, np.nan], dtype="float32"))
    fig, ax = plt.subplots()
    plotter._add_statistics(ax, data, True, True)
    assert [line_record(line) for line in ax.lines] == [("Mean", 2, "r", "--", 0.7, 1.0),
                                                        ("+2.0σ", 4, "gray", ":", 0.5, 1.0),
                                                        ("-2.0σ", 0, "gray", ":", 0.5, 1.0)]
    assert list(ax.lines[0].get_xdata()) == [0, 1]  # the full width of the panel

    plotter.set_stats_style(mean_color="blue", std_linewidth=2.5)
    fig, ax = plt.subplots()
    plotter._add_statistics(ax, data, show_std=True, multiplier=3)
    plotter._add_statistics(ax, data, show_std=True, multiplier=np.float32(0.1))
    assert [line.get_label() for line in ax.lines] == ["+3σ", "-3σ", "+0.1σ", "-0.1σ"]
    assert ax.lines[0].get_linewidth() == 2.5
    plotter._add_statistics(ax, data, show_mean=True)
    assert ax.lines[-1].get_color() == "blue"


def test_statistics_style_keys_are_read_in_order(plotter):
    data = panel([1.0, 2.0])
    fig, ax = plt.subplots()
    plotter.stats_style = {"mean_linestyle": "-"}
    with pytest.raises(KeyError, match="mean_color"):
        plotter._add_statistics(ax, data, True)
    plotter.stats_style = {"std_color": "k", "std_alpha": 1.0}
    with pytest.raises(KeyError, match="std_linestyle"):
        plotter._add_statistics(ax, data, show_std=True)
    assert len(ax.lines) == 0


def test_statistics_skip_panels_without_values(plotter, monkeypatch):
    calls = []
    monkeypatch.setattr(series_chart, "calculate_stats", lambda *a: calls.append(a) or chart_utils.calculate_stats(*a))
    fig, ax = plt.subplots()
    for data in (panel(np.array([], dtype="float32")), panel(np.array([np.nan, np.nan]))):
        plotter._add_statistics(ax, data, True, True)
    assert calls == [] and len(ax.lines) == 0
    plotter._add_statistics(ax, panel([1.0, 2.0]))
    assert len(calls) == 1 and calls[0][1:] == ("OBSVALUE", 2.0) and len(ax.lines) == 0

    plotter._add_statistics(ax, panel([5.0, np.nan]), True, True)
    assert ax.lines[0].get_ydata()[0] == 5 and all(math.isnan(line.get_ydata()[0]) for line in ax.lines[1:])
    with pytest.raises(KeyError):
        plotter._add_statistics(ax, panel([1.0]).rename(columns={"OBSVALUE": "V"}))


def test_annotations(plotter):
    fig, ax = plt.subplots()
    plotter._add_annotations(ax, None)
    plotter._add_annotations(ax, [])
    assert len(ax.texts) == 0
    records = ({"text": "a", "x": 1, "y": 2},
               {"text": "b", "x": 3, "y": 4, "xytext": (0, 20), "textcoords": "data", "props": {"fontsize": 8,
                                                                                                "color": "red"}},
               {"text": "c", "x": 5, "y": 6})
    plotter._add_annotations(ax, records)
    a, b, c = ax.texts
    assert (a.get_text(), a.xy, a.xyann, a.anncoords, a.arrowprops) == ("a", (1, 2), (10, 10), "offset points",
                                                                         {"arrowstyle": "->"})
    assert a.arrowprops is not c.arrowprops
    assert (b.xyann, b.anncoords, b.get_fontsize(), b.get_color()) == ((0, 20), "data", 8, "red")


@pytest.mark.parametrize("bad,error,message", [
    ({"text": "x", "x": 1, "y": 1, "props": {"xytext": (0, 20)}}, TypeError,
     "got multiple values for keyword argument 'xytext'"),
    ({"text": "x", "x": 1, "y": 1, "props": {"text": "y"}}, TypeError, "multiple values for argument 'text'"),
    ({"text": "x", "x": 1, "y": 1, "props": None}, TypeError, "argument after \\*\\* must be a mapping"),
    ({"text": "x", "y": 1}, KeyError, "x"),
])
def test_bad_annotation_records_raise_after_the_earlier_ones(plotter, bad, error, message):
    fig, ax = plt.subplots()
    with pytest.raises(error, match=message):
        plotter._add_annotations(ax, [{"text": "ok", "x": 0, "y": 0}, bad])
    assert [t.get_text() for t in ax.texts] == ["ok"]


# --- earthquake axis ---------------------------------------------------------

def events(distances, **drop):
    n = len(distances)
    frame = pd.DataFrame({"lon": 116.0, "lat": 40.0, "magnitude": 4.0, "name": "甲", "distance": distances,
                          "flag": 1, "size": [5.0 * (i + 1) for i in range(n)],
                          "text": [f"e{i}" for i in range(n)]},
                         index=pd.date_range("2024-01-02", periods=n, freq="D", name="date"))
    return frame.drop(columns=list(drop))


def test_secondary_axis_skips_missing_data(plotter, caplog):
    caplog.set_level(logging.INFO, logger="plotting")
    fig, ax = plt.subplots()
    for data in (None, events([]), pd.DataFrame(index=pd.date_range("2024-01-01", periods=2))):
        assert plotter._add_secondary_data(ax, data) is None
    assert plotting_records(caplog) == []
    assert plotter._add_secondary_data(ax, events([100.0], magnitude=1)) is None
    assert plotter._add_secondary_data(ax, events([100.0], size=1, text=1)) is None
    assert plotting_records(caplog) == ["缺少必要列: magnitude", "缺少必要列: size, text"]
    assert fig.axes == [ax]


@pytest.mark.parametrize("distances,limits", [([30.0, 250.0], (0, 300)), ([120.0, 250.0], (70, 300)),
                                              ([200.0], (150, 250))])
def test_secondary_axis_limits(plotter, distances, limits):
    fig, ax = plt.subplots()
    ax.plot(pd.date_range("2024-01-01", periods=5, freq="D").to_numpy(), [1, 2, 3, 4, 5])
    before = ax.get_ylim()
    twin = plotter._add_secondary_data(ax, events(distances))
    assert twin.get_ylim() == limits and ax.get_ylim() == before
    assert twin.get_shared_x_axes().joined(ax, twin)


def test_secondary_axis_markers_and_labels(plotter):
    data = events([120.0, 180.0, 240.0])
    fig, ax = plt.subplots()
    ax.plot(pd.date_range("2024-01-01", periods=5, freq="D").to_numpy(), [1, 2, 3, 4, 5])
    twin = plotter._add_secondary_data(ax, data, size_multiplier=10)
    (points,) = twin.collections
    assert points.get_label() == "地震" and points.get_alpha() == 0.7
    np.testing.assert_array_equal(points.get_sizes(), [5, 10, 15])
    np.testing.assert_array_equal(points.get_offsets()[:, 1], [120, 180, 240])
    np.testing.assert_allclose(points.get_offsets()[:, 0], plt.matplotlib.dates.date2num(data.index))
    red = (1.0, 0.0, 0.0, 1.0)
    assert tuple(points.get_facecolors()[0][:3]) == red[:3]
    assert not twin.patch.get_visible() and twin.spines["right"].get_visible()
    assert plt.matplotlib.colors.to_rgba(twin.spines["right"].get_edgecolor()) == red
    assert twin.get_ylabel() == "震中距(km)" and twin.yaxis.label.get_color() == "red"
    assert twin.yaxis.get_major_ticks()[0].label2.get_color() == "red"
    labels = [(t.get_text(), t.xyann, t.get_fontsize(), t.get_color(), t.arrowprops) for t in twin.texts]
    assert labels == [(f"e{i}", (5, 5), 8, "red", None) for i in range(3)]
    assert [t.xy[1] for t in twin.texts] == [120, 180, 240]

    fig, ax = plt.subplots()
    default = plotter._add_secondary_data(ax, data)
    np.testing.assert_array_equal(default.collections[0].get_sizes(), points.get_sizes())


# --- saving ------------------------------------------------------------------

def small_figure():
    fig, ax = plt.subplots(figsize=(1.5, 1))
    ax.plot([0, 1], [0, 1])
    return fig


def test_save_png_records_and_closes(plotter, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="plotting")
    fig = small_figure()
    assert plotter._save_figure(fig, "3121_1") is None
    image = tmp_path / "figures" / "3121_1.png"
    assert image.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert plotting_records(caplog, logging.INFO) == [f"Current working directory: {tmp_path}",
                                                      "Created figures folder",
                                                      "Figure 3121_1.png has been saved to current folder."]
    assert not plt.fignum_exists(fig.number)
    from PIL import Image
    assert round(Image.open(image).info["dpi"][0]) == 300


def test_save_pdf_overwrites(plotter, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="plotting")
    for _ in range(2):
        plotter._save_figure(small_figure(), 42, "pdf", 50)
    assert (tmp_path / "figures" / "42.pdf").read_bytes()[:5] == b"%PDF-"
    records = plotting_records(caplog, logging.INFO)
    assert records.count("Created figures folder") == 1
    assert records.count("Figure 42.pdf has been saved to current folder.") == 2


@pytest.mark.parametrize("name", ["../../x", "../figures_x/y", "sub/../../x", "../\udcffx"])
def test_save_refuses_paths_out_of_the_figures_folder(plotter, tmp_path, caplog, name):
    caplog.set_level(logging.INFO, logger="plotting")
    (tmp_path / "figures_x").mkdir()
    fig = small_figure()
    with pytest.raises(ValueError, match=f"figures folder: ./figures/{name}.svg"):
        plotter._save_figure(fig, name, "svg")
    assert plt.fignum_exists(fig.number)
    assert not any("has been saved" in r for r in plotting_records(caplog, logging.INFO))
    assert [p.name for p in tmp_path.rglob("*") if p.suffix == ".svg"] == []


def test_save_into_a_sub_folder_and_other_failures(plotter, tmp_path):
    (tmp_path / "figures" / "sub").mkdir(parents=True)
    plotter._save_figure(small_figure(), "sub/a", "svg")
    assert (tmp_path / "figures" / "sub" / "a.svg").exists()
    fig = small_figure()
    with pytest.raises(FileNotFoundError):
        plotter._save_figure(fig, "missing/a", "svg")
    with pytest.raises(ValueError):
        plotter._save_figure(fig, "a", "nosuchformat")
    assert plt.fignum_exists(fig.number)


def test_save_uses_the_module_globals_at_call_time(plotter, monkeypatch, tmp_path):
    made = []
    monkeypatch.setattr(series_chart, "create_figures_folder", lambda: made.append(1) or os.makedirs("figures"))
    plotter._save_figure(small_figure(), "a", "svg")
    assert made == [1] and (tmp_path / "figures" / "a.svg").exists()


# --- dispatch ----------------------------------------------------------------

class Recording(TSPlotter):
    def plot_by_items(self, ts, **kwargs):
        return ("items", ts, kwargs)

    def plot_by_stations(self, ts, **kwargs):
        return ("stations", ts, kwargs)


def test_dispatch(lookup, caplog):
    caplog.set_level(logging.INFO, logger="plotting")
    p = Recording()
    ts = panel([1.0])
    assert p.plot(ts) == ("items", ts, {"prefix": "", "fig_label": "", "xlabel": ""})
    assert p.plot(ts, "StAtIoN", "p", daily_mean_values=True, rainfall=None) == (
        "stations", ts, {"prefix": "p", "fig_label": "", "xlabel": "", "daily_mean_values": True, "rainfall": None})
    assert p.plot(ts, groupby="ITEM", xlabel="x")[0] == "items"
    assert plotting_records(caplog, logging.ERROR) == []
    assert p.plot(ts, " item") == (None, None)
    assert p.plot(ts, "point") == (None, None)
    assert plotting_records(caplog, logging.ERROR) == ["不支持的分组方式:  item", "不支持的分组方式: point"]
    with pytest.raises(AttributeError):
        p.plot(ts, None)
