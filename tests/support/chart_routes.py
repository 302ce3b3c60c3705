"""Plain-pandas routes of the chart helpers and the earthquake catalogue.

Each follows the documented steps literally; tests compare the package
against them and the benchmarks time them.
"""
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
