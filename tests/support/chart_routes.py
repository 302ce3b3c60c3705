"""Plain-pandas routes of the chart helpers, the earthquake catalogue and the
annual comparison chart.

Each does the same job the plain-pandas way, step by step; tests compare
the package against them and the benchmarks time them.
"""
import logging
from datetime import datetime

import matplotlib.dates as mdates
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from geopy.distance import geodesic


def get_freq_str(timedelta):
    seconds = timedelta.total_seconds()
    if seconds < 60:
        return f"{int(seconds)}s"
    elif seconds < 3600:
        return f"{int(seconds // 60)}min"
    elif seconds < 86400:
        return f"{int(seconds // 3600)}h"
    return "1D"


def reindex_df_by_interval(df):
    id_to_freq = {"02": "s", "01": "min", "60": "h", "90": "D"}
    my_freq = None
    if "SAMPLERATE" in df.columns:
        rate_val = df["SAMPLERATE"].iloc[0]
        if not pd.isna(rate_val):
            rate_id = str(rate_val).strip().split(".")[0].zfill(2)
            my_freq = id_to_freq.get(rate_id)
    if my_freq is None:
        time_diffs = df.index.to_series().diff().dropna()
        if time_diffs.empty:
            my_freq = "min"
        else:
            my_freq = get_freq_str(time_diffs.value_counts().idxmax())
    new_index = pd.date_range(start=df.index.min(), end=df.index.max(), freq=my_freq)
    return df.reindex(new_index)


def read_seismo(seismo_dir):
    ind, lon, lat, magnitude, name = [], [], [], [], []

    def number(text):
        try:
            return float(text.strip())
        except ValueError:
            return np.nan

    with open(seismo_dir, "r") as f:
        for line in f:
            if not line.strip():
                continue
            ind.append(line[0:14].strip())
            lat.append(number(line[15:21]))
            lon.append(number(line[21:27]))
            magnitude.append(number(line[28:32]))
            text = line[39:].strip() if len(line) > 39 else ""
            name.append(text if text else np.nan)
    df = pd.DataFrame({"ind": ind, "lon": lon, "lat": lat, "magnitude": magnitude, "name": name})
    df["ind"] = pd.to_datetime(df["ind"], format="%Y%m%d%H%M%S", errors="coerce")
    df.set_index("ind", inplace=True)
    return df


def filtered_seismos(df, station=(40.47, 115.94), filters=None, default_magnitude=3.0, default_distance=300):
    if filters is None:
        filters = [(default_distance, default_magnitude)]
    if not isinstance(filters, list):
        filters = [filters]
    df.index.name = "date"
    df = df.loc[df.index > "1970-01-01"].copy()
    distances = []
    for _, row in df.iterrows():
        try:
            distances.append(geodesic((row.lat, row.lon), station).kilometers)
        except Exception:
            distances.append(float("inf"))
    df["distance"] = distances
    df["flag"] = 0
    for dist_limit, mag_limit in filters:
        mask = (df["distance"] < dist_limit) & (df["magnitude"] >= mag_limit)
        df.loc[mask, "flag"] = 1
    df["size"] = (df["magnitude"] - 3) * 5
    df.loc[df["size"] < 5, "size"] = 5
    df["text"] = (df["name"] + "Ml" + df["magnitude"].astype("str") + "\n"
                  + df["distance"].round(1).astype("str") + "km")
    return df


def plot_annual_comparison(df, output_file="Annual_Comparison.png", subtract_mean=False, invert_y=False,
                           y_label="Observation Value", dpi=300, figsize=(12, 8), grid=True, y_axis_format=None,
                           station_name="", direction="", rolling_window=5, helpers=None):
    """The annual comparison chart step by step.  `helpers` holds what the
    chart takes from the package: the font dictionaries (font_title,
    font_xlabel, font_unit, legend_font), create_figures_folder and
    create_normalized_dates."""
    fonts = helpers
    fonts["create_figures_folder"]()
    if "datetime_norm" not in df.columns:
        df = fonts["create_normalized_dates"](df)
    years = sorted(df.index.year.unique())
    fig, ax = plt.subplots(figsize=figsize)
    cmap = plt.cm.viridis
    colors = [cmap(i / len(years)) for i in range(len(years))]
    year_data_stats = {}
    for i, year in enumerate(years):
        df_year = df[df.index.year == year]
        if df_year.empty:
            continue
        if subtract_mean:
            mean_val = df_year["OBSVALUE"].mean()
            y_data = df_year["OBSVALUE"] - mean_val
        else:
            y_data = df_year["OBSVALUE"]
        year_data_stats[year] = {"mean": y_data.mean()}
        color = colors[i % len(colors)]
        ax.scatter(df_year["datetime_norm"], y_data, s=10, color=color, alpha=0.3, label=None)
        rolling_mean = y_data.rolling(window=rolling_window, center=True).mean()
        ax.plot(df_year["datetime_norm"], rolling_mean, label=f"{year} (Mean: {year_data_stats[year]['mean']:.2f})",
                color=color, linewidth=2.0, alpha=0.9)
        if i == len(years) - 1:
            ax.fill_between(df_year["datetime_norm"], rolling_mean, rolling_mean.min(), color=color, alpha=0.1)
    if invert_y:
        ax.invert_yaxis()
    title_text = f"{station_name}{direction}同年对比" if station_name or direction else "同年对比曲线"
    ax.set_title(title_text, fontdict=fonts["font_title"], pad=15)
    ax.set_xlabel("日期 (月-日)", fontdict=fonts["font_xlabel"], labelpad=10)
    ax.set_ylabel(y_label, fontdict=fonts["font_unit"], labelpad=10)
    current_time = datetime.now().strftime("%Y-%m-%d %H:%M")
    plt.figtext(0.99, 0.01, f"Generated: {current_time}", ha="right", fontsize=8, style="italic", alpha=0.5)
    all_means = [stats["mean"] for stats in year_data_stats.values()]
    overall_mean = np.mean(all_means)
    ax.axhline(y=overall_mean, color="red", linestyle="--", alpha=0.6, linewidth=1)
    ax.xaxis.set_major_formatter(mdates.DateFormatter("%m-%d"))
    ax.xaxis.set_major_locator(mdates.MonthLocator())
    plt.xticks(rotation=45, ha="right")
    if y_axis_format:
        ax.yaxis.set_major_formatter(plt.FuncFormatter(y_axis_format))
    ax.legend(title="年份 (年平均值)", loc="upper left", prop=fonts["legend_font"], framealpha=0.8)
    if grid:
        ax.grid(True, linestyle="--", alpha=0.3)
    plt.tight_layout()
    try:
        if not output_file.startswith("./figures/"):
            output_file = "./figures/" + output_file
        fig.savefig(output_file, dpi=dpi, bbox_inches="tight")
        logging.getLogger("plotting").info(f"Annual comparison chart saved as: {output_file}")
    except Exception as e:
        logging.getLogger("plotting").error(f"Error saving chart: {e}")
    return fig, ax
