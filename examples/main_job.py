"""The package's main road on a small sample database (no Oracle needed):
a stand-in database is filled with a few days of sample content, data are
fetched by display names, the series table is summarised and exported as a
QZAD file whose metadata is printed, and the charts are drawn: the item
chart of the fetched series (with a Kp panel from the Kp table shipped with
this example, since the Kp service cannot be reached from here, and the
earthquakes of the sample catalogue near the station) and the annual
comparison of three years of hourly water levels.  The images are written
to "figures" in a new temporary working folder, whose paths are printed."""
import dataclasses
import json
import os
import sys
import tempfile
from pathlib import Path

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pyarrow.parquet as pq

EXAMPLES = Path(__file__).resolve().parent
sys.path.insert(0, str(EXAMPLES.parent))

from kelvoreq import chart_utils, fetching, plotting  # noqa: E402
from tests.support.sample_qzdata import build_sample, day_texts  # noqa: E402
from tests.support.standin_db import StandinDatabase  # noqa: E402

# The chart style names Windows fonts ("STSong", "SimSun", ...); elsewhere
# every Chinese text would be drawn as empty boxes.  tools/setup.sh installs
# this font from the distribution.
CJK_FONT = "WenQuanYi Zen Hei"


def use_cjk_font():
    """Points the chart font dictionaries and the serif list at CJK_FONT, as
    any caller of the package may; the package's own defaults are unchanged
    until then."""
    from matplotlib import font_manager

    manager = font_manager.fontManager

    def known():
        return CJK_FONT in {f.name for f in manager.ttflist}

    if not known():
        # Installed after Matplotlib built its font list: add it by file.
        for path in font_manager.findSystemFonts():
            if os.path.basename(path).lower().startswith("wqy-zenhei"):
                manager.addfont(path)
    if not known():
        print(f"font {CJK_FONT!r} not found: Chinese texts will show as boxes")
        return
    # The family has a single face, its regular one, but the font file gives
    # it the weight 500 (medium): every text of the chart style asks for the
    # weight "normal", and Matplotlib would warn each time it settles for
    # 500.  The face is registered as the normal weight it is, here in this
    # process only and before any text has looked the family up.
    manager.ttflist = [dataclasses.replace(f, weight=400) if f.name == CJK_FONT else f for f in manager.ttflist]
    for font in (chart_utils.font_title, chart_utils.font_xlabel, chart_utils.font_unit, chart_utils.font_suptitle,
                 chart_utils.legend_font):
        font["family"] = CJK_FONT
    matplotlib.rcParams["font.serif"] = [CJK_FONT, *matplotlib.rcParams["font.serif"]]


def add_water_level_years(db, years=(2021, 2022, 2023)):
    """Three years of hourly water levels of the sample well (station
    37005, point 1, item 4112) in the pre-processed hourly table: a yearly
    cycle, a small shift from year to year, a daily tide and noise."""
    rng = np.random.default_rng(2024)
    for k, year in enumerate(years):
        days = pd.date_range(f"{year}-01-01", f"{year}-12-31", freq="D")
        t = np.arange(len(days) * 24) / 24.0
        level = (12.3 + 0.35 * np.sin(2 * np.pi * (t - 100) / 365.25) + 0.04 * k
                 + 0.01 * np.sin(2 * np.pi * t * 2) + 0.004 * rng.standard_normal(t.size))
        db.insert("QZ_411_DYU_60", pd.DataFrame({
            "STARTDATE": days, "STATIONID": "37005", "POINTID": "1", "ITEMID": "4112", "SAMPLERATE": "60",
            "OBSVALUE": day_texts(np.round(level, 4).reshape(len(days), 24), 4)}))


def draw_charts(conn, series, years):
    """The item chart and the annual comparison, in a new working folder."""
    work = Path(tempfile.mkdtemp(prefix="kelvoreq-charts-"))
    os.chdir(work)
    use_cjk_font()
    kp_table = pd.read_csv(EXAMPLES / "sample_kp.csv", index_col="datetime", parse_dates=True)
    # A new plotter per call: the lookup tables come from the database into
    # a cache folder of this run.
    plotting.plot_by_items(series, conn, metadata_dir=str(work / "lookup"), show_kp=True, kp_data=kp_table,
                           seismo_dir=str(EXAMPLES / "sample_catalogue.txt"), show_mean=True, show_std=True)
    level = years[years["ITEMID"] == "4112"]
    fig, _ = plotting.plot_annual_comparison(level, station_name="郯城台", direction="静水位",
                                             y_label="静水位 (m)", rolling_window=24 * 7)
    plt.close(fig)
    print("charts:")
    for path in sorted((work / "figures").iterdir()):
        print(f"  {path}")


def main():
    with tempfile.TemporaryDirectory(prefix="kelvoreq-sample-") as tmp:
        db = StandinDatabase(Path(tmp) / "db")
        build_sample(db, start="2024-03-01", days=3, second=False)
        add_water_level_years(db)
        conn = db.connect(host="kelvoreq-sample", alias="sample")

        # Fluid series of the station whose name holds "郯城", minute values of
        # the raw database (stored gzip-compressed, one day stored as "NULLALL").
        series = fetching.fetching_data(conn, "20240301", "20240303", "流体", "郯城", "分钟值", "原始库",
                                        gzip_flag=True)
        print(f"{len(series)} samples from {series.index.min()} to {series.index.max()}")
        print(series.head())
        print(series.groupby(["STATIONID", "ITEMID"])["OBSVALUE"].describe())

        path = Path(tmp) / "sample.qzad"
        fetching.DataFetcher.export_qzad(conn, series, str(path), 60)
        meta = pq.read_schema(path).metadata
        print(f"QZAD file {path.name}:")
        for key in (b"format_name", b"format_version", b"sampling_rate", b"export_time"):
            print(f"  {key.decode()}: {meta[key].decode()}")
        for key in (b"station_info", b"item_info"):
            print(f"  {key.decode()}: {json.dumps(json.loads(meta[key]), ensure_ascii=False)}")

        # Hourly values of three years for the annual comparison.
        years = fetching.fetching_data(conn, "20210101", "20231231", "流体", "郯城", "小时值", "预处理库")
        draw_charts(conn, series, years)
        conn.close()
        db.close()


if __name__ == "__main__":
    main()
