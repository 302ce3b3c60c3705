"""Epicentral distances of the catalogue filter against geopy's geodesic.

Ordinary positions are measured natively on geopy's ellipsoid; everything
out of the ordinary goes to geopy itself, so its results, infinities and
warnings are geopy's own.
"""
import math
import warnings

import geopy.distance
import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest
from geopy.distance import geodesic
from geopy.point import Point

from kelvoreq import seismo
from tests.support import chart_routes

STATION = (40.47, 115.94)


def catalogue(lat, lon, magnitude=None, name=None):
    lat = np.asarray(lat, dtype=float)
    n = len(lat)
    times = pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(n), "s")
    return pd.DataFrame({
        "lon": np.asarray(lon, dtype=float), "lat": lat,
        "magnitude": np.full(n, 4.0) if magnitude is None else np.asarray(magnitude, dtype=float),
        "name": [f"e{i}" for i in range(n)] if name is None else name,
    }, index=pd.DatetimeIndex(times, name="ind"))


def geopy_km(lat, lon, station):
    return np.array([geodesic((a, b), station).kilometers for a, b in zip(lat, lon)])


def test_regional_catalogue_agrees_with_geopy_and_flags_alike():
    rng = np.random.default_rng(11)
    n = 6000
    lat = np.concatenate([rng.uniform(20, 50, n // 2).round(2), STATION[0] + rng.normal(0, 2, n // 2)])
    lon = np.concatenate([rng.uniform(75, 135, n // 2).round(2), STATION[1] + rng.normal(0, 2, n // 2)])
    lat[:20], lon[:20] = STATION  # the station's own position
    mag = rng.uniform(1, 7.5, n).round(1)
    df = catalogue(lat, lon, mag)
    filters = [(200, 3.0), (300, 4.0), (500, 5.0), (150.5, 2.0)]
    ours = seismo.filtered_seismos(df.copy(), station=STATION, filters=filters)
    route = chart_routes.filtered_seismos(df.copy(), station=STATION, filters=filters)
    deviation = np.abs(ours["distance"].to_numpy() - route["distance"].to_numpy())
    assert deviation.max() <= 3e-12
    assert (ours["distance"].iloc[:20] == 0).all()
    pdt.assert_frame_equal(ours.drop(columns="distance"), route.drop(columns="distance"), check_exact=True)
    assert 0 < ours["flag"].sum() < n


@pytest.mark.parametrize("station", [STATION, (0.0, 180.0), (-33.9, -70.6), (90.0, 0.0), (-90.0, 45.0),
                                     (12.5, -180.0)])
def test_global_positions_agree_with_geopy(station):
    rng = np.random.default_rng(int(abs(station[0] * 7 + station[1])))
    n = 800
    lat = np.concatenate([rng.uniform(-90, 90, n),
                          rng.choice([90.0, -90.0, 89.9999999, -89.9999999, 0.0, -0.0], 60)])
    lon = np.concatenate([rng.uniform(-180, 180, n),
                          rng.choice([180.0, -180.0, 179.9999999, -179.9999999, 0.0, -0.0], 60)])
    out = seismo.filtered_seismos(catalogue(lat, lon), station=station)
    assert np.abs(out["distance"].to_numpy() - geopy_km(lat, lon, station)).max() <= 1e-10


def test_near_antipodal_positions_agree_with_geopy_within_a_metre():
    rng = np.random.default_rng(5)
    lat, lon = [], []
    for scale in [1.0, 1e-2, 1e-4, 1e-7, 0.0]:
        lat.append(-STATION[0] + rng.normal(0, scale, 150))
        lon.append(STATION[1] - 180 + rng.normal(0, scale, 150))
    lat, lon = np.concatenate(lat), np.concatenate(lon)
    for station, la, lo in [(STATION, lat, lon), ((0.0, 0.0), rng.normal(0, 0.01, 300), 180 - rng.uniform(0, 1, 300))]:
        out = seismo.filtered_seismos(catalogue(la, lo), station=station)
        assert np.abs(out["distance"].to_numpy() - geopy_km(la, lo, station)).max() <= 1e-3


def test_views_of_the_catalogue_give_the_results_of_fresh_copies():
    rng = np.random.default_rng(8)
    df = catalogue(rng.uniform(30, 50, 300), rng.uniform(100, 130, 300), rng.uniform(2, 7, 300).round(1))
    df.iloc[5, df.columns.get_loc("lat")] = np.nan
    for view in [df.iloc[::-1], df.iloc[::3], df.iloc[::-2]]:
        fresh = pd.DataFrame({c: view[c].to_numpy().copy() for c in view.columns},
                             index=pd.DatetimeIndex(view.index.to_numpy().copy(), name="ind"))
        pdt.assert_frame_equal(seismo.filtered_seismos(view.copy(), station=STATION),
                               seismo.filtered_seismos(fresh, station=STATION), check_exact=True)


# Positions that geopy rejects or rewrites: the result is exactly the plain
# route's, row by row.
@pytest.mark.parametrize("lat, lon", [
    (np.nan, 116.0), (40.0, np.nan), (np.inf, 116.0), (40.0, -np.inf),
    (90.5, 116.0), (-95.0, 116.0),
    (40.0, 200.0), (40.0, -540.25), (-12.0, 180.0000001),
], ids=["nan-lat", "nan-lon", "inf-lat", "inf-lon", "lat-above-90", "lat-below-90",
        "lon-200", "lon-minus-540", "lon-past-date-line"])
def test_out_of_range_positions_are_geopy_s_own(lat, lon):
    df = catalogue([40.0, lat, 41.0], [116.0, lon, 117.0])
    with warnings.catch_warnings(record=True) as seen_route:
        warnings.simplefilter("always")
        route = chart_routes.filtered_seismos(df.copy(), station=STATION)
    with warnings.catch_warnings(record=True) as seen_ours:
        warnings.simplefilter("always")
        ours = seismo.filtered_seismos(df.copy(), station=STATION)
    assert ours["distance"].iloc[1] == route["distance"].iloc[1]
    assert ours["text"].iloc[1] == route["text"].iloc[1]
    assert [str(w.message) for w in seen_ours] == [str(w.message) for w in seen_route]
    if math.isfinite(lat) and abs(lat) > 90:
        assert seen_ours and "Latitude normalization" in str(seen_ours[0].message)


@pytest.mark.parametrize("station", [
    "40.47, 115.94", Point(40.47, 115.94), (np.float32(40.47), np.float32(115.94)), (40, 116),
    [40.47, 115.94], (40.47, 115.94, 0.0), (40.47, 115.94, 1.0), (95.0, 115.94), (40.47, 380.0),
    (np.inf, 0.0), (40.47,), 40.47, (True, 1), (10**400, 0), ("40.47", "115.94"),
], ids=["text", "point", "float32", "ints", "list", "altitude-0", "altitude-1", "lat-95", "lon-380",
        "inf", "one-number", "number", "bools", "huge-int", "texts"])
def test_stations_of_every_form_give_the_plain_route_s_distances(station):
    df = catalogue([40.0, 30.0, np.nan], [116.0, 100.0, 116.0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        route = chart_routes.filtered_seismos(df.copy(), station=station)
        ours = seismo.filtered_seismos(df.copy(), station=station)
    np.testing.assert_allclose(ours["distance"], route["distance"], rtol=0, atol=3e-12)
    pdt.assert_frame_equal(ours.drop(columns="distance"), route.drop(columns="distance"), check_exact=True)


def test_a_replaced_geodesic_is_used_for_every_event(monkeypatch):
    calls = []

    class Fixed:
        def __init__(self, a, b):
            calls.append((a, b))
            if a[0] > 45:
                raise ArithmeticError("no")
            self.kilometers = 12.5

    monkeypatch.setattr(seismo, "geodesic", Fixed)
    out = seismo.filtered_seismos(catalogue([40.0, 50.0, 40.0], [116.0, 116.0, 117.0]), station=STATION)
    assert calls == [((40.0, 116.0), STATION), ((50.0, 116.0), STATION), ((40.0, 117.0), STATION)]
    assert out["distance"].tolist() == [12.5, math.inf, 12.5]
    # geopy's own class again: measured natively, as geopy measures.
    monkeypatch.setattr(seismo, "geodesic", geodesic)
    out = seismo.filtered_seismos(catalogue([40.0], [116.0]), station=STATION)
    assert abs(out["distance"].iloc[0] - geodesic((40.0, 116.0), STATION).kilometers) <= 3e-12


class Kilometers:
    """A distance whose float() gives `value` or raises it."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


# A distance is read as float() reads it.  One that cannot be read is no
# distance (infinity, as for any Exception of geopy); an interrupt raised
# meanwhile is the caller's.
@pytest.mark.parametrize("kilometers, expected", [
    (Kilometers(12.5), 12.5),
    (np.float32(12.5), 12.5),
    (Kilometers(ValueError("no distance")), math.inf),
    (Kilometers(KeyboardInterrupt()), KeyboardInterrupt),
], ids=["float", "float32", "error", "interrupt"])
def test_a_distance_is_read_as_float_reads_it(monkeypatch, kilometers, expected):
    class Fixed:
        def __init__(self, a, b):
            self.kilometers = kilometers

    monkeypatch.setattr(seismo, "geodesic", Fixed)  # not geopy's own: every event goes through it
    df = catalogue([40.0, 41.0], [116.0, 117.0])
    if expected is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt):
            seismo.filtered_seismos(df, station=STATION)
    else:
        assert seismo.filtered_seismos(df, station=STATION)["distance"].tolist() == [expected, expected]


def test_the_ellipsoid_is_geopy_s_as_it_stands(monkeypatch):
    lat, lon = [30.0, -20.0, 60.0], [100.0, 10.0, -120.0]
    before = seismo.filtered_seismos(catalogue(lat, lon), station=STATION)["distance"].to_numpy()
    monkeypatch.setitem(geopy.distance.ELLIPSOIDS, "WGS-84", geopy.distance.ELLIPSOIDS["Intl 1924"])
    after = seismo.filtered_seismos(catalogue(lat, lon), station=STATION)["distance"].to_numpy()
    assert np.abs(after - geopy_km(lat, lon, STATION)).max() <= 1e-10
    assert np.abs(after - before).min() > 0.01
