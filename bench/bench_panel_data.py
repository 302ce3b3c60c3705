"""Panel data preparation of a year of second data (offset, daily median,
daily sum), plain pandas against ours."""
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pandas.testing as pdt

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import timed  # noqa: E402
from tests.support import panel_routes  # noqa: E402
from kelvoreq import fetching, series_chart  # noqa: E402


def year_of_seconds():
    index = pd.date_range("2024-01-01", "2024-12-31 23:59:59", freq="s", name="STARTDATE")
    rng = np.random.default_rng(0)
    values = (rng.normal(size=len(index)) * 50 + 1000).astype("float32")
    values[rng.random(len(index)) < 0.02] = np.nan   # about 2 % of the samples missing
    return pd.DataFrame({"OBSVALUE": values, "STATIONID": "11001", "POINTID": "1", "ITEMID": "2111"},
                        index=index)


def main():
    fetching.timeseries_info = lambda *a, **k: (None, None, None)   # no lookup tables needed here
    plotter = series_chart.TSPlotter()
    df = year_of_seconds()
    for label, args in (("offset", (True, False, None)), ("daily median", (True, False, "D")),
                        ("daily sum", (True, False, "sum"))):
        t_route, (route, route_base) = timed(lambda: panel_routes.process_data(df, *args))
        t_ours, (ours, base) = timed(lambda: plotter._process_data(df, *args))
        pdt.assert_frame_equal(ours, route, check_exact=True)
        assert base == route_base
        print(f"{label} of {len(df)} second samples")
        print(f"  plain pandas: {t_route:7.3f} s")
        print(f"  kelvoreq:     {t_ours:7.3f} s")
        print(f"  ratio:        {t_route / t_ours:7.1f} x   results equal")


if __name__ == "__main__":
    main()
