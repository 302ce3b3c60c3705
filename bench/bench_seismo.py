"""Catalogue of 200,000 events: read and filter, plain pandas against ours.

The distances of both routes must agree to within 3e-12 km (geopy's geodesic
against the native one on the same ellipsoid); every other column exactly.

    .venv/bin/python bench/bench_seismo.py
"""
import os
import random
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas.testing as pdt

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import (difference, in_fresh_process, measure, reply, report,  # noqa: E402
                           require_equal, run, timed)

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


def child(route, path):
    """The plain route runs once (it takes long), ours three times; then the
    reading alone, as often."""
    if route == "pandas":
        from tests.support import chart_routes as module
        repeat = 1
    else:
        from kelvoreq import seismo as module
        repeat = 3
    out, m = measure(lambda: module.filtered_seismos(module.read_seismo(path), STATION), repeat=repeat)
    t_read, _ = timed(lambda: module.read_seismo(path), repeat)
    reply(dict(m, notes=[f"read alone {t_read:.3f} s (best of {repeat})"]), out)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "catalogue.txt")
        make_catalogue(path)
        theirs = in_fresh_process(__file__, "pandas", [path])
        ours = in_fresh_process(__file__, "kelvoreq", [path])
    route, result = theirs.pop("result"), ours.pop("result")
    deviation = np.abs(result["distance"].to_numpy() - route["distance"].to_numpy()).max()
    diff = None if deviation <= 3e-12 else f"distances differ by up to {deviation:.1e} km"
    diff = diff or difference(pdt.assert_frame_equal, result.drop(columns="distance"),
                              route.drop(columns="distance"), check_exact=True)
    report(f"catalogue of {N} lines, read + filter", theirs, ours, diff=diff,
           compared=f"distances within {deviation:.1e} km")
    require_equal(diff)


if __name__ == "__main__":
    run(main, child)
