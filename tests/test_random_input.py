"""The native parsers on random input: day texts, compressed day rows and
catalogue lines, each against its plain pandas route.

Inputs are given both as fresh tables and as views (reversed, stepped) of a
larger one.  Where the plain route raises, the package must raise the same
error with the same message.
"""
import gzip
import io
import os
import tempfile
import warnings
import zlib
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kelvoreq import cleaning, fetching, seismo
from tests.support import chart_routes, fetching_routes, pandas_routes
from tests.support.sample_qzdata import create_data_table, create_lookup_tables
from tests.support.standin_db import StandinDatabase

# Writing into a view draws pandas' chained-assignment warning in both
# routes alike; the results are what is compared here.
pytestmark = pytest.mark.filterwarnings("ignore::pandas.errors.SettingWithCopyWarning",
                                        "ignore::RuntimeWarning", "ignore::FutureWarning")

# Bounded runs; in CI the same examples every time (CI=true), elsewhere new
# ones each run.  A failure prints the example and how to reproduce it.
_RUNS = dict(deadline=None, database=None, print_blob=True, derandomize=bool(os.environ.get("CI")),
             suppress_health_check=[HealthCheck.too_slow])
BOUNDED = settings(max_examples=60, **_RUNS)

T0 = pd.Timestamp("2024-03-01")
VIEWS = [None, slice(None, None, -1), slice(None, None, 2), slice(None, None, -2)]


def outcome(call):
    """What a call gives: ("ok", value) or ("raised", type, message)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return ("ok", call())
    except Exception as e:  # noqa: BLE001 - any error must be the same on both routes
        return ("raised", type(e), str(e))


def assert_same_outcome(ours, theirs, same):
    assert ours[0] == theirs[0], (ours, theirs)
    if ours[0] == "raised":
        assert ours[1:] == theirs[1:]
    else:
        same(ours[1], theirs[1])


# ---------------------------------------------------------------- sample texts

WHITE = ["\t", "\n", "\r", "\x0b", "\x0c", "\xa0", "\u3000", "\u2003", "\x1c", "\x85"]
SPELLINGS = [
    "nan", "NaN", "NAN", "-nan", "+nan", "nan(1)", "inf", "-inf", "+Inf", "INF", "Infinity", "-INFINITY",
    "infinit", "infs", "in", "NULL", "null", "None", "", ".", "-", "+", "e", "E5", "1e", "1e+", "1E-",
    "--1", "+-1", "-+1", "1.2.3", "1_000", "1__0", "_1", "0x10", "0b1", "١", "１", "٣.٥", "1,5", "1e400",
    "-1e400", "1e-400", "-1e-400", "3.4028236e38", "-3.4028235e38", "1.4e-45", "-0", "+0.0", "0e0", ".e1",
    "1.e1", ".5", "5.", "00012", "1e0010", "12345678901234567890", "-9223372036854775809",
    "18446744073709551616", "9007199254740993", "1.00000005960464477539", "0.1000000000000000055511151231257827",
]


@st.composite
def decimals(draw):
    sign = draw(st.sampled_from(["", "", "-", "+"]))
    whole = draw(st.text("0123456789", max_size=20))
    frac = draw(st.none() | st.text("0123456789", max_size=25))
    text = sign + whole + ("" if frac is None else "." + frac)
    if draw(st.booleans()):
        text += draw(st.sampled_from("eE")) + draw(st.sampled_from(["", "-", "+"])) + \
            draw(st.text("0123456789", min_size=0, max_size=4))
    return text


number_texts = st.one_of(
    decimals(),
    st.integers(-(10**25), 10**25).map(str),
    st.floats(width=64).map(repr),
    st.floats(width=32).map(lambda x: f"{x:.9g}"),
    st.sampled_from(SPELLINGS),
)


@st.composite
def sample_texts(draw):
    """One sample's text: a number form, odd white space around or in it,
    or anything without a blank."""
    if draw(st.integers(0, 9)) == 0:
        return draw(st.text(st.characters(blacklist_characters=" ", blacklist_categories=("Cs",)),
                            max_size=6))
    text = draw(number_texts)
    if draw(st.integers(0, 4)) == 0:
        text = draw(st.sampled_from(WHITE)) + text
    if draw(st.integers(0, 4)) == 0:
        text += draw(st.sampled_from(WHITE))
    return text


@st.composite
def day_cells(draw):
    """A day row's OBSVALUE: a text of samples (too few, too many, empty
    parts from doubled blanks, white space at the ends), or now and then a
    cell that is not a text."""
    kind = draw(st.integers(0, 19))
    if kind == 0:
        return draw(st.sampled_from([None, np.nan, 5, 2.5, b"1 2"]))
    samples = draw(st.lists(sample_texts(), max_size=12))
    if kind == 1:
        samples = samples * 130  # longer than a day of minute samples
    text = " ".join(samples)
    if draw(st.booleans()):
        text = draw(st.sampled_from(["", " ", "  ", "\t", "\n ", "\u3000"])) + text + \
            draw(st.sampled_from(["", " ", "  ", "\r\n", " \u3000"]))
    return text


@st.composite
def day_tables(draw):
    """Day rows and how they are handed over: fresh, or as a view."""
    n = draw(st.integers(1, 6))
    view = draw(st.sampled_from(VIEWS))
    total = n if view is None else n * abs(view.step)
    cells = draw(st.lists(day_cells(), min_size=total, max_size=total))
    days = draw(st.lists(st.integers(0, 3), min_size=total, max_size=total))
    labels = draw(st.permutations(range(total)))
    table = pd.DataFrame({
        "STARTDATE": [T0 + pd.Timedelta(days=d) for d in days],
        "STATIONID": [f"S{i % 2}" for i in range(total)],
        "ROW": np.arange(total),
        "OBSVALUE": pd.Series(cells, dtype=object).to_numpy(),
    }, index=pd.Index(labels, dtype="int64"))
    return table if view is None else table.iloc[view]


def canonical(table):
    """Rows with equal times come in no defined order: fix one by the
    original row, whose samples have times of their own."""
    keys = table.reset_index()
    return keys.sort_values(["STARTDATE", "ROW"], kind="stable").set_index("STARTDATE")


def same_series_table(ours, theirs):
    pd.testing.assert_frame_equal(canonical(ours), canonical(theirs), check_exact=True)


@BOUNDED
@given(day_tables(), st.sampled_from([1, 60, 3600, 60.0, 86400]))
def test_split_lines_on_random_day_texts(table, rate):
    ours = outcome(lambda: cleaning.split_lines(table.copy() if rate > 3600 else table, rate))
    theirs = outcome(lambda: pandas_routes.split_lines(table.copy(), rate))
    assert_same_outcome(ours, theirs, same_series_table)


@BOUNDED
@given(st.lists(sample_texts(), min_size=1, max_size=40))
def test_sample_texts_read_as_to_numeric_reads_them(samples):
    # Fences keep str.strip of the whole day text off the samples' own
    # white space.
    day = pd.DataFrame({"STARTDATE": [T0], "OBSVALUE": ["0 " + " ".join(samples) + " 0"]})
    values = cleaning.split_lines(day, 1)["OBSVALUE"].to_numpy()[1:-1]
    expected = pd.to_numeric(pd.Series(samples, dtype=object), errors="coerce").astype("float32")
    np.testing.assert_array_equal(values, expected.to_numpy())


@BOUNDED
@given(st.lists(st.one_of(st.integers(-(2**64), 2**64), st.integers(2**52, 2**63)), min_size=1, max_size=8))
def test_integer_days_read_as_to_numeric_reads_them(numbers):
    # A column of nothing but integers is read by pandas as integers first,
    # then rounded once to 32 bits.
    texts = [str(x) for x in numbers]
    day = pd.DataFrame({"STARTDATE": [T0], "OBSVALUE": [" ".join(texts)]})
    values = cleaning.split_lines(day, 1)["OBSVALUE"].to_numpy()
    expected = pd.to_numeric(pd.Series(texts, dtype=object), errors="coerce").astype("float32")
    np.testing.assert_array_equal(values, expected.to_numpy())


# ---------------------------------------------------------------- compressed day rows

def gzip_with_name(data):
    buf = io.BytesIO()
    with gzip.GzipFile(fileobj=buf, mode="wb", filename="day.txt", mtime=0) as f:
        f.write(data)
    return buf.getvalue()


@st.composite
def payloads(draw):
    """A stored day value: valid gzip of a day text (one member or several,
    with a name in the header), truncated, with a byte changed, with bytes
    after it, of text that is not UTF-8, random bytes, or not bytes."""
    text = draw(day_cells().filter(lambda c: isinstance(c, str)))
    if draw(st.integers(0, 5)) == 0:
        text = draw(st.sampled_from(["NULLALL", "1 NULLALL 2", "NULLALLNULLALL"]))
    data = text.encode()
    packed = gzip.compress(data, mtime=0)
    kind = draw(st.integers(0, 11))
    if kind == 0:
        return packed + gzip.compress(draw(st.binary(max_size=8)), compresslevel=1)
    if kind == 1:
        return gzip_with_name(data)
    if kind == 2:
        return packed[:draw(st.integers(0, len(packed) - 1))]
    if kind == 3:
        at = draw(st.integers(0, len(packed) - 1))
        return packed[:at] + bytes([draw(st.integers(0, 255))]) + packed[at + 1:]
    if kind == 4:
        return packed + draw(st.sampled_from([b"\0", b"\0\0\0", b"\x1f", b"\x1f\x8b", b"junk"]))
    if kind == 5:
        return gzip.compress(draw(st.binary(max_size=12)))
    if kind == 6:
        return draw(st.binary(max_size=24)) if draw(st.booleans()) else b"\x1f\x8b\x08" + draw(st.binary(max_size=24))
    if kind == 7:
        return draw(st.sampled_from([None, b"", "1 2", 3]))
    if kind == 8:
        return zlib.compress(data)  # zlib framing, not gzip
    return packed


@pytest.fixture(scope="module")
def fetch_db(tmp_path_factory):
    """Lookup tables and one hour table of method 411; the rows themselves
    are handed to the fetch as the database read gives them."""
    db = StandinDatabase(tmp_path_factory.mktemp("random-db"))
    create_lookup_tables(db)
    create_data_table(db, "QZ_411_DYU_60", blob=True)
    conn = db.connect()
    yield conn
    conn.close()
    db.close()


def as_read(rows):
    """A new table of the rows (the fetch changes the one it reads), as the
    view it was drawn as."""
    table, view = rows
    return table.copy() if view is None else table.copy().iloc[view]


@contextmanager
def rows_read_as(rows):
    real = pd.read_sql

    def read_sql(sql, *args, **kwargs):
        if str(sql).lstrip().startswith("SELECT * FROM QZDATA."):
            return as_read(rows)
        return real(sql, *args, **kwargs)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(pd, "read_sql", read_sql)
        yield


@st.composite
def stored_rows(draw):
    n = draw(st.integers(1, 5))
    view = draw(st.sampled_from(VIEWS))
    total = n if view is None else n * abs(view.step)
    values = draw(st.lists(payloads(), min_size=total, max_size=total))
    days = draw(st.lists(st.integers(0, 2), min_size=total, max_size=total))
    code = draw(st.sampled_from(["01", "01", "01", "60"]))
    table = pd.DataFrame({
        "startdate": [T0 + pd.Timedelta(days=d) for d in days],
        "stationid": [f"3700{i % 2}" for i in range(total)],
        "pointid": "1", "itemid": "4112", "samplerate": code,
        "row": np.arange(total),
        "obsvalue": pd.Series(values, dtype=object).to_numpy(),
    })
    return table, view


def same_fetch(ours, theirs):
    if ours.index.name == "STARTDATE":
        ours, theirs = canonical(ours), canonical(theirs)
    pd.testing.assert_frame_equal(ours, theirs, check_exact=True)


@BOUNDED
@given(stored_rows(), st.booleans(), st.booleans())
def test_fetch_of_random_compressed_days(fetch_db, rows, gzip_flag, split):
    with rows_read_as(rows):
        ours = outcome(lambda: fetching.DataFetcher.fetch_data(
            fetch_db, "20240301", "20240303", "水位", "全部", "小时值", "预处理库",
            gzip_flag=gzip_flag, my_split_lines=split))
    theirs = outcome(lambda: fetching_routes.prepare_day_rows(as_read(rows), 3600, gzip_flag, split))
    assert_same_outcome(ours, theirs, same_fetch)


# ---------------------------------------------------------------- catalogue lines

time_fields = st.one_of(
    st.datetimes(min_value=pd.Timestamp("1900-01-01").to_pydatetime(),
                 max_value=pd.Timestamp("2100-01-01").to_pydatetime()).map(lambda t: t.strftime("%Y%m%d%H%M%S")),
    st.text("0123456789", min_size=12, max_size=15),
    st.sampled_from(["20240230120000", "2024-01-01 12", "  ", "", "TIME", "20241301000000", "20240101246000",
                     "２０２４０１０１１２００００", "+2024010112000"]),
    st.text(max_size=15),
)
number_fields = st.one_of(number_texts, st.text(max_size=7),
                          st.floats(-200, 200).map(lambda x: f"{x:.2f}"))
name_fields = st.one_of(st.just(""), st.text(max_size=12),
                        st.sampled_from(["河北唐山", "  Inner Mongolia  \u3000", "\u3000", "A B", "\x85"]))


@st.composite
def catalogue_lines(draw):
    """A line of text: fields at their columns (cut short or overlong),
    random text, or blank."""
    kind = draw(st.integers(0, 9))
    if kind == 0:
        return draw(st.sampled_from(["", " ", "\t \u3000", "\x0c"]))
    if kind == 1:
        return draw(st.text(st.characters(blacklist_characters="\r\n", blacklist_categories=("Cs",)),
                            max_size=60))
    time, lat, lon, mag = draw(time_fields), draw(number_fields), draw(number_fields), draw(number_fields)
    fixed = f"{time:<14} {lat:>6}{lon:>6} {mag:>4}       "
    if draw(st.booleans()):  # fields exactly as wide as their columns
        fixed = f"{time[:14]:<14} {lat[:6]:>6}{lon[:6]:>6} {mag[:4]:>4}       "
    line = fixed + draw(name_fields)
    if kind == 2:
        line = line[:draw(st.integers(0, len(line)))]
    return line.replace("\r", " ").replace("\n", " ")


@st.composite
def catalogue_files(draw):
    lines = draw(st.lists(catalogue_lines(), max_size=8))
    end = draw(st.sampled_from(["\n", "\r\n", "\r"]))
    data = end.join(lines)
    if draw(st.booleans()):
        data += end
    raw = data.encode("utf-8")
    kind = draw(st.integers(0, 7))
    if kind == 0:  # bytes that are not UTF-8 somewhere in the file
        at = draw(st.integers(0, len(raw)))
        raw = raw[:at] + draw(st.sampled_from([b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xc0\xaf", b"\xf4\x90\x80\x80"])) \
            + raw[at:]
    elif kind == 1:
        raw = b"\xef\xbb\xbf" + raw  # a byte-order mark
    elif kind == 2:
        raw = data.encode("gbk", errors="replace")
    return raw


@pytest.fixture(scope="module")
def catalogue_path():
    with tempfile.TemporaryDirectory(prefix="catalogue-") as folder:
        yield Path(folder) / "catalogue.txt"


@BOUNDED
@given(catalogue_files())
def test_read_seismo_on_random_lines(catalogue_path, raw):
    catalogue_path.write_bytes(raw)
    ours = outcome(lambda: seismo.read_seismo(catalogue_path))
    theirs = outcome(lambda: chart_routes.read_seismo(catalogue_path))
    assert_same_outcome(ours, theirs, lambda a, b: pd.testing.assert_frame_equal(a, b, check_exact=True))
