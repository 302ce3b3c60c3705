"""The package's main job on a small sample: day rows made up on the spot
are split into a series table, which is summarised."""
import numpy as np
import pandas as pd

from kelvoreq import cleaning


def sample_day_rows(days=3, rate=60):
    """Day rows of two series: one text of blank-separated samples per day,
    with a gap ("NULL") and one day that has no text at all."""
    per_day = 86400 // rate
    rng = np.random.default_rng(7)
    rows = []
    for station, item, base in (("53001", "2311", 120.0), ("53002", "4112", 8.5)):
        for d in range(days):
            values = base + np.cumsum(rng.normal(0, 0.05, per_day))
            texts = [f"{v:.3f}" for v in values]
            texts[10] = "NULL"
            rows.append({"STARTDATE": pd.Timestamp("2024-03-01") + pd.Timedelta(days=d),
                         "OBSVALUE": " ".join(texts), "STATIONID": station,
                         "POINTID": "1", "ITEMID": item})
    rows.append({"STARTDATE": pd.Timestamp("2024-03-01") + pd.Timedelta(days=days),
                 "OBSVALUE": None, "STATIONID": "53001", "POINTID": "1", "ITEMID": "2311"})
    return pd.DataFrame(rows)


def main():
    day_rows = sample_day_rows()
    series = cleaning.split_lines(day_rows, 60)
    print(f"{len(day_rows)} day rows -> {len(series)} samples")
    print(series.head())
    print(series.groupby(["STATIONID", "ITEMID"])["OBSVALUE"].describe())


if __name__ == "__main__":
    main()
