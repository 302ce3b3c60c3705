"""Database fetching: configuration and connection, codes, table names, SQL
building, the data and log fetches, the QZAD export and the entry points,
against the database stand-in."""
import configparser
import datetime
import gzip
import inspect
import logging
import os
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import sqlalchemy
from sqlalchemy.engine import make_url

from kelvoreq import cleaning, fetching
from tests.support import fetching_routes
from tests.support.outcomes import assert_same_outcome, outcome
from tests.support.sample_qzdata import build_sample, create_data_table
from tests.support.standin_db import FakeOracleDriver, StandinDatabase, oracle_standin, standin_db  # noqa: F401

MISSING_CONFIG = "数据库配置文件缺失或不完整，请检查default.conf"


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    db = StandinDatabase(tmp_path_factory.mktemp("sample-db"))
    content = build_sample(db)
    conn = db.connect(host="sample-host", alias="sample")
    yield db, content, conn
    conn.close()
    db.close()


@pytest.fixture
def db(sample):
    db, _content, _conn = sample
    db.clear()
    return db


@pytest.fixture
def content(sample):
    return sample[1]


@pytest.fixture
def conn(sample, db):
    return sample[2]


@pytest.fixture
def home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    (home / ".kelvor").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture
def filled_cache(conn, tmp_path):
    """A lookup cache filled from the sample database."""
    folder = str(tmp_path / "cache")
    fetching.refresh_lookup_store(conn, cache_dir=folder)
    return folder


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "fetching" and (level is None or r.levelno == level)]


def codes(frame, column):
    return frame[column].tolist()


# ---------------------------------------------------------------------------
# Configuration and connection

@pytest.fixture
def driver(monkeypatch):
    fake = FakeOracleDriver()
    monkeypatch.setattr(fetching, "oracledb", fake)
    monkeypatch.setattr(fetching, "_ORACLE_THICK_MODE_READY", False)
    return fake


@pytest.fixture
def engine_urls(monkeypatch):
    """Records the URL of every engine the connection step creates."""
    urls = []
    real = fetching.create_engine

    def recording(url, **kw):
        urls.append((url, kw))
        return real(url, **kw)

    monkeypatch.setattr(fetching, "create_engine", recording)
    return urls


def write_conf(path, text):
    path.write_text(text, encoding="utf-8")


SECTION = """[qz]
HOST = db-host
PORT = 1521
USERNAME = qz
PASSWORD = secret
TNSNAME = QZ
"""


class TestConnection:
    def test_home_file_alone_gives_a_connection_with_its_namespace(
            self, oracle_standin, driver, engine_urls, home, caplog):
        write_conf(home / ".kelvor" / "default.conf",
                   "[qz]\nhost =  db-host  \nport = 1521\nusername = qz\npassword = secret\ntnsname = QZ\n")
        caplog.set_level(logging.DEBUG, logger="fetching")
        conn = fetching.conn_to_Oracle("qz")
        assert isinstance(conn, sqlalchemy.engine.Connection)
        assert conn.info["kelvoreq_cache_namespace"] == "db-host"
        assert conn.info["kelvoreq_db_alias"] == "qz"
        assert conn.exec_driver_sql("SELECT 1").scalar() == 1
        (url, kw), = engine_urls
        assert kw == {"echo": False}
        assert str(url) == "oracle+oracledb://qz:secret@db-host:1521/QZ"
        assert "db-host 已连接..." in messages(caplog, logging.DEBUG)
        assert driver.calls == [{}]
        assert fetching._ORACLE_THICK_MODE_READY is True

    def test_home_file_overrides_working_directory_key_by_key(self, oracle_standin, driver, engine_urls, home):
        write_conf(home.parent / "default.conf", SECTION.replace("1521", "1600"))
        write_conf(home / ".kelvor" / "default.conf", "[qz]\nHOST = home-host\n")
        conn = fetching.conn_to_Oracle(db="qz")
        url = make_url(engine_urls[0][0])
        assert (url.host, url.port, url.username) == ("home-host", 1600, "qz")
        assert conn.info["kelvoreq_cache_namespace"] == "home-host"

    @pytest.mark.parametrize("password", ["p@ss:w/rd", "a%b", "x@evil-host:1/OTHER", "ü ?#&="])
    def test_password_characters_stay_in_the_password(self, oracle_standin, driver, engine_urls, home, password):
        oracle_standin.credentials = ("qz", password)
        write_conf(home / ".kelvor" / "default.conf",
                   SECTION.replace("secret", password.replace("%", "%%")))
        conn = fetching.conn_to_Oracle("qz")
        assert conn is not None
        url = make_url(engine_urls[0][0])
        assert (url.username, url.password, url.host, url.port, url.database) == ("qz", password, "db-host", 1521, "QZ")

    @pytest.mark.parametrize("files", [{}, {"cwd": "[other]\nHOST = h\n"}, {"home": "[other]\nHOST = h\n"}])
    def test_missing_alias_logs_and_returns_none(self, driver, home, caplog, files):
        if "cwd" in files:
            write_conf(home.parent / "default.conf", files["cwd"])
        if "home" in files:
            write_conf(home / ".kelvor" / "default.conf", files["home"])
        assert fetching.conn_to_Oracle("qz") is None
        assert messages(caplog, logging.ERROR) == [MISSING_CONFIG]
        assert driver.calls == []

    def test_malformed_working_directory_file_raises(self, driver, home):
        write_conf(home.parent / "default.conf", "HOST = before any section\n")
        write_conf(home / ".kelvor" / "default.conf", SECTION)
        with pytest.raises(configparser.MissingSectionHeaderError):
            fetching.conn_to_Oracle("qz")

    # A password line that configparser cannot read, and the lines that may
    # continue it, in every shape a user's file can give them: what the
    # raised error shows of each (the lines it quotes; a decoding error's
    # encoding, position and reason).
    @pytest.mark.parametrize("data, error, shown", [
        (b"[qz]\nHOST = h\nPASSWORD s3cret-pw\nPORT 1521\n", configparser.ParsingError,
         [(3, "PASSWORD ***\n"), (4, "PORT 1521\n")]),
        (b"[qz]\npassword\ts3cret-pw\n", configparser.ParsingError, [(2, "password ***\n")]),
        (b"[qz]\nPASSWORD\n  s3cret-pw\n", configparser.ParsingError, [(2, "PASSWORD\n"), (3, "  ***\n")]),
        # Indented by other whitespace: an ideographic space, a no-break
        # space, a form feed.
        ("[qz]\nPASSWORD\n\u3000s3cret-pw\n".encode(), configparser.ParsingError,
         [(2, "PASSWORD\n"), (3, "\u3000***\n")]),
        ("[qz]\nPASSWORD s3\n\u00a0cret-pw\n".encode(), configparser.ParsingError,
         [(2, "PASSWORD ***\n"), (3, "\u00a0***\n")]),
        (b"[qz]\nPASSWORD\n\x0cs3cret-pw\n", configparser.ParsingError, [(2, "PASSWORD\n"), (3, "\x0c***\n")]),
        # After a blank line or a comment line, which configparser reads past;
        # a line no deeper than the password line is another entry.
        (b"[qz]\nPASSWORD\n\n  s3cret-pw\n", configparser.ParsingError, [(2, "PASSWORD\n"), (4, "  ***\n")]),
        (b"[qz]\n PASSWORD s3\n; the rest:\n\n  cret\n\t\t-pw\n PORT 1521\n", configparser.ParsingError,
         [(2, " PASSWORD ***\n"), (5, "  ***\n"), (6, "\t\t***\n"), (7, " PORT 1521\n")]),
        # Before any section, with and without a byte-order mark.
        (b"PASSWORD s3cret-pw\n[qz]\n", configparser.MissingSectionHeaderError, (1, "PASSWORD ***\n")),
        (b"\xef\xbb\xbfPASSWORD s3cret-pw\n[qz]\n", configparser.MissingSectionHeaderError,
         (1, "\ufeffPASSWORD ***\n")),
        # A byte that is not UTF-8: the decoder's error holds the file's bytes.
        (b"[qz]\nHOST = h\nPASSWORD = s3cret-pw\nPORT = 1521 \xff\n", UnicodeDecodeError,
         ("utf-8", 47, 48, "invalid start byte")),
    ])
    def test_unreadable_file_raises_without_the_password(self, driver, home, caplog, data, error, shown):
        (home / ".kelvor" / "default.conf").write_bytes(data)
        with caplog.at_level(logging.DEBUG), pytest.raises(error) as raised:
            fetching.conn_to_Oracle("qz")
        e = raised.value
        assert type(e) is error
        for text in (str(e), repr(e), repr(e.args), repr(getattr(e, "object", b""))):
            assert "s3" not in text and "cret" not in text
        assert not [r for r in caplog.records if "s3" in r.getMessage() or "cret" in r.getMessage()]
        if error is UnicodeDecodeError:
            assert (e.encoding, e.start, e.end, e.reason) == shown and e.object == b""
            assert e.args == (*shown[:1], b"", *shown[1:])
            assert str(e) == "'utf-8' codec can't decode bytes in position 47-47: invalid start byte"
        elif error is configparser.MissingSectionHeaderError:
            assert e.source.endswith(os.path.join(".kelvor", "default.conf"))
            assert (e.lineno, e.line) == shown and e.args == (e.source, *shown)
            assert repr(shown[1]) in str(e)
        else:
            assert e.source.endswith(os.path.join(".kelvor", "default.conf"))
            assert e.errors == shown and e.args == (e.source,)
            assert all(f"[line {n:2d}]: {line!r}" in str(e) for n, line in shown)
        assert driver.calls == []

    def test_missing_key_is_logged_before_thick_mode(self, driver, home, caplog):
        write_conf(home / ".kelvor" / "default.conf", SECTION.replace("TNSNAME = QZ\n", ""))
        assert fetching.conn_to_Oracle("qz") is None
        assert messages(caplog, logging.ERROR) == ["数据库连接错误: No option 'tnsname' in section: 'qz'"]
        assert driver.calls == []
        assert fetching._ORACLE_THICK_MODE_READY is False

    @pytest.mark.parametrize("password", ["se%cret", "pa%(nokey)s"])
    def test_malformed_password_is_reported_without_its_value(self, driver, home, caplog, password):
        write_conf(home / ".kelvor" / "default.conf", SECTION.replace("secret", password))
        assert fetching.conn_to_Oracle("qz") is None
        (text,) = messages(caplog, logging.ERROR)
        assert text.startswith("数据库连接错误: ")
        assert "password" in text
        assert "cret" not in text and "nokey" not in text

    def test_error_texts_never_show_the_password(self, driver, home, caplog, monkeypatch):
        write_conf(home / ".kelvor" / "default.conf", SECTION.replace("secret", "s3cr3t@x"))

        def refusing(url, **kw):
            raise ValueError(f"cannot use {url}")

        monkeypatch.setattr(fetching, "create_engine", refusing)
        caplog.set_level(logging.DEBUG)
        assert fetching.conn_to_Oracle("qz") is None
        assert messages(caplog, logging.ERROR)[0].startswith("数据库连接错误: cannot use oracle+oracledb://qz:")
        assert not [r for r in caplog.records if "s3cr3t" in r.getMessage()]

    def test_failed_logon_is_logged_and_gives_none(self, oracle_standin, driver, home, caplog):
        oracle_standin.credentials = ("qz", "other")
        write_conf(home / ".kelvor" / "default.conf", SECTION)
        assert fetching.conn_to_Oracle("qz") is None
        (text,) = messages(caplog, logging.ERROR)
        assert text.startswith("数据库连接错误: ") and "ORA-01017" in text


class TestThickMode:
    def test_folders_are_passed_once_per_process(self, oracle_standin, driver, home, caplog):
        write_conf(home / ".kelvor" / "default.conf",
                   SECTION + "ORACLE_CLIENT_LIB_DIR =   \nORACLE_CONFIG_DIR = /etc/tns\n"
                   + SECTION.replace("[qz]", "[qz2]") + "ORACLE_CLIENT_LIB_DIR = /opt/other\n")
        caplog.set_level(logging.DEBUG, logger="fetching")
        assert fetching.conn_to_Oracle("qz") is not None
        assert fetching.conn_to_Oracle("qz2") is not None
        assert driver.calls == [{"config_dir": "/etc/tns"}]
        assert messages(caplog, logging.DEBUG).count("python-oracledb Thick mode initialized.") == 1

    def test_failed_start_leaves_the_flag_down_and_is_tried_again(self, oracle_standin, driver, home, caplog):
        write_conf(home / ".kelvor" / "default.conf", SECTION + "ORACLE_CLIENT_LIB_DIR = /nowhere\n")
        driver.error = RuntimeError("DPI-1047: Cannot locate a 64-bit Oracle Client library")
        assert fetching.conn_to_Oracle("qz") is None
        assert messages(caplog, logging.ERROR) == [
            "数据库连接错误: DPI-1047: Cannot locate a 64-bit Oracle Client library"]
        assert fetching._ORACLE_THICK_MODE_READY is False
        driver.error = None
        assert fetching.conn_to_Oracle("qz") is not None
        assert driver.calls == [{"lib_dir": "/nowhere"}] * 2
        assert fetching._ORACLE_THICK_MODE_READY is True

    def test_without_the_driver(self, home, caplog, monkeypatch):
        monkeypatch.setattr(fetching, "oracledb", None)
        monkeypatch.setattr(fetching, "_ORACLE_THICK_MODE_READY", False)
        write_conf(home / ".kelvor" / "default.conf", SECTION)
        assert fetching.conn_to_Oracle("qz") is None
        assert messages(caplog, logging.ERROR) == ["数据库连接错误: oracledb is not installed"]

    def test_import_without_the_driver(self, suite_home):
        from tests.support.subproc import run_fresh
        out, _ = run_fresh("""
            import json, sys
            sys.modules["oracledb"] = None  # makes `import oracledb` fail with ImportError
            from kelvoreq import fetching
            print(json.dumps([fetching.oracledb is None, fetching._ORACLE_THICK_MODE_READY]))
        """, suite_home)
        assert out == [True, False]

    def test_ready_flag_skips_everything(self, driver, monkeypatch):
        monkeypatch.setattr(fetching, "_ORACLE_THICK_MODE_READY", True)
        assert fetching.DatabaseConnector._init_oracle_thick_mode(None, "any") is None
        assert driver.calls == []


# ---------------------------------------------------------------------------
# Database kinds and sampling rates

@pytest.mark.parametrize("name, code", [
    ("原始库", "DYS"), ("预处理库", "DYU"), ("产品库", "CP"),
    ("预处理库 ", None), ("DYU", None), ("PREPROCESSED", None), (None, None)])
def test_database_kinds(name, code):
    assert fetching.DatabaseType.get_id(name) == code


@pytest.mark.parametrize("names, record", [
    (("秒钟值", "秒值"), {"id": "02", "rate": 1, "null_count": 86400}),
    (("分钟值", "分值"), {"id": "01", "rate": 60, "null_count": 1440}),
    (("小时值", "整点值"), {"id": "60", "rate": 3600, "null_count": 24}),
    (("日均值", "日值"), {"id": "90", "rate": 86400, "null_count": 1}),
    (("HOUR", "60", " 小时值"), None)])
def test_sampling_rate_records(names, record):
    for name in names:
        assert fetching.SampleRateType.get_config(name) == record


def test_sampling_rate_records_are_new_each_call():
    first = fetching.SampleRateType.get_config("日均值")
    first["rate"] = 5
    assert fetching.SampleRateType.get_config("日均值")["rate"] == 86400


@pytest.mark.parametrize("code, seconds", [
    ("02", 1), ("01", 60), ("60", 3600), (60, 3600), ("90", 86400),
    ("1", None), ("6", None), (" 60", None), (1, None), (60.0, None), ([60], None)])
def test_rate_by_code(code, seconds):
    assert fetching.SampleRateType.get_rate_by_id(code) == seconds


def test_unhashable_names_raise_type_error():
    with pytest.raises(TypeError):
        fetching.DatabaseType.get_id(["原始库"])
    with pytest.raises(TypeError):
        fetching.SampleRateType.get_config({})


# ---------------------------------------------------------------------------
# Method, station and item codes

class TestMethodCodes:
    def test_all_methods_from_the_database(self, conn, db):
        out = fetching.MetadataFetcher.get_method_ids(conn)
        assert list(out.columns) == ["methodid"]
        assert codes(out, "methodid") == ["231", "211", "312", "321", "411", "431"]
        (sent,) = db.executed
        assert "QZ_DICT_STATIONITEMS" in sent.sql and not sent.params

    @pytest.mark.parametrize("name, expected", [("形变", ["231", "211"]), ("电磁", ["312", "321"]),
                                                ("流体", ["411", "431"])])
    def test_disciplines(self, conn, filled_cache, db, name, expected):
        assert codes(fetching.MetadataFetcher.get_method_ids(conn, name), "methodid") == expected
        with db.failing("QZ_DICT"):
            assert codes(fetching.MetadataFetcher.get_method_ids(conn, name, filled_cache), "methodid") == expected

    def test_name_match_is_returned_as_read_from_the_database(self, conn, db):
        out = fetching.MetadataFetcher.get_method_ids(conn, "")
        assert codes(out, "methodid") == ["211", "231", "312", "321", "411", "431", "417"]
        assert db.executed[-1].params == {"methodname": ""}

    def test_name_match_from_the_cache_gets_the_closing_steps(self, conn, db, filled_cache):
        with db.failing("QZ_DICT"):
            out = fetching.MetadataFetcher.get_method_ids(conn, "", cache_dir=filled_cache)
        assert codes(out, "methodid") == ["211", "231", "312", "321", "411", "431"]

    def test_failing_database_without_cache_raises(self, conn, db, tmp_path):
        with db.failing(), pytest.raises(FileNotFoundError):
            fetching.MetadataFetcher.get_method_ids(conn, "流体", cache_dir=str(tmp_path / "none"))


class TestStationAndItemCodes:
    def test_all_means_no_lookup(self, db):
        assert fetching.MetadataFetcher.get_station_ids(None, "全部") is None
        assert fetching.MetadataFetcher.get_item_ids(None) is None
        assert db.executed == []

    @pytest.mark.parametrize("name, expected", [("台", ["42001", "32008", "37005"]), ("郯城", ["37005"]),
                                                ("nowhere", [])])
    def test_stations_from_database_and_cache(self, conn, db, filled_cache, name, expected):
        out = fetching.MetadataFetcher.get_station_ids(conn, name)
        assert list(out.columns) == ["stationid"] and codes(out, "stationid") == expected
        assert db.executed[-1].params == {"stationname": name}
        with db.failing("QZ_DICT_STATIONS"):
            out = fetching.MetadataFetcher.get_station_ids(conn, name, filled_cache)
        assert list(out.columns) == ["stationid"] and codes(out, "stationid") == expected

    def test_cache_names_are_regular_expressions(self, conn, db, filled_cache):
        with db.failing("QZ_DICT"):
            assert codes(fetching.MetadataFetcher.get_station_ids(conn, "南.台", filled_cache),
                         "stationid") == ["32008"]
            with pytest.raises(Exception, match="missing \\)"):
                fetching.MetadataFetcher.get_station_ids(conn, "(", filled_cache)

    def test_item_name_part(self, conn, db):
        out = fetching.MetadataFetcher.get_item_ids(conn, "水")
        assert codes(out, "itemid") == ["2311", "2312", "4112", "4311"]

    def test_item_list_is_bound_name_by_name(self, conn, db):
        names = ["静水位", "水温", "x' OR '1'='1"]
        out = fetching.MetadataFetcher.get_item_ids(conn, names)
        assert codes(out, "itemid") == ["4112", "4311"]
        (sent,) = db.executed
        assert sorted(sent.params.values()) == sorted(names)
        assert not any(n in sent.sql for n in names)

    @pytest.mark.parametrize("names, expected", [([], []), (["静水位", 5], ["4112"])])
    def test_unsendable_item_lists_answer_from_the_cache(self, conn, db, filled_cache, names, expected):
        out = fetching.MetadataFetcher.get_item_ids(conn, names, filled_cache)
        assert codes(out, "itemid") == expected
        assert not db.executed_matching("WHERE ITEMNAME")

    @pytest.mark.parametrize("value", [("静水位",), 5, None])
    def test_other_item_types_are_refused_first(self, conn, db, value, tmp_path):
        with pytest.raises(TypeError, match="item_name"):
            fetching.MetadataFetcher.get_item_ids(conn, value, str(tmp_path / "no-cache"))
        assert db.executed == []
        assert not (tmp_path / "no-cache").exists()


# ---------------------------------------------------------------------------
# Table names and the lookup triple

class TestTableNames:
    def test_raw_tables_with_three_binds(self, conn, db):
        out = fetching.MetadataFetcher.get_table_names(conn, pd.DataFrame({"methodid": ["411", "231"]}), "DYS", "01")
        assert codes(out, "table_name") == ["QZ_411_DYS_01", "QZ_231_DYS_01"]
        assert [e.params for e in db.executed] == [
            {"base_type_id": "DYS", "sample_rate_id": "01", "methodid": m} for m in ("411", "231")]

    @pytest.mark.parametrize("base, expected", [
        ("CP", ["QZ_211_CP_AVG_60"]),
        ("cp", [])])
    def test_product_tables_need_a_keyword(self, conn, db, base, expected):
        out = fetching.MetadataFetcher.get_table_names(conn, pd.DataFrame({"methodid": ["211"]}), base, "60")
        assert codes(out, "table_name") == expected
        params = db.executed[-1].params
        assert (params.get("kw1"), params.get("kw2")) == (("AVG", "INS") if base == "CP" else (None, None))

    def test_dev_tables_dropped_and_duplicates_kept(self, conn):
        out = fetching.MetadataFetcher.get_table_names(conn, pd.DataFrame({"methodid": ["211", "211"]}), "DYU", "60")
        assert codes(out, "table_name") == ["QZ_211_DYU_60", "QZ_211_DYU_60"]
        assert list(out.index) == [0, 2]

    def test_no_method_no_query(self, conn, db):
        assert fetching.MetadataFetcher.get_table_names(conn, pd.DataFrame({"methodid": []}), "DYU", "60") is None
        assert db.executed == []


class TestLookupTriple:
    def test_missing_cache_names_the_folder(self, home):
        with pytest.raises(RuntimeError) as err:
            fetching.timeseries_info()
        root = str(home / ".kelvor" / "lookup_store")
        assert str(err.value) == "未找到本地元数据缓存，请先联网执行 refresh_lookup_store()。缓存目录: " + root
        assert isinstance(err.value.__cause__, FileNotFoundError)

    def test_triple_from_the_database(self, conn, tmp_path):
        stations, points, items = fetching.timeseries_info(conn, cache_dir=str(tmp_path), refresh_cache=True)
        assert list(stations.columns) == ["STATIONID", "STATIONNAME", "LONGITUDE", "LATITUDE"]
        assert list(items.columns) == ["ITEMID", "ITEMNAME", "UNIT"]
        assert (tmp_path / "sample-host" / "points.parquet").exists()

    def test_normalize_columns(self):
        named = pd.DataFrame(columns=["a", "Bc"])
        named.columns.name = "x"
        plain = pd.DataFrame(columns=["y"])
        assert fetching.MetadataFetcher._normalize_dataframe_columns([named, plain]) is None
        assert list(named.columns) == ["A", "BC"] and named.columns.name == "X"
        assert list(plain.columns) == ["Y"] and plain.columns.name is None


# ---------------------------------------------------------------------------
# SQL building

def tables(*names):
    return pd.DataFrame({"table_name": list(names)})


@pytest.fixture
def timed_table(standin_db):
    """Day rows at several times of day around a month."""
    create_data_table(standin_db, "QZ_411_DYU_60")
    rows = [{"STARTDATE": pd.Timestamp(t), "STATIONID": s, "POINTID": p, "ITEMID": "4112",
             "SAMPLERATE": "60", "OBSVALUE": "1"}
            for t, s, p in [("2008-12-31 23:00", "37005", "1"), ("2009-01-01", "37005", "1"),
                            ("2009-01-31 23:00", "37005", "1"), ("2009-02-01", "37005", "1"),
                            ("2009-01-15", "37005H", "1"), ("2009-01-15", "37005", "2")]]
    standin_db.insert("QZ_411_DYU_60", rows)
    return standin_db


class OddName:
    """A table name of a text that is not plain, whose repr has no UTF-8 form."""

    def __str__(self):
        return "T X"

    def __repr__(self):
        return "\udcff"


class TestQueryBuilder:
    def run(self, db, query):
        with db.as_oracle():
            engine = sqlalchemy.create_engine("oracle+oracledb://u:p@h:1/s")
        with engine.connect() as conn:
            return pd.read_sql(query[0], con=conn, params=query[1])

    def test_whole_days_selected(self, timed_table):
        query = fetching.QueryBuilder.build_data_query(tables("QZ_411_DYU_60"), pd.Timestamp("2009-01-01 12:30"),
                                                       "20090131")
        assert "UNION ALL" not in query[0]
        out = self.run(timed_table, query)
        assert sorted(out["startdate"].astype(str)) == [
            "2009-01-01 00:00:00", "2009-01-15 00:00:00", "2009-01-15 00:00:00", "2009-01-31 23:00:00"]

    def test_codes_are_bound_values(self, timed_table):
        query = fetching.QueryBuilder.build_data_query(
            tables("QZ_411_DYU_60"), "20090101", "20090131",
            pd.DataFrame({"stationid": ["37005", "37005H", "1' OR '1'='1"]}),
            pd.DataFrame({"itemid": ["4112"]}), 1)
        sql, params = query
        assert "37005" not in sql and "4112" not in sql and "OR '1'" not in sql
        values = list(params.values())
        assert 37005 in values and "37005H" in values and "4112" in values and "1" in values
        out = self.run(timed_table, query)
        assert sorted(zip(out["stationid"], out["pointid"])) == [("37005", "1"), ("37005", "1"), ("37005H", "1")]

    @pytest.mark.parametrize("frames", [{"station_ids": pd.DataFrame({"stationid": []})},
                                        {"item_ids": pd.DataFrame({"itemid": []})}])
    def test_code_frame_without_rows_selects_nothing(self, timed_table, frames):
        query = fetching.QueryBuilder.build_data_query(tables("QZ_411_DYU_60"), "20090101", "20090131", **frames)
        out = self.run(timed_table, query)
        assert out.empty and "startdate" in out.columns

    @pytest.mark.parametrize("point", ["", None, 0])
    def test_false_point_gives_no_condition(self, point):
        sql, params = fetching.QueryBuilder.build_data_query(tables("A", "B", "C"), "20090101", "20090102",
                                                             point_id=point)
        assert sql.count("SELECT") == 3 and sql.count(" UNION ALL ") == 2
        assert "POINTID" not in sql and set(params) == {p for p in params if "day" in p}

    def test_no_tables_no_query(self, caplog):
        assert fetching.QueryBuilder.build_data_query(tables(), "not a date", None) is None
        assert fetching.QueryBuilder.build_dialog_query(tables(), None, None, "313") is None
        assert messages(caplog, logging.ERROR) == ["没有找到匹配的表名!"] * 2

    @pytest.mark.parametrize("name, text", [
        ("T; DROP TABLE X", "not a plain table name: 'T; DROP TABLE X'"),
        ("9T", "not a plain table name: '9T'"),
        ("T\udcff", "not a plain table name: 'T\\udcff'"),    # no UTF-8 form
        (OddName(), "not a plain table name: \udcff"),        # nor has its repr
    ])
    def test_table_names_must_be_plain_identifiers(self, name, text):
        with pytest.raises(ValueError) as info:
            fetching.QueryBuilder.build_data_query(tables(name), "20090101", "20090102")
        assert str(info.value) == text

    def test_log_query_ignores_log_type(self):
        args = (tables("QZ_411_DLG"), "20090101", "20090102")
        first = fetching.QueryBuilder.build_dialog_query(*args, "313", pd.DataFrame({"stationid": ["1"]}))
        assert first == fetching.QueryBuilder.build_dialog_query(*args, 999, pd.DataFrame({"stationid": ["1"]}))
        assert ":evt_id" in first[0] and "evt_id" not in first[1]


# ---------------------------------------------------------------------------
# Data fetch

def read_as_fetched(db, conn):
    """The rows of the last data statement, read again as the fetch read them."""
    sent = db.executed_matching("SELECT * FROM QZDATA.")[-1]
    return pd.read_sql(sent.sql, con=conn, params=sent.params)


class TestDataFetch:
    @pytest.mark.parametrize("method, base, rate_name, gzip_flag, rate", [
        ("水平摆", "原始库", "秒钟值", True, 1),
        ("水位", "原始库", "分值", True, 60),
        ("水位", "预处理库", "分钟值", False, 60),
        ("水位", "预处理库", "小时值", False, 3600),
        ("水位", "预处理库", "日均值", False, 86400),
    ])
    @pytest.mark.parametrize("split", [True, False])
    def test_rows_prepared_as_the_steps_say(self, conn, db, method, base, rate_name, gzip_flag, rate, split):
        out = fetching.DataFetcher.fetch_data(conn, "20240301", "20240303", method, "全部", rate_name, base,
                                              gzip_flag=gzip_flag, my_split_lines=split)
        expected = fetching_routes.prepare_day_rows(read_as_fetched(db, conn), rate, gzip_flag, split,
                                                    split_lines=cleaning.split_lines)
        pd.testing.assert_frame_equal(out, expected)
        if split and rate < 86400:
            assert out.index.name == "STARTDATE" and out["OBSVALUE"].dtype == "float32"
            first = out[(out["ITEMID"] == out["ITEMID"].min())]
            # the stored "NULLALL" day: one missing sample per expected sample
            gap = first.loc["2024-03-02":"2024-03-02 23:59:59"]
            assert len(gap) == 86400 // rate and gap["OBSVALUE"].isna().all()
        if not split:
            assert not out["OBSVALUE"].str.contains("NULLALL").any()

    def test_filters_reach_the_database_as_binds(self, conn, db):
        out = fetching.fetching_data(conn, "20240302", "20240302", "流体", "郯城", "日均值", "预处理库",
                                     itemname=["静水位"], pointid="1")
        assert set(out["ITEMID"]) == {"4112"} and len(out) == 1
        sent = db.executed_matching("SELECT * FROM QZDATA.")[-1]
        assert {37005, "4112", "1", "20240302"} <= set(sent.params.values())

    def test_name_matching_nothing_gives_an_empty_table(self, conn, db, caplog):
        caplog.set_level(logging.DEBUG, logger="fetching")
        out = fetching.DataFetcher.fetch_data(conn, "20240301", "20240303", "水位", "nowhere", "小时值", "预处理库")
        assert out.empty and "STARTDATE" in out.columns
        assert "查询结果为空!" in messages(caplog)

    def test_range_without_rows_gives_the_empty_table_as_read(self, conn):
        out = fetching.DataFetcher.fetch_data(conn, "20200101", "20200102", "水位", "全部", "小时值", "预处理库")
        assert out.empty and list(out.columns) == ["STARTDATE", "STATIONID", "POINTID", "ITEMID", "SAMPLERATE",
                                                   "OBSVALUE"]

    @pytest.mark.parametrize("args, level, text", [
        (("水位", "全部", "月均值", "预处理库"), logging.ERROR, "未选择数据类型!"),
        (("水位", "全部", "小时值", "预处理"), logging.ERROR, "未选择数据库类型!"),
        (("水位", "武汉", "秒钟值", "预处理库"), logging.DEBUG, "未找到匹配的表名!"),
    ])
    def test_none_outcomes(self, conn, db, caplog, args, level, text):
        caplog.set_level(logging.DEBUG, logger="fetching")
        assert fetching.DataFetcher.fetch_data(conn, "20240301", "20240303", *args) is None
        assert text in messages(caplog, level)
        assert db.executed_matching("QZ_DICT_METHODS")  # the method lookup always runs first
        assert not db.executed_matching("QZ_DICT_STATIONS")


@pytest.fixture
def odd_db(standin_db):
    """Lookup tables and one hour table of method 411 whose rows the tests set."""
    from tests.support.sample_qzdata import create_lookup_tables
    create_lookup_tables(standin_db)
    create_data_table(standin_db, "QZ_411_DYU_60", blob=True)
    conn = standin_db.connect()
    yield standin_db, conn
    conn.close()


def day_row(day, obs, samplerate="60", station="37005"):
    return {"STARTDATE": pd.Timestamp(day), "STATIONID": station, "POINTID": "1", "ITEMID": "4112",
            "SAMPLERATE": samplerate, "OBSVALUE": obs}


class TestSamplingRateOfTheData:
    @pytest.mark.parametrize("code, samples, warned", [
        ("1.0", 1440, False), (" 60 ", 24, False), ("5", 24, True), (None, 24, False)])
    def test_first_row_sets_the_rate(self, odd_db, caplog, code, samples, warned):
        db, conn = odd_db
        db.insert("QZ_411_DYU_60", [day_row("2024-03-01", "NULLALL", code),
                                    day_row("2024-03-01", "1 2", "90", station="37006")])
        out = fetching.DataFetcher.fetch_data(conn, "20240301", "20240301", "水位", "全部", "小时值", "预处理库")
        assert len(out[out["STATIONID"] == "37005"]) == samples
        warnings = messages(caplog, logging.WARNING)
        assert warnings == (["无法识别数据库中的采样率ID: 05, 采用请求配置值"] if warned else [])

    @pytest.mark.parametrize("split", [True, False])
    @pytest.mark.parametrize("stored, error", [(b"not gzip data", gzip.BadGzipFile),
                                               (gzip.compress(b"1 \xff 2"), UnicodeDecodeError),
                                               (gzip.compress(b"1 2")[:-3], EOFError),
                                               (gzip.compress(b"1 2")[:-1] + b"\xff", gzip.BadGzipFile),
                                               ("1 2", TypeError)])
    def test_bad_compressed_days_raise(self, odd_db, stored, error, split):
        db, conn = odd_db
        db.insert("QZ_411_DYU_60", [day_row("2024-03-01", gzip.compress(b"1 2"), "01"),
                                    day_row("2024-03-02", stored, "01")])
        with pytest.raises(error):
            fetching.DataFetcher.fetch_data(conn, "20240301", "20240302", "水位", "全部", "小时值", "预处理库",
                                            gzip_flag=True, my_split_lines=split)

    @pytest.mark.parametrize("code, gzip_flag", [("01", False), ("02", False), ("60", True)])
    def test_compressed_days_left_packed_are_refused_by_the_split(self, odd_db, code, gzip_flag):
        # Bytes reach the split when the flag is off, or for hour data where
        # the flag has no effect: the table library's string methods refuse
        # them instead of giving a series without times or values.
        db, conn = odd_db
        db.insert("QZ_411_DYU_60", [day_row("2024-03-01", gzip.compress(b"1 2"), code),
                                    day_row("2024-03-02", None, code)])
        with pytest.raises(TypeError, match="inferred dtype 'bytes'"):
            fetching.DataFetcher.fetch_data(conn, "20240301", "20240302", "水位", "全部", "小时值", "预处理库",
                                            gzip_flag=gzip_flag)

    def test_rate_that_is_not_a_number_fails_in_the_comparison(self, odd_db, monkeypatch):
        db, conn = odd_db
        db.insert("QZ_411_DYU_60", [day_row("2024-03-01", "1 2", None)])
        monkeypatch.setattr(fetching, "SampleRateType", type("S", (), {
            "get_config": staticmethod(lambda name: {"id": "60", "rate": "3600", "null_count": 24})}))
        with pytest.raises(TypeError, match="'>' not supported between instances of 'str' and 'int'"):
            fetching.DataFetcher.fetch_data(conn, "20240301", "20240301", "水位", "全部", "小时值", "预处理库")

    @pytest.mark.parametrize("rate", [2**64, np.int64(60)], ids=["beyond int64", "numpy integer"])
    def test_rate_the_native_split_does_not_take_goes_to_split_lines(self, odd_db, monkeypatch, rate):
        db, conn = odd_db
        db.insert("QZ_411_DYU_60", [day_row("2024-03-01", "1 2", None), day_row("2024-03-02", "NULLALL 3", None)])
        monkeypatch.setattr(fetching, "SampleRateType", type("S", (), {
            "get_config": staticmethod(lambda name: {"id": "60", "rate": rate, "null_count": 24})}))
        read = []
        real_read_sql = pd.read_sql

        def read_sql(sql, *args, **kwargs):
            table = real_read_sql(sql, *args, **kwargs)
            read.append(table.copy())
            return table

        monkeypatch.setattr(pd, "read_sql", read_sql)
        got = fetching.DataFetcher.fetch_data(conn, "20240301", "20240302", "水位", "全部", "小时值", "预处理库")
        pd.testing.assert_frame_equal(got, fetching_routes.prepare_day_rows(read[-1], rate))

    @pytest.mark.parametrize("decoded, samples", [
        (b"1 2", TypeError("expected str, got bytes")),
        (type("Text", (str,), {})("1 2"), [1.0, 2.0]),    # a str subclass is a text
    ], ids=["bytes", "str subclass"])
    def test_value_unpacked_by_a_replaced_gzip_module(self, odd_db, monkeypatch, decoded, samples):
        # The native inflater leaves invalid data to the module's gzip, which
        # a caller may replace: what it gives is read as a text only if it is one.
        db, conn = odd_db
        db.insert("QZ_411_DYU_60", [day_row("2024-03-01", gzip.compress(b"5"), "01"),
                                    day_row("2024-03-02", b"not gzip data", "01")])
        packed = SimpleNamespace(decode=lambda: decoded)
        monkeypatch.setattr(fetching, "gzip", SimpleNamespace(decompress=lambda value: packed))
        fetch = lambda: fetching.DataFetcher.fetch_data(conn, "20240301", "20240302", "水位", "全部", "小时值",  # noqa: E731
                                                        "预处理库", gzip_flag=True)
        if isinstance(samples, Exception):
            with pytest.raises(type(samples), match=f"^{samples}$"):
                fetch()
        else:
            out = fetch()
            assert out["OBSVALUE"].loc["2024-03-02"].tolist() == samples

    def test_compressed_days_of_several_members_and_empty_values(self, odd_db):
        db, conn = odd_db
        db.insert("QZ_411_DYU_60", [day_row("2024-03-01", gzip.compress(b"1 2 ") + gzip.compress(b"3"), "01"),
                                    day_row("2024-03-02", None, "01"),
                                    day_row("2024-03-03", gzip.compress(b"x NULLALL 4") + b"\0\0", "01")])
        out = fetching.DataFetcher.fetch_data(conn, "20240301", "20240303", "水位", "全部", "小时值", "预处理库",
                                              gzip_flag=True)
        assert out["OBSVALUE"].loc["2024-03-01"].tolist() == [1, 2, 3]
        assert out["OBSVALUE"].loc["2024-03-02"].isna().tolist() == [True]
        assert len(out[out.index >= "2024-03-03"]) == 1442 and out["OBSVALUE"].iloc[-1] == 4

    def test_replaced_split_lines_is_used(self, odd_db, monkeypatch):
        db, conn = odd_db
        db.insert("QZ_411_DYU_60", [day_row("2024-03-01", "NULLALL", "01")])
        calls = []
        monkeypatch.setattr(fetching, "tsc", type("T", (), {
            "split_lines": staticmethod(lambda df, rate: calls.append((df.copy(), rate)) or df)}))
        fetching.DataFetcher.fetch_data(conn, "20240301", "20240301", "水位", "全部", "小时值", "预处理库")
        ((df, rate),) = calls
        assert rate == 60 and df["OBSVALUE"].iloc[0] == " ".join(["NULL"] * 1440)


def with_surrogates(rows):
    """Texts as a driver decoding with errors="surrogateescape" hands them
    over ("X" stands for the byte it could not decode)."""
    rows["obsvalue"] = rows["obsvalue"].map(lambda v: v.replace("X", "\udcff") if isinstance(v, str) else v)
    return rows


def in_seconds_from_9999(rows):
    """Day starts as a driver keeping seconds hands them over, the first a
    sentinel day nanoseconds cannot hold."""
    days = rows["startdate"].to_numpy().astype("datetime64[s]")
    days[0] = np.datetime64("9999-12-30", "s")
    return rows.assign(startdate=days)


class TestTimesAndTextsOfTheRows:
    """Rows the split cannot place or read as usual: the fetch gives what the
    plain-pandas route gives, or raises what it raises."""

    @pytest.mark.parametrize("rows, shape", [
        ([day_row("2024-03-01", "1 X 3", "01"), day_row("2024-03-02", "NULLALLX 5", "01")], with_surrogates),
        ([day_row("2024-03-01", "1 2", "01"), day_row("2024-03-02", "3", "01")], in_seconds_from_9999),
        ([day_row("2262-04-11", " ".join(["1"] * 86400), "02")], None),               # past the last time
        ([day_row("2262-04-11 23:47:00", " ".join(["1"] * 17), "02"),                  # just fits
          day_row("2262-04-11 23:47:00.5", "2 3", "02", station="37006")], None),
    ], ids=["lone surrogates", "start beyond nanoseconds", "samples beyond nanoseconds", "last sample fits"])
    def test_fetch_as_the_steps_give_it(self, odd_db, monkeypatch, rows, shape):
        db, conn = odd_db
        db.insert("QZ_411_DYU_60", rows)
        real_read_sql = pd.read_sql
        read = []

        def read_sql(sql, *args, **kwargs):
            table = real_read_sql(sql, *args, **kwargs)
            if str(sql).lstrip().startswith("SELECT * FROM QZDATA.") and shape:
                table = shape(table)
            read.append(table.copy())
            return table

        monkeypatch.setattr(pd, "read_sql", read_sql)
        first, last = rows[0]["STARTDATE"].strftime("%Y%m%d"), rows[-1]["STARTDATE"].strftime("%Y%m%d")
        got = outcome(fetching.DataFetcher.fetch_data, conn, first, last, "水位", "全部", "小时值", "预处理库")
        want = outcome(fetching_routes.prepare_day_rows, read[-1], 3600)
        key = ["STARTDATE", "STATIONID"]
        assert_same_outcome(got, want, lambda a, b: pd.testing.assert_frame_equal(
            a.reset_index().sort_values(key, kind="stable"), b.reset_index().sort_values(key, kind="stable")))


# ---------------------------------------------------------------------------
# Log fetch

class TestLogFetch:
    def test_log_rows_of_one_event_type(self, conn, db, content):
        out = fetching.DataFetcher.fetch_dialog(conn, "20240301", "20240302", "水位")
        assert list(out.columns) == ["startdate", "stationid", "pointid", "itemid", "evtid", "content"]
        assert set(out["evtid"]) == {"313"} and len(out) == 2
        assert all(c.startswith("QZ_411_DLG ") for c in out["content"])
        catalogue = db.executed_matching("FROM ALL_TABLES")
        assert [e.params for e in catalogue] == [{"base_type_id": "DLG", "method_id": "411"}]
        assert db.executed[-1].params["evt_id"] == "313"

    def test_compatibility_entry_with_filters(self, conn, db):
        out = fetching.fetching_dialog(conn, "20240301", "20240303", "流体", "郯城", ["水温"], "314")
        assert set(out["itemid"]) == {"4311"} and set(out["evtid"]) == {"314"} and len(out) == 3

    def test_range_without_logs_gives_an_empty_table(self, conn, caplog):
        out = fetching.fetching_dialog(conn, "20200101", "20200101", "水位")
        assert out.empty and "evtid" in out.columns and messages(caplog) == []

    def test_no_method_no_catalogue_query(self, conn, db, caplog):
        assert fetching.fetching_dialog(conn, "20240301", "20240301", "no such method") is None
        assert messages(caplog, logging.WARNING) == ["未找到匹配的表名!"]
        assert not db.executed_matching("ALL_TABLES")

    def test_only_device_log_tables(self, odd_db, caplog):
        db, conn = odd_db
        db.create_table("QZ_411_DEV_DLG", {"STARTDATE": "DATE", "EVTID": "VARCHAR2(10)"})
        assert fetching.fetching_dialog(conn, "20240301", "20240301", "水位") is None
        assert messages(caplog, logging.WARNING) == ["未找到匹配的表名!"]

    def test_default_dates_are_fixed_at_import(self):
        start, end = fetching.fetching_dialog.__defaults__[:2]
        assert fetching.fetching_dialog.__defaults__[2:] == ("全部", "全部", "全部", "313")
        assert round((end - start).total_seconds()) == 86400
        assert inspect.signature(fetching.fetching_dialog).parameters["startdate"].default is start


# ---------------------------------------------------------------------------
# QZAD export of fetched data

class TestQzadExport:
    def test_exported_file_carries_station_and_item_records(self, conn, home, tmp_path, caplog):
        import json

        import pyarrow.parquet as pq
        series = fetching.fetching_data(conn, "20240301", "20240301", "流体", "郯城", "小时值", "预处理库")
        path = tmp_path / "out.qzad"
        assert fetching.DataFetcher.export_qzad(conn, series, str(path), 3600) is None
        meta = pq.read_schema(path).metadata
        assert meta[b"format_name"] == b"QZAD"
        stations = json.loads(meta[b"station_info"])
        assert [s["STATIONID"] for s in stations] == ["37005"] and stations[0]["STATIONNAME"] == "郯城台"
        assert sorted(i["ITEMID"] for i in json.loads(meta[b"item_info"])) == ["4112", "4311"]
        assert json.loads(meta[b"sampling_rate"]) == 3600
        assert "+" not in json.loads(meta[b"export_time"])
        assert messages(caplog, logging.INFO) == ["数据已自动关联元数据并导出至: " + str(path)]
        back = pd.read_parquet(path)
        assert len(back) == len(series)

    @pytest.mark.parametrize("frame", [None, pd.DataFrame()])
    def test_nothing_to_export(self, db, frame, tmp_path, caplog):
        assert fetching.DataFetcher.export_qzad(None, frame, str(tmp_path / "x.qzad"), 60) is None
        assert messages(caplog, logging.ERROR) == ["导出失败：无法生成 QZAD Table"]
        assert not (tmp_path / "x.qzad").exists() and db.executed == []

    def test_codes_match_only_as_they_are(self, conn, home, monkeypatch):
        import json
        seen = {}
        monkeypatch.setattr(fetching, "tse", type("E", (), {
            "to_qzad": staticmethod(lambda df, metadata: seen.update(metadata) or "table")}))
        frame = pd.DataFrame({"STATIONID": ["42001", "A"], "ITEMID": [4112, 4112], "OBSVALUE": [1.0, 2.0]})
        assert fetching.DataFetcher.to_qzad(conn, frame, "分钟值") == "table"
        assert list(seen) == ["station_info", "item_info", "sampling_rate", "export_time"]
        assert [s["STATIONID"] for s in seen["station_info"]] == ["42001"]
        assert seen["item_info"] == [] and seen["sampling_rate"] == "分钟值"
        json.dumps(seen)


# ---------------------------------------------------------------------------
# Entry points and presets

class Recorder:
    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result() if callable(self.result) else self.result


def test_fetching_data_forwards_defaults_by_keyword(monkeypatch):
    rec = Recorder("rows")
    monkeypatch.setattr(fetching.DataFetcher, "fetch_data", staticmethod(rec))
    assert fetching.fetching_data("c", "s", "e", "m", "st", "d", "b") == "rows"
    assert rec.calls == [(("c", "s", "e", "m", "st", "d", "b"),
                          {"item_name": "全部", "gzip_flag": False, "my_split_lines": True, "point_id": ""})]


def test_refresh_lookup_store_gives_the_five_tables(conn, tmp_path):
    out = fetching.refresh_lookup_store(conn, cache_dir=str(tmp_path))
    assert list(out) == ["methods", "stations", "points", "items", "stationitems"]


class TestPresets:
    def test_daily_preset_arguments(self, monkeypatch):
        rec = Recorder(None)
        monkeypatch.setattr(fetching, "fetching_data", rec)
        assert fetching.load_Oracle_data_daily("c", 7, "预处理库", "水位", "日均值") is None
        ((args, kwargs),) = rec.calls
        today = datetime.datetime.today()
        assert args == ("c", (today - datetime.timedelta(days=7)).strftime("%Y%m%d"), today.strftime("%Y%m%d"),
                        "水位", "全部", "日均值", "预处理库")
        assert kwargs == {"gzip_flag": False}

    def test_resistivity_quality_rule(self, monkeypatch):
        frame = pd.DataFrame({"STATIONID": ["370082", "370082", "370082", "370083", "370082"],
                              "ITEMID": ["3212", "3212", "3213", "3211", "3211"],
                              "OBSVALUE": [7.9, 8.0, 1.0, 1.0, 7.0]})
        rec = Recorder(lambda: frame)
        monkeypatch.setattr(fetching, "fetching_data", rec)
        out = fetching.load_Oracle_data_resistivity_year("c")
        assert out is frame
        assert out["OBSVALUE"].isna().tolist() == [True, False, False, False, True]
        assert rec.calls[0][0][1:] == ("20090101", datetime.datetime.today().strftime("%Y%m%d"),
                                       "直流单装置地电阻率", "全部", "小时值", "预处理库")

    def test_water_preset_fills_every_day(self, monkeypatch):
        days = pd.DatetimeIndex(["2024-03-01", "2024-03-05"], name="STARTDATE")
        frame = pd.DataFrame({"STATIONID": ["37005h", "x37005hy"], "OBSVALUE": [1.0, 2.0]}, index=days)
        monkeypatch.setattr(fetching, "fetching_data", Recorder(lambda: frame))
        out = fetching.load_Oracle_data_water_year("c")
        assert len(out) == 5 and out["OBSVALUE"].dtype == "float32"
        assert out["STATIONID"].tolist() == ["37005H"] + ["x37005Hy"] * 4
        assert out["OBSVALUE"].tolist() == [1.0, 2.0, 2.0, 2.0, 2.0]

    @pytest.mark.parametrize("preset", ["load_Oracle_data_resistivity_year", "load_Oracle_data_water_year"])
    def test_presets_pass_on_none(self, monkeypatch, preset):
        monkeypatch.setattr(fetching, "fetching_data", Recorder(None))
        assert getattr(fetching, preset)("c") is None


# ---------------------------------------------------------------------------
# Time order of the native splitting (shared with cleaning.split_lines)

def stable_split(df, rate):
    """The plain splitting route with a stable time sort: equal times keep
    the order of their day rows."""
    unit = {1: "s", 60: "min", 3600: "h"}[rate]
    parts = df["OBSVALUE"].str.strip().str.split(" ", expand=True).stack().reset_index(level=1)
    parts.columns = ["timespan", "OBSVALUE"]
    work = df.drop(columns="OBSVALUE").join(parts)
    work["STARTDATE"] = work["STARTDATE"] + pd.to_timedelta(work["timespan"], unit=unit)
    work = work.drop(columns="timespan").sort_values("STARTDATE", kind="stable").set_index("STARTDATE")
    work["OBSVALUE"] = pd.to_numeric(work["OBSVALUE"], errors="coerce").astype("float32")
    return work


@pytest.mark.parametrize("rate", [1, 60, 3600])
def test_split_order_matches_a_stable_sort(rate):
    import numpy as np
    rng = np.random.default_rng(rate)
    rows = []
    for n in range(40):
        day = pd.Timestamp("2024-01-01") + datetime.timedelta(days=int(rng.integers(0, 4)))
        shift = datetime.timedelta(seconds=rate * int(rng.integers(0, 3)))  # starts off the day grid too
        count = int(rng.integers(1, 30))
        rows.append({"STARTDATE": day + shift, "STATIONID": str(n % 3),
                     "OBSVALUE": " ".join(str(int(v)) for v in rng.integers(0, 9, count))})
    frame = pd.DataFrame(rows)
    frame.loc[7, "STARTDATE"] = pd.NaT
    pd.testing.assert_frame_equal(cleaning.split_lines(frame.copy(), rate), stable_split(frame, rate))
