"""Plain-pandas routes of the Kp preparation and of the chart by item.

They follow the documented steps literally (the chart by item with its line
panels drawn through the axes' own ``plot``, or, with ``pandas_lines``,
through pandas' column plotting as first written); tests compare the
package against them and the chart benchmark times them.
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
