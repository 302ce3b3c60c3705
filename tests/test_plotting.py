import inspect
import os

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from kelvoreq import chart_utils, plotting, series_chart, yearly_chart  # noqa: E402
from tests.support.subproc import run_fresh  # noqa: E402

EXPORTS = ["TSPlotter", "calculate_stats", "create_figures_folder", "font_suptitle", "font_title", "font_unit",
           "font_xlabel", "get_freq_str", "legend_font", "plot_annual_comparison", "plot_by_items",
           "plot_by_stations", "reindex_df_by_interval"]
COMPAT_DOC = "向后兼容的函数，使用 TSPlotter 类实现。"



def test_export_list_and_re_exports():
    assert plotting.__all__ == EXPORTS
    for name in EXPORTS:
        assert hasattr(plotting, name), name
    assert plotting.TSPlotter is series_chart.TSPlotter
    assert plotting.plot_annual_comparison is yearly_chart.plot_annual_comparison
    for name in ["calculate_stats", "create_figures_folder", "font_suptitle", "font_title", "font_unit",
                 "font_xlabel", "get_freq_str", "legend_font", "reindex_df_by_interval"]:
        assert getattr(plotting, name) is getattr(chart_utils, name), name
    namespace = {}
    exec("from kelvoreq.plotting import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(EXPORTS)


def test_entry_point_signatures():
    assert str(inspect.signature(plotting.plot_by_items)) == (
        "(ts, conn=None, prefix='', set_zero=True, fig_label='', number_of_subplots=7, invert_y=False, "
        "my_reindex=False, fig_height=1.5, plot_type='line', plot_types=None, xlabel='', metadata_dir=None, "
        "refresh_metadata=False, show_kp=False, kp_data=None, time_timezone='Asia/Shanghai', **kwargs)")
    assert str(inspect.signature(plotting.plot_by_stations)) == (
        "(ts, conn=None, prefix='', set_zero=True, fig_label='', daily_mean_values=False, invert_y=False, "
        "figure_format='png', my_reindex=False, fig_height=1.5, rainfall=None, plot_type='line', plot_types=None, "
        "xlabel='', metadata_dir=None, refresh_metadata=False, show_kp=False, kp_data=None, "
        "time_timezone='Asia/Shanghai', **kwargs)")
    assert plotting.plot_by_items.__doc__ == plotting.plot_by_stations.__doc__ == COMPAT_DOC


def test_import_loads_the_chart_side_and_touches_nothing_else(suite_home, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    # A file where the lookup cache folder would be: any read of the cache
    # would fail the import.
    (home / ".kelvor").write_text("not a folder")
    result, _ = run_fresh("""
        import json, sys
        started, touched = [], []

        class Watch:
            def find_spec(self, name, path=None, target=None):
                if name.startswith("kelvoreq."):
                    started.append(name[len("kelvoreq."):])
                return None

        def audit(event, args):
            # Libraries probe the host at import (its name, an IPv6 bind):
            # only a connection or a name look-up would reach the network.
            if event in ("socket.connect", "socket.getaddrinfo", "socket.sendto", "sqlite3.connect") or (
                    event == "open" and isinstance(args[0], str) and ".kelvor" in args[0]):
                touched.append(event)

        sys.meta_path.insert(0, Watch())
        sys.addaudithook(audit)
        import kelvoreq.plotting
        import kelvoreq.plotting as again
        print(json.dumps([started, touched, "kelvoreq.seismo" in sys.modules, again is kelvoreq.plotting]))
    """, home, env={"MPLBACKEND": "Agg"})
    started, touched, seismo_loaded, same = result
    assert started[:5] == ["plotting", "yearly_chart", "postprocessing", "journal_setup", "chart_utils"]
    assert started[5] == "series_chart"
    assert set(started[6:]) == {"fetching", "lookup_store", "cleaning", "export", "kp"}
    assert started.index("fetching") < started.index("kp")
    assert touched == [] and seismo_loaded is False and same
    assert (home / ".kelvor").read_text() == "not a folder"


# --- forwarding -----------------------------------------------------------------

class Plotter:
    """Stands in for TSPlotter: the chart operations have the plotter's own
    parameter lists, so each call is bound as the real one would be."""

    made = []
    result = ("figure", "axes")

    def __init__(self, *args, **kwargs):
        self.init = (args, kwargs)
        self.calls = []
        Plotter.made.append(self)

    def set_stats_style(self, **kwargs):
        self.calls.append(("set_stats_style", kwargs))

    def plot_by_items(self, ts, prefix="", set_zero=True, fig_label="", number_of_subplots=7, invert_y=False,
                      reindex=False, fig_height=1.5, plot_type="line", plot_types=None, show_mean=False,
                      show_std=False, std_multiplier=2.0, annotations=None, figure_format="png", seismo_dir=None,
                      seismo_filters=None, start_time=None, end_time=None, xlabel="", show_kp=False, kp_data=None,
                      time_timezone="Asia/Shanghai", **kwargs):
        self.calls.append(("plot_by_items", _bound(self.plot_by_items, locals())))
        return self.result

    def plot_by_stations(self, ts, prefix="", set_zero=True, fig_label="", daily_mean_values=False,
                         invert_y=False, figure_format="png", reindex=False, fig_height=1.5, rainfall=None,
                         plot_type="line", plot_types=None, show_mean=False, show_std=False, std_multiplier=2.0,
                         annotations=None, seismo_dir=None, seismo_filters=None, start_time=None, end_time=None,
                         xlabel="", show_kp=False, kp_data=None, time_timezone="Asia/Shanghai", **kwargs):
        self.calls.append(("plot_by_stations", _bound(self.plot_by_stations, locals())))
        return self.result


def _bound(method, values):
    names = list(inspect.signature(method).parameters)
    return {name: values[name] for name in names}


@pytest.fixture
def plotter(monkeypatch):
    Plotter.made = []
    monkeypatch.setattr(plotting, "TSPlotter", Plotter)
    return Plotter


ITEM_DEFAULTS = dict(prefix="", set_zero=True, fig_label="", number_of_subplots=7, invert_y=False, reindex=False,
                     fig_height=1.5, plot_type="line", plot_types=None, show_mean=False, show_std=False,
                     std_multiplier=2.0, annotations=None, figure_format="png", seismo_dir=None, seismo_filters=None,
                     start_time=None, end_time=None, xlabel="", show_kp=False, kp_data=None,
                     time_timezone="Asia/Shanghai", kwargs={})
STATION_DEFAULTS = dict(prefix="", set_zero=True, fig_label="", daily_mean_values=False, invert_y=False,
                        figure_format="png", reindex=False, fig_height=1.5, rainfall=None, plot_type="line",
                        plot_types=None, show_mean=False, show_std=False, std_multiplier=2.0, annotations=None,
                        seismo_dir=None, seismo_filters=None, start_time=None, end_time=None, xlabel="",
                        show_kp=False, kp_data=None, time_timezone="Asia/Shanghai", kwargs={})
TS = pd.DataFrame({"OBSVALUE": [1.0]})
CONN = object()
KP = pd.DataFrame({"Kp": [1.0]})


@pytest.mark.parametrize("call, init, changes", [
    (lambda f: f(TS), ((None,), {"metadata_dir": None, "refresh_metadata": False}), {}),
    (lambda f: f(TS, CONN, "p_", False, "(a)", 3, True, True, 2.5, "scatter", {0: "bar"}, "时间", "cache", True,
                 True, KP, "UTC"),
     ((CONN,), {"metadata_dir": "cache", "refresh_metadata": True}),
     dict(prefix="p_", set_zero=False, fig_label="(a)", number_of_subplots=3, invert_y=True, reindex=True,
          fig_height=2.5, plot_type="scatter", plot_types={0: "bar"}, xlabel="时间", show_kp=True, kp_data=KP,
          time_timezone="UTC")),
    (lambda f: f(ts=TS, conn=CONN, my_reindex=True, refresh_metadata=True, figure_format="pdf", show_mean=True,
                 seismo_dir="eq.txt", start_time="2024-01-01", mean_color="k", colour="x"),
     ((CONN,), {"metadata_dir": None, "refresh_metadata": True}),
     dict(reindex=True, figure_format="pdf", show_mean=True, seismo_dir="eq.txt", start_time="2024-01-01",
          kwargs={"mean_color": "k", "colour": "x"})),
])
def test_items_forwarding(plotter, call, init, changes):
    assert call(plotting.plot_by_items) == ("figure", "axes")
    [made] = plotter.made
    assert made.init == init
    assert made.calls[0] == ("set_stats_style", {"mean_color": "blue", "std_color": "green"})
    name, bound = made.calls[1]
    assert name == "plot_by_items" and bound.pop("ts") is TS
    assert bound == {**ITEM_DEFAULTS, **changes}


@pytest.mark.parametrize("call, init, changes", [
    (lambda f: f(TS), ((None,), {"metadata_dir": None, "refresh_metadata": False}), {}),
    (lambda f: f(TS, CONN, "p_", False, "(b)", True, True, "pdf", True, 3.0, "rain", "bar", ["line"], "日期",
                 "cache", True, True, KP, "UTC"),
     ((CONN,), {"metadata_dir": "cache", "refresh_metadata": True}),
     dict(prefix="p_", set_zero=False, fig_label="(b)", daily_mean_values=True, invert_y=True, figure_format="pdf",
          reindex=True, fig_height=3.0, rainfall="rain", plot_type="bar", plot_types=["line"], xlabel="日期",
          show_kp=True, kp_data=KP, time_timezone="UTC")),
    (lambda f: f(TS, figure_format="svg", my_reindex=True, annotations={"11001": []}, std_color="k"),
     ((None,), {"metadata_dir": None, "refresh_metadata": False}),
     dict(figure_format="svg", reindex=True, annotations={"11001": []}, kwargs={"std_color": "k"})),
])
def test_stations_forwarding(plotter, call, init, changes):
    assert call(plotting.plot_by_stations) == ("figure", "axes")
    [made] = plotter.made
    assert made.init == init
    assert made.calls[0] == ("set_stats_style", {"mean_color": "blue", "std_color": "green"})
    name, bound = made.calls[1]
    assert name == "plot_by_stations" and bound.pop("ts") is TS
    assert bound == {**STATION_DEFAULTS, **changes}


def test_a_new_plotter_per_call_and_the_result_as_it_comes(plotter, monkeypatch):
    monkeypatch.setattr(Plotter, "result", (None, None))
    assert plotting.plot_by_items(TS) == (None, None)
    assert plotting.plot_by_stations(TS) == (None, None)
    assert len(plotter.made) == 2 and plotter.made[0] is not plotter.made[1]


@pytest.mark.parametrize("function", [plotting.plot_by_items, plotting.plot_by_stations])
def test_reindex_by_keyword_is_given_twice(plotter, function):
    with pytest.raises(TypeError, match="got multiple values for argument 'reindex'"):
        function(TS, reindex=True)


@pytest.mark.parametrize("function", [plotting.plot_by_items, plotting.plot_by_stations])
def test_missing_lookup_cache_stops_before_drawing(tmp_path, function):
    folder = tmp_path / "no-cache"
    with pytest.raises(RuntimeError) as raised:
        function(TS, metadata_dir=str(folder))
    assert str(raised.value) == ("未找到本地元数据缓存，请先联网执行 refresh_lookup_store()。缓存目录: "
                                 + str(folder.resolve()))
    assert isinstance(raised.value.__cause__, FileNotFoundError)
    assert plt.get_fignums() == []


# --- through the real plotter ---------------------------------------------------

@pytest.fixture
def lookup(monkeypatch):
    from kelvoreq import fetching

    tables = (pd.DataFrame({"STATIONID": ["11001"], "STATIONNAME": ["甲台"], "LONGITUDE": [116.0],
                            "LATITUDE": [40.0]}),
              pd.DataFrame({"STATIONID": ["11001"], "POINTID": ["1"], "POINTNAME": ["一"]}),
              pd.DataFrame({"ITEMID": ["4112", "3128"], "ITEMNAME": ["静水位", "供电电流"], "UNIT": ["m", "mA"]}))
    calls = []
    monkeypatch.setattr(fetching, "timeseries_info", lambda *a, **k: calls.append((a, k)) or tables)
    return calls


def series(item):
    index = pd.date_range("2024-03-01", periods=48, freq="h", name="STARTDATE")
    return pd.DataFrame({"OBSVALUE": (pd.Series(range(48)) % 7).to_numpy(dtype="float32"), "STATIONID": "11001",
                         "POINTID": "1", "ITEMID": item}, index=index)


def test_item_chart_with_blue_and_green_statistics(lookup, tmp_path):
    fig, axes = plotting.plot_by_items(series("4112"), show_mean=True, show_std=True, figure_format="svg")
    assert lookup == [((None,), {"cache_dir": None, "refresh_cache": False})]
    assert (tmp_path / "figures" / "4112_1.svg").is_file()
    assert not plt.fignum_exists(fig.number)                   # saved and closed
    colours = [line.get_color() for line in axes[0].get_lines()[1:]]
    assert colours == ["blue", "green", "green"]


def test_nothing_to_draw_gives_none_twice(lookup, tmp_path):
    assert plotting.plot_by_items(series("3128")) == (None, None)
    assert not (tmp_path / "figures").exists() or not any((tmp_path / "figures").iterdir())
