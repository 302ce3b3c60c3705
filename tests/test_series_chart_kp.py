"""The Kp panel of the series charts: preparation of the series and the Kp
values, and the panel drawn from them."""
import logging
import os

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib.dates as mdates  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pandas.testing as pdt  # noqa: E402
import pytest  # noqa: E402

from kelvoreq import fetching, kp  # noqa: E402
from kelvoreq.series_chart import TSPlotter  # noqa: E402
from tests.support import items_routes  # noqa: E402

ZONE = "Asia/Shanghai"
UTC_HOURS = [f"2024-03-01T{h:02d}:00:00Z" for h in range(0, 24, 3)] + ["2024-03-02T00:00:00Z"]



@pytest.fixture
def plotter(monkeypatch):
    tables = (pd.DataFrame(columns=["STATIONID", "STATIONNAME", "LONGITUDE", "LATITUDE"]),
              pd.DataFrame(columns=["STATIONID", "POINTID", "POINTNAME"]),
              pd.DataFrame(columns=["ITEMID", "ITEMNAME", "UNIT"]))
    monkeypatch.setattr(fetching, "timeseries_info", lambda *a, **k: tables)
    return TSPlotter()



def kp_reply(times=UTC_HOURS, values=None):
    values = [1.0] * len(times) if values is None else values
    return {"datetime": times, "Kp": values, "status": ["def"] * len(times)}


def kp_table(starts_utc, values):
    index = pd.DatetimeIndex(starts_utc, tz="UTC")
    return pd.DataFrame({"Kp": values, "status": ["def"] * len(values)}, index=index)


def series(times, tz=None, **extra):
    index = pd.DatetimeIndex(times, name="STARTDATE")
    if tz is not None:
        index = index.tz_localize(tz)
    n = len(index)
    return pd.DataFrame({"OBSVALUE": np.arange(n, dtype=np.float32), "STATIONID": ["11001"] * n,
                         "ITEMID": pd.Series([f"c{i % 3}" for i in range(n)], dtype=object).values, **extra},
                        index=index)


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "plotting" and r.levelno == logging.WARNING]


# --- preparation --------------------------------------------------------------

SECONDS = pd.date_range("2024-03-01 10:20", periods=600, freq="37s")
SHUFFLED = SECONDS[np.random.default_rng(3).permutation(600)].append(SECONDS[:50])  # ties included
CASES = {
    "naive sorted": (series(SECONDS), None, None),
    "naive shuffled with ties": (series(SHUFFLED), None, None),
    "aware in another zone": (series(SECONDS, tz="UTC"), None, None),
    "window from text bounds": (series(SHUFFLED), "2024-03-01 10:30", "2024-03-01 12:00:06"),
    "window from aware bounds": (series(SECONDS, tz="Europe/Berlin"),
                                 pd.Timestamp("2024-03-01 12:00", tz="UTC"), None),
    "window of nothing": (series(SECONDS), "2025-01-01", None),
    "reversed view": (series(SECONDS).iloc[::-1], None, "2024-03-01 13:00"),
    "stepped view": (series(SECONDS).iloc[::3], "2024-03-01 11:00", None),
    "reversed stepped view": (series(SHUFFLED).iloc[::-2], "2024-03-01 11:00", "2024-03-01 14:00"),
    "large sorted": (series(pd.date_range("2024-03-01", periods=250_000, freq="s")), "2024-03-01 01:00", None),
    "large reversed stepped view": (series(pd.date_range("2024-03-01", periods=250_000, freq="s")).iloc[::-2],
                                    None, "2024-03-02 12:00"),
    # A transition in range: pandas localises.
    "transition in range": (series(["2024-03-31 03:00", "2024-03-30 12:00", "2024-03-31 01:59", "2024-04-01"]),
                            None, "2024-03-31 12:00"),
    # Bounds that nanosecond times cannot hold.
    "end beyond nanosecond times": (series(SHUFFLED), None, "2999-12-31"),
    "start beyond nanosecond times": (series(SECONDS), "2300-01-01", None),
    "aware end beyond nanosecond times": (series(SECONDS), "2024-03-01 11:00", pd.Timestamp("2999-01-01", tz="UTC")),
    # Times at the ends of nanosecond times, where converting them may leave
    # the range: pandas converts.
    "naive times at the first nanosecond time": (series(["1677-09-21 03:00", "1677-09-21 00:12:43.145224193"]),
                                                 None, None),
    "naive times at the last nanosecond time": (series(["2262-04-11 23:47:16.854775807", "2262-04-11 20:00"]),
                                                None, None),
    "aware times at the last nanosecond time": (series(["2262-04-11 20:00", "2262-04-11 23:47:16.854775807"],
                                                       tz="UTC"), None, None),
    # A regular index keeps its frequency on a window of one row or none.
    "one row with a frequency": (series(pd.date_range("2024-03-01 10:00", periods=1, freq="h")), None, None),
    "window of one row, aware with a frequency": (series(pd.date_range("2024-03-01", periods=48, freq="h"), tz="UTC"),
                                                  "2024-03-01 12:00", "2024-03-01 12:30"),
    "window of nothing, aware with a frequency": (series(pd.date_range("2024-03-01", periods=48, freq="h"), tz="UTC"),
                                                  "2024-03-01 12:10", "2024-03-01 12:30"),
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("zone", [ZONE, "Europe/Berlin"])
def test_prepared_table_matches_the_pandas_route(plotter, case, zone):
    ts, start, end = CASES[case]
    kept = ts.copy()
    table = kp_table(["2024-03-01 09:00"], [2.0])
    got = plotter._prepare_kp(ts, table, zone, start, end)
    expected = items_routes.prepare_kp(ts, table, zone, start, end)
    assert len(got) == 3
    pdt.assert_frame_equal(got[0], expected[0])
    assert got[0].index.freq == expected[0].index.freq
    if expected[1] is None:
        assert got[1] is None
    else:
        pdt.assert_frame_equal(got[1], expected[1])
    assert got[2] is None
    pdt.assert_frame_equal(ts, kept)
    assert got[0] is not ts and not np.shares_memory(got[0]["OBSVALUE"].to_numpy(), ts["OBSVALUE"].to_numpy())


def test_no_zone_and_empty_tables_as_pandas_gives_them(plotter, kp_server):
    # A zone of None leaves naive times naive, their frequency included.
    kp_server.reply(kp_reply())
    ts = series(pd.date_range("2024-03-01 10:00", periods=40, freq="15min"))
    got = plotter._prepare_kp(ts, None, None, None, "2024-03-01 16:00")
    expected = items_routes.prepare_kp(ts, None, None, None, "2024-03-01 16:00")
    pdt.assert_frame_equal(got[0], expected[0])
    assert got[0].index.freq == expected[0].index.freq == pd.Timedelta("15min")
    assert (got[1], got[2]) == (expected[1], expected[2]) == (None, "获取失败")
    # An empty table: the zone is read before the bounds, as localising does.
    empty = series([])
    errors = []
    for route in (items_routes.prepare_kp, plotter._prepare_kp):
        with pytest.raises(Exception) as caught:
            route(empty, None, "Nowhere/Zone", pd.NaT, None)
        errors.append(caught.value)
    assert type(errors[0]) is type(errors[1]) and "NaT" not in str(errors[1])
    # A table without columns counts as empty: its times keep the zone.
    for zone in ("UTC", ZONE):
        bare = series(pd.date_range("2024-03-01", periods=5, freq="h"))[[]]
        got = plotter._prepare_kp(bare, None, zone, None, None)
        expected = items_routes.prepare_kp(bare, None, zone, None, None)
        pdt.assert_frame_equal(got[0], expected[0])
        assert str(got[0].index.tz) == zone and got[1:] == (None, None)
    assert kp_server.requests == []


def test_invalid_index_fails_first(plotter, kp_server):
    for ts in [pd.DataFrame({"OBSVALUE": [1.0]}), series(["2024-03-01", None])]:
        with pytest.raises(ValueError, match="^Kp plotting requires a valid DatetimeIndex$"):
            plotter._prepare_kp(ts, "not a table", ZONE, "not a time", None)
    assert kp_server.requests == []


def test_nonexistent_local_time_raises_even_outside_the_window(plotter):
    ts = series(["2024-03-31 02:30", "2024-04-02 00:00"])
    with pytest.raises(Exception, match="2024-03-31 02:30"):
        plotter._prepare_kp(ts, None, "Europe/Berlin", "2024-04-01", None)
    with pytest.raises(ValueError, match="NaT"):
        plotter._prepare_kp(series(["2024-03-01"]), None, ZONE, pd.NaT, None)


def test_fetch_sends_the_charted_range_once(plotter, kp_server):
    kp_server.reply(kp_reply())
    ts = series(pd.date_range("2024-03-01 00:00", "2024-03-02 00:00", freq="min"))
    prepared, table, error = plotter._prepare_kp(ts, None, ZONE, "2024-03-01 10:20", "2024-03-02 00:00")
    (request,) = kp_server.requests
    assert dict(request["query"]) == {"start": "2024-03-01T00:00:00Z", "end": "2024-03-01T16:00:00Z",
                                      "index": "Kp"}
    assert error is None and str(table.index.tz) == ZONE
    assert prepared.index[0] == pd.Timestamp("2024-03-01 10:20") and prepared.index.tz is None


def test_empty_window_sends_no_request(plotter, kp_server):
    prepared, table, error = plotter._prepare_kp(series(SECONDS), None, ZONE, None, "2020-01-01")
    assert prepared.empty and str(prepared.index.tz) == ZONE and table is None and error is None
    assert kp_server.requests == []


def test_failed_fetch_warns_once_and_marks_the_panels(plotter, kp_server, caplog):
    kp_server.reply({"error": "down"}, status=503)
    prepared, table, error = plotter._prepare_kp(series(SECONDS), None, ZONE, None, None)
    assert table is None and error == "获取失败" and len(prepared) == 600
    (message,) = warnings_of(caplog)
    assert message.startswith("Kp retrieval failed: 503")
    fig, axes = plt.subplots(nrows=2, sharex=True)
    plotter._draw_kp(axes, table, error, [(SECONDS[0], SECONDS[-1])], ZONE, "")
    assert [t.get_text() for t in axes[1].texts] == ["获取失败"]
    assert len(warnings_of(caplog)) == 1


def test_given_table_is_normalised_and_rejections_reach_the_caller(plotter, kp_server):
    table = kp_table(["2024-03-01 06:00", "2024-03-01 03:00"], [12.0, 3.0])
    _, got, error = plotter._prepare_kp(series(SECONDS), table, ZONE, None, None)
    pdt.assert_frame_equal(got, kp.normalize_kp(table, ZONE))
    with pytest.raises(ValueError, match="kp_data"):
        plotter._prepare_kp(series(SECONDS), table.tz_localize(None), ZONE, None, None)
    assert kp_server.requests == []


# --- the panel ----------------------------------------------------------------

def test_bars_colours_and_overlap_edges(plotter, caplog):
    # Local (UTC+8) interval starts 08:00 ... 05:00 next day; panels 10:20-00:00.
    starts = pd.date_range("2024-03-01 00:00", periods=8, freq="3h", tz="UTC")
    values = [3.9, 4.0, 4.99, 5.0, 9.0, np.nan, 0.0, 1.0]
    table = pd.DataFrame({"Kp": values, "status": ["def"] * 8}, index=starts.tz_convert(ZONE))
    kept = table.copy()
    fig, axes = plt.subplots(nrows=3, sharex=True)
    for ax in axes[:2]:
        ax.set_xlabel("old")
    bounds = [(pd.Timestamp("2024-03-01 11:00"), pd.Timestamp("2024-03-01 18:00")),
              (pd.Timestamp("2024-03-01 10:20"), pd.Timestamp("2024-03-02 05:00"))]
    plotter._draw_kp(axes, table, None, bounds, ZONE, "")
    panel = axes[-1]
    bars = panel.patches
    # 05:00 ends before 10:20 (none here); 08:00 overlaps; the 05:00 interval of
    # the next day starts exactly at the last time and is drawn; NaN is dropped.
    expected_starts = pd.date_range("2024-03-01 08:00", periods=8, freq="3h")
    expected_starts = expected_starts[[0, 1, 2, 3, 4, 6, 7]]
    assert [mdates.num2date(b.get_x()).replace(tzinfo=None) for b in bars] == list(expected_starts)
    assert [b.get_height() for b in bars] == [3.9, 4.0, 4.99, 5.0, 9.0, 0.0, 1.0]
    colours = [b.get_facecolor() for b in bars]
    from matplotlib.colors import to_rgba
    assert colours == [to_rgba(c) for c in ["green", "yellow", "yellow", "red", "red", "green", "green"]]
    assert all(b.get_width() == 0.125 and b.get_edgecolor() == to_rgba("gray") and b.get_linewidth() == 0.3
               for b in bars)
    assert panel.get_title() == "Kp — GFZ Potsdam (CC BY 4.0)" and panel.get_ylabel() == "Kp"
    assert panel.get_ylim() == (0, 9) and list(panel.get_yticks()) == [0, 3, 6, 9]
    assert panel.get_xlabel() == "日期 (Asia/Shanghai)" and [a.get_xlabel() for a in axes[:2]] == ["", ""]
    assert isinstance(panel.xaxis.get_major_locator(), mdates.AutoDateLocator)
    assert isinstance(panel.xaxis.get_major_formatter(), mdates.ConciseDateFormatter)
    assert axes[0].get_xlim() == (mdates.date2num(pd.Timestamp("2024-03-01 10:20")),
                                  mdates.date2num(pd.Timestamp("2024-03-02 05:00")))
    assert warnings_of(caplog) == [] and len(panel.texts) == 0
    pdt.assert_frame_equal(table, kept)


def test_interval_ending_at_the_first_time_is_left_out(plotter):
    table = kp_table(["2024-03-01 02:00", "2024-03-01 05:00"], [1.0, 2.0])  # local 10:00, 13:00
    fig, axes = plt.subplots(nrows=1)
    axes = np.array([axes])
    plotter._draw_kp(axes, table, None, [(pd.Timestamp("2024-03-01 13:00"), pd.Timestamp("2024-03-01 14:00"))],
                     ZONE, "时间")
    assert [b.get_height() for b in axes[0].patches] == [2.0]
    assert axes[0].get_xlabel() == "时间"


@pytest.mark.parametrize("table, bounds, error, note, warned", [
    (None, [], None, "无数据", True),
    (kp_table(["2024-03-01"], [np.nan]), [(pd.Timestamp("2024-03-01 08:00"),) * 2], None, "无数据", True),
    (kp_table(["2024-01-01"], [3.0]), [(pd.Timestamp("2024-03-01 08:00"),) * 2], None, "无数据", True),
    (None, [(pd.Timestamp("2024-03-01 08:00"),) * 2], "获取失败", "获取失败", False),
])
def test_notes_and_the_single_time_range(plotter, caplog, table, bounds, error, note, warned):
    fig, axes = plt.subplots(nrows=2, sharex=True)
    before = axes[1].get_xlim()
    plotter._draw_kp(axes, table, error, bounds, ZONE, None)
    (text,) = axes[1].texts
    assert text.get_text() == note and text.get_position() == (0.5, 0.5)
    assert text.get_transform() is axes[1].transAxes
    assert text.get_ha() == "center" and text.get_va() == "center"
    assert warnings_of(caplog) == (["No valid Kp data in the figure time range"] if warned else [])
    assert len(axes[1].patches) == 0
    if bounds:
        assert axes[1].get_xlim() == (mdates.date2num(pd.Timestamp("2024-03-01 06:30")),
                                      mdates.date2num(pd.Timestamp("2024-03-01 09:30")))
    else:
        assert axes[1].get_xlim() == before


# --- the charts' own Kp step ---------------------------------------------------
#
# While _prepare_kp is the class's own, a chart takes the window as a row
# range of the caller's table and shifts each panel's times, instead of
# copying the whole window first.  Every panel must come out as the same
# rows of the prepared copy give it.

CODED_ITEMS = pd.DataFrame({"ITEMID": ["c0", "c1", "c2"], "ITEMNAME": ["甲", "乙", "丙"], "UNIT": ["m"] * 3})


def coded(times, tz=None):
    ts = series(times, tz=tz)
    ts.insert(2, "POINTID", pd.Series([str(i % 2) for i in range(len(ts))], dtype=object).values)
    ts.attrs["source"] = "test"
    return ts


class Recorder(TSPlotter):
    """Keeps every panel table, the Kp values and the figure ranges."""

    def __init__(self, copy_first, **kwargs):
        super().__init__(**kwargs)
        self.copy_first, self.panels, self.kp_calls = copy_first, [], []

    def __getattribute__(self, name):
        # a pass-through _prepare_kp, when asked for, is not the class's own step
        if name == "_prepare_kp" and object.__getattribute__(self, "copy_first"):
            return lambda *args: TSPlotter._prepare_kp(self, *args)
        return object.__getattribute__(self, name)

    def _process_data(self, ts_tmp, *args):
        self.panels.append(ts_tmp)
        return super()._process_data(ts_tmp, *args)

    def _draw_kp(self, axes, indices, error, bounds, *rest):
        self.kp_calls.append((indices, error, bounds))
        return super()._draw_kp(axes, indices, error, bounds, *rest)

    def _save_figure(self, fig, filename, format="png", dpi=300):
        plt.close(fig)


WINDOW_CASES = {
    "naive": (coded(SECONDS), None, None),
    "naive, window": (coded(SECONDS), "2024-03-01 10:30", "2024-03-01 12:00:06"),
    "aware": (coded(SECONDS, tz="UTC"), None, "2024-03-01 20:00"),
    "aware, aware bound": (coded(SECONDS, tz="Europe/Berlin"), pd.Timestamp("2024-03-01 12:00", tz="UTC"), None),
    "stepped view": (coded(SECONDS).iloc[::3], "2024-03-01 11:00", None),
    "reversed view": (coded(SECONDS).iloc[::-1], None, "2024-03-01 13:00"),
    "shuffled": (coded(SHUFFLED), "2024-03-01 11:00", None),
    "one row with a frequency": (coded(pd.date_range("2024-03-01", periods=48, freq="h"), tz="UTC"),
                                 "2024-03-01 12:00", "2024-03-01 12:30"),
    "transition in range": (coded(["2024-03-30 12:00", "2024-03-31 01:59", "2024-03-31 03:00", "2024-04-01"]),
                            None, None),
}


@pytest.mark.parametrize("chart", ["plot_by_items", "plot_by_stations"])
@pytest.mark.parametrize("zone", [ZONE, "Europe/Berlin"])
@pytest.mark.parametrize("case", list(WINDOW_CASES))
def test_charts_draw_the_panels_of_the_prepared_copy(monkeypatch, case, zone, chart):
    tables = (pd.DataFrame(columns=["STATIONID", "STATIONNAME", "LONGITUDE", "LATITUDE"]),
              pd.DataFrame(columns=["STATIONID", "POINTID", "POINTNAME"]), CODED_ITEMS)
    monkeypatch.setattr(fetching, "timeseries_info", lambda *a, **k: tables)
    ts, start, end = WINDOW_CASES[case]
    kept = ts.copy()
    table = kp_table(["2024-03-01 09:00", "2024-03-01 12:00"], [2.0, 5.0])
    runs = []
    for copy_first in (False, True):
        p = Recorder(copy_first)
        extra = {"number_of_subplots": 1} if chart == "plot_by_items" else {}
        getattr(p, chart)(ts, show_kp=True, kp_data=table, time_timezone=zone, start_time=start, end_time=end,
                          **extra)
        runs.append(p)
    ours, copied = runs
    assert len(ours.panels) == len(copied.panels) > 0
    for got, want in zip(ours.panels, copied.panels):
        pdt.assert_frame_equal(got, want)
        assert got.index.freq == want.index.freq and got.attrs == want.attrs == {"source": "test"}
    assert len(ours.kp_calls) == len(copied.kp_calls)
    for (indices, error, bounds), (want_indices, want_error, want_bounds) in zip(ours.kp_calls, copied.kp_calls):
        pdt.assert_frame_equal(indices, want_indices)
        assert error == want_error and bounds == want_bounds
    pdt.assert_frame_equal(ts, kept)


def test_charts_do_not_copy_the_table_for_the_kp_window(monkeypatch):
    import gc
    import tracemalloc
    pairs = [(f"{11000 + s}", str(p)) for s in range(3) for p in range(2)]
    n = 50_000
    times = pd.date_range("2024-03-01", periods=n, freq="s").repeat(len(pairs))
    ts = pd.DataFrame({"OBSVALUE": np.arange(len(times), dtype=np.float32),
                       "STATIONID": np.tile(np.array([s for s, _ in pairs], dtype=object), n),
                       "POINTID": np.tile(np.array([p for _, p in pairs], dtype=object), n),
                       "ITEMID": np.full(len(times), "c0", dtype=object)}, index=pd.DatetimeIndex(times))
    table_bytes = ts.index.nbytes + sum(ts[c].to_numpy().nbytes for c in ts.columns)
    tables = (pd.DataFrame(columns=["STATIONID", "STATIONNAME", "LONGITUDE", "LATITUDE"]),
              pd.DataFrame(columns=["STATIONID", "POINTID", "POINTNAME"]), CODED_ITEMS)
    monkeypatch.setattr(fetching, "timeseries_info", lambda *a, **k: tables)
    peaks = {}
    for copy_first in (False, True):
        p = Recorder(copy_first)
        p._process_data = lambda ts_tmp, *args: TSPlotter._process_data(p, ts_tmp, *args)  # keep no panel
        p._save_figure = lambda fig, *args: (plt.close(fig), gc.collect())  # nor a closed figure
        tracemalloc.start()
        try:
            p.plot_by_items(ts, show_kp=True, kp_data=kp_table(["2024-03-01"], [1.0]), number_of_subplots=1,
                            figure_format="svg")
            peaks[copy_first] = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    # the route through a replaced step holds a copy of the table, the own one does not
    assert peaks[True] - peaks[False] > 0.8 * table_bytes
