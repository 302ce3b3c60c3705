"""The chart by item and the chart by station where they differ on purpose:
each gives what its own plain-pandas reference route in tests/support gives,
so neither is to be made to match the other."""
import os
from decimal import Decimal

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from kelvoreq import fetching  # noqa: E402
from kelvoreq.series_chart import TSPlotter  # noqa: E402

STATIONS = pd.DataFrame({"STATIONID": ["11001"], "STATIONNAME": ["北站"], "LONGITUDE": [116.0], "LATITUDE": [40.0]})
ITEMS = pd.DataFrame({"ITEMID": ["2121", "4112"], "ITEMNAME": ["倾斜", "水位"], "UNIT": ["ms", "m"]})


class Recorder(TSPlotter):
    """Keeps each panel's title and y ticks; draws no statistics, saves nothing."""

    def _setup_axis(self, ax, title, unit=None, y_ticks=None, invert_y=False, xlabel=""):
        self.panels.append((title, y_ticks))

    def _add_statistics(self, *args, **kwargs):
        pass

    def _save_figure(self, fig, filename, format="png"):
        pass


@pytest.fixture
def plotter(monkeypatch):
    tables = (STATIONS, pd.DataFrame(columns=["STATIONID", "POINTID", "POINTNAME"]), ITEMS)
    monkeypatch.setattr(fetching, "timeseries_info", lambda *a, **k: tables)
    p = Recorder()
    p.panels = []
    return p


def rows(station, item, values):
    index = pd.date_range("2024-03-01", periods=len(values), freq="h", name="STARTDATE")
    return pd.DataFrame({"OBSVALUE": values, "STATIONID": station, "POINTID": "1", "ITEMID": item}, index=index)


def titles(plotter):
    return [title for title, _ in plotter.panels]


def test_middle_y_tick_of_decimal_values(plotter):
    # The chart by item divides by the int 2, the chart by station by 2.0.
    ts = rows("11001", "2121", pd.array([Decimal(1), Decimal(2), Decimal(4)], dtype=object))
    plotter.plot_by_items(ts, set_zero=False)
    [(title, ticks)] = plotter.panels
    assert ticks == [1, 2.5, 4] and all(type(t) is Decimal for t in ticks)
    with pytest.raises(TypeError, match="'decimal.Decimal' and 'float'"):
        plotter.plot_by_stations(ts, set_zero=False)


@pytest.mark.parametrize("code", [11001, "1100177"], ids=["number", "longer text"])
def test_station_name_of_a_code_not_in_the_table_as_it_stands(plotter, code):
    # The chart by item looks the code up as it stands; the chart by station
    # by its text, then by the first five characters of a longer one.
    ts = rows(code, "2121", np.arange(3, dtype=np.float32))
    plotter.plot_by_items(ts, set_zero=False)
    plotter.plot_by_stations(ts, set_zero=False)
    assert titles(plotter) == [f"{code}/1/倾斜", "北站/1/倾斜"]


def test_items_table_replaced_during_the_call(plotter):
    # The chart by item reads the lookup tables once a call, the chart by
    # station the items table again for each panel.
    recorded = plotter._setup_axis

    def setup_axis(*args, **kwargs):
        recorded(*args, **kwargs)
        plotter.items_table = ITEMS.assign(ITEMNAME=["新倾斜", "新水位"])

    plotter._setup_axis = setup_axis
    ts = pd.concat([rows("11001", "2121", np.arange(3, dtype=np.float32)),
                    rows("11001", "4112", np.arange(3, dtype=np.float32))])
    plotter.plot_by_items(ts, set_zero=False)
    assert titles(plotter) == ["北站/1/倾斜", "北站/1/水位"]
    plotter.panels.clear()
    plotter.items_table = ITEMS
    plotter.plot_by_stations(ts, set_zero=False)
    assert titles(plotter) == ["北站/1/倾斜", "北站/1/新水位"]
