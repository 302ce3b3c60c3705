"""The annual comparison chart against its steps in plain pandas/Matplotlib.

1. The whole chart (300-dpi PNG) of 10 years of hourly data: both routes'
   times, how much of ours is drawing and saving, and whether the two PNG
   files hold the same pixels and the curves the same numbers.
2. The data preparation alone on 10 years of minute data (5.26 million
   rows): both routes run with a stand-in for pyplot that only keeps what
   it is handed, so the time is that of splitting the years, the means and
   the rolling means; the numbers handed over are compared bit for bit.

The tables are series tables as the fetch gives them (float32 values, text
code columns, time order) and carry their normalised dates already, so the
times are those of the chart alone; one more line of part 2 shows a table
without them (both routes then call the package's create_normalized_dates).

    MPLBACKEND=Agg .venv/bin/python bench/bench_yearly_chart.py
"""
import datetime as _dt
import logging
import os
import sys
import tempfile
import warnings
from pathlib import Path

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import timed  # noqa: E402
from kelvoreq import chart_utils, postprocessing, yearly_chart  # noqa: E402
from tests.support import chart_routes  # noqa: E402

HELPERS = {name: getattr(chart_utils, name)
           for name in ["font_title", "font_xlabel", "font_unit", "legend_font", "create_figures_folder"]}
HELPERS["create_normalized_dates"] = postprocessing.create_normalized_dates


class FixedClock(_dt.datetime):
    """The "Generated: " note of both charts shows the same minute."""

    @classmethod
    def now(cls, tz=None):
        return cls(2025, 1, 1, 12, 0)


class KeepingPyplot:
    """Stands in for pyplot: keeps the arrays of every curve, draws nothing."""

    cm = plt.cm

    def __init__(self):
        self.curves = []

    def subplots(self, **kwargs):
        return self, self

    def plot(self, x, y, **kwargs):
        self.curves.append((np.asarray(x), np.asarray(y), kwargs["label"]))

    def __getattr__(self, name):
        if name in ("xaxis", "yaxis"):
            return self
        return lambda *args, **kwargs: None


def ten_years(freq):
    index = pd.date_range("2015-01-01", "2024-12-31 23:59", freq=freq, name="STARTDATE")
    rng = np.random.default_rng(0)
    season = np.sin(2 * np.pi * index.dayofyear.to_numpy() / 365.25) * 5
    values = (season + np.cumsum(rng.normal(0, 0.01, len(index))) + 1000).astype("float32")
    values[rng.random(len(index)) < 0.001] = np.nan
    df = pd.DataFrame({"OBSVALUE": values, "STATIONID": "62002", "POINTID": "1", "ITEMID": "4112",
                       "SAMPLERATE": "01"}, index=index)
    return postprocessing.create_normalized_dates(df)


def same_curves(a, b):
    if len(a) != len(b):
        return False
    for (xa, ya, la), (xb, yb, lb) in zip(a, b):
        if la != lb or xa.dtype != xb.dtype or ya.dtype != yb.dtype:
            return False
        if not (np.array_equal(xa.view("int64"), xb.view("int64")) and
                np.array_equal(ya.view("int64"), yb.view("int64"))):
            return False
    return True


def whole_chart(workdir):
    df = ten_years("h")
    os.chdir(workdir)
    yearly_chart.datetime = FixedClock
    chart_routes.datetime = FixedClock

    def ours():
        fig, ax = yearly_chart.plot_annual_comparison(df.copy(), output_file="ours.png")
        curves = [(l.get_xdata(), np.asarray(l.get_ydata()), l.get_label()) for l in ax.get_lines()[:-1]]
        plt.close(fig)
        return curves

    def theirs():
        fig, ax = chart_routes.plot_annual_comparison(df.copy(), output_file="theirs.png", helpers=HELPERS)
        curves = [(np.asarray(l.get_xdata()), np.asarray(l.get_ydata()), l.get_label()) for l in ax.get_lines()[:-1]]
        plt.close(fig)
        return curves

    t_theirs, c_theirs = timed(theirs, 3)
    t_ours, c_ours = timed(ours, 3)
    from PIL import Image
    with Image.open("figures/ours.png") as a, Image.open("figures/theirs.png") as b:
        same_pixels = a.size == b.size and np.array_equal(np.asarray(a), np.asarray(b))
        size = a.size

    # Our preparation alone, for the share of drawing and saving.
    real = yearly_chart.plt
    yearly_chart.plt = KeepingPyplot()
    try:
        t_prep, _ = timed(lambda: yearly_chart.plot_annual_comparison(df.copy(), output_file="x.png"), 5)
    finally:
        yearly_chart.plt = real
    copy_time, _ = timed(df.copy, 5)
    t_prep -= copy_time
    print(f"whole chart, 10 years of hourly data ({len(df)} rows), {size[0]}x{size[1]} PNG at 300 dpi")
    print(f"  plain pandas/Matplotlib : {t_theirs:7.3f} s")
    print(f"  kelvoreq                : {t_ours:7.3f} s   ratio {t_theirs / t_ours:5.2f}x")
    print(f"  of ours, preparing the data {t_prep * 1000:6.1f} ms; drawing and saving "
          f"{100 * (1 - t_prep / t_ours):4.1f} % of the time")
    print(f"  same curves (bits): {same_curves(c_ours, c_theirs)}   same PNG pixels: {same_pixels}")


def preparation():
    df = ten_years("min")
    print(f"data preparation alone, 10 years of minute data ({len(df)} rows)")
    for label, table, kwargs in (("normalised dates present", df, {}),
                                 ("subtract_mean=True", df, {"subtract_mean": True}),
                                 ("window 61", df, {"rolling_window": 61}),
                                 ("normalised dates missing", df.drop(columns="datetime_norm"), {})):
        kept = {}

        def run(route, name, **extra):
            keeper = KeepingPyplot()
            module = yearly_chart if route is yearly_chart.plot_annual_comparison else chart_routes
            real, module.plt = module.plt, keeper
            try:
                route(fresh.pop(), output_file="x.png", **kwargs, **extra)
            finally:
                module.plt = real
            kept[name] = keeper.curves

        # The chart adds the normalised dates to the table it is given when
        # they are missing: every run gets its own copy, made beforehand.
        fresh = [table.copy() for _ in range(2)]
        t_theirs, _ = timed(lambda: run(chart_routes.plot_annual_comparison, "theirs", helpers=HELPERS), 2)
        fresh = [table.copy() for _ in range(3)]
        t_ours, _ = timed(lambda: run(yearly_chart.plot_annual_comparison, "ours"), 3)
        print(f"  {label:<26} pandas {t_theirs:7.3f} s   ours {t_ours:7.3f} s   ratio {t_theirs / t_ours:5.1f}x"
              f"   same curves (bits): {same_curves(kept['ours'], kept['theirs'])}", flush=True)


def main():
    logging.getLogger("matplotlib.font_manager").setLevel(logging.ERROR)
    logging.getLogger("plotting").setLevel(logging.WARNING)
    warnings.simplefilter("ignore", UserWarning)
    with tempfile.TemporaryDirectory(prefix="kelvoreq-bench-") as tmp:
        whole_chart(tmp)
        preparation()


if __name__ == "__main__":
    main()
