"""export_qzad and export_to_feather of a series table of 30 days x 3 series
of second data (7.8 million rows: a time index, three text code columns,
float32 values), each over an existing file, against the plain steps that
write the same Arrow table straight to the target (pa.Table.from_pandas,
the QZAD schema metadata, pq.write_table or feather.write_feather).

The package writes to a temporary file beside the target and renames it over
the target once the write has succeeded; the plain steps overwrite the target
in place.  Both files must read back as equal tables, metadata included.

    .venv/bin/python bench/bench_export.py
"""
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench._common import in_fresh_process, measure, reply, report, require_equal, run  # noqa: E402

DAYS, SERIES, PER_DAY = 30, 3, 86400
METADATA = {"source": "bench", "sampling_rate": 1}


def series_table():
    n = DAYS * PER_DAY
    times = pd.date_range("2024-03-01", periods=n, freq="s").to_numpy()
    codes = {"STATIONID": [f"5300{s}" for s in range(SERIES)], "POINTID": ["1"] * SERIES, "ITEMID": ["4112"] * SERIES}
    columns = {}
    for name, values in codes.items():
        column = np.empty(n * SERIES, dtype=object)
        for s, value in enumerate(values):
            column[s::SERIES] = value
        columns[name] = column
    columns["OBSVALUE"] = np.random.default_rng(3).standard_normal(n * SERIES).astype("float32")
    index = pd.DatetimeIndex(np.repeat(times, SERIES), name="STARTDATE")
    return pd.DataFrame(columns, index=index)


def plain(kind):
    """The same table written straight over the target."""
    import json

    import pyarrow as pa
    import pyarrow.feather as feather
    import pyarrow.parquet as pq

    def write(df, path):
        table = pa.Table.from_pandas(df)
        meta = dict(table.schema.metadata or {})
        meta.update({b"format_name": b"QZAD", b"format_version": b"1.0.0"})
        meta.update({k: json.dumps(v).encode("utf-8") for k, v in METADATA.items()})
        table = table.replace_schema_metadata(meta)
        (pq.write_table if kind == "qzad" else feather.write_feather)(table, path)
    return write


def ours(kind):
    from kelvoreq import export
    call = export.export_qzad if kind == "qzad" else export.export_to_feather
    return lambda df, path: call(df, path, METADATA)


def read_back(kind, path):
    import pyarrow.feather as feather
    import pyarrow.parquet as pq
    return (pq.read_table if kind == "qzad" else feather.read_table)(path)


def child(route, kind):
    df = series_table()
    with tempfile.TemporaryDirectory(prefix="kelvoreq-bench-export-") as folder:
        path = str(Path(folder) / f"series.{kind}")
        Path(path).write_bytes(b"an older export")
        write = plain(kind) if route == "plain" else ours(kind)
        _, m = measure(write, lambda: (df, path))
        table = read_back(kind, path)
        leftovers = sorted(p.name for p in Path(folder).iterdir() if p.name != Path(path).name)
        m["notes"] = [f"file {Path(path).stat().st_size / 2**20:.1f} MiB"] + (
            [f"LEFT IN THE FOLDER: {leftovers}"] if leftovers else [])
    reply(m, {"table": table, "leftovers": leftovers})


def main():
    rows = DAYS * PER_DAY * SERIES
    for kind, name in (("qzad", "export_qzad"), ("feather", "export_to_feather")):
        theirs = in_fresh_process(__file__, "plain", [kind])
        mine = in_fresh_process(__file__, "kelvoreq", [kind])
        a, b = theirs["result"]["table"], mine["result"]["table"]
        diff = None
        if not a.equals(b, check_metadata=True):
            diff = "the files read back differ"
        elif mine["result"]["leftovers"]:
            diff = f"files left beside the target: {mine['result']['leftovers']}"
        report(f"{name}, {DAYS} days x {SERIES} series of second data ({rows:,} rows), over an existing file",
               theirs, mine, diff=diff, compared="tables read back, metadata included", peer_label="plain pyarrow")
        require_equal(diff)


if __name__ == "__main__":
    run(main, child)
