"""The native grouping index of the series charts against pandas' own
unique, groupby/get_group and drop_duplicates."""
import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

from kelvoreq import series_chart  # noqa: F401 (registers the index module)
from kelvoreq.series_chart import _grouping as series_chart_grouping

KEYS = ["ITEMID", "STATIONID", "POINTID"]
NP_NAN = np.float64("nan")


def same_values(got, expected):
    """Element by element: the same type and value, or the same missing kind."""
    got, expected = list(got), list(expected)
    assert len(got) == len(expected), (got, expected)
    for a, b in zip(got, expected):
        assert type(a) is type(b), (got, expected)
        assert a is b or a == b or (pd.isna(a) and pd.isna(b)), (got, expected)


def mixed_table():
    station = ["3211", 3211, "3211", None, "A", np.nan, "A", 3211.0, "B", pd.NA, "3211", "A"]
    point = [1, 1.0, True, 2, "1", 1, None, 1, 2, 1, 1, NP_NAN]
    item = ["4112", "4112", "4112", "4112", 4112, "4112", "4112", "4112", np.nan, "4112", "4112", "4112"]
    n = len(station)
    index = pd.date_range("2024-01-01", periods=n, freq="h", name="STARTDATE")
    return pd.DataFrame({
        "OBSVALUE": np.arange(n, dtype=np.float32),
        "STATIONID": pd.Series(station, dtype=object, index=index),
        "POINTID": pd.Series(point, dtype=object, index=index),
        "ITEMID": pd.Series(item, dtype=object, index=index),
        "SAMPLERATE": ["02"] * n,
    }, index=index)


def typed_table():
    """Numeric and pandas string code columns."""
    n = 9
    index = pd.date_range("2024-01-01", periods=n, freq="min", name="STARTDATE")
    return pd.DataFrame({
        "OBSVALUE": np.linspace(0, 1, n).astype(np.float32),
        "STATIONID": pd.array(["a", "b", None, "a", "b", "a", "c", pd.NA, "a"], dtype="string"),
        "POINTID": np.array([1, 2, 1, 1, 2, 1, 3, 1, 1], dtype=np.int64),
        "ITEMID": np.array([1.0, 1.0, 2.0, np.nan, -0.0, 0.0, 1.0, 1.0, 1.0]),
    }, index=index)


def none_for_na(ts):
    """The table with every pd.NA code held as None (its column then of
    object dtype): the table the index reads a pd.NA table as."""
    out = ts.copy()
    for column in ("STATIONID", "POINTID", "ITEMID"):
        values = ts[column].tolist()
        if any(v is pd.NA for v in values):
            out[column] = pd.Series([None if v is pd.NA else v for v in values], ts.index, object)
    return out


def check_against_pandas(ts):
    index = series_chart_grouping._GroupingIndex(ts)
    as_none = none_for_na(ts)
    for column in ("STATIONID", "POINTID", "ITEMID"):
        expected = as_none[column].unique()
        got = index.unique(column)
        assert type(got) is type(expected)
        same_values(got, expected)

    grouped = ts.groupby(KEYS)
    expected = sorted(grouped.indices.items(), key=lambda kv: kv[1][0])
    groups = index.groups()
    assert [list(p) for p in groups] == [list(p) for _, p in expected]
    for g, (key, _) in enumerate(expected):
        item, station, point = key
        assert index.find(station, point, item) == g
        pdt.assert_frame_equal(index.table(g), grouped.get_group(key))

    # The rows of one item, its distinct (station, point) pairs as
    # drop_duplicates keeps them.
    for item in ts["ITEMID"].unique().tolist():
        rows = index.first_rows({"ITEMID": item}, ["STATIONID", "POINTID"], True)
        selected = ts.reset_index(drop=True)
        selected = selected[selected["ITEMID"] == item][["STATIONID", "POINTID"]].drop_duplicates()
        assert rows == selected.index.tolist()
    return index


VIEWS = {
    "whole": lambda t: t,
    "reversed": lambda t: t.iloc[::-1],
    "stepped": lambda t: t.iloc[::2],
    "reversed-stepped": lambda t: t.iloc[::-3],
}


@pytest.mark.parametrize("make", [mixed_table, typed_table])
@pytest.mark.parametrize("view", list(VIEWS))
def test_index_matches_pandas_on_tables_views_and_copies(make, view):
    ts = VIEWS[view](make())
    check_against_pandas(ts)
    check_against_pandas(ts.copy(deep=True))


def test_python_equality_decides_which_codes_meet():
    ts = mixed_table()
    index = series_chart_grouping._GroupingIndex(ts)
    # "3211" and 3211 stay apart; 3211 and 3211.0 meet; 1, 1.0 and True
    # meet; pd.NA is read as None.
    same_values(index.unique("STATIONID"), ["3211", 3211, None, "A", np.nan, "B"])
    same_values(index.unique("POINTID"), [1, 2, "1", None, NP_NAN])
    text_group = index.find("3211", 1, "4112")
    assert list(index.groups()[text_group]) == [0, 2, 10]
    assert index.find(3211.0, True, "4112") == index.find(3211, 1, "4112") != text_group
    # A missing or unknown key has no group, as get_group raises KeyError.
    for key in [(None, 2, "4112"), (np.nan, 1, "4112"), (pd.NA, 1, "4112"), ("A", None, "4112"),
                ("B", 2, np.nan), ("A", 1, 4112.5), ("Z", 1, "4112")]:
        assert index.find(*key) == -1
        with pytest.raises(KeyError):
            ts.groupby(KEYS).get_group((key[2], key[0], key[1]))
    with pytest.raises(TypeError):
        index.find("A", [1], "4112")


NA_FORMS = {
    "object, pd.NA": lambda col: pd.Series([pd.NA if v is None else v for v in col], col.index, object),
    "object, pd.NA and None": lambda col: pd.Series(
        [pd.NA if v is None and k % 3 else v for k, v in enumerate(col)], col.index, object),
    "string": lambda col: col.astype("string"),
    "string[pyarrow]": lambda col: col.astype("string[pyarrow]"),
}


@pytest.mark.parametrize("form", NA_FORMS)
def test_pd_na_codes_index_as_none_codes(form):
    station = ["S1", None, "S2", "S1", None, "S2", None, "S1"]
    point = ["1", "1", None, "2", "1", None, "2", None]
    item = ["4112", "4112", "4112", None, "2121", None, "4112", "2121"]
    n = len(station)
    none_table = pd.DataFrame({"OBSVALUE": np.arange(n, dtype=np.float32),
                               "STATIONID": np.array(station, dtype=object),
                               "POINTID": np.array(point, dtype=object),
                               "ITEMID": np.array(item, dtype=object)},
                              index=pd.date_range("2024-01-01", periods=n, freq="h", name="STARTDATE"))
    na_table = none_table.assign(**{c: NA_FORMS[form](none_table[c]) for c in KEYS})
    for view in VIEWS.values():
        got = series_chart_grouping._GroupingIndex(view(na_table))
        want = series_chart_grouping._GroupingIndex(view(none_table))
        for column in KEYS:
            same_values(got.unique(column), want.unique(column))
        assert [list(p) for p in got.groups()] == [list(p) for p in want.groups()]
        for s in ("S1", "S2", None, pd.NA):
            for p in ("1", "2", None, pd.NA):
                for i in ("4112", "2121", None, pd.NA):
                    assert got.find(s, p, i) == want.find(s, p, i)
            for merge in (False, True):
                assert got.first_rows({"STATIONID": s}, ["POINTID", "ITEMID"], merge) == \
                    want.first_rows({"STATIONID": s}, ["POINTID", "ITEMID"], merge)
        assert got.first_rows({}, ["POINTID"], False) == want.first_rows({}, ["POINTID"], False)
        check_against_pandas(view(na_table))


def test_points_of_a_station_and_items_of_a_point():
    ts = mixed_table()
    index = series_chart_grouping._GroupingIndex(ts)
    rows = index.first_rows({"STATIONID": "A"}, ["POINTID"], False)
    same_values(ts["POINTID"].take(rows).unique(), ts[ts["STATIONID"] == "A"]["POINTID"].unique())
    rows = index.first_rows({"STATIONID": "3211", "POINTID": 1}, ["ITEMID"], False)
    assert rows == [0]
    assert index.first_rows({"STATIONID": "nowhere"}, ["POINTID"], False) == []


def test_empty_table_and_missing_column():
    ts = mixed_table().iloc[:0]
    index = series_chart_grouping._GroupingIndex(ts)
    assert index.groups() == []
    assert len(index.unique("ITEMID")) == 0
    with pytest.raises(KeyError):
        series_chart_grouping._GroupingIndex(mixed_table().drop(columns="POINTID"))
    with pytest.raises(TypeError):
        series_chart_grouping._GroupingIndex(mixed_table().assign(ITEMID=[[1]] * 12))
    # A label naming two columns: groupby's own error, for the first such key.
    twice = pd.concat([mixed_table(), mixed_table()[["POINTID", "STATIONID"]]], axis=1)
    for table in (twice, twice.drop(columns="ITEMID").assign(ITEMID="4112").iloc[:, ::-1]):
        with pytest.raises(ValueError) as expected:
            table.groupby(KEYS)
        with pytest.raises(ValueError) as got:
            series_chart_grouping._GroupingIndex(table)
        assert str(got.value) == str(expected.value)


def test_large_interleaved_table_and_its_views():
    # Large enough for the parallel gather of the text columns; the pairs
    # interleaved row by row, with equal codes held by different objects.
    n = 120_003
    station = np.array(["A", "B", "C"] * (n // 3), dtype=object)
    station[::5] = np.array(["".join(["A"])] * len(station[::5]), dtype=object)
    item = np.array([str(4112)] * n, dtype=object)
    point = np.array([1, 1.0, 2] * (n // 3), dtype=object)
    index = pd.date_range("2024-01-01", periods=n, freq="s", name="STARTDATE")
    ts = pd.DataFrame({"OBSVALUE": np.arange(n, dtype=np.float32), "STATIONID": station, "POINTID": point,
                       "ITEMID": item, "SAMPLERATE": np.array(["02"] * n, dtype=object)}, index=index)
    ts.attrs["source"] = "test"
    for view in VIEWS.values():
        index_ = check_against_pandas(view(ts))
        assert index_.table(0).attrs == {"source": "test"}


def test_many_groups():
    rng = np.random.default_rng(5)
    n = 5000
    ts = pd.DataFrame({"OBSVALUE": np.zeros(n, dtype=np.float32),
                       "STATIONID": rng.integers(0, 150, n).astype(str).astype(object),
                       "POINTID": rng.integers(0, 3, n),
                       "ITEMID": np.array(["4112"] * n, dtype=object)},
                      index=pd.date_range("2024-01-01", periods=n, freq="min"))
    assert len(check_against_pandas(ts).groups()) > 255
    check_against_pandas(ts.iloc[::-1])


def test_panel_tables_keep_every_column_type_and_index():
    # Columns of every kind the native gather copies (bool, integers,
    # floats of each width, complex), and those pandas
    # takes (times, categories, strings); large enough to be copied in
    # blocks on several threads.  Index without a frequency, with one, zone
    # aware, and not of times.
    n = 300_007
    rng = np.random.default_rng(11)
    codes = np.array(["A", "B", "C"], dtype=object)[rng.integers(0, 3, n)]
    times = pd.date_range("2024-01-01", periods=n // 2 + 1, freq="s").repeat(2)[:n]
    ts = pd.DataFrame({
        "OBSVALUE": rng.standard_normal(n).astype(np.float32),
        "STATIONID": codes, "POINTID": np.ones(n, dtype=np.int64), "ITEMID": np.array(["4112"] * n, dtype=object),
        "b": rng.integers(0, 2, n).astype(bool), "i1": rng.integers(-100, 100, n).astype(np.int8),
        "u2": rng.integers(0, 60000, n).astype(np.uint16), "f2": rng.standard_normal(n).astype(np.float16),
        "c16": rng.standard_normal(n) + 1j * rng.standard_normal(n),
        "when": pd.date_range("2020-01-01", periods=n, freq="min"),
        "cat": pd.Categorical(np.array(["x", "y"], dtype=object)[rng.integers(0, 2, n)]),
        "text": pd.array(np.array(["p", None], dtype=object)[rng.integers(0, 2, n)], dtype="string"),
    }, index=pd.DatetimeIndex(times, name="STARTDATE"))
    regular = ts.set_axis(pd.date_range("2024-01-01", periods=n, freq="s", name="STARTDATE"))
    for table in (ts, ts.iloc[::-1], ts.iloc[::3], regular, regular.iloc[::2], ts.tz_localize("UTC"),
                  ts.reset_index(drop=True)):
        index = series_chart_grouping._GroupingIndex(table)
        grouped = table.groupby(KEYS)
        for g, key in enumerate(sorted(grouped.indices, key=lambda k: grouped.indices[k][0])):
            got, want = index.table(g), grouped.get_group(key)
            pdt.assert_frame_equal(got, want)
            assert got.index.freq == want.index.freq if hasattr(want.index, "freq") else True


def pooled_codes(rng, n, values):
    """n codes drawn from `values`, each value held by several distinct
    objects (texts rebuilt, numbers boxed anew)."""
    pools = [[type(v)(v) if not isinstance(v, str) else "".join(list(v)) for _ in range(3)]
             if v is not None and v is not pd.NA else [v] for v in values]
    picks = rng.integers(0, len(values), n)
    objects = np.empty(n, dtype=object)
    for k, pool in enumerate(pools):
        rows = np.flatnonzero(picks == k)
        objects[rows] = np.array(pool, dtype=object)[rng.integers(0, len(pool), len(rows))]
    return objects


@pytest.mark.parametrize("own_objects", [False, True])
def test_large_tables_grouped_in_blocks_and_row_by_row(own_objects):
    # Large tables are first split into blocks on several threads; a table
    # whose rows each hold objects of their own is coded row by row.  Both
    # must give what pandas gives, equal codes in distinct objects,
    # numbers next to texts and missing codes included.
    rng = np.random.default_rng(21)
    n = 300_011
    station = pooled_codes(rng, n, ["3211", 3211, 3211.5, None, "A"])
    if own_objects:
        station = np.array([s if not isinstance(s, str) else "".join(list(s)) for s in station], dtype=object)
    point = pooled_codes(rng, n, [1, 1.0, "1", 2, np.nan])
    item = pooled_codes(rng, n, ["4112", 4112, pd.NA])
    ts = pd.DataFrame({"OBSVALUE": rng.standard_normal(n).astype(np.float32), "STATIONID": station,
                       "POINTID": point, "ITEMID": item},
                      index=pd.DatetimeIndex(np.sort(rng.integers(0, 10**15, n)).astype("datetime64[ns]")))
    for view in (ts, ts.iloc[::-1]):
        check_against_pandas(view)
