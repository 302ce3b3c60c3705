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


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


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
    assert ops == [n for n in OPERATIONS if n in ops]
    assert set(vars(TSPlotter)) - set(ops) == {"__module__", "__doc__", "__dict__", "__weakref__"}
    for name, (signature, doc) in CORE.items():
        if name not in ops:
            continue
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


def test_constructor_and_operations_are_late_bound(lookup, monkeypatch):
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
