"""Plain-pandas route of the panel data preparation.

It does the same job the plain-pandas way, step by step, with one change
to the plain route: the converted value column is assigned rather than
written in place (an in-place write of all rows keeps a text column as
text).  Tests compare the package against it and the benchmarks time it.
"""
import pandas as pd

from kelvoreq.chart_utils import reindex_df_by_interval


def process_data(ts_tmp, set_zero=True, reindex=False, resample=None):
    ts = ts_tmp.copy()
    if resample:
        ts = ts[["OBSVALUE"]].copy()
        ts["OBSVALUE"] = pd.to_numeric(ts["OBSVALUE"], errors="coerce")
        if resample == "D":
            ts = ts.resample("D").median()
        elif resample == "sum":
            ts = ts.resample("D").sum()
    base = 0 if len(ts) == 0 else (ts["OBSVALUE"].max() + ts["OBSVALUE"].min()) / 2
    if set_zero and len(ts):
        ts = ts.assign(OBSVALUE=ts["OBSVALUE"] - base)
    if reindex and len(ts):
        ts = reindex_df_by_interval(ts)
    return ts, base
