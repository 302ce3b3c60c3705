"""QZAD tables and files: schema metadata, round trips, failure records."""
import json
import logging
import os
import shutil
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.parquet as pq
import pytest

from kelvoreq import export
from tests.support.subproc import run_fresh


@pytest.fixture
def series():
    """A small series table as split_lines builds it."""
    idx = pd.DatetimeIndex(pd.date_range("2024-01-01", periods=4, freq="min"), name="STARTDATE")
    return pd.DataFrame({
        "STATIONID": ["51001"] * 4,
        "POINTID": ["1"] * 4,
        "ITEMID": ["2211"] * 4,
        "OBSVALUE": np.array([1.5, np.nan, -2.25, 3.0e7], dtype="float32"),
    }, index=idx)


def meta_of(table):
    return dict(table.schema.metadata)


@pytest.mark.parametrize("metadata", [None, {}])
def test_without_caller_metadata_only_format_entries_are_added(series, metadata):
    table = export.to_qzad(series, metadata)
    plain = pa.Table.from_pandas(series)
    meta = meta_of(table)
    assert meta[b"format_name"] == b"QZAD"
    assert meta[b"format_version"] == b"1.0.0"
    assert set(meta) == set(plain.schema.metadata) | {b"format_name", b"format_version"}
    assert meta[b"pandas"] == plain.schema.metadata[b"pandas"]
    assert table.column_names == ["STATIONID", "POINTID", "ITEMID", "OBSVALUE", "STARTDATE"]
    assert table.schema.field("OBSVALUE").type == pa.float32()
    assert table.schema.field("STATIONID").type == pa.string()


def test_caller_values_are_json_text_and_replace_format_keys(series):
    metadata = {
        "sampling_rate": 60,
        "station_info": [{"STATIONNAME": "武汉", "LONGITUDE": 114.3}],
        "note": "text",
        "format_version": "2.0",
        "bad": float("nan"),
    }
    before = dict(metadata)
    meta = meta_of(export.to_qzad(series, metadata=metadata))
    assert metadata == before
    assert meta[b"sampling_rate"] == b"60"
    assert meta[b"note"] == b'"text"'
    assert meta[b"station_info"] == b'[{"STATIONNAME": "\\u6b66\\u6c49", "LONGITUDE": 114.3}]'
    assert meta[b"format_version"] == b'"2.0"'
    assert meta[b"format_name"] == b"QZAD"
    assert meta[b"bad"] == b"NaN"


def test_caller_key_named_like_conversion_entry_replaces_it(series):
    meta = meta_of(export.to_qzad(series, {"pandas": {"mine": 1}}))
    assert meta[b"pandas"] == b'{"mine": 1}'
    assert list(meta).count(b"pandas") == 1


def test_default_range_index_gives_no_index_column(series):
    flat = series.reset_index()
    table = export.to_qzad(flat)
    assert table.column_names == list(flat.columns)


@pytest.mark.parametrize("writer,reader", [
    (export.export_qzad, pq.read_table),
    (export.export_to_feather, feather.read_table),
])
def test_round_trip_keeps_metadata_index_and_float32(tmp_path, series, writer, reader, caplog):
    path = tmp_path / "out.qzad"
    metadata = {"sampling_rate": 60, "station_info": [{"STATIONID": "51001", "STATIONNAME": "台站"}]}
    with caplog.at_level(logging.INFO, logger="fetching"):
        assert writer(series, path, metadata) is None
    table = reader(path)
    meta = meta_of(table)
    assert meta[b"format_name"] == b"QZAD"
    assert json.loads(meta[b"station_info"]) == metadata["station_info"]
    assert json.loads(meta[b"sampling_rate"]) == 60
    back = table.to_pandas()
    assert back["OBSVALUE"].dtype == np.float32
    pd.testing.assert_frame_equal(back, series, check_freq=False)
    records = [r for r in caplog.records if r.name == "fetching"]
    assert [r.levelno for r in records] == [logging.INFO]
    assert records[0].getMessage().startswith("数据已导出至 " + str(path))


def test_success_lines_and_replacing_an_existing_file(tmp_path, series, caplog):
    path = tmp_path / "a.qzad"
    path.write_bytes(b"old content")
    with caplog.at_level(logging.INFO, logger="fetching"):
        export.export_qzad(series.iloc[:0], path)
        export.export_to_feather(series, str(tmp_path / "a.feather"))
    assert [r.getMessage() for r in caplog.records if r.name == "fetching"] == [
        f"数据已导出至 {path} (QZAD 格式)",
        f"数据已导出至 {tmp_path / 'a.feather'}",
    ]
    empty = pq.read_table(path)
    assert empty.num_rows == 0
    assert empty.column_names == ["STATIONID", "POINTID", "ITEMID", "OBSVALUE", "STARTDATE"]
    assert meta_of(empty)[b"format_version"] == b"1.0.0"


@pytest.mark.parametrize("call", [
    lambda df, p: export.to_qzad(df, {"export_time": pd.Timestamp("2024-01-01")}),
    lambda df, p: export.export_qzad(df, p, {"export_time": pd.Timestamp("2024-01-01")}),
    lambda df, p: export.export_to_feather(df, p, {"raw": b"\x00"}),
])
def test_unencodable_value_is_logged_reraised_and_nothing_written(tmp_path, series, caplog, call):
    path = tmp_path / "never.qzad"
    with caplog.at_level(logging.INFO, logger="fetching"), pytest.raises(TypeError) as err:
        call(series, path)
    assert "is not JSON serializable" in str(err.value)
    assert not path.exists()
    records = [r for r in caplog.records if r.name == "fetching"]
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.ERROR, "转换 Arrow Table 失败: " + str(err.value))]


def test_metadata_that_is_not_a_mapping_is_logged_and_reraised(series, caplog):
    with caplog.at_level(logging.ERROR, logger="fetching"), pytest.raises(AttributeError):
        export.to_qzad(series, ["not", "a", "mapping"])
    assert caplog.records[-1].getMessage().startswith("转换 Arrow Table 失败: ")


def test_write_failure_reaches_caller_without_records(tmp_path, series, caplog):
    target = tmp_path / "missing-folder" / "x.qzad"
    with caplog.at_level(logging.INFO, logger="fetching"), pytest.raises(OSError):
        export.export_qzad(series, target)
    assert not [r for r in caplog.records if r.name == "fetching"]


FAILED_WRITE = """
import json, os, resource, signal
import numpy as np, pandas as pd
from kelvoreq import export, fetching

# Past the limit a write fails with EFBIG instead of ending the process.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
n = 1_000_000
df = pd.DataFrame({"OBSVALUE": np.random.default_rng(0).standard_normal(n).astype("float32")},
                  index=pd.date_range("2024-01-01", periods=n, freq="s", name="STARTDATE"))
fetching.DataFetcher.to_qzad = staticmethod(lambda conn, df, rate: export.to_qzad(df))
routes = {
    "export_qzad": lambda path: export.export_qzad(df, path),
    "export_to_feather": lambda path: export.export_to_feather(df, path),
    "DataFetcher.export_qzad": lambda path: fetching.DataFetcher.export_qzad(None, df, path, 1),
}
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
out = {}
for name, call in routes.items():
    folder = os.path.join(os.getcwd(), name)
    os.mkdir(folder)
    path = os.path.join(folder, "series.out")
    with open(path, "wb") as f:
        f.write(b"previous content")
    try:
        call(path)
        outcome = "written"
    except OSError:
        outcome = "OSError"
    with open(path, "rb") as f:
        out[name] = [outcome, f.read().decode(), sorted(os.listdir(folder))]
print(json.dumps(out))
"""


def test_a_write_that_fails_half_way_leaves_the_previous_file(tmp_path):
    """A file size limit (as a full disk) stops each writer half way."""
    out, _ = run_fresh(FAILED_WRITE, tmp_path)
    assert out == {name: ["OSError", "previous content", ["series.out"]]
                   for name in ("export_qzad", "export_to_feather", "DataFetcher.export_qzad")}


def test_a_link_keeps_naming_the_replaced_file_and_a_stream_is_written_as_it_stands(tmp_path, series):
    target = tmp_path / "data" / "a.qzad"
    target.parent.mkdir()
    target.write_bytes(b"old content")
    link = tmp_path / "latest.qzad"
    link.symlink_to(target)
    export.export_qzad(series, link)
    assert link.is_symlink() and pq.read_table(target).num_rows == len(series)
    assert sorted(p.name for p in target.parent.iterdir()) == ["a.qzad"]
    stream = pa.BufferOutputStream()
    export.export_to_feather(series, stream)
    assert feather.read_table(pa.BufferReader(stream.getvalue())).num_rows == len(series)


# The rights of the files an export replaces, in a child that drops root's
# rights (to "nobody") where it has them: the mode and owner of the earlier
# file, a folder the user may not write to, a file the user may not write.
KEPT_RIGHTS = """
import json, os, pwd, stat
import numpy as np, pandas as pd, pyarrow.feather as feather, pyarrow.parquet as pq
from kelvoreq import export

folder = os.environ["RIGHTS_FOLDER"]
df = pd.DataFrame({"OBSVALUE": np.arange(5, dtype="float32")},
                  index=pd.date_range("2024-01-01", periods=5, freq="s", name="STARTDATE"))
routes = {
    "export_qzad": (lambda path: export.export_qzad(df, path), pq.read_table),
    "export_to_feather": (lambda path: export.export_to_feather(df, path), feather.read_table),
}
os.umask(0o022)
out = {}


def case(label, folder_mode=0o755, file_mode=0o644, owner=None):
    for name, (call, read) in routes.items():
        place = os.path.join(folder, label + "-" + name)
        os.mkdir(place)
        path = os.path.join(place, "series.out")
        with open(path, "wb") as f:
            f.write(b"previous content")
        os.chmod(path, file_mode)
        if owner is not None:
            os.chown(path, *owner)
        os.chmod(place, folder_mode)
        try:
            call(path)
            outcome = read(path).num_rows
        except OSError as e:
            with open(path, "rb") as f:
                outcome = [type(e).__name__, f.read().decode()]
        st = os.stat(path)
        out[label + " " + name] = [outcome, oct(stat.S_IMODE(st.st_mode)), [st.st_uid, st.st_gid],
                                   sorted(os.listdir(place))]


case("private", file_mode=0o600)
case("group-writable", file_mode=0o664)
root = os.geteuid() == 0
if root:
    case("owner", file_mode=0o640, owner=(1234, 2345))
    nobody = pwd.getpwnam("nobody")
    os.chmod(folder, 0o777)
    # What the calls below import lazily is imported while root may still
    # read the interpreter's folders.
    case("warm-up")
    try:
        os.setgroups([])
        os.setgid(nobody.pw_gid)
        os.setuid(nobody.pw_uid)
    except OSError:
        pass
me = [os.getuid(), os.getgid()]
unprivileged = os.geteuid() != 0
if unprivileged:
    case("read-only folder", folder_mode=0o555)
    case("read-only file", file_mode=0o444)
print(json.dumps({"root": root, "unprivileged": unprivileged, "me": me, "cases": out}))
"""


def test_an_export_keeps_the_rights_of_the_file_it_replaces(tmp_path):
    # A folder that the unprivileged child can reach (pytest's own is root's).
    folder = tempfile.mkdtemp(prefix="kelvoreq-rights-")
    try:
        os.chmod(folder, 0o755)
        out, _ = run_fresh(KEPT_RIGHTS, tmp_path, env={"RIGHTS_FOLDER": folder})
    finally:
        for here, dirs, _files in os.walk(folder):
            for d in dirs:
                os.chmod(os.path.join(here, d), 0o755)
        shutil.rmtree(folder)
    me = out["me"]
    expected = {
        "private": [5, "0o600", me, ["series.out"]],
        "group-writable": [5, "0o664", me, ["series.out"]],
        # Written in place, as pyarrow writes it.
        "read-only folder": [5, "0o644", me, ["series.out"]],
        # Refused as pyarrow refuses it, and kept.
        "read-only file": [["PermissionError", "previous content"], "0o444", me, ["series.out"]],
    }
    if out["root"]:
        expected["owner"] = [5, "0o640", [1234, 2345], ["series.out"]]
        expected["private"][2] = expected["group-writable"][2] = [0, 0]
    if not out["unprivileged"]:
        del expected["read-only folder"], expected["read-only file"]
    for label, value in expected.items():
        for name in ("export_qzad", "export_to_feather"):
            assert out["cases"][f"{label} {name}"] == value, (label, name)
    if not out["unprivileged"]:
        pytest.skip("root's rights could not be given up here: the read-only cases need a user without them")


@pytest.mark.parametrize("name", ["L" * 240 + ".qzad", "震" * 76 + ".qzad"])
def test_names_of_up_to_255_bytes_are_written(tmp_path, series, name):
    assert len(os.fsencode(name)) > 230
    export.export_qzad(series, tmp_path / name)
    assert pq.read_table(tmp_path / name).num_rows == len(series)
    export.export_to_feather(series, tmp_path / name)
    assert feather.read_table(tmp_path / name).num_rows == len(series)
    assert [p.name for p in tmp_path.iterdir()] == [name]


@pytest.mark.parametrize("export_to", [export.export_qzad, export.export_to_feather])
@pytest.mark.parametrize("path", ["", "sub/", "."])
def test_a_path_naming_no_file_gets_pyarrows_error_and_writes_nothing(tmp_path, monkeypatch, series, export_to, path):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    plain = export.to_qzad(series)
    with pytest.raises(OSError) as expected:
        (pq.write_table if export_to is export.export_qzad else feather.write_feather)(plain, path)
    with pytest.raises(type(expected.value)) as raised:
        export_to(series, path)
    assert str(raised.value) == str(expected.value)
    assert [p.name for p in tmp_path.iterdir()] == ["work"] and not list(work.iterdir())


def test_a_uri_target_is_resolved_by_pyarrow(tmp_path, series):
    # pyarrow resolves the file system of a URI; the package makes no local
    # temporary file for it.
    export.export_qzad(series, (tmp_path / "a.qzad").as_uri())
    assert pq.read_table(tmp_path / "a.qzad").num_rows == len(series)
    assert [p.name for p in tmp_path.iterdir()] == ["a.qzad"]


def test_logger_is_read_at_call_time(monkeypatch, series):
    seen = []

    class Recorder:
        def error(self, msg):
            seen.append(msg)

    monkeypatch.setattr(export, "logger", Recorder())
    with pytest.raises(TypeError):
        export.to_qzad(series, {"t": object()})
    assert seen and seen[0].startswith("转换 Arrow Table 失败: ")


def test_interface_texts():
    import inspect
    assert str(inspect.signature(export.to_qzad)) == "(df, metadata=None)"
    assert str(inspect.signature(export.export_qzad)) == "(df, file_path, metadata=None)"
    assert str(inspect.signature(export.export_to_feather)) == "(df, file_path, metadata=None)"
    assert export.to_qzad.__doc__.startswith("将带有元数据的 Pandas DataFrame 转换为 QZAD (Voredazo Arrow Data) 格式。")
    assert export.export_qzad.__doc__.startswith("将数据导出为 QZAD 格式 (基于 Parquet 存储)。")
    assert export.export_to_feather.__doc__ == "将数据导出为 Feather 格式，包含元数据。"


def test_fallback_logger_when_journal_module_cannot_be_imported(tmp_path):
    from tests.support.subproc import run_fresh
    code = """
        import json, sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "kelvoreq.journal_setup":
                    raise ModuleNotFoundError(name)
        sys.meta_path.insert(0, Block())
        from kelvoreq import export
        lg = export.logger
        print(json.dumps([lg.name, lg.level, len(lg.handlers)]))
    """
    value, _ = run_fresh(code, tmp_path)
    assert value == ["export", 0, 0]
