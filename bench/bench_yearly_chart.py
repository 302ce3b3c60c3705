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
times are those of the chart alone; one more case of part 2 shows a table
without them (both routes then call the package's create_normalized_dates).
Each route runs in a fresh interpreter of its own.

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
from bench._common import (child_route, copies_made_beforehand, in_fresh_process, measure, reply, report,  # noqa: E402
                           timed)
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


def whole_chart_child(route):
    """One route of the whole chart, in the working folder given."""
    df = ten_years("h")
    yearly_chart.datetime = FixedClock
    chart_routes.datetime = FixedClock
    if route == "pandas":
        fn = lambda table: chart_routes.plot_annual_comparison(table, output_file="theirs.png",  # noqa: E731
                                                               helpers=HELPERS)
    else:
        fn = lambda table: yearly_chart.plot_annual_comparison(table, output_file="ours.png")  # noqa: E731
    (_, ax), m = measure(fn, lambda: (df.copy(),), 3, after=lambda: plt.close("all"))
    curves = [(np.asarray(line.get_xdata()), np.asarray(line.get_ydata()), line.get_label())
              for line in ax.get_lines()[:-1]]
    m["rows"] = len(df)
    if route == "kelvoreq":
        # Our preparation alone, for the share of drawing and saving.
        real = yearly_chart.plt
        yearly_chart.plt = KeepingPyplot()
        try:
            t_prep, _ = timed(lambda: yearly_chart.plot_annual_comparison(df.copy(), output_file="x.png"), 5)
        finally:
            yearly_chart.plt = real
        copy_time, _ = timed(df.copy, 5)
        t_prep -= copy_time
        m["notes"] = [f"of ours, preparing the data {t_prep * 1000:6.1f} ms; drawing and saving "
                      f"{100 * (1 - t_prep / m['seconds']):4.1f} % of the time"]
    reply(m, curves)


def whole_chart(workdir):
    theirs = in_fresh_process(__file__, "pandas", ["whole"], cwd=workdir)
    ours = in_fresh_process(__file__, "kelvoreq", ["whole"], cwd=workdir)
    from PIL import Image
    with Image.open(Path(workdir) / "figures/ours.png") as a, Image.open(Path(workdir) / "figures/theirs.png") as b:
        same_pixels = a.size == b.size and np.array_equal(np.asarray(a), np.asarray(b))
        size = a.size
    same = same_curves(ours.pop("result"), theirs.pop("result"))
    diff = None if same and same_pixels else \
        ", ".join(what for what, ok in (("curves", same), ("PNG pixels", same_pixels)) if not ok)
    report(f"whole chart, 10 years of hourly data ({ours['rows']} rows), {size[0]}x{size[1]} PNG at 300 dpi",
           theirs, ours, diff=diff, compared="curves bit for bit, PNG pixels", peer_label="plain pandas/Matplotlib")


# the cases of the data preparation: (label, without the normalised dates, keyword arguments)
PREPARATION = [("normalised dates present", False, {}), ("subtract_mean=True", False, {"subtract_mean": True}),
               ("window 61", False, {"rolling_window": 61}), ("normalised dates missing", True, {})]


def preparation_child(route, case):
    """One route of the data preparation, in the working folder given (the
    chart makes its figures folder there): the curves handed to a stand-in
    for pyplot."""
    _, drop, kwargs = PREPARATION[int(case)]
    df = ten_years("min")
    table = df.drop(columns="datetime_norm") if drop else df
    del df
    if route == "pandas":
        module, fn, extra, runs = chart_routes, chart_routes.plot_annual_comparison, {"helpers": HELPERS}, 2
    else:
        module, fn, extra, runs = yearly_chart, yearly_chart.plot_annual_comparison, {}, 3

    def run(fresh):
        keeper = KeepingPyplot()
        real, module.plt = module.plt, keeper
        try:
            fn(fresh, output_file="x.png", **kwargs, **extra)
        finally:
            module.plt = real
        return keeper.curves

    # The chart adds the normalised dates to the table it is given when
    # they are missing: every run gets its own copy, made beforehand.
    curves, m = measure(run, copies_made_beforehand(table, runs), runs)
    reply(dict(m, rows=len(table)), curves)


def preparation(workdir):
    for case, (label, _, _) in enumerate(PREPARATION):
        theirs = in_fresh_process(__file__, "pandas", ["preparation", case], cwd=workdir)
        ours = in_fresh_process(__file__, "kelvoreq", ["preparation", case], cwd=workdir)
        same = same_curves(ours.pop("result"), theirs.pop("result"))
        report(f"data preparation alone, 10 years of minute data ({ours['rows']} rows): {label}", theirs, ours,
               diff=None if same else "curves differ", compared="curves bit for bit")


def quiet():
    logging.getLogger("matplotlib.font_manager").setLevel(logging.ERROR)
    logging.getLogger("plotting").setLevel(logging.WARNING)
    warnings.simplefilter("ignore", UserWarning)


def main():
    quiet()
    with tempfile.TemporaryDirectory(prefix="kelvoreq-bench-") as tmp:
        whole_chart(tmp)
        preparation(tmp)


if __name__ == "__main__":
    if child_route():
        quiet()
        route, (part, *rest) = child_route()
        if part == "whole":
            whole_chart_child(route)
        else:
            preparation_child(route, *rest)
    else:
        main()
