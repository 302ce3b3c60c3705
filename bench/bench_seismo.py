"""Catalogue of 200,000 events: read and filter, plain pandas against ours.

The distances of both routes must agree to within 3e-12 km (geopy's geodesic
against the native one on the same ellipsoid); every other column exactly."""
import os
import random
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas.testing as pdt

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import timed  # noqa: E402
from tests.support import chart_routes  # noqa: E402
from kelvoreq import seismo  # noqa: E402

N = 200_000
STATION = (40.47, 115.94)
PLACES = ["河北唐山", "四川汶川", "新疆和田", "云南大理", "北京昌平", "Inner Mongolia", ""]


def make_catalogue(path):
    rng = random.Random(1)
    with open(path, "w", encoding="utf-8") as f:
        for i in range(N):
            t = f"{rng.randint(1965, 2024):04d}{rng.randint(1, 12):02d}{rng.randint(1, 28):02d}" \
                f"{rng.randint(0, 23):02d}{rng.randint(0, 59):02d}{rng.randint(0, 59):02d}"
            lat = f"{rng.uniform(20, 50):6.2f}"
            lon = f"{rng.uniform(75, 135):6.2f}"
            mag = f"{rng.uniform(1, 7.5):4.1f}"
            f.write(f"{t} {lat}{lon} {mag}       {rng.choice(PLACES)}\n")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "catalogue.txt")
        make_catalogue(path)
        t_route, route = timed(lambda: chart_routes.filtered_seismos(chart_routes.read_seismo(path), STATION), 1)
        t_ours, ours = timed(lambda: seismo.filtered_seismos(seismo.read_seismo(path), STATION), 3)
        deviation = np.abs(ours["distance"].to_numpy() - route["distance"].to_numpy()).max()
        assert deviation <= 3e-12, deviation
        pdt.assert_frame_equal(ours.drop(columns="distance"), route.drop(columns="distance"), check_exact=True)
        t_read_route, _ = timed(lambda: chart_routes.read_seismo(path), 1)
        t_read_ours, _ = timed(lambda: seismo.read_seismo(path), 3)
    print(f"catalogue of {N} lines, read + filter")
    print(f"  plain pandas: {t_route:8.3f} s   (read alone {t_read_route:.3f} s)")
    print(f"  kelvoreq:     {t_ours:8.3f} s   (read alone {t_read_ours:.3f} s; best of 3 runs)")
    print(f"  ratio:        {t_route / t_ours:8.1f} x   results equal (distances within {deviation:.1e} km)")


if __name__ == "__main__":
    main()
