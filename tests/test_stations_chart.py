"""Charts by station: one figure per station and measuring point."""
import inspect
import logging
import os

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib as mpl  # noqa: E402
import matplotlib.dates as mdates  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pandas.testing as pdt  # noqa: E402
import pytest  # noqa: E402
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402

from kelvoreq.series_chart import TSPlotter  # noqa: E402
from tests.support import stations_routes, subproc  # noqa: E402
from tests.support.na_codes import na_forms  # noqa: E402

STATIONS = pd.DataFrame({
    "STATIONID": ["11001", "22002", "33003"], "STATIONNAME": ["北站", "南站", "东站"],
    "LONGITUDE": [116.0, 117.0, 118.0], "LATITUDE": [40.0, 39.0, 38.0],
})
POINTS = pd.DataFrame({"STATIONID": ["11001"], "POINTID": ["1"], "POINTNAME": ["一号"]})
ITEMS = pd.DataFrame({
    "ITEMID": ["2121", "3128", "4112", "4211"], "ITEMNAME": ["倾斜", "电阻率", "水位", "水温"],
    "UNIT": ["ms", "Ωm", "m", "C"],
})



def make_plotter(folder, stations=STATIONS, items=ITEMS):
    folder.mkdir(exist_ok=True)
    stations.to_parquet(folder / "stations.parquet", index=False)
    POINTS.to_parquet(folder / "points.parquet", index=False)
    items.to_parquet(folder / "items.parquet", index=False)
    return TSPlotter(metadata_dir=str(folder))


class Saved(list):
    """Every figure the chart saves, as (file name, format, figure, axes)."""

    def names(self):
        return [r[0] for r in self]

    def axes(self, name):
        return next(r[3] for r in self if r[0] == name)


@pytest.fixture
def plotter(tmp_path):
    p = make_plotter(tmp_path / "lookup")
    p.saved = Saved()

    def record(fig, filename, format):
        p.saved.append((filename, format, fig, fig.axes))
        return TSPlotter._save_figure(p, fig, filename, format)

    p._save_figure = record
    return p


def block(station, point, item, start="2024-03-01", periods=6, freq="h", values=None):
    times = pd.date_range(start, periods=periods, freq=freq, name="STARTDATE")
    values = np.arange(periods, dtype=np.float32) if values is None else np.asarray(values, np.float32)
    return pd.DataFrame({"OBSVALUE": values, "STATIONID": station, "POINTID": point, "ITEMID": item,
                         "SAMPLERATE": "60"}, index=times)


def table(*blocks):
    return pd.concat(blocks)


def titles(axes):
    return [a.get_title() for a in axes]


def messages(caplog, level=logging.WARNING):
    return [r.getMessage() for r in caplog.records if r.name == "plotting" and r.levelno == level]


def kp_table(start="2024-02-29 00:00", periods=40):
    index = pd.date_range(start, periods=periods, freq="3h", tz="UTC")
    return pd.DataFrame({"Kp": np.full(periods, 2.0), "status": "def"}, index=index)


def bar_centres(ax):
    return [p.get_x() + p.get_width() / 2 for p in ax.patches]


# --- interface ----------------------------------------------------------------

def test_parameters_take_their_own_positional_order(plotter):
    names = list(inspect.signature(TSPlotter.plot_by_stations).parameters)
    assert names == ["self", "ts", "prefix", "set_zero", "fig_label", "daily_mean_values", "invert_y",
                     "figure_format", "reindex", "fig_height", "rainfall", "plot_type", "plot_types",
                     "show_mean", "show_std", "std_multiplier", "annotations", "seismo_dir",
                     "seismo_filters", "start_time", "end_time", "xlabel", "show_kp", "kp_data",
                     "time_timezone", "kwargs"]
    assert TSPlotter.plot_by_stations.__doc__ == "根据台站绘图"

    ts = table(block("11001", "1", "2121", values=[1, 3, 8, 2, 2, 2]))
    rain = pd.DataFrame({"OBSVALUE": [1.0]}, index=pd.DatetimeIndex(["2024-03-01"]))
    fig, ax = plotter.plot_by_stations(ts, "P_", False, "_f", False, True, "svg", False, 1.0, rain)
    assert plotter.saved.names() == ["P_11001_1_f"] and plotter.saved[0][1] == "svg"
    assert os.path.exists("figures/P_11001_1_f.svg")
    assert titles(ax) == ["北站/1/倾斜", "降雨量"]
    assert ax[0].yaxis_inverted() and list(ax[0].get_yticks()) == [1.0, 4.5, 8.0]
    assert fig.get_size_inches()[1] == pytest.approx(2.0)


# --- layout -------------------------------------------------------------------

def test_one_figure_per_station_and_point_in_order_of_appearance(plotter, caplog):
    ts = table(
        block("22002", "2", "4112"), block("22002", "2", "2121"),
        block("11001", "1", "3128"), block("11001", "1", "3215"), block("11001", "1", "3216"),
        block("999999", "1", "2121"),
        block("11001", "3", "4211"), block("11001", "1", "2121"),
    )
    fig, ax = plotter.plot_by_stations(ts, figure_format="svg")
    assert plotter.saved.names() == ["22002_2", "11001_1", "11001_3"]
    # items sorted by code; "3128" is drawn here, "3215" and "3216" never are
    assert titles(plotter.saved.axes("22002_2")) == ["南站/2/倾斜/base=2.5", "南站/2/水位/base=2.5"]
    assert titles(plotter.saved.axes("11001_1")) == ["北站/1/倾斜/base=2.5", "北站/1/电阻率/base=2.5"]
    # the last figure has a single panel, returned as a one-element array
    assert fig is plotter.saved[-1][2] and isinstance(ax, np.ndarray) and ax.shape == (1,)
    assert titles(ax) == ["北站/3/水温/base=2.5"]
    assert messages(caplog) == []


def test_codes_left_out_as_text_only(plotter):
    ts = table(block(999999, "1", "2121"), block("999999", "1", "2121"), block("11001", "1", 3215))
    plotter.plot_by_stations(ts, figure_format="svg")
    # the number 999999 is a station like any other (its code stands for its name);
    # the number 3215 is not the text "3215" and reaches the item lookup
    assert plotter.saved.names() == ["999999_1", "11001_1"]
    assert titles(plotter.saved.axes("999999_1")) == ["999999/1/倾斜/base=2.5"]
    assert titles(plotter.saved.axes("11001_1")) == [""]


def test_nothing_to_draw_makes_no_figure(plotter):
    empty = block("11001", "1", "2121").iloc[:0]
    assert plotter.plot_by_stations(empty) == (None, None)
    only_left_out = table(block("999999", "1", "2121"), block("11001", "1", "3216"))
    assert plotter.plot_by_stations(only_left_out) == (None, None)
    # under Kp: a window that leaves no row draws nothing, even with rainfall
    ts = table(block("11001", "1", "2121"))
    assert plotter.plot_by_stations(ts, rainfall=rain(["2024-03-01"]), show_kp=True, kp_data=kp_table(),
                                    start_time="2025-01-01") == (None, None)
    with pytest.raises(ValueError, match="Kp plotting requires a valid DatetimeIndex"):
        plotter.plot_by_stations(ts.reset_index(drop=True), rainfall=rain(["2024-03-01"]), show_kp=True)
    assert plotter.saved == [] and not os.path.exists("figures")


def test_missing_codes_are_left_out_of_items_and_stations(plotter):
    ts = table(
        block("11001", "1", "4112"), block("11001", "1", None), block("11001", "1", pd.NA),
        block("11001", "1", float("nan")), block("11001", "1", np.nan), block("11001", "1", "2121"),
        block(None, "1", "2121"), block(pd.NA, "1", "2121"), block(float("nan"), "1", "2121"),
    )
    ts["ITEMID"] = ts["ITEMID"].astype(object)
    ts["STATIONID"] = ts["STATIONID"].astype(object)
    plotter.plot_by_stations(ts, set_zero=False, figure_format="svg")
    assert plotter.saved.names() == ["11001_1"]
    assert titles(plotter.saved.axes("11001_1")) == ["北站/1/倾斜", "北站/1/水位"]


# --- what differs from the chart by item --------------------------------------

ANNOTATION = {"text": "A", "x": pd.Timestamp("2024-03-01 02:00"), "y": 0.0}


def _line_of_first_panel(p, ax, ts):
    line = ax[0].lines[0]
    assert line.get_label() == "北站/1/倾斜/base=2.5"
    assert np.array_equal(line.get_xdata(), ts.index.values[:6])
    assert list(line.get_ydata()) == [-2.5, -1.5, -0.5, 0.5, 1.5, 2.5]


def _scatter_keeps_its_label(p, ax, ts):
    assert [c.get_label() for c in ax[0].collections] == ["北站/1/倾斜/base=2.5"]
    assert ax[0].collections[0].get_facecolor()[0][:3] == pytest.approx((1, 0, 0))


def _types_follow_the_panels_drawn(p, ax, ts):
    # "1000" has no lookup row: its panel (0) stays blank and takes no type
    assert len(ax[0].lines) == len(ax[0].collections) == 0
    assert len(ax[1].collections) == 1 and len(ax[1].lines) == 0   # scatter
    assert [type(c).__name__ for c in ax[2].containers] == ["StemContainer"]


def _annotations_by_station_then_item_point(p, ax, ts):
    assert [t.get_text() for t in ax[0].texts] == ["A"]
    assert len(ax[1].texts) == 0


def _file_name_has_no_figure_number(p, ax, ts):
    assert p.saved.names() == ["P_11001_1_x"]


def _date_labels_stay_as_the_axes_draw_them(p, ax, ts):
    fig = ax[-1].get_figure()
    FigureCanvasAgg(fig).draw()
    labels = [t for t in ax[-1].get_xticklabels() if t.get_text()]
    assert labels and {(t.get_rotation(), t.get_horizontalalignment()) for t in labels} == {(0, "center")}
    assert fig.subplotpars.bottom == mpl.rcParams["figure.subplot.bottom"]


CROSS_WIRES = {
    "lines are drawn by the axes": (
        ["2121"], {}, _line_of_first_panel),
    "scatter carries the title as label": (
        ["2121"], {"plot_type": "scatter", "color": "red"}, _scatter_keeps_its_label),
    "plot types follow the panels drawn": (
        ["4112", "1000", "2121"], {"plot_types": ["scatter", "stem", "line"]}, _types_follow_the_panels_drawn),
    "annotations under station, then item_point": (
        ["2121", "4112"],
        {"annotations": {"11001": {"2121_1": [ANNOTATION], "1_4112": [ANNOTATION]},
                         "4112": {"11001_1": [ANNOTATION]}}},
        _annotations_by_station_then_item_point),
    "file name: prefix, station, _, point, label": (
        ["2121"], {"prefix": "P_", "fig_label": "_x"}, _file_name_has_no_figure_number),
    "date labels are not turned": (
        ["2121", "4112"], {}, _date_labels_stay_as_the_axes_draw_them),
}


@pytest.mark.parametrize("case", CROSS_WIRES)
def test_differences_from_the_chart_by_item(plotter, case):
    item_codes, options, check = CROSS_WIRES[case]
    ts = table(*[block("11001", "1", code) for code in item_codes])
    fig, ax = plotter.plot_by_stations(ts, figure_format="svg", **options)
    check(plotter, ax, ts)


def test_messages_name_station_point_item(plotter, caplog):
    ts = table(block("11001", "1", "9999"), block("11001", "1", "2121", start="2024-01-01"),
               block("11001", "1", "4112"))
    plotter.plot_by_stations(ts, start_time="2024-03-01", figure_format="svg")
    assert messages(caplog) == ["11001-1-2121 数据为空!", "未找到测项信息: 9999"]


def test_drawing_options_reach_lines_and_scatter_but_not_stems(plotter):
    ts = table(block("11001", "1", "2121"))
    _, ax = plotter.plot_by_stations(ts, figure_format="svg", plot_type="stem", label="x")
    assert len(ax[0].containers) == 1
    with pytest.raises(TypeError, match="multiple values for keyword argument 'label'"):
        plotter.plot_by_stations(ts, figure_format="svg", label="x")


# --- station lookup -----------------------------------------------------------

@pytest.mark.parametrize("code, lookup_code, title", [
    (11001, "11001", "北站"),          # compared as text
    ("11001", 11001, "北站"),
    ("1100177", "11001", "北站"),      # longer codes fall back to their first five characters
    ("110019", "11001", "北站"),
    ("12345", "1234", "12345"),        # five characters or fewer: no second try
    ("99", "11001", "99"),
])
def test_station_lookup_by_text_with_five_character_fallback(tmp_path, code, lookup_code, title):
    stations = STATIONS.copy()
    others = [22002, 33003] if isinstance(lookup_code, int) else ["22002", "33003"]
    stations["STATIONID"] = [lookup_code] + others
    p = make_plotter(tmp_path / "lookup", stations=stations)
    _, ax = p.plot_by_stations(table(block(code, "1", "2121")), set_zero=False, figure_format="svg")
    assert ax[0].get_title() == f"{title}/1/倾斜"


def catalogue_line(time, lat, lon, mag, name):
    return f"{time:<14} {lat:>6}{lon:>6} {mag:>4}       {name}"


def test_earthquakes_only_for_stations_with_a_position(plotter, tmp_path, caplog):
    path = tmp_path / "catalogue.txt"
    path.write_text(catalogue_line("20240301020000", "40.10", "116.10", "4.5", "近震") + "\n"
                    + catalogue_line("20240101020000", "40.10", "116.10", "4.5", "早震") + "\n")
    ts = table(block("11001", "1", "2121"), block("77777", "1", "2121"))
    plotter.plot_by_stations(ts, seismo_dir=str(path), figure_format="svg")
    with_quake, without = plotter.saved.axes("11001_1"), plotter.saved.axes("77777_1")
    assert len(with_quake) == 2 and len(without) == 1
    assert messages(caplog, logging.INFO)[0] == f"成功读取地震目录: {path}"

    plotter.saved.clear()
    plotter.plot_by_stations(ts, seismo_dir=str(tmp_path / "none.txt"), figure_format="svg")
    assert messages(caplog, logging.ERROR)[0].startswith("读取地震目录出错: ")
    assert [len(r[3]) for r in plotter.saved] == [1, 1]

    # zone-aware panel times against the naive catalogue: logged, chart still saved
    caplog.clear()
    plotter.saved.clear()
    aware = ts.tz_localize("UTC")
    plotter.plot_by_stations(aware, seismo_dir=str(path), figure_format="svg")
    assert [m.split(": ")[0] for m in messages(caplog, logging.ERROR)] == ["处理地震数据时出错"]
    assert plotter.saved.names() == ["11001_1", "77777_1"]


def test_both_charts_load_seismo_alike_and_only_for_an_overlay(suite_home, tmp_path):
    # A fresh interpreter: seismo is loaded by the first call that asks for an
    # overlay, by either chart; an import that fails is logged by each in the
    # interpreter's own words, and the charts are still drawn.
    code = """
        import json, logging, sys
        import pandas as pd
        from kelvoreq import fetching, series_chart
        t = (pd.DataFrame({'STATIONID': ['1'], 'STATIONNAME': ['a'], 'LONGITUDE': [1.0], 'LATITUDE': [1.0]}),
             None, pd.DataFrame({'ITEMID': ['4112'], 'ITEMNAME': ['b'], 'UNIT': ['m']}))
        fetching.timeseries_info = lambda *a, **k: t
        errors = []
        class Keep(logging.Handler):
            def emit(self, record):
                if record.levelno == logging.ERROR:
                    errors.append(record.getMessage())
        logging.getLogger('plotting').addHandler(Keep())
        ts = pd.DataFrame({'OBSVALUE': [1.0, 2.0], 'STATIONID': '1', 'POINTID': '1', 'ITEMID': '4112'},
                          index=pd.date_range('2024-01-01', periods=2, freq='h'))
        p = series_chart.TSPlotter()
        charts = [p.plot_by_items, p.plot_by_stations]
        for chart in charts:
            chart(ts, figure_format='svg')
        loaded_without = 'kelvoreq.seismo' in sys.modules
        sys.modules['kelvoreq.seismo'] = None
        drawn = [chart(ts, figure_format='svg', seismo_dir='nowhere.txt')[0] is not None for chart in charts]
        del sys.modules['kelvoreq.seismo']
        for chart in charts:
            chart(ts, figure_format='svg', seismo_dir='nowhere.txt')
        print(json.dumps([loaded_without, drawn, errors, 'kelvoreq.seismo' in sys.modules]))
    """
    out, _ = subproc.run_fresh(code, home=suite_home, cwd=str(tmp_path), env={"MPLBACKEND": "Agg"})
    loaded_without, drawn, errors, loaded = out
    assert loaded_without is False and drawn == [True, True] and loaded is True
    blocked = "读取地震目录出错: import of kelvoreq.seismo halted; None in sys.modules"
    assert errors[:2] == [blocked, blocked]
    # then the module loads, and the missing file is logged alike by both
    assert len(errors) == 4 and errors[2] == errors[3] and errors[2].startswith("读取地震目录出错: ")


# --- windows, daily medians, Kp -----------------------------------------------

def test_window_clips_panels_but_not_the_base_value(plotter):
    ts = table(block("11001", "1", "2121", values=[0, 10, 20, 30, 40, 50]))
    _, ax = plotter.plot_by_stations(ts, start_time="2024-03-01 01:00", end_time=pd.Timestamp("2024-03-01 03:00"),
                                     figure_format="svg")
    line = ax[0].lines[0]
    assert list(line.get_ydata()) == [-15.0, -5.0, 5.0]
    assert ax[0].get_title().endswith("/base=25.0")
    assert list(ax[0].get_yticks()) == [-15.0, 0.0, 5.0]


def test_base_value_reads_as_python_writes_the_rounded_float32(plotter):
    ts = table(block("11001", "1", "2121", periods=2, values=[30.66, 30.74]))
    _, ax = plotter.plot_by_stations(ts, figure_format="svg")
    assert ax[0].get_title() == "北站/1/倾斜/base=30.7"


def test_daily_mean_values_draws_daily_medians(plotter):
    values = [1, 2, 10] + [4, 6, 100]
    ts = table(block("11001", "1", "2121", periods=6, freq="8h", values=values))
    _, ax = plotter.plot_by_stations(ts, daily_mean_values=True, set_zero=False, figure_format="svg")
    line = ax[0].lines[0]
    assert list(line.get_ydata()) == [2.0, 6.0]
    assert list(line.get_xdata()) == list(pd.DatetimeIndex(["2024-03-01", "2024-03-02"]).values)
    _, ax = plotter.plot_by_stations(ts, daily_mean_values=True, figure_format="svg")
    assert ax[0].get_title().endswith("/base=4.0") and list(ax[0].lines[0].get_ydata()) == [-2.0, 2.0]


def test_blank_panel_without_item_row_still_widens_the_kp_range(plotter, caplog):
    ts = table(block("11001", "1", "9999", start="2024-03-01 00:00", periods=48),
               block("11001", "1", "2121", start="2024-03-02 00:00", periods=3))
    fig, ax = plotter.plot_by_stations(ts, show_kp=True, kp_data=kp_table(), figure_format="svg")
    assert len(ax) == 3 and ax[-1].get_title().startswith("Kp")
    assert len(ax[0].lines) == 1 and len(ax[1].lines) == 0
    lo, hi = ax[-1].get_xlim()
    assert lo == pytest.approx(mdates.date2num(pd.Timestamp("2024-03-01 00:00")))
    assert hi == pytest.approx(mdates.date2num(pd.Timestamp("2024-03-02 23:00")))
    assert "未找到测项信息: 9999" in messages(caplog)


# --- rainfall -----------------------------------------------------------------

def rain(dates, values=None, tz=None):
    index = pd.DatetimeIndex(dates, tz=tz)
    values = np.arange(1, len(index) + 1, dtype=float) if values is None else values
    return pd.DataFrame({"OBSVALUE": values}, index=index)


def test_rainfall_stands_on_the_date_axis_of_the_item_panels(plotter):
    ts = table(block("11001", "1", "2121", start="2024-03-01", periods=72))
    days = ["2024-02-25", "2024-03-01", "2024-03-02", "2024-03-03"]
    fig, ax = plotter.plot_by_stations(ts, rainfall=rain(days), start_time="2024-03-01 12:00")
    assert os.path.exists("figures/11001_1.png")
    assert titles(ax) == ["北站/1/倾斜/base=35.5", "降雨量"]
    # bars at the dates, 0.8 day wide; the rainfall is never windowed
    assert bar_centres(ax[1]) == pytest.approx(list(mdates.date2num(pd.DatetimeIndex(days))))
    assert [p.get_width() for p in ax[1].patches] == pytest.approx([0.8] * 4)
    assert ax[1].containers[0].get_label() == "降雨量"
    assert ax[1].patches[0].get_facecolor() == pytest.approx((0, 0, 1, 0.5))
    assert ax[1].get_ylabel() == "mm" and ax[1].yaxis_inverted() and not ax[0].yaxis_inverted()
    # the shared x axis still shows the item panel's data
    lo, hi = ax[0].get_xlim()
    assert lo <= mdates.date2num(pd.Timestamp("2024-03-01 12:00")) and hi >= mdates.date2num(ts.index[-1])


def test_rainfall_only_figure_keeps_the_bar_plot_of_pandas(plotter):
    ts = table(block("11001", "1", "3215"))
    fig, ax = plotter.plot_by_stations(ts, rainfall=rain(["2024-03-01", "2024-03-02", "2024-03-03"]),
                                       figure_format="svg")
    assert ax.shape == (1,) and titles(ax) == ["降雨量"]
    assert bar_centres(ax[0]) == pytest.approx([0, 1, 2])
    assert [t.get_text() for t in ax[0].get_xticklabels()][0].startswith("2024-03-01")


def test_empty_rainfall_leaves_a_blank_panel(plotter):
    ts = table(block("11001", "1", "2121"), block("11001", "2", "3216"))
    plotter.plot_by_stations(ts, rainfall=rain([]), figure_format="svg")
    # a point without items still gets its (blank) rainfall figure
    assert plotter.saved.names() == ["11001_1", "11001_2"]
    first = plotter.saved.axes("11001_1")
    assert titles(first) == ["北站/1/倾斜/base=2.5", ""] and len(first[1].patches) == 0
    assert titles(plotter.saved.axes("11001_2")) == [""]


@pytest.mark.parametrize("tz, shift_hours", [(None, 0), ("UTC", 8), ("Asia/Tokyo", -1)])
def test_rainfall_under_kp_moves_onto_the_display_clock(plotter, tz, shift_hours):
    ts = table(block("11001", "1", "2121", periods=48))
    days = ["2024-03-01", "2024-03-02"]
    rainfall = rain(days, tz=tz)
    fig, ax = plotter.plot_by_stations(ts, rainfall=rainfall, show_kp=True, kp_data=kp_table(),
                                       figure_format="svg")
    pd.testing.assert_frame_equal(rainfall, rain(days, tz=tz))
    assert titles(ax)[1:] == ["降雨量", "Kp — GFZ Potsdam (CC BY 4.0)"]
    expected = pd.DatetimeIndex(days) + pd.Timedelta(hours=shift_hours)
    assert bar_centres(ax[1]) == pytest.approx(list(mdates.date2num(expected)))
    assert ax[1].get_ylabel() == "mm" and ax[1].get_xlabel() == ""


# --- table views ----------------------------------------------------------------

def drawn(p):
    """What the saved figures show: names, titles, every line's data, the
    markers and bars, and the x range."""
    def panel(a):
        return (a.get_title(), a.get_xlim(), [(list(ln.get_xdata()), list(ln.get_ydata())) for ln in a.lines],
                [c.get_offsets().tolist() for c in a.collections], [(b.get_x(), b.get_height()) for b in a.patches])
    return [(name, [panel(a) for a in axes]) for name, _, _, axes in p.saved]


def recording_plotter(folder):
    p = make_plotter(folder)
    p.saved = Saved()
    p._save_figure = lambda fig, filename, format: p.saved.append((filename, format, fig, fig.axes))
    return p


MIXED = table(
    block("22002", "2", "4112", periods=60, values=np.cos(np.arange(60) / 7) * 5),
    block("22002", "2", "2121", start="2024-03-01 06:00", periods=30),
    block("11001", "1", "3128", periods=50), block("11001", "1", "3215", periods=10),
    block("11001", "3", None, periods=5), block("11001", "3", "4211", periods=40, freq="30min"),
    block("999999", "1", "2121"), block(None, "1", "2121"),
)
MIXED_RAIN = rain(["2024-02-29", "2024-03-01", "2024-03-02", "2024-03-03"], tz="UTC")


@pytest.mark.parametrize("options", [
    {},
    {"rainfall": MIXED_RAIN, "show_kp": True, "kp_data": kp_table(), "end_time": "2024-03-02 06:00"},
    {"rainfall": MIXED_RAIN, "daily_mean_values": True, "set_zero": False, "plot_types": ["scatter"],
     "start_time": "2024-03-01 10:00", "color": "k"},
])
def test_draws_what_the_plain_route_draws(tmp_path, options):
    ours, route = recording_plotter(tmp_path / "a"), recording_plotter(tmp_path / "b")
    result = ours.plot_by_stations(MIXED, figure_format="svg", **options)
    stations_routes.plot_by_stations(route, MIXED, figure_format="svg", **options)
    assert drawn(ours) == drawn(route) and len(ours.saved) == 3
    assert result[0] is ours.saved[-1][2]


@pytest.mark.parametrize("step", [-1, 2, -2])
def test_views_of_the_table_draw_as_their_copies(tmp_path, step):
    ts = table(block("22002", "2", "4112", periods=12), block("11001", "1", "2121", periods=12),
               block("22002", "1", "2121", periods=12), block("11001", "1", "4211", periods=12))
    ts = ts.iloc[np.random.default_rng(5).permutation(len(ts))]
    view = ts.iloc[::step]
    fresh = pd.DataFrame({c: view[c].to_numpy().copy() for c in view.columns}, index=view.index.copy())
    results = []
    for frame in (view, fresh):
        p = recording_plotter(tmp_path / "lookup")
        p.plot_by_stations(frame, figure_format="svg")
        results.append(drawn(p))
    assert results[0] == results[1] and len(results[0]) == 3


# --- pd.NA codes ------------------------------------------------------------

NA_FORMS = na_forms(mix_every=2)


@pytest.mark.parametrize("form", NA_FORMS)
@pytest.mark.parametrize("chart, options", [
    ("plot_by_items", {}),
    ("plot_by_stations", {"rainfall": rain(["2024-03-01"])}),  # a point without items still gets its figure
])
def test_pd_na_codes_draw_what_none_codes_draw(tmp_path, caplog, chart, options, form):
    # A missing code in each column, between codes whose texts sort before
    # and after both "None" and "<NA>": the pd.NA table must give the None
    # table's figures, panels, file names, messages and result.
    none_table = table(
        block("11001", "1", "4112"), block("M1", "1", "4112"), block(None, "1", "4112"),
        block("11001", None, "4112"), block("11001", "M", "4112"), block("11001", "1", None),
        block("11001", "1", "2121"), block("M1", None, "2121"),
    )
    na_table = none_table.assign(**{c: NA_FORMS[form](none_table[c]) for c in ("STATIONID", "POINTID", "ITEMID")})
    runs = []
    for ts in (none_table, na_table):
        p = recording_plotter(tmp_path / "lookup")
        caplog.clear()
        result = getattr(p, chart)(ts, figure_format="svg", **options)
        records = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "plotting"]
        returned = result[0] is p.saved[-1][2] and titles(result[1])
        runs.append((drawn(p), records, returned))
    assert runs[1] == runs[0]
    # the missing codes did reach the places where they are listed
    names, texts = [name for name, _ in runs[0][0]], [m for _, m in runs[0][1]]
    if chart == "plot_by_stations":
        assert names == ["11001_1", "11001_None", "11001_M", "M1_1", "M1_None"]
    else:
        assert texts == ["未找到数据: 4112-11001-None", "未找到数据: 4112-None-1", "未找到测项信息: None",
                         "未找到数据: 2121-M1-None"]


# --- order of the work, texts of numeric codes, the Kp flag --------------------

def test_each_figure_is_saved_before_the_next_point_is_looked_at(plotter):
    # the items of the second station cannot be sorted (text and number):
    # the first station's figure is already written when that fails
    ts = table(block("11001", "1", "2121"), block("22002", "1", "2121"), block("22002", "1", 4112))
    with pytest.raises(TypeError, match="'<' not supported"):
        plotter.plot_by_stations(ts, figure_format="svg")
    assert plotter.saved.names() == ["11001_1"] and os.path.exists("figures/11001_1.svg")


def test_numeric_codes_read_as_python_writes_them(plotter):
    ts = table(block("11001", "1", "2121"))
    ts["POINTID"] = np.float32(0.1)
    annotations = {"11001": {"2121_0.1": [ANNOTATION]}}
    _, ax = plotter.plot_by_stations(ts, set_zero=False, annotations=annotations, figure_format="svg")
    assert plotter.saved.names() == ["11001_0.1"]
    assert ax[0].get_title() == "北站/0.1/倾斜" and [t.get_text() for t in ax[0].texts] == ["A"]


def test_kp_flag_adds_its_integer_value_in_panels(plotter):
    ts = table(block("11001", "1", "2121"))
    _, ax = plotter.plot_by_stations(ts, show_kp=2, kp_data=kp_table(), figure_format="svg")
    assert len(ax) == 3 and ax[-1].get_title().startswith("Kp") and ax[1].get_title() == ""
    assert plotter.saved[0][2].get_size_inches()[1] == pytest.approx(4.5)


@pytest.mark.parametrize("chart, options", [
    ("plot_by_stations", {}),
    ("plot_by_stations", {"set_zero": False, "reindex": True}),
    ("plot_by_stations", {"daily_mean_values": True}),
    ("plot_by_stations", {"show_kp": True, "kp_data": kp_table(), "show_mean": True, "show_std": True}),
    ("plot_by_items", {}),
    ("plot_by_items", {"set_zero": False, "reindex": True}),
    ("plot_by_items", {"show_kp": True, "kp_data": kp_table(), "show_mean": True, "show_std": True}),
])
def test_panel_tables_handed_to_the_own_step_draw_as_through_a_replaced_one(tmp_path, chart, options):
    # The charts let their own _process_data work on the panel table they
    # have just taken instead of a copy; a replaced step gets it as always.
    kept = MIXED.copy()
    results = []
    for replaced in (False, True):
        p = recording_plotter(tmp_path / "lookup")
        if replaced:
            p._process_data = lambda *args: TSPlotter._process_data(p, *args)
        getattr(p, chart)(MIXED, figure_format="svg", **options)
        results.append(drawn(p))
    assert results[0] == results[1] and results[0]
    pdt.assert_frame_equal(MIXED, kept)
