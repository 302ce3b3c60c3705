"""Plain-pandas route of the chart by station.

It does the same job the plain-pandas way, step by step, with two changes
to the plain route: missing codes (anything pandas.isna takes for missing)
are left out of the stations and of each point's items, and when a figure
has item panels the rainfall is drawn with the axes' own ``bar`` at its
dates instead of pandas' bar plot, which would carry the shared x axis away
to row positions.  The data work (Kp
preparation, grouping, selections, panel data) is plain pandas; decorations,
the Kp panel and saving go through `self`: a plotter in the tests, the plain
`PlainOps` in the chart benchmark.  Tests compare the package against it
and the benchmark times it.
"""
import os
import time

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

from tests.support import items_routes
from tests.support.items_routes import prepare_kp
from tests.support.panel_routes import process_data


class PlainOps:
    """The plotter operations the chart calls, as plain pandas/Matplotlib
    steps (the decorations the benchmark uses)."""

    def __init__(self, plotter):
        self.stations_table, self.items_table = plotter.stations_table, plotter.items_table
        self.stats_style = dict(plotter.stats_style)

    def _sanitize_plot_kwargs(self, kwargs):
        options = dict(kwargs)
        options.pop("remove_peaks_steps", None)
        return options

    def _get_plot_type(self, index, plot_type, plot_types=None):
        return plot_types[index] if isinstance(plot_types, list) and index < len(plot_types) else plot_type

    def _setup_axis(self, ax, title, unit=None, y_ticks=None, invert_y=False, xlabel=""):
        items_routes.setup_axis(ax, title, unit, y_ticks, invert_y, xlabel)

    def _add_statistics(self, ax, data, show_mean=False, show_std=False, multiplier=2.0):
        items_routes.add_statistics(ax, data, self.stats_style, show_mean, show_std, multiplier)

    def _draw_kp(self, axes, indices, error, bounds, time_timezone, xlabel):
        items_routes.draw_kp(axes, indices, error, bounds, time_timezone, xlabel)

    def _save_figure(self, fig, filename, format="png"):
        os.makedirs("figures", exist_ok=True)
        fig.savefig(f"./figures/{filename}.{format}", dpi=300, bbox_inches="tight")
        plt.close(fig)


def plot_by_stations(self, ts, prefix="", set_zero=True, fig_label="", daily_mean_values=False, invert_y=False,
                     figure_format="png", reindex=False, fig_height=1.5, rainfall=None, plot_type="line",
                     plot_types=None, show_mean=False, show_std=False, std_multiplier=2.0, annotations=None,
                     seismo_dir=None, seismo_filters=None, start_time=None, end_time=None, xlabel="",
                     show_kp=False, kp_data=None, time_timezone="Asia/Shanghai", phases=None, **kwargs):
    """`phases` (a dict) collects seconds per phase."""
    phases = {} if phases is None else phases

    def add(name, t0):
        phases[name] = phases.get(name, 0.0) + time.perf_counter() - t0
        return time.perf_counter()

    t = time.perf_counter()
    kp_indices, kp_error = None, None
    if show_kp:
        ts, kp_indices, kp_error = prepare_kp(ts, kp_data, time_timezone, start_time, end_time)
        start_time, end_time = None, None
        t = add("Kp preparation", t)
    plot_kwargs = self._sanitize_plot_kwargs(kwargs)
    stations = [s for s in list(ts["STATIONID"].unique()) if s != "999999" and not pd.isna(s)]
    grouped = ts.groupby(["STATIONID", "POINTID", "ITEMID"])
    t = add("table work", t)
    seismo_data = None
    if seismo_dir is not None:
        try:
            from kelvoreq import seismo
            seismo_data = seismo.read_seismo(seismo_dir)
        except Exception:
            pass
    last_fig, last_ax = None, None
    for station in stations:
        station_id = str(station)
        ids = self.stations_table["STATIONID"].astype(str)
        station_info = self.stations_table[ids == station_id]
        if station_info.empty and len(station_id) > 5:
            station_info = self.stations_table[ids == station_id[:5]]
        if station_info.empty:
            station_name, station_location = station, (None, None)
        else:
            station_name = station_info.iloc[0, 1]
            station_location = (station_info.iloc[0, 3], station_info.iloc[0, 2])
        points = list(ts[ts["STATIONID"] == station]["POINTID"].unique())
        for point in points:
            rows = ts[(ts["STATIONID"] == station) & (ts["POINTID"] == point)]
            items = list(set(rows["ITEMID"].unique()) - {"3215", "3216", np.nan})
            items = [i for i in items if not pd.isna(i)]
            items.sort()
            t = add("table work", t)
            num_items = len(items) + (1 if rainfall is not None else 0)
            if num_items == 0:
                continue
            num_items += int(show_kp)
            figure_bounds = []
            fig, ax = plt.subplots(figsize=(10, fig_height * num_items), nrows=num_items, ncols=1, sharex=True)
            plt.subplots_adjust(hspace=0.5)
            if num_items == 1:
                ax = np.array([ax])
            t = add("figure and decorations", t)
            subplot_index = 0
            for index, item in enumerate(items):
                try:
                    ts_tmp = grouped.get_group((station, point, item))
                except KeyError:
                    continue
                t = add("table work", t)
                resample = "D" if daily_mean_values else None
                ts_processed, basevalue = process_data(ts_tmp, set_zero, reindex, resample)
                t = add("offset copies", t)
                if start_time is not None or end_time is not None:
                    start_time = pd.Timestamp(start_time) if start_time is not None else None
                    end_time = pd.Timestamp(end_time) if end_time is not None else None
                    ts_processed = ts_processed.loc[start_time:end_time]
                if ts_processed.empty or ts_processed["OBSVALUE"].isnull().all():
                    continue
                figure_bounds.append((ts_processed.index.min(), ts_processed.index.max()))
                item_info = self.items_table[self.items_table["ITEMID"] == item]
                if item_info.empty:
                    continue
                item_name, unit = item_info.iloc[0, 1], item_info.iloc[0, 2]
                sub_title = f"{station_name}/{point}/{item_name}"
                if set_zero:
                    sub_title += "/base=" + str(round(basevalue, 1))
                t = add("table work", t)
                kind = self._get_plot_type(subplot_index, plot_type, plot_types)
                x, y = ts_processed.index.to_numpy(), ts_processed["OBSVALUE"].to_numpy()
                if kind == "stem":
                    ax[index].stem(x, y, linefmt="b-", markerfmt=" ", basefmt=" ")
                elif kind == "scatter":
                    ax[index].scatter(x, y, label=sub_title, **plot_kwargs)
                else:
                    ax[index].plot(x, y, label=sub_title, **plot_kwargs)
                subplot_index += 1
                t = add("plot", t)
                low, high = ts_processed["OBSVALUE"].min(), ts_processed["OBSVALUE"].max()
                y_ticks = [low, 0, high] if set_zero else [low, (low + high) / 2.0, high]
                self._setup_axis(ax[index], sub_title, unit, y_ticks, invert_y, xlabel)
                self._add_statistics(ax[index], ts_processed, show_mean, show_std, std_multiplier)
                key = f"{item}_{point}"
                if annotations and station in annotations and key in annotations[station]:
                    self._add_annotations(ax[index], annotations[station][key])
                if seismo_data is not None and None not in station_location:
                    try:
                        t0, t1 = ts_processed.index.min(), ts_processed.index.max()
                        near = seismo_data[(seismo_data.index >= t0) & (seismo_data.index <= t1)]
                        if not near.empty:
                            quakes = seismo.filtered_seismos(near, station=station_location, filters=seismo_filters)
                            quakes = quakes[quakes["flag"] == 1]
                            if not quakes.empty:
                                self._add_secondary_data(ax[index], quakes)
                    except Exception:
                        pass
                t = add("figure and decorations", t)
            if rainfall is not None and not rainfall.empty:
                panel = ax[len(items)]
                if show_kp or items:
                    dates = pd.DatetimeIndex(rainfall.index)
                    if show_kp:
                        if dates.tz is None:
                            dates = dates.tz_localize(time_timezone)
                        dates = dates.tz_convert(time_timezone).tz_localize(None)
                    panel.bar(dates.to_numpy(), rainfall["OBSVALUE"].to_numpy(), width=0.8, color="blue", alpha=0.5,
                              label="降雨量")
                else:
                    rainfall["OBSVALUE"].plot(kind="bar", ax=panel, color="blue", alpha=0.5, label="降雨量")
                self._setup_axis(panel, "降雨量", "mm", None, True)
            if show_kp:
                self._draw_kp(ax, kp_indices, kp_error, figure_bounds, time_timezone, xlabel)
            t = add("figure and decorations", t)
            self._save_figure(fig, f"{prefix}{station}_{point}{fig_label}", figure_format)
            t = add("savefig", t)
            last_fig, last_ax = fig, ax
    return last_fig, last_ax
