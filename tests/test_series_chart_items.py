"""TSPlotter.plot_by_items: figures, panels, skips, decorations, the
earthquake overlay and the Kp panel."""
import logging
import os

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib as mpl  # noqa: E402
import matplotlib.dates as mdates  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.collections import LineCollection, PathCollection  # noqa: E402

from kelvoreq import fetching  # noqa: E402
from kelvoreq.series_chart import TSPlotter  # noqa: E402
from tests.support import subproc  # noqa: E402

STATIONS = pd.DataFrame({"STATIONID": ["11001", "9001", "10001"], "STATIONNAME": ["甲台", "乙台", "丙台"],
                         "LONGITUDE": [116.0, 110.0, 100.0], "LATITUDE": [40.0, 30.0, 20.0]})
ITEMS = pd.DataFrame({"ITEMID": ["4112", "3128", 3128], "ITEMNAME": ["水位", "地电", "数字码"], "UNIT": ["m", "mV", "ms"]})



@pytest.fixture
def plotter(monkeypatch):
    tables = (STATIONS, pd.DataFrame(columns=["STATIONID", "POINTID", "POINTNAME"]), ITEMS)
    monkeypatch.setattr(fetching, "timeseries_info", lambda *a, **k: tables)
    return TSPlotter()


def rows(station, point, item, values, start="2024-03-01", freq="h"):
    n = len(values)
    index = pd.date_range(start, periods=n, freq=freq, name="STARTDATE")
    return pd.DataFrame({"OBSVALUE": np.asarray(values, dtype=np.float32), "STATIONID": [station] * n,
                         "POINTID": [point] * n, "ITEMID": [item] * n, "SAMPLERATE": ["60"] * n}, index=index)


def series(*parts):
    return pd.concat(parts).sort_index(kind="stable")


def records(caplog, level=logging.WARNING):
    return [r.getMessage() for r in caplog.records if r.name == "plotting" and r.levelno == level]


def saved(tmp_path):
    folder = tmp_path / "figures"
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


def date_num(text):
    return mdates.date2num(pd.Timestamp(text))


# --- figures, files and pairs ---------------------------------------------------

def test_pairs_sorted_as_texts_cut_into_figures_and_saved_in_order(plotter, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="plotting")
    parts = [rows(s, p, "4112", [1, 2]) for s in ["11001", "9001", "10001"] for p in ["1", "10", "2", "3", "4"]]
    fig, ax = plotter.plot_by_items(series(*parts), prefix="pre_", fig_label="_lab", figure_format="svg")
    saves = [m for m in records(caplog, logging.INFO) if m.startswith("Figure ")]
    assert saves == [f"Figure pre_4112_lab_{i}.svg has been saved to current folder." for i in (1, 2, 3)]
    assert saved(tmp_path) == ["pre_4112_lab_1.svg", "pre_4112_lab_2.svg", "pre_4112_lab_3.svg"]
    # The last figure: one panel, wrapped in a one-element array; closed.
    assert isinstance(ax, np.ndarray) and ax.shape == (1,) and ax[0].figure is fig
    assert not plt.fignum_exists(fig.number)
    assert ax[0].get_title() == "乙台/4/水位/base=1.5"  # "9001" sorts last


def test_first_figure_panel_order(plotter):
    parts = [rows(s, p, "4112", [1, 2]) for s, p in [("9001", "2"), ("10001", "1"), ("9001", "10")]]
    fig, ax = plotter.plot_by_items(series(*parts), figure_format="svg", set_zero=False)
    assert [a.get_title() for a in ax] == ["丙台/1/水位", "乙台/10/水位", "乙台/2/水位"]


def test_left_out_codes_and_items_without_lookup_row(plotter, tmp_path, caplog):
    ts = series(rows("11001", "1", "3128", [1]), rows("11001", "1", "3129", [1]), rows("11001", "1", "999999", [1]))
    assert plotter.plot_by_items(ts, figure_format="svg") == (None, None)
    assert saved(tmp_path) == [] and records(caplog) == []
    # Numbers are not left out; one without a lookup row is skipped with a warning.
    ts = series(rows("11001", "1", 3129, [1, 2]), rows("11001", "1", "4112", [1, 2]),
                rows("11001", "1", 3128, [1, 2]))
    plotter.plot_by_items(ts, figure_format="svg")
    assert records(caplog) == ["未找到测项信息: 3129"]
    assert saved(tmp_path) == ["3128_1.svg", "4112_1.svg"]


def test_number_of_subplots_zero_and_negative(plotter, tmp_path):
    ts = rows("11001", "1", "4112", [1, 2])
    with pytest.raises(ValueError):
        plotter.plot_by_items(ts, number_of_subplots=0)
    assert plotter.plot_by_items(ts, number_of_subplots=-1) == (None, None)
    assert saved(tmp_path) == []


# --- panels -----------------------------------------------------------------------

def test_titles_base_window_and_ticks(plotter, caplog):
    ts = series(rows("11001", "1", "4112", [1, 3, 8, 20], start="2024-03-01 00:00"),
                rows(99999, 2.0, "4112", [5, 5], start="2024-03-01 00:00"))
    fig, ax = plotter.plot_by_items(ts, figure_format="svg", start_time="2024-03-01 01:00",
                                    end_time=pd.Timestamp("2024-03-01 02:00"))
    # The base value comes from all rows of the pair; both bounds are kept.
    assert ax[0].get_title() == "甲台/1/水位/base=10.5"
    line = ax[0].lines[0]
    assert list(line.get_xdata()) == list(pd.date_range("2024-03-01 01:00", periods=2, freq="h").values)
    assert list(line.get_ydata()) == [-7.5, -2.5] and line.get_ydata().dtype == np.float32
    assert line.get_label() == "甲台/1/水位/base=10.5"
    assert list(ax[0].get_yticks()) == [-7.5, 0, -2.5]
    assert ax[0].get_ylabel() == "m"
    # A station without a lookup row shows its code; numbers show as numbers.
    assert ax[1].get_title() == "99999/2.0/水位/base=5.0"

    fig, ax = plotter.plot_by_items(ts, set_zero=False, figure_format="svg")
    assert ax[0].get_title() == "甲台/1/水位" and list(ax[0].get_yticks()) == [1, 10.5, 20]


def test_skips_and_their_warnings(plotter, caplog):
    ts = series(rows("11001", "1", "4112", [1, 2]), rows(np.nan, "1", "4112", [1, 2]),
                rows("9001", "1", "4112", [np.nan, np.nan]),
                rows("10001", "1", "4112", [1, 2], start="2023-01-01"))
    fig, ax = plotter.plot_by_items(ts, figure_format="svg", start_time="2024-01-01")
    # Pairs in text order: 10001, 11001, 9001, nan.
    assert records(caplog) == ["10001-1 数据为空!", "9001-1 数据为空!", "未找到数据: 4112-nan-1"]
    assert [len(a.lines) for a in ax] == [0, 1, 0, 0]
    assert ax[1].get_title().startswith("甲台/1/") and ax[3].get_title() == ""


def test_plot_types_and_drawing_options(plotter, caplog):
    parts = [rows("11001", p, "4112", [1, 2, 4]) for p in "1234"]
    fig, ax = plotter.plot_by_items(series(*parts), number_of_subplots=2, plot_types=["stem", "scatter"],
                                    figure_format="svg", color="purple", remove_peaks_steps=3)
    assert records(caplog) == ["remove_peaks_steps is not a matplotlib plotting option; the value was ignored."]
    assert any(isinstance(c, LineCollection) for c in ax[0].collections)
    assert all(line.get_label().startswith("_") for line in ax[0].lines)
    (points,) = [c for c in ax[1].collections if isinstance(c, PathCollection)]
    assert points.get_offsets().shape == (3, 2) and points.get_label().startswith("_")

    fig, ax = plotter.plot_by_items(series(*parts), plot_type="bar", figure_format="svg", color="purple")
    assert [a.lines[0].get_color() for a in ax] == ["purple"] * 4
    with pytest.raises(TypeError, match="label"):
        plotter.plot_by_items(series(*parts), figure_format="svg", label="x")


def test_annotations_under_item_and_pair_keys(plotter):
    ts = series(rows("11001", "1", "4112", [1, 2]), rows("9001", "1", "4112", [1, 2]))
    notes = {"4112": {"11001_1": [{"text": "a", "x": pd.Timestamp("2024-03-01"), "y": 0}]}, "other": {}}
    fig, ax = plotter.plot_by_items(ts, annotations=notes, figure_format="svg")
    assert [[t.get_text() for t in a.texts] for a in ax] == [["a"], []]


# --- the shared time axis -------------------------------------------------------------

def test_line_and_stem_panels_share_one_date_axis(plotter):
    # A complete regular index (a frequency pandas would put in period units).
    ts = series(rows("11001", "1", "4112", np.arange(48), freq="h"), rows("9001", "1", "4112", np.arange(48)))
    fig, ax = plotter.plot_by_items(ts, reindex=True, plot_types=["stem"], figure_format="svg")
    lo, hi = ax[1].get_xlim()
    assert lo <= date_num("2024-03-01") and hi >= date_num("2024-03-02 23:00")
    assert ax[0].get_xlim() == (lo, hi)
    assert [x.astype("M8[ns]") for x in ax[1].lines[0].get_xdata()[[0, -1]]] == \
        list(pd.DatetimeIndex(["2024-03-01", "2024-03-02 23:00"]).values)
    # On the date axis the labels of the line panel are turned as pandas
    # turns date labels, although the index is regular.
    assert {(t.get_rotation(), t.get_horizontalalignment()) for t in ax[1].get_xticklabels()} == {(30, "right")}


def test_zone_aware_times_are_shown_on_their_own_clock(plotter):
    ts = series(rows("11001", "1", "4112", np.arange(30.0)), rows("9001", "1", "4112", np.arange(30.0)))
    ts.index = ts.index.tz_localize("Asia/Shanghai")
    fig, ax = plotter.plot_by_items(ts, set_zero=False, plot_types=["line", "stem"], figure_format="svg")
    # The same panels drawn from the times of the index: the date axis then
    # reads the zone from them and labels the local clock.
    ref, ref_ax = plt.subplots(figsize=(10, 3), nrows=2, sharex=True)
    plt.subplots_adjust(hspace=0.5)
    ref_ax[0].plot(ts.index[ts["STATIONID"] == "11001"], np.arange(30.0))
    ref_ax[1].stem(ts.index[ts["STATIONID"] == "9001"], np.arange(30.0), linefmt="b-", markerfmt=" ", basefmt=" ")
    assert [str(a.xaxis.get_units()) for a in ax] == ["Asia/Shanghai"] * 2
    fig.canvas.draw()
    ref.canvas.draw()
    labels = [t.get_text() for t in ax[1].get_xticklabels()]
    assert labels == [t.get_text() for t in ref_ax[1].get_xticklabels()] and labels[0] == "03-01 00"
    assert ax[0].get_xlim() == ref_ax[0].get_xlim()


# --- date labels without the Kp panel ------------------------------------------

def hourly(station, days):
    """A sample every hour across `days` days, one hour missing: an irregular
    index, which pandas' column plotting draws on a date axis, the axis the
    chart draws every line on."""
    frame = rows(station, "1", "4112", np.sin(np.arange(days * 24 + 1) / 5.0))
    return frame.drop(frame.index[days * 8])


def column_plotted(frames, kinds=("line", "line"), **options):
    """The chart's panels with the lines drawn by pandas' column plotting, on
    a figure laid out as the chart's."""
    fig, ax = plt.subplots(figsize=(10, 1.5 * len(frames)), nrows=len(frames), ncols=1, sharex=True)
    plt.subplots_adjust(hspace=0.5)
    for panel, frame, kind in zip(ax, frames, kinds):
        if kind == "stem":
            panel.stem(frame.index, frame["OBSVALUE"], linefmt="b-", markerfmt=" ", basefmt=" ")
        else:
            frame["OBSVALUE"].plot(ax=panel, **options)
    return fig, ax


def drawn(fig):
    """Draws the figure (closed by the chart or not) on a canvas of its own;
    returns the renderer."""
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    return canvas.get_renderer()


def tick_labels(axis):
    """The axis' shown tick labels: text, rotation, alignment and size."""
    return [(t.get_text(), t.get_rotation(), t.get_horizontalalignment(), t.get_fontsize())
            for t in axis.get_ticklabels() if t.get_text()]


def slant_gaps(panel, renderer):
    """For each two neighbouring x tick labels as drawn: the distance between
    their lines of text across the slant, and the height of the right one."""
    edges = []
    for label in (t for t in panel.get_xticklabels() if t.get_text()):
        box = label.get_window_extent(renderer)
        angle = np.radians(label.get_rotation())
        c, s = np.cos(angle), np.sin(angle)
        # A text w wide and h high, turned by the angle, fills a box w·c + h·s
        # wide and w·s + h·c high; the foot of its text runs from
        # (x0 + h·s, y0) in the direction (c, s).
        height = (box.height * c - box.width * s) / (c * c - s * s)
        edges.append((np.array([box.x0 + height * s, box.y0]), height, np.array([-s, c])))
    return [(float(normal @ (left - right)), height) for (left, _, normal), (right, height, _) in
            zip(edges, edges[1:])]


@pytest.mark.parametrize("days", [2, 10, 20, 30])
def test_date_labels_are_turned_as_column_plotting_turns_them(plotter, days):
    frames = [hourly("11001", days), hourly("9001", days)]
    fig, ax = plotter.plot_by_items(series(*frames), figure_format="svg")
    ref, ref_ax = column_plotted(frames)
    renderer = drawn(fig)
    drawn(ref)
    labels = tick_labels(ax[-1].xaxis)
    assert labels == tick_labels(ref_ax[-1].xaxis) and len(labels) >= 5
    assert {label[1:3] for label in labels} == {(30, "right")}
    assert tick_labels(ax[0].xaxis) == []  # hidden by the shared axis
    assert fig.subplotpars.bottom == ref.subplotpars.bottom == 0.2
    # The boxes of turned labels overlap by design: neighbours are compared
    # across the slant.
    gaps = slant_gaps(ax[-1], renderer)
    assert len(gaps) == len(labels) - 1 and all(gap >= height > 0 for gap, height in gaps)


LABEL_CASES = {
    # options, panel kinds, dates, Matplotlib settings; the bottom labels'
    # (rotation, alignment), the x label size (None: as set), the bottom margin
    "rot and fontsize are read for the labels": (
        {"rot": 45, "fontsize": 7, "color": "k"}, ("line", "line"), True, {}, {(45, "right")}, 7, 0.2),
    "rot 0 keeps the right alignment": (
        {"rot": 0}, ("line", "line"), True, {}, {(0, "right")}, None, 0.2),
    "a stem panel at the bottom keeps its labels": (
        {}, ("line", "stem"), True, {}, {(0, "center")}, None, 0.2),
    "constrained layout keeps its margins": (
        {}, ("line", "line"), True, {"figure.constrained_layout.use": True}, {(30, "right")}, None, None),
    "no dates, nothing turned": (
        {}, ("line", "line"), False, {}, {(0, "center")}, None, None),
}


@pytest.mark.parametrize("case", LABEL_CASES)
def test_label_options_and_layouts_as_column_plotting_takes_them(plotter, case):
    options, kinds, dates, settings, turned, size, bottom = LABEL_CASES[case]
    frames = [hourly("11001", 10), hourly("9001", 10)]
    if not dates:
        frames = [frame.reset_index(drop=True) for frame in frames]
    with mpl.rc_context(settings):
        fig, ax = plotter.plot_by_items(series(*frames), plot_types=list(kinds), figure_format="svg", **options)
        ref, ref_ax = column_plotted(frames, kinds, **options)
        default_bottom = mpl.rcParams["figure.subplot.bottom"]
    drawn(fig)
    drawn(ref)
    labels = tick_labels(ax[-1].xaxis)
    assert labels == tick_labels(ref_ax[-1].xaxis) and {label[1:3] for label in labels} == turned
    assert fig.subplotpars.bottom == ref.subplotpars.bottom == (default_bottom if bottom is None else bottom)
    if size is not None:
        assert {label[3] for label in labels + tick_labels(ax[0].yaxis)} == {size}
        assert ax[0].lines[0].get_color() == "k"


def catalogue_line(time, lat, lon, magnitude, name):
    return f"{time:14s} {lat:>6s}{lon:>6s} {magnitude:>4s}{'':7s}{name}\n"


CATALOGUE = (catalogue_line("20240301103000", "40.10", "116.10", "5.1", "近处地震")
             + catalogue_line("20240301113000", "20.00", "100.00", "6.0", "远处地震")
             + catalogue_line("20240401103000", "40.10", "116.10", "5.1", "范围外"))


def test_catalogue_read_once_and_markers_in_view(plotter, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger="plotting")
    path = tmp_path / "catalogue.txt"
    path.write_text(CATALOGUE)
    from kelvoreq import seismo
    reads = []
    real = seismo.read_seismo
    monkeypatch.setattr(seismo, "read_seismo", lambda p: reads.append(p) or real(p))
    ts = series(rows("11001", "1", "4112", np.arange(24.0)), rows("11001", "1", "4113", np.arange(24.0)),
                rows("55555", "1", "4112", np.arange(24.0)))
    plotter.items_table = pd.concat([ITEMS, pd.DataFrame({"ITEMID": ["4113"], "ITEMNAME": ["水温"], "UNIT": ["C"]})])
    fig, ax = plotter.plot_by_items(ts, figure_format="svg", seismo_dir=str(path))
    assert reads == [str(path)]
    assert records(caplog, logging.INFO)[0] == "成功读取地震目录: " + str(path)
    twin = [a for a in fig.axes if a not in list(ax)]
    assert len(twin) == 1
    (quakes,) = twin[0].collections
    (x, y), = quakes.get_offsets()
    lo, hi = twin[0].get_xlim()
    assert lo <= x <= hi and x == date_num("2024-03-01 10:30")
    assert twin[0].get_ylim()[0] <= y <= twin[0].get_ylim()[1]


def test_bad_catalogue_is_logged_and_the_chart_saved(plotter, tmp_path, caplog):
    fig, ax = plotter.plot_by_items(rows("11001", "1", "4112", [1, 2]), figure_format="svg",
                                    seismo_dir=str(tmp_path / "missing.txt"))
    (error,) = records(caplog, logging.ERROR)
    assert error.startswith("读取地震目录出错: ") and "missing.txt" in error
    assert saved(tmp_path) == ["4112_1.svg"]


def test_a_code_label_on_two_columns_fails_at_the_grouping(plotter, tmp_path, caplog):
    ts = rows("11001", "1", "4112", [1, 2])
    ts = pd.concat([ts, ts[["STATIONID"]]], axis=1)
    with pytest.raises(ValueError, match="^Grouper for 'STATIONID' not 1-dimensional$"):
        plotter.plot_by_items(ts, figure_format="svg", seismo_dir=str(tmp_path / "missing.txt"))
    # The catalogue step comes first.
    assert [m.split(":")[0] for m in records(caplog, logging.ERROR)] == ["读取地震目录出错"]
    assert saved(tmp_path) == []


@pytest.mark.parametrize("missing", [None, pd.NA])
def test_a_missing_item_code_without_a_station_column_fails_at_the_grouping(plotter, tmp_path, caplog, missing):
    # The item list is taken from the item column alone then; a pd.NA there
    # reaches the left-out codes as None does.
    ts = series(rows("11001", "1", "4112", [1, 2]), rows("11001", "1", missing, [3, 4])).drop(columns="STATIONID")
    ts["ITEMID"] = ts["ITEMID"].astype("string" if missing is pd.NA else object)
    with pytest.raises(KeyError, match="STATIONID"):
        plotter.plot_by_items(ts, figure_format="svg", seismo_dir=str(tmp_path / "missing.txt"))
    assert [m.split(":")[0] for m in records(caplog, logging.ERROR)] == ["读取地震目录出错"]


def test_overlay_errors_are_logged_per_panel(plotter, tmp_path, caplog):
    path = tmp_path / "catalogue.txt"
    path.write_text(CATALOGUE)
    ts = rows("11001", "1", "4112", np.arange(24.0))
    ts.index = ts.index.tz_localize("UTC")  # aware times against the naive catalogue
    fig, ax = plotter.plot_by_items(ts, figure_format="svg", seismo_dir=str(path))
    (error,) = records(caplog, logging.ERROR)
    assert error.startswith("处理地震数据时出错: ")
    assert len(ax[0].lines) == 1


def test_seismo_is_imported_only_for_an_overlay(suite_home, tmp_path):
    code = (
        "import json, sys\n"
        "from unittest import mock\n"
        "import pandas as pd\n"
        "from kelvoreq import fetching, series_chart\n"
        "t = (pd.DataFrame({'STATIONID': ['1'], 'STATIONNAME': ['a'], 'LONGITUDE': [1.0], 'LATITUDE': [1.0]}),\n"
        "     None, pd.DataFrame({'ITEMID': ['4112'], 'ITEMNAME': ['b'], 'UNIT': ['m']}))\n"
        "fetching.timeseries_info = lambda *a, **k: t\n"
        "ts = pd.DataFrame({'OBSVALUE': [1.0, 2.0], 'STATIONID': '1', 'POINTID': '1', 'ITEMID': '4112'},\n"
        "                  index=pd.date_range('2024-01-01', periods=2, freq='h'))\n"
        "p = series_chart.TSPlotter()\n"
        "p.plot_by_items(ts, figure_format='svg')\n"
        "before = 'kelvoreq.seismo' in sys.modules\n"
        "p.plot_by_items(ts, figure_format='svg', seismo_dir='nowhere.txt')\n"
        "print(json.dumps([before, 'kelvoreq.seismo' in sys.modules]))\n"
    )
    out, _ = subproc.run_fresh(code, home=suite_home, cwd=str(tmp_path), env={"MPLBACKEND": "Agg"})
    assert out == [False, True]


# --- with the Kp panel ------------------------------------------------------------


def test_kp_panel_under_every_figure(plotter, kp_server, tmp_path, caplog):
    kp_server.reply({"datetime": ["2024-03-01T00:00:00Z", "2024-03-01T03:00:00Z", "2024-03-01T06:00:00Z"],
                  "Kp": [2.0, 4.3, 6.0], "status": ["def"] * 3})
    parts = [rows("11001", p, "4112", [1, 3, 8, 20], start="2024-03-01 08:00") for p in "123"]
    fig, ax = plotter.plot_by_items(series(*parts), number_of_subplots=2, show_kp=True, figure_format="svg",
                                    start_time="2024-03-01 09:00", xlabel="时间", color="k")
    (request,) = kp_server.requests
    assert dict(request["query"])["start"] == "2024-03-01T00:00:00Z"
    assert saved(tmp_path) == ["4112_1.svg", "4112_2.svg"]
    assert len(ax) == 2 and ax[-1].get_title() == "Kp — GFZ Potsdam (CC BY 4.0)"
    # The window applies before the base value under Kp; lines through the
    # axes' own plot, with the drawing options.
    assert ax[0].get_title() == "甲台/3/水位/base=11.5" and ax[0].lines[0].get_color() == "k"
    assert [b.get_height() for b in ax[-1].patches] == [2.0, 4.3]  # local 08:00 and 11:00
    assert ax[0].get_xlim() == (date_num("2024-03-01 09:00"), date_num("2024-03-01 11:00"))
    assert ax[0].get_xlabel() == "" and ax[-1].get_xlabel() == "时间"
    assert records(caplog) == []


def test_kp_charts_keep_their_concise_date_labels(plotter):
    table = pd.DataFrame({"Kp": [3.0], "status": ["def"]}, index=pd.DatetimeIndex(["2024-03-02"], tz="UTC"))
    fig, ax = plotter.plot_by_items(series(hourly("11001", 10), hourly("9001", 10)), show_kp=True,
                                    kp_data=table, figure_format="svg")
    drawn(fig)
    assert isinstance(ax[-1].xaxis.get_major_formatter(), mdates.ConciseDateFormatter)
    labels = tick_labels(ax[-1].xaxis)
    assert len(labels) >= 5 and {label[1:3] for label in labels} == {(0, "center")}
    assert [tick_labels(a.xaxis) for a in ax[:-1]] == [[], []]
    assert fig.subplotpars.bottom == mpl.rcParams["figure.subplot.bottom"]


def test_figure_without_drawn_panels_is_saved_with_the_kp_note(plotter, kp_server, tmp_path, caplog):
    ts = rows("11001", "1", "4112", [np.nan, np.nan])
    table = pd.DataFrame({"Kp": [3.0], "status": ["def"]}, index=pd.DatetimeIndex(["2024-03-01"], tz="UTC"))
    fig, ax = plotter.plot_by_items(ts, show_kp=True, kp_data=table, figure_format="svg")
    assert saved(tmp_path) == ["4112_1.svg"] and kp_server.requests == []
    assert records(caplog) == ["11001-1 数据为空!", "No valid Kp data in the figure time range"]
    assert len(ax[0].lines) == 0 and [t.get_text() for t in ax[1].texts] == ["无数据"]
    assert ax[1].get_xlim() == (0.0, 1.0) and len(ax[1].patches) == 0  # no x range set


def test_kp_with_invalid_index_fails_before_any_file(plotter, kp_server, tmp_path):
    ts = rows("11001", "1", "4112", [1, 2]).reset_index(drop=True)
    with pytest.raises(ValueError, match="Kp plotting requires a valid DatetimeIndex"):
        plotter.plot_by_items(ts, show_kp=True)
    assert saved(tmp_path) == [] and kp_server.requests == [] and plt.get_fignums() == []


def test_kp_window_without_rows_draws_nothing(plotter, kp_server, tmp_path):
    ts = rows("11001", "1", "4112", [1, 2])
    assert plotter.plot_by_items(ts, show_kp=True, end_time="2020-01-01") == (None, None)
    assert saved(tmp_path) == [] and kp_server.requests == []


def test_png_output(plotter, tmp_path):
    ts = series(rows("11001", "1", "4112", np.sin(np.arange(200) / 9.0), freq="min"))
    plotter.plot_by_items(ts, show_mean=True, show_std=True, fig_height=1.0)
    png = tmp_path / "figures" / "4112_1.png"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_signatures_and_documentation():
    import inspect
    assert str(inspect.signature(TSPlotter.plot_by_items)) == (
        "(self, ts, prefix='', set_zero=True, fig_label='', number_of_subplots=7, invert_y=False, reindex=False, "
        "fig_height=1.5, plot_type='line', plot_types=None, show_mean=False, show_std=False, std_multiplier=2.0, "
        "annotations=None, figure_format='png', seismo_dir=None, seismo_filters=None, start_time=None, "
        "end_time=None, xlabel='', show_kp=False, kp_data=None, time_timezone='Asia/Shanghai', **kwargs)")
    assert TSPlotter.plot_by_items.__doc__ == "根据测项绘图"
    assert str(inspect.signature(TSPlotter._prepare_kp)) == "(self, ts, kp_data, time_timezone, start_time, end_time)"
    assert str(inspect.signature(TSPlotter._draw_kp)) == "(self, axes, indices, error, bounds, time_timezone, xlabel)"
    assert TSPlotter._prepare_kp.__doc__ is None and TSPlotter._draw_kp.__doc__ is None


def test_operations_are_reached_through_the_object(plotter, tmp_path):
    calls = []

    class Traced(TSPlotter):
        def _process_data(self, *args):
            calls.append("_process_data")
            return super()._process_data(*args)

        def _save_figure(self, fig, filename, fmt):
            calls.append(("_save_figure", filename, fmt))
            return super()._save_figure(fig, filename, fmt)

    plotter.__class__ = Traced
    plotter.plot_by_items(rows("11001", "1", "4112", [1, 2]), figure_format="svg")
    assert calls == ["_process_data", ("_save_figure", "4112_1", "svg")]
