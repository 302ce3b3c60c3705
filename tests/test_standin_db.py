"""The database stand-in behaves as the Oracle side the package relies on."""
import gzip

import numpy as np
import pandas as pd
import pytest
import sqlalchemy

from tests.support import sample_qzdata as sq
from tests.support.standin_db import FakeOracleDriver, oracle_standin, standin_db  # noqa: F401


@pytest.fixture
def sample(standin_db):
    content = sq.build_sample(standin_db, days=2, second=False)
    return standin_db, content


def test_statements_run_unchanged_with_oracle_semantics(sample):
    db, content = sample
    conn = db.connect()
    like = pd.read_sql("\n    SELECT METHODID AS methodid\n    FROM QZDATA.QZ_DICT_METHODS\n"
                       "    WHERE METHODNAME LIKE '%' || :methodname || '%'\n", con=conn,
                       params={"methodname": "水"})
    assert list(like.columns) == ["methodid"]
    assert sorted(like["methodid"]) == ["231", "411", "431"]
    # LIKE is case-sensitive, as in Oracle
    upper = pd.read_sql("SELECT ITEMID FROM QZDATA.QZ_DICT_ITEMS WHERE ITEMNAME LIKE '%' || :itemname || '%'",
                        con=conn, params={"itemname": "ns"})
    assert upper.empty and list(upper.columns) == ["itemid"]
    tables = pd.read_sql("SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%' || :k || '%'",
                         con=conn, params={"k": "_DEV_"})
    assert set(tables["table_name"]) == {f"QZ_{m}_DEV_DLG" for m, _ in sq.METHODS} | {"QZ_211_DEV_DYU_60"}


def test_date_range_with_to_date_plus_one_day_and_integer_station_binds(standin_db):
    sq.create_data_table(standin_db, "QZ_411_DYU_60")
    standin_db.insert("QZ_411_DYU_60", pd.DataFrame({
        "STARTDATE": [pd.Timestamp("2009-01-01"), pd.Timestamp("2009-01-31 23:00"), pd.Timestamp("2009-02-01")],
        "STATIONID": ["37005", "37005", "37005"], "POINTID": "1", "ITEMID": "4112",
        "SAMPLERATE": "60", "OBSVALUE": ["1", "2", "3"]}))
    conn = standin_db.connect()
    sql = ("SELECT * FROM QZDATA.QZ_411_DYU_60 WHERE STARTDATE >= TO_DATE(:d0, 'yyyymmdd') "
           "AND STARTDATE < TO_DATE(:d1, 'yyyymmdd') + 1 AND (STATIONID = :s0)")
    got = pd.read_sql(sql, con=conn, params={"d0": "20090101", "d1": "20090131", "s0": 37005})
    assert list(got.columns) == ["startdate", "stationid", "pointid", "itemid", "samplerate", "obsvalue"]
    assert got["startdate"].dtype == "datetime64[ns]"
    assert got["startdate"].tolist() == [pd.Timestamp("2009-01-01"), pd.Timestamp("2009-01-31 23:00")]


@pytest.mark.parametrize("sql,params,message", [
    ("SELECT * FROM QZDATA.QZ_DICT_ITEMS WHERE ITEMID = :itemid", {"itemid": "1", "spare": 2}, "DPY-4008"),
    ("SELECT * FROM QZDATA.QZ_DICT_ITEMS WHERE ITEMID = :itemid", {}, "DPY-4010"),
    ("SELECT * FROM QZDATA.QZ_DICT_ITEMS WHERE ITEMID = :level", {"level": "1"}, "ORA-01745"),
    ("SELECT * FROM QZDATA.QZ_DICT_ITEMS WHERE ITEMID = ?", ("1",), "by name"),
])
def test_oracle_bind_strictness(sample, sql, params, message):
    db, _ = sample
    conn = db.connect()
    with pytest.raises(sqlalchemy.exc.DBAPIError, match=message):
        pd.read_sql(sql, con=conn, params=params)


def test_literal_colons_are_not_binds(sample):
    db, _ = sample
    conn = db.connect()
    got = pd.read_sql("SELECT 'a:b' AS t FROM QZDATA.QZ_DICT_METHODS WHERE METHODID = :m",
                      con=conn, params={"m": "211"})
    assert got["t"].tolist() == ["a:b"]


def test_recorder_failures_and_logon(sample):
    db, _ = sample
    conn = db.connect()
    db.clear()
    pd.read_sql("SELECT METHODID FROM QZDATA.QZ_DICT_METHODS", con=conn)
    with db.failing("QZ_DICT_ITEMS"):
        with pytest.raises(sqlalchemy.exc.OperationalError, match="ORA-03113"):
            pd.read_sql("SELECT ITEMID FROM QZDATA.QZ_DICT_ITEMS", con=conn)
        pd.read_sql("SELECT STATIONID FROM QZDATA.QZ_DICT_STATIONS", con=conn)
    assert db.statements() == ["SELECT METHODID FROM QZDATA.QZ_DICT_METHODS",
                               "SELECT ITEMID FROM QZDATA.QZ_DICT_ITEMS",
                               "SELECT STATIONID FROM QZDATA.QZ_DICT_STATIONS"]
    db.credentials = ("qz", "right")
    with pytest.raises(sqlalchemy.exc.OperationalError, match="ORA-01017"):
        db.connect(password="wrong")
    assert db.connect(password="right").info["kelvoreq_db_alias"] == "standin"


def test_production_url_reaches_the_standin_only_inside_the_block(standin_db):
    with standin_db.as_oracle():
        engine = sqlalchemy.create_engine("oracle+oracledb://u:p@10.1.2.3:1521/QZ", echo=False)
        with engine.connect() as conn:
            assert pd.read_sql("SELECT TABLE_NAME FROM ALL_TABLES", con=conn).empty
        engine.dispose()
    outside = sqlalchemy.create_engine("oracle+oracledb://u:p@10.1.2.3:1521/QZ")
    assert outside.dialect.name == "oracle"


def test_sample_day_texts_gzip_and_nullall(sample):
    db, content = sample
    conn = db.connect()
    rows = pd.read_sql("SELECT * FROM QZDATA.QZ_231_DYS_01", con=conn)
    assert len(rows) == 2 * 2  # two series of method 231, two days
    texts = [sq.unpack(v) for v in rows["obsvalue"]]
    assert all(isinstance(v, bytes) for v in rows["obsvalue"])
    assert texts == content.day_rows["QZ_231_DYS_01"]["OBSVALUE"].tolist()
    assert texts[1] == "NULLALL"
    first = texts[0].split(" ")
    assert len(first) == 1440 and first[1] == "NULL" and "" not in first
    plain = pd.read_sql("SELECT * FROM QZDATA.QZ_231_DYU_90", con=conn)
    assert "samplerate" not in plain.columns and isinstance(plain["obsvalue"][0], str)


def test_day_texts_format():
    values = np.array([[1.5, -0.25, np.nan, 12345.678, 0.0, -7.0]])
    assert sq.day_texts(values, 2) == ["1.50 -0.25 NULL 12345.68 0.00 -7.00"]
    assert sq.day_texts(np.array([[3.0, np.nan]]), 0) == ["3 NULL"]
    text = sq.day_texts(values, 3)[0]
    assert pd.to_numeric(pd.Series(text.split(" ")), errors="coerce").round(3).tolist()[:2] == [1.5, -0.25]
    assert gzip.decompress(sq._gzip(text)).decode() == text


def test_fake_driver_records_and_fails():
    driver = FakeOracleDriver()
    driver.init_oracle_client(lib_dir="/opt/oracle")
    assert driver.calls == [{"lib_dir": "/opt/oracle"}]
    driver.error = RuntimeError("DPI-1047: Cannot locate a 64-bit Oracle Client library")
    with pytest.raises(RuntimeError, match="DPI-1047"):
        driver.init_oracle_client()
