"""Day rows to the long series table."""
import inspect
import warnings

import numpy as np
import pandas as pd
import pytest

from kelvoreq import cleaning
from tests.support import pandas_routes
from tests.support.outcomes import assert_same_outcome, outcome

T0 = pd.Timestamp("2024-03-01")


def day_rows(*rows, index=None):
    """Day rows from (start, text, station, item) tuples."""
    return pd.DataFrame(
        {"STARTDATE": pd.to_datetime([r[0] for r in rows]),
         "OBSVALUE": np.array([r[1] for r in rows], dtype=object),
         "STATIONID": [r[2] for r in rows], "POINTID": "1", "ITEMID": [r[3] for r in rows]},
        index=index)


def canonical(table):
    """Rows with equal times come in no defined order: fix one for comparing."""
    keys = table.reset_index()
    keys = keys.sort_values(list(keys.columns.drop("OBSVALUE")), kind="stable")
    return keys.set_index("STARTDATE")


def test_minute_row_becomes_one_sample_per_part():
    df = day_rows((T0, "1.5 NULL 3", "53001", "2311"))
    out = cleaning.split_lines(df, 60)
    expected = pd.DataFrame(
        {"STATIONID": "53001", "POINTID": "1", "ITEMID": "2311",
         "OBSVALUE": np.array([1.5, np.nan, 3], dtype="float32")},
        index=pd.DatetimeIndex([T0, T0 + pd.Timedelta("1min"), T0 + pd.Timedelta("2min")],
                               name="STARTDATE"))
    pd.testing.assert_frame_equal(out, expected)


@pytest.mark.parametrize("rate, step", [
    (1, "1s"), (60, "1min"), (3600, "1h"), (60.0, "1min"),
    # rates without a unit of their own space samples by the rate itself
    (300, "300s"), (0.5, "500ms"),
])
def test_sample_offsets_follow_the_rate(rate, step):
    out = cleaning.split_lines(day_rows((T0, "1 2 3 4", "a", "i")), rate)
    assert list(out.index) == [T0 + k * pd.Timedelta(step) for k in range(4)]


@pytest.mark.parametrize("text, values", [
    ("  1 2\t\n", [1, 2]),                 # white space at the ends adds nothing
    ("\u3000 1 2 \u00a0", [1, 2]),         # nor does any other white space str.strip removes
    ("1  2", [1, np.nan, 2]),              # two blanks: an empty part in between
    ("NULL NULL NULL", [np.nan] * 3),      # a day filled from "NULLALL"
    ("", [np.nan]),                        # an empty text is one empty part
    ("1e3 -2.5E-1 +4 .5 5. inf -Infinity nan NULL 1,5 0x10 1e400 1e-400",
     [1000, -0.25, 4, 0.5, 5, np.inf, -np.inf, np.nan, np.nan, np.nan, np.nan, np.nan, 0]),
    ("1\t2 3", [np.nan, 3]),               # only the blank splits
])
def test_parts_and_numbers(text, values):
    out = cleaning.split_lines(day_rows((T0, text, "a", "i")), 1)
    np.testing.assert_array_equal(out["OBSVALUE"].to_numpy(), np.array(values, dtype="float32"))
    assert out["OBSVALUE"].dtype == np.float32
    assert list(out.index) == [T0 + pd.Timedelta(seconds=k) for k in range(len(values))]


def test_numbers_are_read_as_pandas_reads_them():
    texts = ["1", "-0", "+1.25", "\t7", "1e", "e5", ".", "--1", "+-1", "1_000", "١", "１",
             "12345678901234567890", "3.4028236e38", "0.1000000000000000055511151231257827",
             "16777217", "1.00000005960464477539", "INF", "+inf", "infinit", "nan(1)", "1.2.3",
             # pandas' own reader: 17 digits count, leading zeros among them;
             # the exponent after scaling decides the range; a NUL ends the text
             "0.00000000000000000001", "0.0000000000000001", "0.30000000000000004", "0e309", "0.0e309",
             "10e307", "1e-330", "-1e-700", "1e4294967297", "1.5\x00x", "1\x00", "inf\x00x", "-Infinity\x00"]
    out = cleaning.split_lines(day_rows((T0, " ".join(texts), "a", "i")), 1)
    expected = pd.to_numeric(pd.Series(texts, dtype=object), errors="coerce").astype("float32")
    np.testing.assert_array_equal(out["OBSVALUE"].to_numpy(), expected.to_numpy())


@pytest.mark.parametrize("texts", [
    ["1152921573326323713", "1"],                      # int64: rounded once to float32
    ["18446744073709551615", "9223372036854775809"],   # uint64
    ["-9223372036854775808", "1152921573326323713"],
    ["-1", "18446744073709551615"],                    # no integer type holds both: floats
    ["1152921573326323713", "NULL"],                   # a missing sample: floats
    ["1152921573326323713", "1.0"],
])
def test_integer_columns_are_read_as_pandas_reads_them(texts):
    out = cleaning.split_lines(day_rows((T0, texts[0], "a", "i"), (T0, " ".join(texts[1:]), "b", "i")), 60)
    expected = pd.to_numeric(pd.Series(texts, dtype=object), errors="coerce").astype("float32")
    np.testing.assert_array_equal(canonical(out)["OBSVALUE"].to_numpy(), expected.to_numpy())


def test_random_decimals_are_read_as_pandas_reads_them():
    rng = np.random.default_rng(5)
    ints = rng.integers(0, 10**9, 20000).astype(str)
    fracs = [str(x)[: rng.integers(0, 25)] for x in rng.integers(0, 10**18, 20000)]
    signs = rng.choice(["", "-", "+"], 20000)
    texts = [f"{s}{i}.{f}" if f else f"{s}{i}" for s, i, f in zip(signs, ints, fracs)]
    texts += [f"{t}e{k}" for t, k in zip(texts[:2000], rng.integers(-40, 40, 2000))]
    out = cleaning.split_lines(day_rows((T0, " ".join(texts), "a", "i")), 1)
    expected = pd.to_numeric(pd.Series(texts, dtype=object), errors="coerce").astype("float32")
    np.testing.assert_array_equal(out["OBSVALUE"].to_numpy(), expected.to_numpy())


def test_each_row_keeps_its_own_length_and_missing_text_sorts_last():
    df = day_rows((T0 + pd.Timedelta(days=1), "4 5 6", "a", "i"),
                  (T0, "1", "b", "i"),
                  (T0, None, "c", "i"))
    out = cleaning.split_lines(df, 3600)
    assert list(out["STATIONID"]) == ["b", "a", "a", "a", "c"]
    assert out.index[:4].tolist() == [T0, T0 + pd.Timedelta(days=1), T0 + pd.Timedelta(hours=25),
                                      T0 + pd.Timedelta(hours=26)]
    assert pd.isna(out.index[4]) and np.isnan(out["OBSVALUE"].iloc[4])


def test_caller_table_is_untouched_when_split():
    df = day_rows((T0, "1 2", "a", "i"), (T0, "3", "b", "i"), index=[10, 11])
    before = df.copy()
    out = cleaning.split_lines(df, 60)
    assert out is not df
    pd.testing.assert_frame_equal(df, before)
    assert list(out.columns) == ["STATIONID", "POINTID", "ITEMID", "OBSVALUE"]


def test_duplicate_row_labels_pair_rows_by_position():
    df = day_rows((T0, "1 2", "a", "i"), (T0, "3", "b", "i"), index=[7, 7])
    out = canonical(cleaning.split_lines(df, 60))
    assert list(out["STATIONID"]) == ["a", "b", "a"]
    assert list(out["OBSVALUE"]) == [1, 3, 2]


def test_daily_rate_changes_the_callers_table_in_place():
    df = day_rows((T0 + pd.Timedelta(days=1), "2.5", "a", "i"), (T0, "1 2", "a", "i"))
    out = cleaning.split_lines(df, 86400)
    assert out is df
    assert list(df.index) == [T0, T0 + pd.Timedelta(days=1)] and df.index.name == "STARTDATE"
    assert df["OBSVALUE"].dtype == np.float32
    np.testing.assert_array_equal(df["OBSVALUE"].to_numpy(), np.array([np.nan, 2.5], "float32"))
    assert list(df.columns) == ["OBSVALUE", "STATIONID", "POINTID", "ITEMID"]


def test_matches_the_pandas_route_on_several_series():
    rng = np.random.default_rng(3)
    rows = []
    for station in ("53001", "53002", "61001"):
        for d in (2, 0, 1):
            values = np.round(rng.normal(100, 5, 1440), 3).astype(str).astype(object)
            values[rng.random(1440) < 0.05] = "NULL"
            rows.append((T0 + pd.Timedelta(days=d), " ".join(values), station, "2311"))
    rows.append((T0, None, "53001", "4112"))
    df = day_rows(*rows)
    ours = cleaning.split_lines(df, 60)
    theirs = pandas_routes.split_lines(df.copy(), 60)
    assert ours.index.is_monotonic_increasing or pd.isna(ours.index[-1])
    pd.testing.assert_frame_equal(canonical(ours), canonical(theirs))


def test_empty_table_gives_an_empty_series_table():
    out = cleaning.split_lines(day_rows(), 1)
    assert len(out) == 0 and out.index.name == "STARTDATE"
    assert list(out.columns) == ["STATIONID", "POINTID", "ITEMID", "OBSVALUE"]


def test_time_zone_aware_starts_keep_their_zone():
    df = day_rows((T0, "1 2", "a", "i"))
    df["STARTDATE"] = df["STARTDATE"].dt.tz_localize("Asia/Shanghai")
    out = cleaning.split_lines(df, 60)
    assert str(out.index.tz) == "Asia/Shanghai"
    assert list(out.index) == [pd.Timestamp("2024-03-01 00:00", tz="Asia/Shanghai"),
                               pd.Timestamp("2024-03-01 00:01", tz="Asia/Shanghai")]


class TestFailures:
    def test_missing_columns_raise_key_error_and_leave_the_table(self):
        df = day_rows((T0, "1", "a", "i"))
        for missing in ("OBSVALUE", "STARTDATE"):
            part = df.drop(columns=missing)
            before = part.copy()
            with pytest.raises(KeyError, match=missing):
                cleaning.split_lines(part, 60)
            pd.testing.assert_frame_equal(part, before)

    def test_daily_rate_without_values_fails_after_reindexing(self):
        df = day_rows((T0, "1", "a", "i")).drop(columns="OBSVALUE")
        with pytest.raises(KeyError, match="OBSVALUE"):
            cleaning.split_lines(df, 86400)
        assert df.index.name == "STARTDATE"

    def test_existing_timespan_column(self):
        df = day_rows((T0, "1", "a", "i")).assign(timespan=1)
        with pytest.raises(ValueError, match=r"^columns overlap but no suffix specified: "
                                             r"Index\(\['timespan'\], dtype='object'\)$"):
            cleaning.split_lines(df, 60)

    def test_start_that_is_not_a_time(self):
        df = day_rows((T0, "1 2", "a", "i")).assign(STARTDATE="2024-03-01")
        before = df.copy()
        with pytest.raises(TypeError):
            cleaning.split_lines(df, 60)
        pd.testing.assert_frame_equal(df, before)

    @pytest.mark.parametrize("rate", [None, "60"])
    def test_rate_that_is_not_a_number(self, rate):
        with pytest.raises(TypeError, match="'<=' not supported"):
            cleaning.split_lines(day_rows((T0, "1", "a", "i")), rate)

    @pytest.mark.parametrize("error", [KeyboardInterrupt, OverflowError])
    def test_error_of_the_rate_as_a_number_reaches_the_caller(self, error):
        class Rate:
            """Within an hour, no rate of its own unit, and refusing float()."""
            __hash__ = object.__hash__

            def __le__(self, other):
                return True

            def __eq__(self, other):
                return False

            def __float__(self):
                raise error("float() refused")

        with pytest.raises(error, match="^float\\(\\) refused$"):
            cleaning.split_lines(day_rows((T0, "1 2", "a", "i")), Rate())

    @pytest.mark.parametrize("values, error, text", [
        ([1.0, 2.0], AttributeError, "Can only use .str accessor"),
        # still packed day texts: refused, not read as days without samples
        ([b"1 2", b"3"], TypeError, "Cannot use .str.strip with values of inferred dtype 'bytes'"),
        # stripping leaves only the byte strings, which the split refuses
        ([b"1 2", 3], TypeError, "Cannot use .str.split with values of inferred dtype 'bytes'"),
    ])
    def test_values_that_are_not_texts(self, values, error, text):
        df = day_rows((T0, "1", "a", "i"), (T0, "2", "b", "i"))
        df["OBSVALUE"] = pd.Series(values, dtype=object)
        before = df.copy()
        with pytest.raises(error, match=text):
            cleaning.split_lines(df, 60)
        pd.testing.assert_frame_equal(df, before)


def test_behaves_as_a_python_function():
    f = cleaning.split_lines
    assert str(inspect.signature(f)) == "(df, sample_by_seconds)"
    assert (f.__name__, f.__qualname__, f.__module__, f.__defaults__) == \
        ("split_lines", "split_lines", "kelvoreq.cleaning", None)
    with pytest.raises(TypeError, match=r"^split_lines\(\) missing 1 required positional "
                                        r"argument: 'sample_by_seconds'$"):
        f(day_rows())
    with pytest.raises(TypeError, match=r"^split_lines\(\) got an unexpected keyword argument"):
        f(day_rows(), 1, rate=2)
    out = f(sample_by_seconds=60, df=day_rows((T0, "1", "a", "i")))
    assert len(out) == 1


def test_repeated_columns_keep_their_order_and_types():
    df = day_rows((T0 + pd.Timedelta(hours=1), "1 2", "a", "i"), (T0, "3", "b", "j"))
    df.insert(1, "N", np.array([7, 8], dtype="int16"))
    df["CAT"] = pd.Categorical(["x", "y"])
    df["WHEN"] = pd.to_datetime(["2020-01-01", "2021-01-01"]).tz_localize("UTC")
    df["N2"] = pd.array([1, None], dtype="Int64")
    df.columns = ["STARTDATE", "N", "OBSVALUE", "STATIONID", "POINTID", "STATIONID", "CAT", "WHEN", "N2"]
    out = cleaning.split_lines(df, 60)
    theirs = pandas_routes.split_lines(df.copy(), 60)
    pd.testing.assert_frame_equal(out, theirs)
    assert list(out.columns) == ["N", "STATIONID", "POINTID", "STATIONID", "CAT", "WHEN", "N2", "OBSVALUE"]


# ---------------------------------------------------------------- times at the ends of their range



def starts(unit, *days):
    return pd.Series(np.array(days, dtype=f"datetime64[{unit}]"))


def edge_rows(start, text, unit="ns"):
    """An ordinary day row, then one starting at `start` with `text`."""
    return pd.DataFrame({"STARTDATE": starts(unit, "2024-03-01", start),
                         "OBSVALUE": np.array(["1 2", text], dtype=object),
                         "STATIONID": ["a", "b"]})


SECOND_DAY = " ".join(["7"] * 86400)
EDGE_CASES = {
    # Parquet keeps the stored unit: sentinel days nanoseconds cannot hold
    **{f"{day} in [{unit}] at {rate}": (lambda day=day, unit=unit: edge_rows(day, "1 2 3", unit), rate)
       for unit in ("s", "us") for day in ("9999-12-30", "1500-01-01") for rate in (1, 60, 3600)},
    "out of range without a text": (lambda: edge_rows("9999-12-30", None, "s"), 60),
    "in range in [s]": (lambda: edge_rows("2262-04-10", "1 2 3", "s"), 3600),
    # the day's samples run past the last nanosecond time
    "2262-04-11 at 1": (lambda: edge_rows("2262-04-11", SECOND_DAY), 1),
    "2262-04-11 in [s] at 1": (lambda: edge_rows("2262-04-11", SECOND_DAY, "s"), 1),
    "one sample too many": (lambda: edge_rows("2262-04-11T23:47:00", " ".join(["7"] * 18)), 1),
    # the last sample, 23:47:16, still fits (on the grid of the other row, and off it)
    "last sample just fits": (lambda: edge_rows("2262-04-11T23:47:00", " ".join(["7"] * 17)), 1),
    "last sample just fits, off the grid": (
        lambda: edge_rows("2262-04-11T23:47:00", " ".join(["7"] * 17)).assign(
            STARTDATE=lambda d: d["STARTDATE"] + pd.to_timedelta([500, 0], unit="ms")), 1),
    "the first nanosecond time": (lambda: edge_rows("1677-09-21T00:12:43.145224193", "1 2"), 3600),
    "starts 500 years apart": (lambda: edge_rows("1700-01-01", "1 2 3"), 60),
}


@pytest.mark.parametrize("case", list(EDGE_CASES))
@pytest.mark.parametrize("view", [slice(None), slice(None, None, -1)], ids=["table", "reversed view"])
def test_times_at_the_ends_of_their_range_as_pandas_gives_them(case, view):
    make, rate = EDGE_CASES[case]
    df = make().iloc[view]
    before = df.copy()
    want = outcome(pandas_routes.split_lines, df.copy(), rate)
    got = outcome(cleaning.split_lines, df, rate)
    assert_same_outcome(got, want, lambda a, b: pd.testing.assert_frame_equal(canonical(a), canonical(b)))
    pd.testing.assert_frame_equal(df, before)
    if not isinstance(got, type):
        assert got.index.is_monotonic_increasing


def test_start_nanoseconds_cannot_hold_raises_pandas_error():
    with pytest.raises(pd.errors.OutOfBoundsDatetime, match="9999-12-30 00:00:00"):
        cleaning.split_lines(edge_rows("9999-12-30", "1 2", "s"), 3600)
    with pytest.raises(OverflowError):
        cleaning.split_lines(edge_rows("2262-04-11", SECOND_DAY), 1)


@pytest.mark.parametrize("rate", [-1e12, float("-inf")])
def test_rate_beyond_any_time_span_fails_in_the_table_library(rate):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # 0 x inf
        with pytest.raises((OverflowError, pd.errors.OutOfBoundsDatetime)):
            cleaning.split_lines(day_rows((T0, "1 2 3", "a", "i")), rate)


# ---------------------------------------------------------------- lone surrogates

@pytest.mark.parametrize("texts", [
    ["1 \udcff 3"],
    ["\udcff", "1\udcff 2", "\udcff1 \ud800 4"],               # low and high surrogates, in and around numbers
    ["1.5\x00\udcff 2.5\x00x inf\x00\udcff 7\x00\udcff"],      # a surrogate after a NUL still counts
    ["\u3000\udcff 1\u3000", " \t\udcff\udcff\n", "NULL \udcff"],  # white space at the ends
    ["12345678901234567890 \udcff", "18446744073709551615"],  # big integers: floats, as with a missing sample
])
@pytest.mark.parametrize("view", [slice(None), slice(None, None, -1)], ids=["table", "reversed view"])
def test_texts_with_lone_surrogates_read_as_pandas_reads_them(texts, view):
    df = day_rows(*[(T0 + pd.Timedelta(days=k), t, f"s{k}", "i") for k, t in enumerate(texts)]).iloc[view]
    out = cleaning.split_lines(df, 60)
    pd.testing.assert_frame_equal(canonical(out), canonical(pandas_routes.split_lines(df.copy(), 60)))
    if texts == ["1 \udcff 3"]:
        np.testing.assert_array_equal(out["OBSVALUE"].to_numpy(), np.array([1, np.nan, 3], dtype="float32"))
