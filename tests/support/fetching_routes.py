"""Plain-pandas route of the data fetch's preparation of day rows: the same
job done the plain-pandas way, step by step, on a frame as read from the
database.  Tests compare the package against it and the fetch benchmark
times it."""
import gzip

import pandas as pd

from tests.support import pandas_routes

RATE_BY_CODE = {"02": 1, "01": 60, "60": 3600, "90": 86400}


def prepare_day_rows(df, requested_rate, gzip_flag=False, split=True, split_lines=None):
    """`df`: rows as read (any label case).  Returns what the fetch returns
    for them; `split_lines` defaults to the plain-pandas splitting route."""
    df = df.copy()
    df.columns = df.columns.str.upper()
    if df.empty:
        return df
    for col in ("STATIONID", "ITEMID", "POINTID"):
        df[col] = df[col].astype("str")
    df.sort_values(by=["ITEMID", "STATIONID", "POINTID", "STARTDATE"], inplace=True)
    rate = requested_rate
    if "SAMPLERATE" in df.columns:
        value = df["SAMPLERATE"].iloc[0]
        if not pd.isna(value):
            code = str(value).strip().split(".")[0].zfill(2)
            rate = RATE_BY_CODE.get(code) or requested_rate
    null_count = 86400 // rate if rate > 0 else 0
    null_text = ("NULL " * null_count).rstrip(" ")
    if gzip_flag and rate <= 60:
        df["OBSVALUE"] = ["" if v is None else gzip.decompress(v).decode() for v in df["OBSVALUE"]]
    df.replace("NULLALL", null_text, inplace=True, regex=True)
    if split:
        df = (split_lines or pandas_routes.split_lines)(df, rate)
    df.columns = df.columns.str.upper()
    if df.index.name:
        df.index.name = df.index.name.upper()
    return df
