"""The package's main road on a small sample database (no Oracle needed):
a stand-in database is filled with a few days of sample content, data are
fetched by display names, the series table is summarised and exported as a
QZAD file whose metadata is printed."""
import json
import sys
import tempfile
from pathlib import Path

import pyarrow.parquet as pq

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from kelvoreq import fetching  # noqa: E402
from tests.support.sample_qzdata import build_sample  # noqa: E402
from tests.support.standin_db import StandinDatabase  # noqa: E402


def main():
    with tempfile.TemporaryDirectory(prefix="kelvoreq-sample-") as tmp:
        db = StandinDatabase(Path(tmp) / "db")
        build_sample(db, start="2024-03-01", days=3, second=False)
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
        conn.close()
        db.close()


if __name__ == "__main__":
    main()
