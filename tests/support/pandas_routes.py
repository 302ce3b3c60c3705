"""Plain-pandas routes that the native kernels replace.

Each does the same job the plain-pandas way, step by step; tests compare
the package against them and the benchmarks time them.
"""
import pandas as pd


def split_lines(df, sample_by_seconds):
    unit = {1: "s", 60: "min", 3600: "h"}.get(sample_by_seconds, "min")
    if sample_by_seconds <= 3600:
        parts = df["OBSVALUE"].str.strip().str.split(" ", expand=True)
        df_0 = parts.stack().reset_index(level=1)
        df_0.columns = ["timespan", "OBSVALUE"]
        work = df.drop(columns="OBSVALUE").join(df_0)
        work["timespan"] = pd.to_timedelta(work["timespan"], unit=unit)
        work["STARTDATE"] = work["STARTDATE"] + work["timespan"]
    else:
        work = df
    work.sort_values("STARTDATE", inplace=True)
    work.set_index("STARTDATE", inplace=True)
    work["OBSVALUE"] = pd.to_numeric(work["OBSVALUE"], errors="coerce")
    work["OBSVALUE"] = work["OBSVALUE"].astype("float32")
    if sample_by_seconds <= 3600:
        work.drop(columns="timespan", inplace=True)
    return work
