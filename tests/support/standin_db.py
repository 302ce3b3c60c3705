"""A stand-in for the Oracle database `QZDATA`, for tests and benchmarks.

Oracle and its client libraries cannot be installed here, so the package's
database steps run against SQLite through SQLAlchemy, with the statements'
text unchanged.  What the stand-in provides:

* Schema `QZDATA`: a SQLite file attached under that name, so
  ``QZDATA.QZ_DICT_STATIONS`` and the data tables resolve as the package's
  statements name them.
  ``ALL_TABLES`` is a (temporary, per connection) view with the column
  ``TABLE_NAME`` listing every table of `QZDATA` in upper case.
* Oracle behaviour the statements rely on: case-sensitive LIKE; the function
  ``TO_DATE(text, 'yyyymmdd')``; date arithmetic in which ``+ 1`` adds one
  day.  Columns declared ``DATE`` store the date as a number of days since
  1970-01-01 (a REAL), so ``TO_DATE(...) + 1`` is the next day; when a result
  column of such a name is read, the number comes back as a naive
  ``datetime.datetime``, as the Oracle driver delivers a DATE.
  Dates are compared through ``TO_DATE`` of a bound text; a bound
  ``datetime`` is not converted to the day number.  ``days_of`` and
  ``date_of`` convert between the two forms.
* Result column names as SQLAlchemy's Oracle dialect reports them: a name in
  upper case comes back in lower case (``STARTDATE`` -> ``startdate``), a
  name with any lower-case letter stays as it is.
* Oracle strictness that SQLite lacks: a bind value whose name is not used in
  the statement, a placeholder without a value, a bind name that is an Oracle
  reserved word (``:date``, ``:level``, ...) and positional binds all raise a
  driver error (wrapped by SQLAlchemy as usual, e.g.
  ``sqlalchemy.exc.ProgrammingError``), before anything is read.
* A recorder: every statement sent (``PRAGMA`` housekeeping aside) is kept
  in ``db.executed`` as ``Executed(sql, params)``; ``db.statements()`` lists
  the texts, ``db.executed_matching(fragment)`` filters, ``db.clear()``
  empties the list.
* Failures on demand: ``with db.failing("QZ_DICT_ITEMS"):`` makes every
  statement containing that text raise an Oracle-like driver error (no
  fragment: every statement, i.e. the database is down).
  ``db.credentials = ("user", "secret")`` makes a connection with another
  user name or password fail at logon.

Getting a connection
--------------------
The production code opens its connection with SQLAlchemy's real
``create_engine("oracle+oracledb://USER:PASSWORD@HOST:PORT/TNSNAME",
echo=False)``.  Inside ``with db.as_oracle():`` (or the ``oracle_standin``
fixture) the dialect name ``oracle.oracledb`` is registered in SQLAlchemy's
dialect registry to the stand-in's dialect, so that very call (for example
``fetching.conn_to_Oracle(alias)``) gets a connection to this database; host,
port and service name of the URL are accepted as given.  Leaving the block
restores SQLAlchemy's own Oracle dialect.  Nothing in the package is patched.

``db.connect(host="standin-host", alias="standin")`` returns a connection made
the way ``DatabaseConnector.connect_to_oracle`` makes it (engine from an
"oracle+oracledb://" URL with echo off, ``connect()``, then the two ``info``
entries "kelvoreq_cache_namespace" = host and "kelvoreq_db_alias" = alias),
for tests of modules that receive a connection without opening one.

``FakeOracleDriver`` stands in for the ``oracledb`` module where thick-mode
start-up is exercised: it records the keyword arguments of each
``init_oracle_client`` call and raises when told to.

Content
-------
``db.create_table(name, columns)`` creates ``QZDATA.<name>`` from a mapping
of column names to SQLite types (``DATE`` for dates); ``db.insert(name,
rows)`` inserts a DataFrame or a list of dicts (dates as datetime-likes,
day texts as str, compressed texts as bytes).  ``tests.support.sample_qzdata``
builds a whole sample schema (lookup tables, data tables of every rate and
database kind, log tables).

Fixtures: import ``standin_db`` (an empty stand-in) or ``oracle_standin``
(the same with the dialect registered) into a test module.
"""
from __future__ import annotations

import contextlib
import datetime as _dt
import re
import sqlite3
from collections import namedtuple
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import sqlalchemy
from sqlalchemy.dialects import registry as _dialect_registry
from sqlalchemy.dialects.sqlite.pysqlite import SQLiteDialect_pysqlite

Executed = namedtuple("Executed", "sql params")

EPOCH = _dt.datetime(1970, 1, 1)
_US_PER_DAY = 86_400_000_000

DIALECT_NAME = "oracle.oracledb"

# Oracle's reserved words (V$RESERVED_WORDS with RESERVED = 'Y'): none of
# them may name a bind variable (ORA-01745).
ORACLE_RESERVED = frozenset("""
ACCESS ADD ALL ALTER AND ANY AS ASC AUDIT BETWEEN BY CHAR CHECK CLUSTER COLUMN
COMMENT COMPRESS CONNECT CREATE CURRENT DATE DECIMAL DEFAULT DELETE DESC
DISTINCT DROP ELSE EXCLUSIVE EXISTS FILE FLOAT FOR FROM GRANT GROUP HAVING
IDENTIFIED IMMEDIATE IN INCREMENT INDEX INITIAL INSERT INTEGER INTERSECT INTO
IS LEVEL LIKE LOCK LONG MAXEXTENTS MINUS MLSLABEL MODE MODIFY NOAUDIT
NOCOMPRESS NOT NOWAIT NULL NUMBER OF OFFLINE ON ONLINE OPTION OR ORDER PCTFREE
PRIOR PRIVILEGES PUBLIC RAW RENAME RESOURCE REVOKE ROW ROWID ROWNUM ROWS SELECT
SESSION SET SHARE SIZE SMALLINT START SUCCESSFUL SYNONYM SYSDATE TABLE THEN TO
TRIGGER UID UNION UNIQUE UPDATE USER VALIDATE VALUES VARCHAR VARCHAR2 VIEW
WHENEVER WHERE WITH
""".split())

_LITERAL = re.compile(r"'(?:[^']|'')*'")
_COMMENT = re.compile(r"--[^\n]*|/\*.*?\*/", re.S)
_BIND = re.compile(r"(?<![\w:]):([A-Za-z_][A-Za-z0-9_$#]*)")
_PLAIN_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_$#]*\Z")


def days_of(value) -> float:
    """A datetime-like as the stored DATE number (days since 1970-01-01)."""
    return pd.Timestamp(value).as_unit("ns").value / 86_400e9


def date_of(days: float) -> _dt.datetime:
    """The stored DATE number back as a naive datetime (microsecond grid)."""
    return EPOCH + _dt.timedelta(microseconds=round(days * _US_PER_DAY))


def bind_names(sql: str) -> list[str]:
    """Placeholder names of a statement, outside literals and comments."""
    text = _LITERAL.sub("''", _COMMENT.sub(" ", sql))
    return _BIND.findall(text)


def oracle_label(name: str) -> str:
    """A result column name as SQLAlchemy's Oracle dialect hands it out."""
    if name == name.upper() and name != name.lower() and _PLAIN_NAME.match(name):
        return name.lower()
    return name


def _to_date(text, fmt):
    if text is None:
        return None
    fmt_key = str(fmt).lower()
    patterns = {"yyyymmdd": "%Y%m%d", "yyyy-mm-dd": "%Y-%m-%d",
                "yyyy-mm-dd hh24:mi:ss": "%Y-%m-%d %H:%M:%S"}
    if fmt_key not in patterns:
        raise ValueError(f"ORA-01821: date format not recognized: {fmt}")
    when = _dt.datetime.strptime(str(text), patterns[fmt_key])
    return (when - EPOCH) / _dt.timedelta(days=1)


class _StandinCursor(sqlite3.Cursor):
    """DB-API cursor that records, checks binds as Oracle does and reports
    column names and DATE values as the Oracle driver and dialect do."""

    def execute(self, sql, parameters=(), /):
        self.connection.standin._before(sql, parameters)
        super().execute(sql, parameters)
        self._set_row_factory()
        return self

    def executemany(self, sql, seq, /):
        seq = list(seq)
        for params in seq:
            self.connection.standin._before(sql, params)
        super().executemany(sql, seq)
        return self

    @property
    def description(self):
        raw = super().description
        if raw is None:
            return None
        return tuple((oracle_label(c[0]),) + tuple(c[1:]) for c in raw)

    def _set_row_factory(self):
        raw = super().description
        dates = self.connection.standin.date_columns
        at = [i for i, c in enumerate(raw or ()) if c[0].upper() in dates]
        if not at:
            self.row_factory = None
            return

        def convert(_cursor, row):
            row = list(row)
            for i in at:
                v = row[i]
                if isinstance(v, (int, float)) and not isinstance(v, bool):
                    row[i] = date_of(v)
            return tuple(row)

        self.row_factory = convert


class _StandinConnection(sqlite3.Connection):
    standin: "StandinDatabase"  # set on the per-database subclass

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        db = self.standin
        self.execute("ATTACH DATABASE ? AS QZDATA", (str(db.qzdata_path),))
        self.execute("PRAGMA case_sensitive_like = ON")
        self.create_function("TO_DATE", 2, _to_date, deterministic=True)
        self.execute(
            "CREATE TEMP VIEW IF NOT EXISTS ALL_TABLES AS SELECT upper(name) AS TABLE_NAME, "
            "'QZDATA' AS OWNER FROM QZDATA.sqlite_master WHERE type = 'table'")

    def cursor(self, factory=_StandinCursor):
        return super().cursor(factory)


class StandinDialect(SQLiteDialect_pysqlite):
    """SQLAlchemy dialect registered as "oracle.oracledb" while a stand-in
    is active: the URL's user and password are checked against the
    stand-in's credentials (when set); everything else of the URL is
    accepted."""

    supports_statement_cache = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if _ACTIVE is None:
            raise RuntimeError("no database stand-in is active")
        self.standin = _ACTIVE

    def create_connect_args(self, url):
        db = self.standin
        factory = type("BoundStandinConnection", (_StandinConnection,), {"standin": db})
        self._url_login = (url.username, url.password)
        return [str(db.main_path)], {"factory": factory, "check_same_thread": False}

    def connect(self, *cargs, **cparams):
        db = self.standin
        if db.credentials is not None and self._url_login != tuple(db.credentials):
            raise sqlite3.OperationalError("ORA-01017: invalid username/password; logon denied")
        if db._down:
            raise sqlite3.OperationalError("ORA-12541: TNS:no listener")
        return super().connect(*cargs, **cparams)


_ACTIVE: "StandinDatabase | None" = None


class StandinDatabase:
    """One stand-in database in folder `folder` (created when missing)."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.main_path = self.folder / "main.sqlite"
        self.qzdata_path = self.folder / "qzdata.sqlite"
        self.executed: list[Executed] = []
        self.date_columns: set[str] = {"STARTDATE"}
        self.credentials = None
        self._failures: list[tuple[str | None, str]] = []
        self._down = False
        self._engines = []
        self._admin = sqlite3.connect(self.qzdata_path)

    # -- content -----------------------------------------------------------
    def create_table(self, name: str, columns: dict) -> None:
        """Creates QZDATA.<name>; `columns` maps column name to SQLite type
        ("DATE" marks a date column)."""
        cols = ", ".join(f'"{c}" {t}' for c, t in columns.items())
        self._admin.execute(f'CREATE TABLE "{name}" ({cols})')
        self._admin.commit()
        self.date_columns |= {c.upper() for c, t in columns.items() if t.upper() == "DATE"}

    def insert(self, name: str, rows) -> None:
        """Inserts rows (a DataFrame or a list of dicts) into QZDATA.<name>;
        datetime-likes in DATE columns are stored as day numbers."""
        frame = rows if isinstance(rows, pd.DataFrame) else pd.DataFrame(list(rows))
        if frame.empty:
            return
        cols = list(frame.columns)
        data = []
        for c in cols:
            col = frame[c]
            if c.upper() in self.date_columns:
                when = pd.to_datetime(col).to_numpy("datetime64[ns]")
                days = when.astype(np.int64) / 86_400e9
                data.append([None if np.isnat(w) else float(d) for w, d in zip(when, days)])
            else:
                data.append([None if (isinstance(v, float) and np.isnan(v)) else
                             (v.item() if isinstance(v, np.generic) else v) for v in col.tolist()])
        placeholders = ", ".join("?" for _ in cols)
        names = ", ".join(f'"{c}"' for c in cols)
        self._admin.executemany(f'INSERT INTO "{name}" ({names}) VALUES ({placeholders})', zip(*data))
        self._admin.commit()

    def read(self, name: str) -> pd.DataFrame:
        """A table's stored rows (DATE columns as datetimes), bypassing the
        recorder: for checking what a test expects."""
        frame = pd.read_sql_query(f'SELECT * FROM "{name}"', self._admin)
        for c in frame.columns:
            if c.upper() in self.date_columns:
                frame[c] = pd.to_datetime([date_of(v) if v is not None and v == v else None for v in frame[c]])
        return frame

    # -- connections -------------------------------------------------------
    @contextlib.contextmanager
    def as_oracle(self):
        """While active, SQLAlchemy's "oracle+oracledb" URLs reach this
        stand-in."""
        global _ACTIVE
        previous = _ACTIVE
        _ACTIVE = self
        _dialect_registry.register(DIALECT_NAME, __name__, "StandinDialect")
        try:
            yield self
        finally:
            _ACTIVE = previous
            if previous is None:
                _dialect_registry.deregister(DIALECT_NAME)

    def connect(self, host="standin-host", alias="standin", user="qz", password="secret",
                port="1521", service="QZ"):
        """A connection made as `DatabaseConnector.connect_to_oracle` makes
        it, with the two cache-namespace entries in its `info`."""
        with self.as_oracle():
            engine = sqlalchemy.create_engine(
                f"oracle+oracledb://{user}:{password}@{host}:{port}/{service}", echo=False)
            conn = engine.connect()
        self._engines.append(engine)
        conn.info["kelvoreq_cache_namespace"] = host
        conn.info["kelvoreq_db_alias"] = alias
        return conn

    def close(self):
        for engine in self._engines:
            engine.dispose()
        self._admin.close()

    # -- recorder and failures ----------------------------------------------
    def statements(self) -> list[str]:
        return [e.sql for e in self.executed]

    def executed_matching(self, fragment: str) -> list[Executed]:
        return [e for e in self.executed if fragment in e.sql]

    def clear(self) -> None:
        self.executed.clear()

    @contextlib.contextmanager
    def failing(self, fragment: str | None = None,
                message: str = "ORA-03113: end-of-file on communication channel"):
        """Statements containing `fragment` (all when None) raise a driver
        error while the block runs."""
        entry = (fragment, message)
        self._failures.append(entry)
        try:
            yield self
        finally:
            self._failures.remove(entry)

    @contextlib.contextmanager
    def down(self):
        """No new connection can be opened and every statement fails."""
        self._down = True
        try:
            with self.failing(None, "ORA-12541: TNS:no listener"):
                yield self
        finally:
            self._down = False

    def _before(self, sql, params):
        if sql.lstrip().upper().startswith("PRAGMA"):
            return
        record = dict(params) if isinstance(params, dict) else params
        self.executed.append(Executed(sql, record))
        for fragment, message in self._failures:
            if fragment is None or fragment in sql:
                raise sqlite3.OperationalError(message)
        names = bind_names(sql)
        if isinstance(params, dict):
            for name in params:
                if str(name).upper() in ORACLE_RESERVED:
                    raise sqlite3.ProgrammingError("ORA-01745: invalid host/bind variable name")
                if name not in names:
                    raise sqlite3.ProgrammingError(
                        f'DPY-4008: no bind placeholder named ":{name}" was found in the SQL text')
            for name in names:
                if name.upper() in ORACLE_RESERVED:
                    raise sqlite3.ProgrammingError("ORA-01745: invalid host/bind variable name")
                if name not in params:
                    raise sqlite3.ProgrammingError(
                        f'DPY-4010: a bind variable replacement value for placeholder ":{name}" '
                        "was not provided")
        elif params:
            raise sqlite3.ProgrammingError("the stand-in accepts only binds by name")
        elif names:
            raise sqlite3.ProgrammingError(
                f'DPY-4010: a bind variable replacement value for placeholder ":{names[0]}" '
                "was not provided")


class FakeOracleDriver:
    """Replaces the `oracledb` module where thick-mode start-up runs: keeps
    the keyword arguments of every `init_oracle_client` call; `error`, when
    set, is raised by the next calls instead."""

    def __init__(self, error: Exception | None = None):
        self.calls: list[dict] = []
        self.error = error

    def init_oracle_client(self, *args, **kwargs):
        if args:
            raise TypeError("init_oracle_client takes keyword arguments here")
        self.calls.append(dict(kwargs))
        if self.error is not None:
            raise self.error


@pytest.fixture
def standin_db(tmp_path):
    db = StandinDatabase(tmp_path / "standin-db")
    yield db
    db.close()


@pytest.fixture
def oracle_standin(standin_db):
    with standin_db.as_oracle():
        yield standin_db
