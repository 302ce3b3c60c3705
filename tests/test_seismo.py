import math
import random

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest
from geopy.distance import geodesic

from kelvoreq import seismo
from tests.support import chart_routes

STATION = (40.47, 115.94)


def line(time="20240101120000", lat="40.00", lon="116.00", mag="4.5", name=""):
    """One catalogue line with its fields at their fixed columns."""
    text = f"{time:<14} {lat:>6}{lon:>6} {mag:>4}       "
    assert len(text) == 39
    return text + name


def write(tmp_path, lines, newline="\n", name="catalogue.txt"):
    path = tmp_path / name
    with open(path, "w", newline="") as f:
        f.write("".join(item + newline for item in lines))
    return path


def assert_same_as_route(path):
    ours = seismo.read_seismo(path)
    pdt.assert_frame_equal(ours, chart_routes.read_seismo(path))
    return ours


# --- reading -----------------------------------------------------------------

def test_reads_fixed_columns_exactly(tmp_path):
    path = write(tmp_path, [
        line(name="河北唐山"),
        line("20240102030405", "-12.5", " 1e2", "3", name="  Inner Mongolia  \u3000"),
        line("20240229235959", "nan", "1_0.5", "x", name=""),
    ])
    df = assert_same_as_route(path)
    assert list(df.columns) == ["lon", "lat", "magnitude", "name"]
    assert df.index.name == "ind"
    assert df.index.tolist() == [pd.Timestamp("2024-01-01 12:00:00"), pd.Timestamp("2024-01-02 03:04:05"),
                                 pd.Timestamp("2024-02-29 23:59:59")]
    assert df["lon"].tolist()[:2] == [116.0, 100.0] and df["lon"].iloc[2] == 10.5
    assert df["lat"].tolist()[:2] == [40.0, -12.5] and math.isnan(df["lat"].iloc[2])
    assert df["magnitude"].tolist()[:2] == [4.5, 3.0] and math.isnan(df["magnitude"].iloc[2])
    assert df["name"].tolist()[:2] == ["河北唐山", "Inner Mongolia"] and pd.isna(df["name"].iloc[2])


@pytest.mark.parametrize("names", [
    ["Zürich", "Ñuñoa"],  # one byte a character, beyond ASCII
    ["河北唐山", "Zürich"],  # two bytes a character
    ["𝔸𝔹 island", "河北唐山", "é"],  # four bytes a character
], ids=["latin-1", "bmp", "astral"])
def test_names_of_every_character_width(tmp_path, names):
    # The file's text is held one, two or four bytes a character, as its
    # widest character needs; each is read to the same names.
    df = assert_same_as_route(write(tmp_path, [line(name=n) for n in names] * 3))
    assert df["name"].tolist() == names * 3


def test_positions_count_characters_not_bytes(tmp_path):
    # A multi-byte character in the time field shifts nothing after it.
    path = write(tmp_path, [line("时" * 14, name="名")])
    df = assert_same_as_route(path)
    assert pd.isna(df.index[0])
    assert (df["lat"].iloc[0], df["lon"].iloc[0], df["name"].iloc[0]) == (40.0, 116.0, "名")


@pytest.mark.parametrize("content", ["", "\n\n", " \t \n\u3000\n"])
def test_blank_files_give_an_empty_table(tmp_path, content):
    path = tmp_path / "c.txt"
    path.write_text(content)
    df = assert_same_as_route(path)
    assert len(df) == 0 and df.index.name == "ind"
    assert list(df.columns) == ["lon", "lat", "magnitude", "name"]


def test_odd_lines(tmp_path):
    lines = [
        "20240101120000",                           # only a time
        f"{'TIME':<15}{'LAT':>6}{'LON':>6} {'MAG':>4}       PLACE",  # a header line is an event
        line(),                                      # exactly 39 characters and a line end: no name
        line("2024-01-01 12"),                       # separators in the time
        line("  "),                                  # blank time
        line(name="A"), line(name="A"),              # repeated events stay, in order
    ]
    df = assert_same_as_route(write(tmp_path, lines))
    assert len(df) == 7
    assert df.index[0] == pd.Timestamp("2024-01-01 12:00") and df.iloc[0, :3].isna().all()
    assert pd.isna(df.index[1]) and df["name"].iloc[1] == "PLACE"
    assert pd.isna(df["name"].iloc[2])
    assert df.index[3:5].isna().all()
    assert df["name"].tolist()[5:] == ["A", "A"]


def test_last_line_without_line_end(tmp_path):
    path = tmp_path / "c.txt"
    path.write_text(line() + "\n" + line())  # the last line has 39 characters
    df = assert_same_as_route(path)
    assert df["name"].isna().all() and df["name"].dtype == np.float64


@pytest.mark.parametrize("newline", ["\r\n", "\r"])
def test_other_line_ends_read_the_same(tmp_path, newline):
    lines = [line(name="甲"), line("20240101120001", name="乙")]
    plain = seismo.read_seismo(write(tmp_path, lines, "\n", "a.txt"))
    other = seismo.read_seismo(write(tmp_path, lines, newline, "b.txt"))
    pdt.assert_frame_equal(plain, other)


def test_bad_paths_and_bytes_raise(tmp_path):
    with pytest.raises(FileNotFoundError):
        seismo.read_seismo(tmp_path / "missing.txt")
    bad = tmp_path / "bad.txt"
    bad.write_bytes(line().encode() + b"\xff\xfe\n")
    with pytest.raises(UnicodeDecodeError):
        seismo.read_seismo(bad)


@pytest.mark.parametrize("raw", [b"\n\xc3", (line() + "\n").encode() * 300 + b"\xff\n",
                                 (line() + "\n").encode() * 30_000 + b"\xff\n"],
                         ids=["first-line", "first-block", "later-block"])
def test_decoding_error_is_the_one_of_reading_line_by_line(tmp_path, raw):
    # The reader decodes in chunks: the position it reports is within one.
    bad = tmp_path / "bad.txt"
    bad.write_bytes(raw)
    with pytest.raises(UnicodeDecodeError) as ours:
        seismo.read_seismo(bad)
    with pytest.raises(UnicodeDecodeError) as theirs:
        chart_routes.read_seismo(bad)
    assert str(ours.value) == str(theirs.value)


def test_a_catalogue_of_many_read_blocks_reads_as_one_text(tmp_path):
    # The file is read a block of characters at a time (a million or so):
    # characters of every width and line ends split between two blocks
    # read as in one read.
    rng = random.Random(5)
    names = ["河北唐山", "𝔸𝔹 island", "Zürich", ""]
    lines = [line(f"2024010{1 + i % 9}12{i % 60:02d}00", name=rng.choice(names) * rng.randint(1, 3))
             for i in range(60_000)]
    df = assert_same_as_route(write(tmp_path, lines, "\r\n"))
    assert len(df) == 60_000


# A caller's test may replace the built-in open(): the catalogue is then read
# from whatever the replacement's file gives.  In a child interpreter, so
# that a reader taking bytes for a text could only end that one.
REPLACED_OPEN = """
import json
from unittest import mock
from kelvoreq import seismo

LINE = "20240101120000  40.00116.00  4.5       名\\n"

class Text(str):
    pass

class Blocks:
    # A file whose read(size) gives these blocks, then an empty text.
    def __init__(self, *blocks):
        self.blocks = list(blocks)
    def read(self, size=-1):
        return self.blocks.pop(0) if self.blocks else Text()
    def close(self):
        pass

def outcome(opener):
    with mock.patch("builtins.open", opener):
        try:
            return seismo.read_seismo("catalogue.txt")["name"].tolist()
        except Exception as error:
            return [type(error).__name__, str(error)]

print(json.dumps({
    "bytes": outcome(mock.mock_open(read_data=LINE.encode())),
    "no bytes": outcome(mock.mock_open(read_data=b"")),
    "bytearray": outcome(lambda *a, **k: Blocks(bytearray(LINE.encode()))),
    "text": outcome(mock.mock_open(read_data=LINE * 2)),
    "text subclass": outcome(lambda *a, **k: Blocks(Text(LINE), Text(LINE))),
    "lone surrogate": outcome(lambda *a, **k: Blocks(LINE, "\\udcff" + LINE)),
}))
"""
LINE = line(name="名")


@pytest.fixture(scope="module")
def replaced_open_outcomes(tmp_path_factory):
    from tests.support.subproc import run_fresh
    outcomes, _ = run_fresh(REPLACED_OPEN, tmp_path_factory.mktemp("home"))
    return outcomes


def _encoding_error(text):
    try:
        text.encode()
    except UnicodeEncodeError as error:
        return ["UnicodeEncodeError", str(error)]


@pytest.mark.parametrize("case, expected", [
    ("bytes", ["TypeError", "read() should have returned a str object, not 'bytes'"]),
    ("no bytes", ["TypeError", "read() should have returned a str object, not 'bytes'"]),
    ("bytearray", ["TypeError", "read() should have returned a str object, not 'bytearray'"]),
    ("text", ["名", "名"]),
    ("text subclass", ["名", "名"]),
    # The interpreter's own error for the whole text, position and all.
    ("lone surrogate", _encoding_error(LINE + "\n" + "\udcff" + LINE + "\n")),
])
def test_a_replaced_open_is_read_as_a_text_or_refused(replaced_open_outcomes, case, expected):
    assert replaced_open_outcomes[case] == expected


def test_time_texts_read_as_the_table_library_reads_them(tmp_path):
    # Short and odd time texts still match the format field by field (a
    # one-digit month, a second of 60); every such text must come out as
    # the table library gives it.
    rng = random.Random(7)
    fixed = ["20240101000060", "20240101000061", "202411123", "20240230000000", "20230229120000",
             "16770921001244", "16770921001243", "22620411234716", "22620411234717", "0000" + "0101000000",
             "2024 1 1", "20240101 50000", "20241301000000", "20240132000000", "2024010124000", "abc",
             "２０２４0101000000", "2024013 5"]
    texts = fixed + ["".join(rng.choice("0123456789") for _ in range(rng.randint(6, 14))) for _ in range(3000)]
    texts += ["20" + "".join(rng.choice("0123 ") for _ in range(12)) for _ in range(1000)]
    path = write(tmp_path, [line(t) for t in texts])
    df = assert_same_as_route(path)
    assert df.index[0] == pd.Timestamp("2024-01-01 00:01:00")


def test_number_texts_read_as_float_reads_them(tmp_path):
    fields = ["1_0", "_1", "1_", "1__0", "1.", ".5", ".", "-.5e1", "1e", "1e+", "+inf", "-Infinity", "NaN",
              "0x10", "1e999", "1e-999", "١٢", "１.５", " +4 ", "4.5.6", "e5", "in f", "+-1", "1_0e1_0"]
    lines = [line(lat=f[:6], lon=f[:6], mag=f[:4]) for f in fields]
    assert_same_as_route(write(tmp_path, lines))


# --- filtering ---------------------------------------------------------------

def catalogue(rows, index=None):
    """rows: (time, lat, lon, magnitude, name)."""
    times = pd.to_datetime([r[0] for r in rows], format="ISO8601") if index is None else index
    df = pd.DataFrame({
        "lon": [float(r[2]) for r in rows], "lat": [float(r[1]) for r in rows],
        "magnitude": [float(r[3]) for r in rows], "name": [r[4] for r in rows],
    }, index=pd.DatetimeIndex(times, name="ind"))
    return df


def point_at(km):
    """A point due north of the station at `km` kilometres."""
    from geopy.distance import geodesic as g
    p = g(kilometers=km).destination(STATION, bearing=0)
    return round(p.latitude, 10), STATION[1]


def test_filter_matches_the_plain_route_and_leaves_the_input_alone():
    rows = [("2024-01-01", 40.0, 116.0, 4.5, "A"), ("1970-01-01 00:00:00", 40.0, 116.0, 5.0, "epoch"),
            ("1970-01-01 00:00:01", 40.0, 116.0, 5.0, "B"), ("2023-01-01", 30.0, 100.0, 7.0, "far"),
            ("2023-06-01", 40.1, 116.1, 2.0, None), ("2022-01-01", np.nan, 116.0, 3.5, "nolat"),
            ("2021-01-01", 95.0, 116.0, np.nan, "badlat")]
    df = catalogue(rows)
    df.index = df.index.insert(len(df), pd.NaT)[:-1]
    df = pd.concat([df, catalogue([("2024-01-01", 40.0, 116.0, 4.0, "nat")], index=[pd.NaT])])
    before = df.copy()
    for filters in [None, (300, 4.0), [(200, 3.0), (300, 4.0)], [], [[100, 5]]]:
        ours = seismo.filtered_seismos(df, station=STATION, filters=filters)
        route = chart_routes.filtered_seismos(df.copy(), station=STATION, filters=filters)
        pdt.assert_frame_equal(ours, route)
    assert df.index.name == "date"
    before.index.name = "date"
    pdt.assert_frame_equal(df, before)

    out = seismo.filtered_seismos(df)
    assert list(out.columns) == ["lon", "lat", "magnitude", "name", "distance", "flag", "size", "text"]
    assert out["name"].tolist()[:2] == ["A", "B"]  # the epoch itself and NaT are dropped
    assert out.loc[out["name"] == "nolat", "distance"].iloc[0] == math.inf
    assert out.loc[out["name"] == "nolat", "text"].iloc[0].endswith("\ninfkm")
    assert out.loc[out["name"] == "badlat", ["flag", "distance"]].values.tolist() == [[0, math.inf]]
    assert out.loc[out["name"] == "badlat", "size"].isna().all()


def test_limits_are_strict_for_distance_and_inclusive_for_magnitude():
    lat, lon = point_at(250)
    d = geodesic((lat, lon), STATION).kilometers
    df = catalogue([("2024-01-01", lat, lon, 4.0, "X")])
    flag = lambda f: seismo.filtered_seismos(df.copy(), station=STATION, filters=f)["flag"].iloc[0]  # noqa: E731
    assert flag([(d, 4.0)]) == 0
    assert flag([(d + 1e-6, 4.0)]) == 1
    assert flag([(d + 1, 4.0000001)]) == 0
    assert flag([(d + 1, 5.0), (d + 1, 4.0)]) == 1
    # The defaults apply only without filters.
    out = seismo.filtered_seismos(df.copy(), station=STATION, default_distance=d, default_magnitude=1.0)
    assert out["flag"].iloc[0] == 0
    out = seismo.filtered_seismos(df.copy(), station=STATION, filters=[(1000, 3.0)], default_distance=1)
    assert out["flag"].iloc[0] == 1


@pytest.mark.parametrize("magnitude, size", [(3.5, 5.0), (4.0, 5.0), (5.0, 10.0), (7.0, 20.0), (-1.0, 5.0)])
def test_marker_sizes(magnitude, size):
    out = seismo.filtered_seismos(catalogue([("2024-01-01", 40.0, 116.0, magnitude, "A")]))
    assert out["size"].iloc[0] == size


def test_label_texts():
    df = catalogue([("2024-01-01", 40.0, 116.0, 4.5, "A")])
    lat, lon = 40.0, 116.0
    d = geodesic((lat, lon), STATION).kilometers
    out = seismo.filtered_seismos(df)
    assert out["text"].iloc[0] == f"AMl4.5\n{round(d * 10) / 10!r}km"
    # Number texts as the table library writes floats, over many values.
    rng = np.random.default_rng(3)
    n = 2000
    mags = [round(x, int(k)) for x, k in zip(rng.uniform(-2, 9, n // 2), rng.integers(0, 17, n // 2))]
    mags += list(10.0 ** rng.integers(-8, 20, n // 2) * rng.choice([1, -1, 1.5], n // 2))
    big = catalogue([(f"2024-01-01 00:00:{i % 60:02d}", rng.uniform(-89, 89), rng.uniform(-180, 180), m, "名")
                     for i, m in enumerate(mags)])
    pdt.assert_frame_equal(seismo.filtered_seismos(big.copy()), chart_routes.filtered_seismos(big.copy()))


def test_bad_filters_raise_the_unpacking_errors():
    df = catalogue([("2024-01-01", 40.0, 116.0, 4.5, "A")])
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        seismo.filtered_seismos(df, filters=[300, 4.0])
    with pytest.raises(ValueError, match="too many values to unpack"):
        seismo.filtered_seismos(df, filters=[(300, 4.0, 1)])
    with pytest.raises(TypeError):
        seismo.filtered_seismos(df, filters=[("300", 4.0)])
    with pytest.raises(KeyError):
        seismo.filtered_seismos(df.drop(columns="magnitude"))


def test_filters_are_iterated_as_a_for_loop_iterates_them():
    # A pair whose unpacking empties the list ends the loop there, as it
    # ends `for d, m in filters`; the pairs that were in it are not read.
    df = catalogue([("2024-01-01", 40.0, 116.0, 4.5, "A")])  # some 54 km away

    def emptied_by_its_first_pair():
        filters = []

        class Pair:
            def __iter__(self):
                filters.clear()
                return iter((10, 4.0))
        filters += [Pair(), (300, 4.0), (300, 4.0)]
        return filters
    ours = seismo.filtered_seismos(df.copy(), filters=emptied_by_its_first_pair())
    pdt.assert_frame_equal(ours, chart_routes.filtered_seismos(df.copy(), filters=emptied_by_its_first_pair()))
    assert ours["flag"].tolist() == [0]


def test_a_column_shorter_than_the_table_raises_instead_of_being_read_past_its_end():
    class Short(pd.DataFrame):
        @property
        def _constructor(self):
            return Short

        def __getitem__(self, key):
            got = super().__getitem__(key)
            return got.iloc[:1] if isinstance(key, str) and key == "magnitude" else got
    df = Short(catalogue([("2024-01-01", 40.0, 116.0, 4.5, "A"), ("2024-01-02", 41.0, 117.0, 5.0, "B"),
                          ("2024-01-03", 42.0, 118.0, 6.0, "C")]))
    with pytest.raises(ValueError, match="column 'magnitude' gives 1 values for 3 rows"):
        seismo.filtered_seismos(df)


def test_station_without_position_flags_nothing():
    out = seismo.filtered_seismos(catalogue([("2024-01-01", 40.0, 116.0, 6.0, "A")]), station=(np.nan, np.nan))
    assert out["distance"].iloc[0] == math.inf and out["flag"].iloc[0] == 0


def test_nothing_after_1970_gives_an_empty_table():
    out = seismo.filtered_seismos(catalogue([("1969-12-31", 40.0, 116.0, 6.0, "A")]))
    assert len(out) == 0 and out.index.name == "date"
    assert list(out.columns) == ["lon", "lat", "magnitude", "name", "distance", "flag", "size", "text"]


def test_catalogue_without_any_name_gets_missing_labels(tmp_path):
    # Read from a file none of whose events has a name: the name column is
    # numeric, and the labels are missing instead of failing.
    df = seismo.read_seismo(write(tmp_path, [line(), line("20240101120001", "41.00", "117.00", "5.0")]))
    assert df["name"].dtype == np.float64
    out = seismo.filtered_seismos(df)
    assert out["text"].isna().all() and out["text"].dtype == object
    assert out["flag"].tolist() == [1, 1]
    with pytest.raises(TypeError):
        chart_routes.filtered_seismos(df.copy())  # the plain-pandas route fails here


@pytest.mark.parametrize("names", [["A", None], [pd.NA, pd.NA]], ids=["some", "none"])
def test_text_dtype_names_give_labels_of_that_dtype(names):
    df = catalogue([("2024-01-01", 40.0, 116.0, 4.5, "x"), ("2024-01-02", 41.0, 117.0, 5.0, "y")])
    df["name"] = pd.array(names, dtype="string")
    ours = seismo.filtered_seismos(df.copy())
    pdt.assert_frame_equal(ours, chart_routes.filtered_seismos(df.copy()))
    assert ours["text"].dtype == "string"


def test_names_without_a_utf8_form_are_labelled():
    # A name decoded from file-system bytes may hold lone surrogates.
    df = catalogue([("2024-01-01", 40.0, 116.0, 4.5, "m\udcfcnchen"), ("2024-01-02", 41.0, 117.0, 5.0, None)])
    ours = seismo.filtered_seismos(df.copy())
    pdt.assert_frame_equal(ours, chart_routes.filtered_seismos(df.copy()))
    assert ours["text"].iloc[0].startswith("m\udcfcnchenMl4.5\n")


def test_file_read_and_filtered_end_to_end(tmp_path):
    lines = [line("20240101120000", "40.00", "116.00", "4.5", "北京昌平"),
             line("20230101000000", "30.00", "100.00", "6.0", "四川"),
             line("19650101000000", "40.00", "116.00", "6.0", "old")]
    path = write(tmp_path, lines)
    ours = seismo.filtered_seismos(seismo.read_seismo(path), station=STATION)
    route = chart_routes.filtered_seismos(chart_routes.read_seismo(path), station=STATION)
    pdt.assert_frame_equal(ours, route)
    assert ours["flag"].tolist() == [1, 0]
