"""Sample QZDATA content for the database stand-in.

``build_sample(db)`` fills a `StandinDatabase` with a small but complete
schema and returns a `SampleContent` describing what it wrote:

* lookup tables ``QZ_DICT_METHODS``, ``QZ_DICT_STATIONS``,
  ``QZ_DICT_STATIONPOINTS``, ``QZ_DICT_ITEMS``, ``QZ_DICT_STATIONITEMS``:
  three stations, their points, and items of the three disciplines (item
  codes begin with 2 deformation, 3 electromagnetism, 4 fluid; method code =
  first three characters), including method "417" (auxiliary, rainfall)
  and the item "3128" that the item charts leave out; see `METHODS`,
  `STATIONS`, `POINTS`, `ITEMS`, `SERIES`;
* data tables named "QZ_<method>_<base>_<rate>" for the raw ("DYS") and
  pre-processed ("DYU") databases and every rate code ("02" second, "01"
  minute, "60" hour, "90" day; second tables only for the methods in
  `SECOND_METHODS`), product tables "QZ_<method>_CP_AVG_<rate>" (hour, day)
  and "QZ_<method>_CP_INS_<rate>" (minute), a product table without either
  keyword ("QZ_<method>_CP_<rate>") and device tables holding "_DEV_";
  columns STARTDATE (DATE), STATIONID, POINTID, ITEMID, SAMPLERATE (the rate
  code as text; the day tables have no SAMPLERATE column) and OBSVALUE;
* day texts: samples separated by single blanks, "NULL" for a missing
  sample; days in `nullall_days` are stored as "NULLALL"; second tables,
  and minute tables of the raw database, hold gzip-compressed texts (BLOB;
  see `compressed`);
* log tables "QZ_<method>_DLG" (and a "QZ_<method>_DEV_DLG" one) with
  STARTDATE, STATIONID, POINTID, ITEMID, EVTID (text, "313" and "314") and
  CONTENT.

``SampleContent.day_rows[table]`` holds each data table's rows with the day
texts uncompressed, so a test can compute what a fetch should return.

``day_texts(values, decimals)`` and ``write_series(...)`` are the vectorised
text builders, fast enough for benchmarks (30 days of second data for three
series in a few seconds).
"""
from __future__ import annotations

import datetime as _dt
import gzip
import re
import zlib
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

METHODS = [
    ("211", "洞体应变"),
    ("231", "水平摆倾斜"),
    ("312", "直流单装置地电阻率"),
    ("321", "地磁场总强度"),
    ("411", "水位"),
    ("431", "水温"),
    ("417", "气象三要素"),
]

STATIONS = [
    ("42001", "武汉台", 114.36, 30.53),
    ("32008", "南京台", 118.79, 32.06),
    ("37005", "郯城台", 118.37, 34.61),
]

POINTS = [
    ("42001", "1", "山洞"),
    ("42001", "2", "观测井"),
    ("32008", "1", "测区"),
    ("37005", "1", "井1"),
]

# item code, name, unit, base value, amplitude, decimals
ITEMS = [
    ("2111", "洞体应变NS", "10E-10", 1520.0, 12.0, 3),
    ("2311", "水平摆倾斜NS", "ms", 318.5, 4.0, 3),
    ("2312", "水平摆倾斜EW", "ms", -42.75, 3.0, 3),
    ("3121", "地电阻率NS", "Ω·m", 25.3, 0.4, 2),
    ("3128", "供电电流NS", "mA", 1500.0, 2.0, 1),
    ("3211", "地磁总强度F", "nT", 52410.0, 15.0, 2),
    ("4112", "静水位", "m", 12.3456, 0.05, 4),
    ("4311", "水温", "℃", 18.215, 0.01, 4),
    ("4171", "降雨量", "mm", 0.0, 0.0, 1),
]

# station, point, item: the observed series
SERIES = [
    ("42001", "1", "2311"),
    ("42001", "1", "2312"),
    ("32008", "1", "2111"),
    ("32008", "1", "3121"),
    ("32008", "1", "3128"),
    ("42001", "2", "3211"),
    ("37005", "1", "4112"),
    ("37005", "1", "4311"),
    ("37005", "1", "4171"),
]

RATES = {"02": 1, "01": 60, "60": 3600, "90": 86400}
SECOND_METHODS = ("231",)

_ITEM = {code: (name, unit, base, amp, dec) for code, name, unit, base, amp, dec in ITEMS}


def compressed(base: str, rate: str) -> bool:
    """Whether the sample stores that table's day texts gzip-compressed."""
    return rate == "02" or (rate == "01" and base == "DYS")


def day_texts(values: np.ndarray, decimals: int) -> list[str]:
    """Day texts from a (days x samples) array; NaN gives "NULL".

    Values are written with `decimals` digits after the point, without
    leading zeros, separated by single blanks; built with array arithmetic
    and one regular-expression pass per day, so a day of 86,400 samples
    takes milliseconds."""
    values = np.atleast_2d(np.asarray(values, dtype=np.float64))
    n_days, n = values.shape
    missing = np.isnan(values)
    scale = 10 ** decimals
    m = np.rint(np.abs(np.where(missing, 0.0, values)) * scale).astype(np.int64)
    neg = (values < 0) & (m != 0)
    ip, fp = np.divmod(m, scale)
    digits = max(1, len(str(int(ip.max()))) if ip.size else 1)
    frac = decimals + 1 if decimals else 0
    width = max(1 + digits + frac, 4)  # sign slot, integer digits, point and fraction; room for NULL
    buf = np.full(values.shape + (width + 1,), ord(" "), dtype=np.uint8)
    ndig = np.ones_like(ip)
    for j in range(digits):
        p = 10 ** j
        col = digits - j
        show = (j == 0) | (ip >= p)
        buf[..., col] = np.where(show, 48 + (ip // p) % 10, 32)
        if j:
            ndig += ip >= p
    if decimals:
        buf[..., digits + 1] = ord(".")
        for j in range(decimals):
            buf[..., digits + 2 + j] = 48 + (fp // 10 ** (decimals - 1 - j)) % 10
    rows, cols = np.nonzero(neg)
    buf[rows, cols, digits - ndig[rows, cols]] = ord("-")
    buf[missing] = ord(" ")
    buf[missing, width - 4:width] = np.frombuffer(b"NULL", dtype=np.uint8)
    blanks = re.compile(rb" +")
    return [blanks.sub(b" ", buf[d].tobytes()).strip().decode("ascii") for d in range(n_days)]


def series_values(key: tuple, days: int, rate: int, seed: int = 0) -> np.ndarray:
    """Deterministic values of one series: (days x samples per day)."""
    station, point, item = key
    _name, _unit, base, amp, dec = _ITEM[item]
    n = 86400 // rate
    rng = np.random.default_rng(zlib.crc32(f"{station}/{point}/{item}/{rate}/{seed}".encode()))
    t = np.arange(days * n, dtype=np.float64) * rate / 86400.0
    wave = base + amp * np.sin(2 * np.pi * t) + 0.1 * amp * rng.standard_normal(t.size)
    if item == "4171":  # rainfall: mostly dry
        wave = np.where(rng.random(t.size) < 0.05, np.round(rng.random(t.size) * 3, 1), 0.0)
    values = np.round(wave, dec).reshape(days, n)
    # a few missing samples in the first day
    if n > 4:
        values[0, 1:4:2] = np.nan
    return values


def write_series(db, table: str, key: tuple, start, days: int, rate_code: str, *,
                 gzip_texts: bool, nullall_days=(), samplerate: bool = True, seed: int = 0,
                 keep_texts: bool = True) -> pd.DataFrame:
    """Writes `days` day rows of one series into `table`; returns the rows
    with uncompressed texts (or without OBSVALUE when `keep_texts` is false)."""
    rate = RATES[rate_code]
    decimals = _ITEM[key[2]][4]
    values = series_values(key, days, rate, seed)
    texts = day_texts(values, decimals)
    for d in nullall_days:
        if 0 <= d < days:
            texts[d] = "NULLALL"
    starts = pd.date_range(pd.Timestamp(start).normalize(), periods=days, freq="D")
    stored = [_gzip(t) for t in texts] if gzip_texts else texts
    rows = pd.DataFrame({"STARTDATE": starts, "STATIONID": key[0], "POINTID": key[1], "ITEMID": key[2]})
    if samplerate:
        rows["SAMPLERATE"] = rate_code
    rows["OBSVALUE"] = stored
    db.insert(table, rows)
    if keep_texts:
        rows["OBSVALUE"] = texts
        return rows
    return rows.drop(columns="OBSVALUE")


def _gzip(text: str) -> bytes:
    # Level 1 keeps benchmarks' set-up short; any level reads back the same.
    return gzip.compress(text.encode("utf-8"), compresslevel=1, mtime=0)


DATA_COLUMNS = {"STARTDATE": "DATE", "STATIONID": "VARCHAR2(20)", "POINTID": "VARCHAR2(10)",
                "ITEMID": "VARCHAR2(10)", "SAMPLERATE": "VARCHAR2(4)"}


def create_data_table(db, name: str, *, samplerate: bool = True, blob: bool = False) -> None:
    cols = dict(DATA_COLUMNS)
    if not samplerate:
        cols.pop("SAMPLERATE")
    cols["OBSVALUE"] = "BLOB" if blob else "CLOB"
    db.create_table(name, cols)


def create_lookup_tables(db) -> None:
    db.create_table("QZ_DICT_METHODS", {"METHODID": "VARCHAR2(10)", "METHODNAME": "VARCHAR2(100)"})
    db.create_table("QZ_DICT_STATIONS", {"STATIONID": "VARCHAR2(20)", "STATIONNAME": "VARCHAR2(100)",
                                         "LONGITUDE": "NUMBER", "LATITUDE": "NUMBER"})
    db.create_table("QZ_DICT_STATIONPOINTS", {"STATIONID": "VARCHAR2(20)", "POINTID": "VARCHAR2(10)",
                                              "POINTNAME": "VARCHAR2(100)"})
    db.create_table("QZ_DICT_ITEMS", {"ITEMID": "VARCHAR2(10)", "ITEMNAME": "VARCHAR2(100)",
                                      "UNIT": "VARCHAR2(20)"})
    db.create_table("QZ_DICT_STATIONITEMS", {"STATIONID": "VARCHAR2(20)", "ITEMID": "VARCHAR2(10)"})
    db.insert("QZ_DICT_METHODS", [{"METHODID": m, "METHODNAME": n} for m, n in METHODS])
    db.insert("QZ_DICT_STATIONS", [{"STATIONID": s, "STATIONNAME": n, "LONGITUDE": lon, "LATITUDE": lat}
                                   for s, n, lon, lat in STATIONS])
    db.insert("QZ_DICT_STATIONPOINTS", [{"STATIONID": s, "POINTID": p, "POINTNAME": n} for s, p, n in POINTS])
    db.insert("QZ_DICT_ITEMS", [{"ITEMID": i, "ITEMNAME": n, "UNIT": u} for i, n, u, *_ in ITEMS])
    db.insert("QZ_DICT_STATIONITEMS", [{"STATIONID": s, "ITEMID": i} for s, _p, i in SERIES])


@dataclass
class SampleContent:
    start: pd.Timestamp
    days: int
    day_rows: dict = field(default_factory=dict)   # table -> rows, texts uncompressed
    log_rows: dict = field(default_factory=dict)   # table -> rows


def _data_tables(methods, second):
    """(table name, base, rate, samplerate column) of the sample schema."""
    out = []
    for m in methods:
        for base in ("DYS", "DYU"):
            rates = ["01", "60", "90"] + (["02"] if second and m in SECOND_METHODS else [])
            out += [(f"QZ_{m}_{base}_{r}", base, r, r != "90") for r in rates]
        out += [(f"QZ_{m}_CP_AVG_60", "CP", "60", True), (f"QZ_{m}_CP_AVG_90", "CP", "90", False),
                (f"QZ_{m}_CP_INS_01", "CP", "01", True), (f"QZ_{m}_CP_60", "CP", "60", True)]
    out += [(f"QZ_{methods[0]}_DEV_DYU_60", "DYU", "60", True)]
    return out


def build_sample(db, start="2024-03-01", days: int = 3, nullall_days=(1,), methods=None,
                 second: bool = True, seed: int = 0) -> SampleContent:
    """Fills `db` with the sample schema (see the module text); `methods`
    limits the data and log tables to those method codes, `second` false
    leaves out the second tables (the slowest to build)."""
    start = pd.Timestamp(start).normalize()
    methods = list(methods or [m for m, _ in METHODS])
    create_lookup_tables(db)
    content = SampleContent(start=start, days=days)
    for table, base, rate, has_rate in _data_tables(methods, second):
        blob = compressed(base, rate)
        create_data_table(db, table, samplerate=has_rate, blob=blob)
        method = table.split("_")[1]
        parts = []
        for key in SERIES:
            if key[2][:3] != method:
                continue
            # NULLALL days only in the first series of each table
            nulls = nullall_days if not parts else ()
            parts.append(write_series(db, table, key, start, days, rate, gzip_texts=blob,
                                      nullall_days=nulls, samplerate=has_rate, seed=seed))
        content.day_rows[table] = pd.concat(parts, ignore_index=True) if parts else pd.DataFrame()
    log_cols = {"STARTDATE": "DATE", "STATIONID": "VARCHAR2(20)", "POINTID": "VARCHAR2(10)",
                "ITEMID": "VARCHAR2(10)", "EVTID": "VARCHAR2(10)", "CONTENT": "VARCHAR2(400)"}
    for m in methods:
        for table in (f"QZ_{m}_DLG", f"QZ_{m}_DEV_DLG"):
            db.create_table(table, log_cols)
            rows = []
            for station, point, item in SERIES:
                if item[:3] != m:
                    continue
                for d in range(days):
                    for hour, evt in ((8, "313"), (15, "314")):
                        rows.append({"STARTDATE": start + _dt.timedelta(days=d, hours=hour),
                                     "STATIONID": station, "POINTID": point, "ITEMID": item,
                                     "EVTID": evt, "CONTENT": f"{table} {station} {item} 第{d + 1}天 {evt}"})
            frame = pd.DataFrame(rows)
            db.insert(table, frame)
            content.log_rows[table] = frame
    return content


def unpack(value) -> str:
    """A stored day text as text (gzip-compressed bytes unpacked)."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return zlib.decompress(bytes(value), 31).decode("utf-8")
    return value
