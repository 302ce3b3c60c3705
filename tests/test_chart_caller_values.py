"""A caller's values that the charts turn into texts or numbers: a code with
no UTF-8 form (a lone surrogate, as a driver decoding with
errors="surrogateescape" hands it over) and a value whose conversion fails
give what Python's own steps give: the plain-pandas routes' outcome
(tests/support), or the error of the value itself, never a C++ conversion
error."""
import os
import shutil

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from kelvoreq import fetching  # noqa: E402
from kelvoreq.series_chart import TSPlotter, _grouping  # noqa: E402
from tests.support import items_routes, panel_routes, stations_routes  # noqa: E402
from tests.support.outcomes import outcome  # noqa: E402

STATIONS = pd.DataFrame({"STATIONID": ["11001"], "STATIONNAME": ["北站"], "LONGITUDE": [116.0], "LATITUDE": [40.0]})
ITEMS = pd.DataFrame({"ITEMID": ["4112", "\udcff"], "ITEMNAME": ["水位", "气压"], "UNIT": ["m", "hPa"]})
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
KP_STARTS = pd.date_range("2024-02-29", periods=24, freq="3h", tz="UTC")
KP = pd.DataFrame({"Kp": np.linspace(0, 8, len(KP_STARTS)), "status": ["def"] * len(KP_STARTS)}, index=KP_STARTS)


@pytest.fixture
def plotter(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    tables = (STATIONS, pd.DataFrame(columns=["STATIONID", "POINTID", "POINTNAME"]), ITEMS)
    monkeypatch.setattr(fetching, "timeseries_info", lambda *a, **k: tables)
    return TSPlotter()


def table(station="11001", point="1", item="4112", n=24, missing=None):
    """A series table of one station; with `missing`, the last row's code in
    that column is None."""
    index = pd.date_range("2024-03-01", periods=n, freq="h", name="STARTDATE")
    ts = pd.DataFrame({"OBSVALUE": np.arange(n, dtype=np.float32), "STATIONID": [station] * n,
                       "POINTID": [point] * n, "ITEMID": [item] * n}, index=index)
    if missing:
        ts.loc[ts.index[-1], missing] = None
    return ts


def by_item(p, ts, **options):
    return p.plot_by_items(ts, **options)


def plain_by_item(p, ts, **options):
    return items_routes.plot_by_items(ts, p.stations_table, p.items_table, dict(p.stats_style),
                                      panel_routes.process_data, **options)


def by_station(p, ts, **options):
    return p.plot_by_stations(ts, **options)


def plain_by_station(p, ts, **options):
    return stations_routes.plot_by_stations(stations_routes.PlainOps(p), ts, **options)


def run_saving(call, *args, **options):
    """The outcome of the call and the names of the files it saved."""
    shutil.rmtree("figures", ignore_errors=True)
    got = outcome(call, *args, **options)
    return got, sorted(os.listdir("figures")) if os.path.isdir("figures") else []


# A column whose codes are all texts goes through pandas' hash table of
# texts, which reads a freed temporary for a text with no UTF-8 form (a
# fault of pandas' own, which AddressSanitizer reports): a missing code in
# the column keeps it to the table of objects.
CASES = {
    # titles: Matplotlib's TypeError when it draws the text
    "station code": (table(station="\udcff", missing="STATIONID"), {}),
    "point code": (table(point="\udcff", missing="POINTID"), {}),
    # only in a file name, which the file system takes as it is
    "item code": (table(item="\udcff", missing="ITEMID"), {}),
    # the number of panels, beyond what an index holds
    "Kp flag of 2**70": (table(), {"show_kp": 2**70, "kp_data": KP}),
}


@pytest.mark.parametrize("chart, plain", [(by_item, plain_by_item), (by_station, plain_by_station)],
                         ids=["by item", "by station"])
@pytest.mark.parametrize("case", CASES)
def test_the_charts_take_a_callers_values_as_the_plain_routes_do(plotter, chart, plain, case):
    if SANITIZED and chart is by_item and case in ("station code", "point code"):
        pytest.skip("pandas' sort by two text columns (the order of the pairs, in both routes) reads a freed "
                    "temporary for a text with no UTF-8 form")
    ts, options = CASES[case]
    want, want_files = run_saving(plain, plotter, ts, **options)
    got, got_files = run_saving(chart, plotter, ts, **options)
    if isinstance(want, type):
        assert got is want
    else:
        assert not isinstance(got, type), got
    assert got_files == want_files


class Refusing:
    """Its truth and int() raise `error` (as a Ctrl-C arriving then would)."""

    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error

    def __index__(self):
        raise self.error


class RefusingList(list):
    """A list whose len() raises `error`."""

    def __init__(self, items, error):
        super().__init__(items)
        self.error = error

    def __len__(self):
        raise self.error


def grouping_table(error):
    return _grouping._GroupingIndex(table()).table(Refusing(error))


def grouping_merge(error):
    return _grouping._GroupingIndex(table()).first_rows({}, ["POINTID"], Refusing(error))


def panel_kinds(error):
    return TSPlotter().plot_by_items(table(), plot_types=RefusingList(["line"], error))


@pytest.mark.parametrize("error", [KeyboardInterrupt, ZeroDivisionError])
@pytest.mark.parametrize("call", [grouping_table, grouping_merge, panel_kinds])
def test_a_conversion_that_raises_gives_its_own_error(plotter, call, error):
    with pytest.raises(error):
        call(error())
