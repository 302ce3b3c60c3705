"""Charts of 7 (station, point) pairs of one item, 30 days of second data
each (18.1 million rows, float32 values, text codes), against a plain
pandas/Matplotlib script that performs the same steps.

  (a) plot_by_items with its defaults;
  (b) the same with show_kp=True, a given Kp table, show_mean and show_std;
  (c) plot_by_stations (7 figures) with a daily rainfall table, show_kp=True
      and a given Kp table.

The script compared with the package draws its line panels through the
axes' own plot: pandas' column plotting would put the shared x axis in
period units for a series of regular frequency.  For (a) the plain script,
its line panels drawn through pandas' column plotting, runs too, timed but
not compared.  The script of (c) draws the rainfall of a figure with item
panels through the axes' own bar at its dates (pandas' bar plot would carry
the shared x axis away to row positions) and leaves out missing codes.  Each
route runs in a fresh process: wall time, the peak memory added above the
input table, the time per phase; the PNG files of the package and of the
script with the axes' own plot must decode to identical pixels.

    MPLBACKEND=Agg .venv/bin/python bench/bench_charts.py [--days N] [--repeat N] [--cases abc] [--skip-plain]
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("MPLBACKEND", "Agg")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import REPO, in_fresh_process, measure, reply, report, require_equal  # noqa: E402

PAIRS = [("53001", "1"), ("53002", "1"), ("53003", "2"), ("53004", "1"), ("53005", "3"), ("53006", "1"),
         ("53007", "1")]
ITEM = "4112"


def make_table(days):
    import numpy as np
    import pandas as pd
    n = days * 86400
    times = pd.date_range("2024-03-01", periods=n, freq="s").values
    rng = np.random.default_rng(7)
    k = len(PAIRS)
    # Time-sorted, the pairs interleaved, as the series of one query come.
    station = np.empty(n * k, dtype=object)
    point = np.empty(n * k, dtype=object)
    for j, (s, p) in enumerate(PAIRS):
        station[j::k] = s
        point[j::k] = p
    item = np.empty(n * k, dtype=object)
    item[:] = ITEM
    values = np.empty(n * k, dtype=np.float32)
    for j in range(k):
        values[j::k] = (np.cumsum(rng.standard_normal(n)) * 0.01 + 100 * j).astype(np.float32)
    index = pd.DatetimeIndex(np.repeat(times, k), name="STARTDATE")
    rate = np.empty(n * k, dtype=object)
    rate[:] = "02"
    return pd.DataFrame({"OBSVALUE": values, "STATIONID": station, "POINTID": point, "ITEMID": item,
                         "SAMPLERATE": rate}, index=index)


def make_kp(days):
    import numpy as np
    import pandas as pd
    starts = pd.date_range("2024-02-29 00:00", periods=(days + 2) * 8, freq="3h", tz="UTC")
    kp = np.round(np.random.default_rng(3).uniform(0, 8, len(starts)), 2)
    return pd.DataFrame({"Kp": kp, "status": ["def"] * len(starts)}, index=starts)


def make_rain(days):
    import numpy as np
    import pandas as pd
    index = pd.date_range("2024-03-01", periods=days, freq="D")
    return pd.DataFrame({"OBSVALUE": np.round(np.random.default_rng(5).gamma(0.6, 6.0, days), 1)}, index=index)


def write_lookup_cache(folder):
    import pandas as pd
    pd.DataFrame({"STATIONID": [s for s, _ in PAIRS], "STATIONNAME": [f"台{i}" for i in range(len(PAIRS))],
                  "LONGITUDE": [100.0 + i for i in range(len(PAIRS))],
                  "LATITUDE": [30.0 + i for i in range(len(PAIRS))]}).to_parquet(Path(folder) / "stations.parquet")
    pd.DataFrame({"STATIONID": [s for s, _ in PAIRS], "POINTID": [p for _, p in PAIRS],
                  "POINTNAME": ["点"] * len(PAIRS)}).to_parquet(Path(folder) / "points.parquet")
    pd.DataFrame({"ITEMID": [ITEM], "ITEMNAME": ["水位"], "UNIT": ["m"]}).to_parquet(Path(folder) / "items.parquet")


# --- one route in this process ----------------------------------------------

def child(route, days, cache, out_dir, repeat):
    import matplotlib.pyplot as plt
    from kelvoreq import chart_utils  # noqa: F401 (chart style)
    from kelvoreq.series_chart import TSPlotter

    case, who = route.split(":")
    ts = make_table(days)
    options = {}
    if case == "b":
        options = {"show_kp": True, "kp_data": make_kp(days), "show_mean": True, "show_std": True}
    if case == "c":
        options = {"show_kp": True, "kp_data": make_kp(days), "rainfall": make_rain(days)}
    plotter = TSPlotter(metadata_dir=cache)
    phases = {}
    os.chdir(out_dir)

    if who == "kelvoreq":
        # The steps a chart hands its own tables to (_prepare_kp,
        # _process_data) are not replaced: a replaced step gets a copy, as
        # for any caller, and the run would not be the one measured.  Their
        # time stays in the rest; the axes' own plot is timed instead.
        timed_ops = ["_setup_axis", "_add_statistics", "_draw_kp", "_save_figure"]

        class Timed(TSPlotter):
            """Times the steps that a chart calls as they stand."""

        def wrap(op, name):
            def timed_op(*args, **kwargs):
                t = time.perf_counter()
                try:
                    return op(*args, **kwargs)
                finally:
                    phases[name] = phases.get(name, 0.0) + time.perf_counter() - t
            return timed_op

        for name in timed_ops:
            setattr(Timed, name, wrap(getattr(TSPlotter, name), name))
        from matplotlib.axes import Axes
        axes_plot = Axes.plot
        timed = TSPlotter(metadata_dir=cache)
        timed.__class__ = Timed

        def run(p=plotter):
            if case == "c":
                return p.plot_by_stations(ts, **options)
            return p.plot_by_items(ts, **options)
    elif case == "c":
        from tests.support import stations_routes
        plain = stations_routes.PlainOps(plotter)

        def run():
            return stations_routes.plot_by_stations(plain, ts, phases=phases, **options)
    else:
        from tests.support import items_routes, panel_routes
        stats_style = dict(plotter.stats_style)

        def run():
            return items_routes.plot_by_items(
                ts, plotter.stations_table, plotter.items_table, stats_style, panel_routes.process_data,
                pandas_lines=(who == "plain"), phases=phases, **options)

    def measured_run():
        phases.clear()  # the phases of the last run are shown
        return run()

    # The figures of a run are closed after it, outside its time; the peak
    # memory of the next is read after their reference cycles are collected.
    _, m = measure(measured_run, repeat=repeat, after=lambda: plt.close("all"))
    extra = {}
    if who == "kelvoreq":
        phases.clear()
        Axes.plot = wrap(axes_plot, "axes plot")
        t = time.perf_counter()
        try:
            run(timed)
        finally:
            Axes.plot = axes_plot
        extra["run with timed steps"] = time.perf_counter() - t
        plt.close("all")
        from kelvoreq.series_chart import _grouping
        t = time.perf_counter()
        index = _grouping._GroupingIndex(ts)
        extra["grouping index"] = time.perf_counter() - t
        t = time.perf_counter()
        for g in range(len(index.groups())):
            index.table(g)
        extra["panel tables (take)"] = time.perf_counter() - t
    reply(dict(m, phases=phases, extra=extra, rows=len(ts)))


# --- the parent ---------------------------------------------------------------

def same_pixels(a, b):
    import matplotlib.image as mpimg
    import numpy as np
    x, y = mpimg.imread(a), mpimg.imread(b)
    return x.shape == y.shape and bool(np.array_equal(x, y))


def phase_notes(r):
    """The route's time per phase, as notes under its line of the report."""
    phases = dict(r.pop("phases"))
    extra = dict(r.pop("extra", None) or {})
    notes = []
    if phases and "run with timed steps" in extra:
        # the package's steps timed in a run of their own
        whole = extra.pop("run with timed steps")
        parts = ", ".join(f"{k} {v:.2f}" for k, v in phases.items())
        notes.append(f"phases (s, a run of {whole:.2f} s with timed steps): {parts}; "
                     f"rest {whole - sum(phases.values()):.2f}")
    elif phases:
        parts = ", ".join(f"{k} {v:.2f}" for k, v in phases.items())
        notes.append(f"phases (s, last run): {parts}")
    if extra:
        notes.append("of the rest: " + ", ".join(f"{k} {v:.2f} s" for k, v in extra.items()))
    return dict(r, notes=notes)


def pixel_difference(ours_dir, script_dir):
    """None when both folders hold the same PNG files with identical pixels;
    else what differs."""
    pngs = sorted(p.name for p in ours_dir.glob("*.png"))
    if not pngs:
        return "no PNG files"
    if pngs != sorted(p.name for p in script_dir.glob("*.png")):
        return "not the same PNG files"
    differing = [png for png in pngs if not same_pixels(ours_dir / png, script_dir / png)]
    return f"pixels of {', '.join(differing)}" if differing else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", default=None)
    parser.add_argument("--days", type=int, default=30)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--skip-plain", action="store_true",
                        help="leave out the plain script, whose line panels pandas' column plotting draws")
    parser.add_argument("--cases", default="abc", help="the cases to run, for example c")
    parser.add_argument("rest", nargs="*")
    args = parser.parse_args()
    if args.child:
        cache, out_dir = args.rest
        child(args.child, args.days, cache, out_dir, args.repeat)
        return

    with tempfile.TemporaryDirectory() as tmp:
        cache = Path(tmp) / "lookup"
        cache.mkdir()
        write_lookup_cache(cache)
        rows = args.days * 86400 * len(PAIRS)
        print(f"charts: {len(PAIRS)} pairs x {args.days} days of second data = {rows / 1e6:.1f} M rows")
        for case, title in (("a", "(a) defaults"), ("b", "(b) show_kp, Kp table given, show_mean, show_std"),
                            ("c", "(c) plot_by_stations: daily rainfall, show_kp, Kp table given")):
            if case not in args.cases:
                continue
            results = {}
            routes = ["kelvoreq", "axes-plot"] + (["plain"] if case == "a" and not args.skip_plain else [])
            for who in routes:
                out = Path(tmp) / f"{case}-{who}"
                out.mkdir()
                repeat = 1 if who == "plain" else args.repeat
                results[who] = phase_notes(in_fresh_process(__file__, f"{case}:{who}",
                                                            ["--days", args.days, "--repeat", repeat, cache, out],
                                                            env={"MPLBACKEND": "Agg"}, cwd=REPO))
            ours_dir, script_dir = (Path(tmp) / f"{case}-{who}" / "figures" for who in ("kelvoreq", "axes-plot"))
            diff = pixel_difference(ours_dir, script_dir)
            files = len(list(ours_dir.glob("*.png")))
            report(title, results["axes-plot"], results["kelvoreq"], diff=diff, peer_label="plain script, axes' plot",
                   compared=f"pixels of {files} PNG file{'s' if files != 1 else ''}",
                   more_peers=[("plain script", results["plain"])] if "plain" in results else ())
            require_equal(diff, "pictures")


if __name__ == "__main__":
    main()
