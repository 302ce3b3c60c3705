"""Plain-pandas routes of the post-processing operations.

Each does the same job as a plain sequence of pandas table operations; the
tests compare the package against them and the benchmarks time them.  `brute_hampel_stats`
computes the rolling statistics window by window with NumPy alone, as an
independent check of the native rolling kernel.
"""
from datetime import datetime

import numpy as np
import pandas as pd


def first_difference(df, value_col="OBSVALUE", group_cols=None, periods=1, keep_first=False,
                     sort=True, copy=True):
    if group_cols is None:
        group_cols = [c for c in ("STATIONID", "POINTID", "ITEMID") if c in df.columns]
    else:
        group_cols = list(group_cols)
    result = df.copy() if copy else df
    order_col = "__kelvoreq_order__"
    work = result.copy()
    work[order_col] = np.arange(len(work))
    if sort:
        work = work.sort_index(kind="mergesort")
        if group_cols:
            work = work.sort_values(group_cols, kind="mergesort")
    values = pd.to_numeric(work[value_col], errors="coerce")
    if group_cols:
        keys = [work[c] for c in group_cols]
        diff_values = values.groupby(keys, sort=False, dropna=False).diff(periods)
    else:
        diff_values = values.diff(periods)
    by_order = pd.Series(diff_values.to_numpy(), index=work[order_col].to_numpy())
    result[value_col] = by_order.reindex(np.arange(len(result))).to_numpy()
    if not keep_first:
        result = result[result[value_col].notna()].copy()
    return result


def resample_timeseries_data(df, freq, agg_method="mean"):
    df_copy = df.copy()
    df_copy["STARTDATE"] = pd.to_datetime(df_copy["STARTDATE"])
    df_copy.set_index("STARTDATE", inplace=True)
    result_list = []
    for (station_id, point_id, item_id), group in df_copy.groupby(["STATIONID", "POINTID", "ITEMID"]):
        resampled = getattr(group["OBSVALUE"].resample(freq), agg_method)()
        frame = resampled.to_frame()
        frame["STATIONID"] = station_id
        frame["POINTID"] = point_id
        frame["ITEMID"] = item_id
        result_list.append(frame)
    result = pd.concat(result_list)
    result.reset_index(inplace=True)
    return result.sort_values(["STATIONID", "POINTID", "ITEMID"])


def fast_mad(x):
    return np.median(np.abs(x - np.median(x))) * 1.4826


def filter_with_fast_mad(df, window_size=15, threshold_factor=5.0, mad=fast_mad):
    is_df = isinstance(df, pd.DataFrame)
    data = df["OBSVALUE"] if is_df else df
    rolling_median = data.rolling(window=window_size, center=True).median().ffill().bfill()
    deviation = np.abs(data - rolling_median)
    rolling_mad = data.rolling(window=window_size, center=True).apply(mad, raw=True).ffill().bfill()
    threshold = threshold_factor * rolling_mad
    data_filtered = data.copy()
    mask = deviation > threshold
    data_filtered[mask] = rolling_median[mask]
    if is_df:
        out = df.copy()
        out["OBSVALUE"] = data_filtered
        return out
    return data_filtered


def brute_hampel_stats(values, window_size):
    """Unfilled centred rolling median and scaled MAD, one window at a time:
    NaN where the window leaves the series or holds a value that is not
    finite (pandas reads infinities in rolling windows as missing)."""
    x = np.asarray(values, dtype="float64")
    n = len(x)
    med = np.full(n, np.nan)
    mad = np.full(n, np.nan)
    back = window_size // 2
    for row in range(n):
        lo = row - back
        hi = lo + window_size
        if lo < 0 or hi > n:
            continue
        w = x[lo:hi]
        if not np.isfinite(w).all():
            continue
        s = np.sort(w)
        h = window_size // 2
        med[row] = s[h] if window_size % 2 else (s[h] + s[h - 1]) / 2
        mad[row] = np.median(np.abs(w - np.median(w))) * 1.4826
    return med, mad


def create_normalized_dates(df, reference_year=2024):
    def is_leap(year):
        return year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)

    if not isinstance(df.index, pd.DatetimeIndex):
        try:
            df.index = pd.to_datetime(df.index)
        except Exception:
            return df

    def normalize_date(date):
        if date is pd.NaT:
            return pd.NaT
        if date.month == 2 and date.day == 29 and not is_leap(reference_year):
            return datetime(reference_year, 2, 28)
        try:
            return datetime(reference_year, date.month, date.day)
        except ValueError:
            return datetime(reference_year, date.month, 28)

    df["datetime_norm"] = df.index.map(normalize_date)
    return df
