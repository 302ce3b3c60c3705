"""Reindexing a month of second data onto its grid, plain pandas against ours."""
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pandas as pd
import pandas.testing as pdt

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import timed  # noqa: E402
from tests.support import chart_routes  # noqa: E402
from kelvoreq import chart_utils  # noqa: E402


def month_of_seconds(with_rate):
    index = pd.date_range("2024-01-01", "2024-01-31 23:59:59", freq="s", name="STARTDATE")
    keep = np.random.default_rng(0).random(len(index)) > 0.02   # about 2 % of the samples missing
    index = index[keep]
    df = pd.DataFrame({"OBSVALUE": np.random.default_rng(1).normal(size=len(index)).astype("float32"),
                       "STATIONID": "11001", "POINTID": "1", "ITEMID": "2111"}, index=index)
    if with_rate:
        df["SAMPLERATE"] = "02"
    return df


def peak(fn):
    tracemalloc.start()
    fn()
    _, top = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return top / 2**20


def main():
    for with_rate in (True, False):
        df = month_of_seconds(with_rate)
        t_route, route = timed(lambda: chart_routes.reindex_df_by_interval(df))
        t_ours, ours = timed(lambda: chart_utils.reindex_df_by_interval(df))
        pdt.assert_frame_equal(ours, route)
        label = "SAMPLERATE code" if with_rate else "step from spacings"
        print(f"reindex {len(df)} second samples ({label}) onto {len(ours)} grid times")
        print(f"  plain pandas: {t_route:7.3f} s   peak {peak(lambda: chart_routes.reindex_df_by_interval(df)):7.1f} MiB")
        print(f"  kelvoreq:     {t_ours:7.3f} s   peak {peak(lambda: chart_utils.reindex_df_by_interval(df)):7.1f} MiB")
        print(f"  ratio:        {t_route / t_ours:7.1f} x   results equal")
    df = month_of_seconds(True)
    t_route, route = timed(lambda: pd.Series({k: getattr(df["OBSVALUE"], k)() for k in
                                              ["mean", "median", "std", "min", "max"]}))
    t_ours, ours = timed(lambda: chart_utils.calculate_stats(df))
    print(f"statistics of {len(df)} samples: plain pandas {t_route:.4f} s, kelvoreq {t_ours:.4f} s")


if __name__ == "__main__":
    main()
