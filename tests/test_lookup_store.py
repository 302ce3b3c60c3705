"""Lookup-table cache: layout, namespaces, storage, fetching and fallback."""
import logging
import os
from types import SimpleNamespace

import pandas as pd
import pyarrow.parquet as pq
import pytest

from kelvoreq import lookup_store
from kelvoreq.lookup_store import LookupStore
from tests.support import sample_qzdata as sq
from tests.support.standin_db import standin_db  # noqa: F401

ALL = ["methods", "stations", "points", "items", "stationitems"]


@pytest.fixture
def db(standin_db):
    sq.create_lookup_tables(standin_db)
    standin_db.clear()
    return standin_db


@pytest.fixture
def conn(db):
    return db.connect(host="10.5.0.7", alias="qz main")


def lookups(db):
    return [e for e in db.executed if "QZ_DICT_" in e.sql]


def warnings_of(caplog):
    return [r for r in caplog.records if r.name == "lookup_store" and r.levelno == logging.WARNING]


# -- layout and namespaces ----------------------------------------------------

@pytest.mark.parametrize("given,safe", [
    (None, None), ("", None), ("  \t", None),
    ("10.0.0.1", "10.0.0.1"), ("db-01.example.org", "db-01.example.org"),
    ("qz main", "qz_main"), ("  host  ", "host"), ("a//b", "a_b"), ("c:\\x", "c_x"),
    ("郯城", "_"), ("ab郯城cd", "ab_cd"),
    # only dots would name the root itself or its parent
    (".", "_"), ("..", "_"), ("...", "_"), (" .. ", "_"), ("../..", ".._.."),
])
def test_safe_namespace(given, safe):
    assert LookupStore.safe_namespace(given) == safe
    assert LookupStore.safe_namespace(safe) == safe


@pytest.mark.parametrize("substituted, safe", [
    ("\udcff.", "\udcff."),     # a text without a UTF-8 form is a name like any other
    ("..", "_"), ("", None),
    (b"x", TypeError("safe namespace must be str, not bytes")),
])
def test_safe_namespace_reads_what_a_replaced_re_gives(monkeypatch, substituted, safe):
    monkeypatch.setattr(lookup_store, "re", SimpleNamespace(sub=lambda pattern, repl, text: substituted))
    if isinstance(safe, Exception):
        with pytest.raises(type(safe), match=f"^{safe}$"):
            LookupStore.safe_namespace("x")
    else:
        assert LookupStore.safe_namespace("x") == safe


def test_dot_namespaces_stay_inside_the_root(tmp_path):
    root = str(tmp_path / "cache")
    for ns in (".", ".."):
        folder = LookupStore.ensure_cache_dir(root, ns)
        assert folder == os.path.join(root, "_")
        assert LookupStore.cache_path("items", root, ns) == os.path.join(root, "_", "items.parquet")


def test_roots_and_paths(suite_home, tmp_path):
    default = os.path.join(str(suite_home), ".kelvor", "lookup_store")
    assert LookupStore.default_cache_dir() == default
    assert LookupStore.resolve_cache_dir() == default
    assert LookupStore.resolve_cache_dir("") == default
    assert LookupStore.resolve_cache_dir("rel") == os.path.join(str(tmp_path), "rel")
    assert LookupStore.resolve_cache_dir("/c", "  ") == "/c"
    assert LookupStore.resolve_cache_dir("/c", "a b") == "/c/a_b"
    for name in ALL:
        assert LookupStore.cache_path(name, "/c", "h") == f"/c/h/{name}.parquet"
    with pytest.raises(KeyError) as err:
        LookupStore.cache_path("Methods")
    assert err.value.args == ("Unsupported metadata table: Methods",)
    assert not os.path.exists(default)


@pytest.mark.parametrize("name", ["Methods", "x\udcff"])
def test_unknown_table_names_raise_key_error_with_the_name(name, tmp_path):
    for call in (lambda: LookupStore.cache_path(name), lambda: LookupStore.get_table(name)):
        with pytest.raises(KeyError) as err:
            call()
        assert err.value.args == ("Unsupported metadata table: " + name,)


class _Info:
    """An `info` that is a mapping but not a dict."""

    def get(self, key):
        return "ignored"


class _Broken:
    @property
    def info(self):
        raise RuntimeError("connection gone")


@pytest.mark.parametrize("conn,expected", [
    (None, None),
    (SimpleNamespace(info={"kelvoreq_cache_namespace": "10.1.1.1", "kelvoreq_db_alias": "qz"}), "10.1.1.1"),
    (SimpleNamespace(info={"kelvoreq_cache_namespace": "", "kelvoreq_db_alias": "my alias"}), "my_alias"),
    (SimpleNamespace(info={}), None),
    (SimpleNamespace(info=_Info(), _kelvoreq_cache_namespace="own host"), "own_host"),
    (SimpleNamespace(info=None, _kelvoreq_cache_namespace="", _kelvoreq_db_alias="alias"), "alias"),
    (object(), None),
])
def test_infer_namespace(conn, expected):
    assert LookupStore.infer_namespace(conn) == expected


def test_infer_namespace_errors_propagate():
    with pytest.raises(RuntimeError, match="connection gone"):
        LookupStore.infer_namespace(_Broken())
    with pytest.raises(TypeError, match="namespace"):
        LookupStore.infer_namespace(SimpleNamespace(info={"kelvoreq_cache_namespace": 42}))
    with pytest.raises(TypeError, match="namespace"):
        LookupStore.infer_namespace(SimpleNamespace(_kelvoreq_db_alias=0))


class _Text(str):
    pass


@pytest.mark.parametrize("call,param,given", [
    (lambda: LookupStore.cache_path(_Text("items")), "table_name", "_Text"),
    (lambda: LookupStore.load_table(None), "table_name", "NoneType"),
    (lambda: LookupStore.get_table("items", cache_dir=b"/x"), "cache_dir", "bytes"),
    (lambda: LookupStore.resolve_cache_dir(namespace=5), "namespace", "int"),
    (lambda: LookupStore.refresh_cache(None, namespace=_Text("n")), "namespace", "_Text"),
    (lambda: LookupStore.get_timeseries_info(cache_dir=1.5), "cache_dir", "float"),
])
def test_argument_types_are_checked_first(call, param, given, tmp_path):
    with pytest.raises(TypeError) as err:
        call()
    text = str(err.value)
    assert param in text and "str" in text and given in text


def test_type_check_comes_before_folder_creation(tmp_path):
    with pytest.raises(TypeError):
        LookupStore.save_table("items", pd.DataFrame(), str(tmp_path / "c"), 7)
    assert not (tmp_path / "c").exists()
    assert LookupStore.ensure_cache_dir(str(tmp_path / "c"), None) == LookupStore.ensure_cache_dir(
        str(tmp_path / "c"), None)


# -- storage -------------------------------------------------------------------

def test_normalize_columns_copies_and_upper_cases():
    df = pd.DataFrame({"itemid": ["2311"], "Unit": ["ms"]}, index=pd.Index([3], name="row"))
    out = LookupStore.normalize_columns(df)
    assert list(out.columns) == ["ITEMID", "UNIT"] and out.index.name == "ROW"
    assert list(df.columns) == ["itemid", "Unit"] and df.index.name == "row"
    assert LookupStore.normalize_columns(pd.DataFrame({"a": [1]})).index.name is None


def test_save_and_load_round_trip(tmp_path):
    df = pd.DataFrame({"stationid": ["42001", "32008"], "stationname": ["武汉台", "南京台"],
                       "longitude": [114.36, 118.79], "latitude": [30.53, 32.06]}, index=[7, 9])
    path = LookupStore.save_table("stations", df, str(tmp_path), "h 1")
    assert path == str(tmp_path / "h_1" / "stations.parquet")
    assert list(df.columns) == ["stationid", "stationname", "longitude", "latitude"]
    assert pq.read_schema(path).names == ["STATIONID", "STATIONNAME", "LONGITUDE", "LATITUDE"]
    back = LookupStore.load_table("stations", str(tmp_path), "h 1")
    expected = LookupStore.normalize_columns(df).reset_index(drop=True)
    pd.testing.assert_frame_equal(back, expected)
    assert os.listdir(tmp_path / "h_1") == ["stations.parquet"]


def test_save_creates_folder_even_for_unknown_table(tmp_path):
    with pytest.raises(KeyError, match="Unsupported metadata table: nope"):
        LookupStore.save_table("nope", pd.DataFrame({"a": []}), str(tmp_path / "c"), "ns")
    assert (tmp_path / "c" / "ns").is_dir()


def test_failed_write_keeps_the_stored_copy(tmp_path, monkeypatch):
    old = pd.DataFrame({"ITEMID": ["2311"], "ITEMNAME": ["旧"], "UNIT": ["ms"]})
    LookupStore.save_table("items", old, str(tmp_path))

    def half_written(self, path, **kwargs):
        with open(path, "wb") as fh:
            fh.write(b"PAR1 truncated")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(pd.DataFrame, "to_parquet", half_written)
    new = pd.DataFrame({"ITEMID": ["4112"], "ITEMNAME": ["新"], "UNIT": ["m"]})
    with pytest.raises(OSError, match="No space left"):
        LookupStore.save_table("items", new, str(tmp_path))
    monkeypatch.undo()
    pd.testing.assert_frame_equal(LookupStore.load_table("items", str(tmp_path)), old)
    assert os.listdir(tmp_path) == ["items.parquet"]


def test_load_missing_file_names_the_absolute_path(tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        LookupStore.load_table("points", "rel")
    assert err.value.args == (str(tmp_path / "rel" / "points.parquet"),)
    assert not (tmp_path / "rel").exists()


# -- fetching and fallback through the database stand-in -----------------------

def test_get_table_fetches_once_then_serves_the_file(db, conn, tmp_path):
    root = str(tmp_path / "cache")
    first = LookupStore.get_table("items", conn=conn, cache_dir=root)
    assert [e.sql for e in lookups(db)] == [LookupStore.TABLE_SPECS["items"]["sql"]]
    assert list(first.columns) == ["ITEMID", "ITEMNAME", "UNIT"]
    assert first["ITEMID"].tolist() == [i[0] for i in sq.ITEMS]
    assert os.path.exists(os.path.join(root, "10.5.0.7", "items.parquet"))
    again = LookupStore.get_table("items", conn, root)
    assert len(lookups(db)) == 1
    pd.testing.assert_frame_equal(again, first)
    LookupStore.get_table("items", conn, root, True)
    assert len(lookups(db)) == 2
    # no connection: a refresh request cannot fetch, the namespace is the root
    with pytest.raises(FileNotFoundError):
        LookupStore.get_table("items", None, root, True)
    assert len(lookups(db)) == 2
    served = LookupStore.get_table("items", None, root, True, "10.5.0.7")
    pd.testing.assert_frame_equal(served, first)


def test_namespace_choice(db, conn, tmp_path):
    root = str(tmp_path / "cache")
    LookupStore.get_table("methods", conn=conn, cache_dir=root, namespace="")
    LookupStore.get_table("methods", conn=conn, cache_dir=root, namespace=" other db ")
    assert sorted(os.listdir(root)) == ["10.5.0.7", "other_db"]


def test_failing_database_falls_back_to_stored_copy_with_one_warning(db, conn, tmp_path, caplog):
    root = str(tmp_path / "cache")
    stored = LookupStore.get_table("stations", conn=conn, cache_dir=root)
    with db.failing("QZ_DICT_STATIONS"), caplog.at_level(logging.WARNING):
        served = LookupStore.get_table("stations", conn=conn, cache_dir=root, refresh=True)
    pd.testing.assert_frame_equal(served, stored)
    [record] = warnings_of(caplog)
    assert record.msg == "lookup store refresh failed for %s: %s"
    assert record.args[0] == "stations" and "ORA-03113" in str(record.args[1])


def test_failing_database_without_stored_copy(db, conn, tmp_path, caplog):
    root = str(tmp_path / "cache")
    with db.down(), caplog.at_level(logging.WARNING):
        with pytest.raises(FileNotFoundError) as err:
            LookupStore.get_table("points", conn=conn, cache_dir=root)
        assert err.value.args == (os.path.join(root, "10.5.0.7", "points.parquet"),)
        with pytest.raises(KeyError) as bad:
            LookupStore.get_table("Points", conn=conn, cache_dir=root)
    assert bad.value.args == ("Unsupported metadata table: Points",)
    messages = [r.getMessage() for r in warnings_of(caplog)]
    assert len(messages) == 2
    assert messages[0].startswith("lookup store refresh failed for points: ")
    assert messages[1] == "lookup store refresh failed for Points: 'Unsupported metadata table: Points'"


def test_failed_disk_write_during_refresh_serves_previous_copy(db, conn, tmp_path, monkeypatch, caplog):
    root = str(tmp_path / "cache")
    before = LookupStore.get_table("items", conn=conn, cache_dir=root)
    db._admin.execute("UPDATE QZ_DICT_ITEMS SET UNIT = 'changed'")
    db._admin.commit()

    def broken(self, path, **kwargs):
        open(path, "wb").close()
        raise OSError("disk full")

    monkeypatch.setattr(pd.DataFrame, "to_parquet", broken)
    with caplog.at_level(logging.WARNING):
        served = LookupStore.get_table("items", conn=conn, cache_dir=root, refresh=True)
    pd.testing.assert_frame_equal(served, before)
    assert "disk full" in warnings_of(caplog)[0].getMessage()


def test_fetch_and_cache_table(db, conn, tmp_path):
    root = str(tmp_path / "cache")
    with pytest.raises(KeyError) as err:
        LookupStore.fetch_and_cache_table(conn, "nope", root)
    assert err.value.args == ("nope",)
    assert not lookups(db)
    fetched = LookupStore.fetch_and_cache_table(conn, "stationitems", root)
    loaded = LookupStore.load_table("stationitems", root, "10.5.0.7")
    assert list(fetched.columns) == list(loaded.columns) == ["STATIONID", "ITEMID"]
    pd.testing.assert_frame_equal(fetched, loaded)


@pytest.mark.parametrize("tables,expected", [(None, ALL), ([], ALL), (["items", "methods"], ["items", "methods"])])
def test_refresh_cache_order(db, conn, tmp_path, tables, expected):
    result = LookupStore.refresh_cache(conn, str(tmp_path), tables)
    assert list(result) == expected
    specs = LookupStore.TABLE_SPECS
    assert [e.sql for e in lookups(db)] == [specs[n]["sql"] for n in expected]
    assert sorted(os.listdir(tmp_path / "10.5.0.7")) == sorted(specs[n]["filename"] for n in expected)


def test_refresh_cache_reads_the_table_list_once(tmp_path):
    """The caller's list may change while the tables are fetched; the
    refresh keeps to the names it was given."""
    wanted = ["items", "points"]
    fetched = []

    class Store(LookupStore):
        @classmethod
        def fetch_and_cache_table(cls, conn, table_name, cache_dir=None, namespace=None):
            fetched.append(table_name)
            if len(fetched) > 3:
                raise RuntimeError("still fetching")
            wanted[:] = ["methods"] * 1000
            return pd.DataFrame()

    assert list(Store.refresh_cache(None, str(tmp_path), wanted, "ns")) == ["items", "points"]
    assert fetched == ["items", "points"]


def test_refresh_cache_stops_at_first_failure(db, conn, tmp_path):
    with db.failing("QZ_DICT_STATIONPOINTS"), pytest.raises(Exception, match="ORA-03113"):
        LookupStore.refresh_cache(conn=conn, cache_dir=str(tmp_path))
    assert sorted(os.listdir(tmp_path / "10.5.0.7")) == ["methods.parquet", "stations.parquet"]


def test_get_timeseries_info(db, conn, tmp_path):
    root = str(tmp_path / "cache")
    stations, points, items = triple = LookupStore.get_timeseries_info(conn, root)
    assert type(triple) is tuple and len(triple) == 3
    assert list(stations.columns) == ["STATIONID", "STATIONNAME", "LONGITUDE", "LATITUDE"]
    assert list(points.columns) == ["STATIONID", "POINTID", "POINTNAME"]
    assert list(items.columns) == ["ITEMID", "ITEMNAME", "UNIT"]
    db.clear()
    offline = LookupStore.get_timeseries_info(cache_dir=root, namespace="10.5.0.7")
    assert not db.executed
    pd.testing.assert_frame_equal(offline[0], stations)


def test_subclass_changes_every_operation(tmp_path):
    read = []

    class Store(LookupStore):
        TABLE_SPECS = dict(LookupStore.TABLE_SPECS, stations={"filename": "st.parquet", "sql": "x"})

        @classmethod
        def default_cache_dir(cls):
            return str(tmp_path / "mine")

        @classmethod
        def load_table(cls, table_name, cache_dir=None, namespace=None):
            read.append(table_name)
            return super().load_table(table_name, cache_dir, namespace)

    Store.save_table("stations", pd.DataFrame({"stationid": ["1"]}))
    assert os.path.exists(tmp_path / "mine" / "st.parquet")
    with pytest.raises(FileNotFoundError) as err:
        Store.get_timeseries_info()
    assert read == ["stations", "points"]
    assert err.value.args == (str(tmp_path / "mine" / "points.parquet"),)


def test_interface_texts():
    import inspect
    assert LookupStore.__bases__ == (object,)
    assert LookupStore.__doc__ == "时间序列元数据的本地缓存仓库。"
    assert str(inspect.signature(LookupStore.get_table)) == (
        "(table_name: 'str', conn=None, cache_dir: 'Optional[str]' = None, refresh: 'bool' = False, "
        "namespace: 'Optional[str]' = None) -> 'pd.DataFrame'")
    assert str(inspect.signature(LookupStore.get_timeseries_info)) == (
        "(conn=None, cache_dir: 'Optional[str]' = None, refresh: 'bool' = False, "
        "namespace: 'Optional[str]' = None)")
    assert isinstance(LookupStore.__dict__["normalize_columns"], staticmethod)
    assert [list(v) for v in LookupStore.TABLE_SPECS.values()] == [["filename", "sql"]] * 5
    assert list(LookupStore.TABLE_SPECS) == ALL
