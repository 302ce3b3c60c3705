"""Plain-pandas routes of the Kp preparation and of the chart by item.

They do the same job the plain-pandas way, step by step.  The chart by item
has one change to the plain route: its line panels are drawn through the
axes' own ``plot`` and, when there is no Kp panel, their labels are then
treated as pandas' column plotting treats those of a date axis; pandas'
column plotting would put the shared x axis in period units whenever the
index has a regular frequency.  With ``pandas_lines`` the line panels of a
chart without a Kp panel are drawn through pandas' column plotting, as the
plain route does.  Tests compare the package against them and the chart
benchmark times them.
"""
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

from kelvoreq import kp


def prepare_kp(ts, kp_data, time_timezone, start_time, end_time):
    if not isinstance(ts.index, pd.DatetimeIndex) or ts.index.hasnans:
        raise ValueError("Kp plotting requires a valid DatetimeIndex")
    prepared = ts.copy().sort_index()
    if prepared.index.tz is None:
        prepared.index = prepared.index.tz_localize(time_timezone)
    else:
        prepared.index = prepared.index.tz_convert(time_timezone)
    if start_time is not None:
        prepared = prepared[prepared.index >= kp._timestamp(start_time, time_timezone)]
    if end_time is not None:
        prepared = prepared[prepared.index <= kp._timestamp(end_time, time_timezone)]
    if prepared.empty:
        return prepared, None, None
    error = None
    if kp_data is not None:
        table = kp.normalize_kp(kp_data, time_timezone)
    else:
        try:
            table = kp.fetch_kp(prepared.index.min(), prepared.index.max(), time_timezone)
        except Exception:
            table, error = None, "获取失败"
    prepared.index = prepared.index.tz_localize(None)
    return prepared, table, error


# --- the chart by item ---------------------------------------------------------

def calculate_stats(df, column="OBSVALUE", multiplier=2.0):
    mean, std = df[column].mean(), df[column].std()
    return {"mean": mean, "median": df[column].median(), "std": std, "min": df[column].min(),
            "max": df[column].max(), "lower_limit": mean - multiplier * std, "upper_limit": mean + multiplier * std}


def setup_axis(ax, title, unit=None, y_ticks=None, invert_y=False, xlabel=""):
    from kelvoreq.chart_utils import font_title, font_unit, font_xlabel
    ax.set_title(title, fontdict=font_title)
    if unit:
        labels = {"ms": "$ 10^{-3} $角秒", "10-10": "应变/$ 10^{-10} $", "10-9": "应变/$ 10^{-9} $"}
        ax.set_ylabel(labels.get(unit, unit), fontdict=font_unit)
    if y_ticks:
        ax.set_yticks(y_ticks)
    if invert_y:
        ax.invert_yaxis()
    ax.set_xlabel(xlabel, fontdict=font_xlabel)


def add_statistics(ax, data, stats_style, show_mean=False, show_std=False, multiplier=2.0):
    if data.empty or data["OBSVALUE"].isnull().all():
        return
    stats = calculate_stats(data, "OBSVALUE", multiplier)
    s = stats_style
    if show_mean:
        ax.axhline(y=stats["mean"], color=s["mean_color"], linestyle=s["mean_linestyle"], alpha=s["mean_alpha"],
                   linewidth=s["mean_linewidth"], label="Mean")
    if show_std:
        for sign, key in (("+", "upper_limit"), ("-", "lower_limit")):
            ax.axhline(y=stats[key], color=s["std_color"], linestyle=s["std_linestyle"], alpha=s["std_alpha"],
                       linewidth=s["std_linewidth"], label=f"{sign}{multiplier}σ")


def label_as_column_plot(ax, index, rot=None, fontsize=None):
    """What pandas' column plotting does to the tick labels once it has drawn
    a line over `index` on a date axis (its line plot's post-plot steps)."""
    from pandas.plotting._matplotlib.tools import format_date_labels
    for label in ax.xaxis.get_majorticklabels() + ax.xaxis.get_minorticklabels():
        label.set_rotation(0 if rot is None else rot)
        if fontsize is not None:
            label.set_fontsize(fontsize)
    if fontsize is not None:
        for label in ax.yaxis.get_majorticklabels() + ax.yaxis.get_minorticklabels():
            label.set_fontsize(fontsize)
    if index._is_all_dates:
        format_date_labels(ax, rot=30 if rot is None else rot)


def draw_kp(axes, indices, error, bounds, time_timezone, xlabel):
    import matplotlib.dates as mdates
    from kelvoreq.chart_utils import font_title, font_unit, font_xlabel
    axis = axes[-1]
    axis.set_title("Kp — GFZ Potsdam (CC BY 4.0)", fontdict=font_title)
    axis.set_ylabel("Kp", fontdict=font_unit)
    axis.set_ylim(0, 9)
    axis.set_yticks([0, 3, 6, 9])
    axis.set_xlabel(xlabel if xlabel else f"日期 ({time_timezone})", fontdict=font_xlabel)
    for other in axes[:-1]:
        other.set_xlabel("")
    lower = min(b[0] for b in bounds) if bounds else None
    upper = max(b[1] for b in bounds) if bounds else None
    valid = None
    if indices is not None and lower is not None:
        starts = indices.index.tz_convert(time_timezone).tz_localize(None)
        selected = (starts + pd.Timedelta(hours=3) > lower) & (starts <= upper)
        valid = indices.loc[selected].copy()
        valid.index = starts[selected]
        valid = valid.dropna(subset=["Kp"])
    if valid is not None and not valid.empty:
        colors = np.where(valid["Kp"] < 4, "green", np.where(valid["Kp"] < 5, "yellow", "red"))
        axis.bar(mdates.date2num(valid.index.to_pydatetime()), valid["Kp"], width=0.125, align="edge",
                 color=colors, edgecolor="gray", linewidth=0.3)
    else:
        axis.text(0.5, 0.5, error if error else "无数据", transform=axis.transAxes, ha="center", va="center",
                  fontdict=font_title)
    locator = mdates.AutoDateLocator()
    axis.xaxis.set_major_locator(locator)
    axis.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    if lower is not None:
        if lower == upper:
            lower, upper = lower - pd.Timedelta(minutes=90), upper + pd.Timedelta(minutes=90)
        axis.set_xlim(lower, upper)


def plot_by_items(ts, stations_table, items_table, stats_style, process_data, set_zero=True,
                  number_of_subplots=7, fig_height=1.5, show_mean=False, show_std=False, figure_format="png",
                  show_kp=False, kp_data=None, time_timezone="Asia/Shanghai", pandas_lines=False, phases=None):
    """The chart by item with its defaults for the options not listed;
    `phases` (a dict) collects seconds per phase."""
    import os
    import time
    phases = {} if phases is None else phases

    def add(name, t0):
        phases[name] = phases.get(name, 0.0) + time.perf_counter() - t0
        return time.perf_counter()

    t = time.perf_counter()
    kp_indices = kp_error = None
    if show_kp:
        ts, kp_indices, kp_error = prepare_kp(ts, kp_data, time_timezone, None, None)
        t = add("Kp preparation", t)
    items = pd.unique(ts["ITEMID"]).tolist()
    for code in ["3128", "3129", "999999"]:
        if code in items:
            items.remove(code)
    grouped = ts.groupby(["ITEMID", "STATIONID", "POINTID"])
    t = add("table work", t)
    last = (None, None)
    for item in items:
        item_info = items_table[items_table["ITEMID"] == item]
        if item_info.empty:
            continue
        item_name, unit = item_info.iloc[0, 1], item_info.iloc[0, 2]
        item_group = ts[ts["ITEMID"] == item]
        station_point_list = (item_group[["STATIONID", "POINTID"]].drop_duplicates()
                              .sort_values(["STATIONID", "POINTID"], key=lambda c: c.astype(str)).values.tolist())
        t = add("table work", t)
        figures = [station_point_list[i:i + number_of_subplots]
                   for i in range(0, len(station_point_list), number_of_subplots)]
        for figure_index, figure in enumerate(figures, 1):
            num_axes = len(figure) + int(show_kp)
            figure_bounds = []
            fig, ax = plt.subplots(figsize=(10, fig_height * num_axes), nrows=num_axes, ncols=1, sharex=True)
            plt.subplots_adjust(hspace=0.5)
            if num_axes == 1:
                ax = np.array([ax])
            t = add("figure and decorations", t)
            for index, (station, point) in enumerate(figure):
                try:
                    ts_tmp = grouped.get_group((item, station, point))
                except KeyError:
                    continue
                t = add("table work", t)
                ts_processed, basevalue = process_data(ts_tmp, set_zero, False)
                t = add("offset copies", t)
                if ts_processed.empty or ts_processed["OBSVALUE"].isnull().all():
                    continue
                figure_bounds.append((ts_processed.index.min(), ts_processed.index.max()))
                station_info = stations_table[stations_table["STATIONID"] == station]
                station_name = station if station_info.empty else station_info.iloc[0, 1]
                sub_title = str(station_name) + "/" + str(point) + "/" + str(item_name)
                if set_zero:
                    sub_title += "/base=" + str(round(basevalue, 1))
                t = add("table work", t)
                if pandas_lines and not show_kp:
                    ts_processed["OBSVALUE"].plot(ax=ax[index], label=sub_title)
                else:
                    ax[index].plot(ts_processed.index, ts_processed["OBSVALUE"], label=sub_title)
                    if not show_kp:
                        label_as_column_plot(ax[index], ts_processed.index)
                t = add("plot", t)
                low, high = ts_processed["OBSVALUE"].min(), ts_processed["OBSVALUE"].max()
                y_ticks = [low, 0, high] if set_zero else [low, (low + high) / 2, high]
                setup_axis(ax[index], sub_title, unit, y_ticks, False, "")
                add_statistics(ax[index], ts_processed, stats_style, show_mean, show_std, 2.0)
                t = add("figure and decorations", t)
            if show_kp:
                draw_kp(ax, kp_indices, kp_error, figure_bounds, time_timezone, "")
                t = add("figure and decorations", t)
            os.makedirs("figures", exist_ok=True)
            fig.savefig(f"./figures/{item}_{figure_index}.{figure_format}", dpi=300, bbox_inches="tight")
            plt.close(fig)
            t = add("savefig", t)
            last = (fig, ax)
    return last
