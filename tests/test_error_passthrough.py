"""Errors that native code does not expect reach the caller.

An attribute look-up counts an attribute as absent only on AttributeError,
as getattr(obj, name, default) and hasattr do; any other error raised while
looking (a KeyboardInterrupt from a Ctrl-C that arrived just then, a failing
property) propagates.  A clean-up that goes on after an ordinary error lets
an interrupt through.

The stand-ins raise on the first look-up only, as a pending Ctrl-C does:
the interpreter raises it in whatever Python code runs next, and later
look-ups of the same attribute succeed.
"""
import inspect
import os

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib as mpl  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

from kelvoreq import chart_utils, fetching, postprocessing  # noqa: E402
from kelvoreq.lookup_store import LookupStore  # noqa: E402
from kelvoreq.series_chart import TSPlotter  # noqa: E402
from tests.support.subproc import run_fresh  # noqa: E402


class RaisingOnce:
    """A class attribute whose first look-up on an instance raises `error`;
    later look-ups find what the class had before (`original`)."""

    def __init__(self, error, original):
        self.error, self.original = error, original

    def __get__(self, obj, owner=None):
        if obj is None:
            return self
        if self.error is not None:
            error, self.error = self.error, None
            raise error
        return self.original.__get__(obj, owner)


def raising_once(monkeypatch, cls, name, error):
    monkeypatch.setattr(cls, name, RaisingOnce(error, inspect.getattr_static(cls, name)))


class Frame(pd.DataFrame):
    @property
    def _constructor(self):
        return Frame


class Index(pd.DatetimeIndex):
    pass


GAPPED = pd.DatetimeIndex(["2024-03-01 00:00", "2024-03-01 00:01", "2024-03-01 00:02", "2024-03-01 00:04"],
                          name="STARTDATE")


# Each case arranges a call whose native code looks an attribute up (the
# look-up raising `error` once) and returns it with a check of its result
# when the attribute counts as absent.

def regridding(monkeypatch, error):
    # The fast regridding is taken only when the frame has the table
    # library's internal reindexing step; without it, plain reindex.
    df = Frame({"OBSVALUE": [1.0, 2.0, 3.0, 4.0]}, index=GAPPED)
    raising_once(monkeypatch, Frame, "_reindex_with_indexers", error)

    def check(got):
        want = pd.DataFrame({"OBSVALUE": [1.0, 2.0, 3.0, np.nan, 4.0]},
                            index=pd.date_range("2024-03-01", periods=5, freq="min"))
        pd.testing.assert_frame_equal(pd.DataFrame(got), want, check_freq=False, check_names=False)
    return lambda: chart_utils.reindex_df_by_interval(df), check


def normalised_dates(monkeypatch, error):
    # An index without a unit goes the per-row route; the dates are the same.
    df = pd.DataFrame({"OBSVALUE": [1.0, 2.0, 3.0, 4.0]}, index=Index(GAPPED))
    raising_once(monkeypatch, Index, "unit", error)

    def check(got):
        assert got["datetime_norm"].tolist() == [pd.Timestamp("2023-03-01")] * 4
    return lambda: postprocessing.create_normalized_dates(df, 2023), check


def item_panels(monkeypatch, error):
    # A figure without get_constrained_layout keeps its bottom margin when
    # the date labels are turned.
    tables = (pd.DataFrame({"STATIONID": ["11001"], "STATIONNAME": ["甲台"], "LONGITUDE": [116.0],
                            "LATITUDE": [40.0]}),
              pd.DataFrame(columns=["STATIONID", "POINTID", "POINTNAME"]),
              pd.DataFrame({"ITEMID": ["4112"], "ITEMNAME": ["水位"], "UNIT": ["m"]}))
    monkeypatch.setattr(fetching, "timeseries_info", lambda *a, **k: tables)
    n = 48
    ts = pd.DataFrame({"OBSVALUE": np.arange(n, dtype=np.float32), "STATIONID": "11001", "POINTID": "1",
                       "ITEMID": "4112", "SAMPLERATE": "60"},
                      index=pd.date_range("2024-03-01", periods=n, freq="h", name="STARTDATE"))
    raising_once(monkeypatch, Figure, "get_constrained_layout", error)

    def check(got):
        fig, _ = got
        assert fig.subplotpars.bottom == mpl.rcParams["figure.subplot.bottom"] != 0.2
    return lambda: TSPlotter().plot_by_items(ts, figure_format="svg"), check


LOOKUPS = {"regridding": regridding, "normalised dates": normalised_dates, "item panels": item_panels}


@pytest.mark.parametrize("error", [KeyboardInterrupt(), RuntimeError("look-up failed")], ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("site", LOOKUPS)
def test_attribute_look_ups_let_other_errors_through(monkeypatch, site, error):
    call, _ = LOOKUPS[site](monkeypatch, error)
    with pytest.raises(type(error)):
        call()


@pytest.mark.parametrize("site", LOOKUPS)
def test_attribute_error_still_means_absent(monkeypatch, site):
    call, check = LOOKUPS[site](monkeypatch, AttributeError("absent"))
    check(call())


# The logger of the export module, chosen at its import: the journal's
# fetching logger, or a logger of its own when the journal has none.
JOURNAL_WITHOUT_LOGGER = """
    import json, sys, types
    import kelvoreq.journal_setup

    class Journal(types.ModuleType):
        @property
        def fetching_logger(self):
            raise {error}

    sys.modules["kelvoreq.journal_setup"] = Journal("kelvoreq.journal_setup")
    try:
        from kelvoreq import export
    except BaseException as e:
        print(json.dumps(["raised", type(e).__name__]))
    else:
        print(json.dumps(["logger", export.logger.name]))
"""


@pytest.mark.parametrize("error, want", [
    ("AttributeError('fetching_logger')", ["logger", "export"]),
    ("KeyboardInterrupt", ["raised", "KeyboardInterrupt"]),
    ("LookupError('journal broken')", ["raised", "LookupError"]),
])
def test_export_logger_choice(tmp_path, error, want):
    value, _ = run_fresh(JOURNAL_WITHOUT_LOGGER.format(error=error), tmp_path)
    assert value == want


# A lookup table written to a temporary file that is renamed over the stored
# copy: when the write fails, the temporary file is removed where it can be,
# the write's own error is raised, and an interrupt during the removal wins.
@pytest.mark.parametrize("removal_error, raised", [
    (PermissionError(13, "Permission denied"), OSError),
    (KeyboardInterrupt(), KeyboardInterrupt),
])
def test_failed_lookup_write_clean_up(tmp_path, monkeypatch, removal_error, raised):
    def half_written(self, path, **kwargs):
        with open(path, "wb") as fh:
            fh.write(b"PAR1 truncated")
        raise OSError(28, "No space left on device")

    def refused(path):
        raise removal_error

    df = pd.DataFrame({"ITEMID": ["4112"], "ITEMNAME": ["水位"], "UNIT": ["m"]})
    with monkeypatch.context() as m:
        m.setattr(pd.DataFrame, "to_parquet", half_written)
        m.setattr(os, "remove", refused)
        with pytest.raises(raised) as err:
            LookupStore.save_table("items", df, str(tmp_path))
    if raised is OSError:
        assert err.value.errno == 28
    assert [p.endswith(".tmp") for p in os.listdir(tmp_path)] == [True]  # left for the user


class Logger:
    """A logger whose debug records the message, then raises `error`."""

    def __init__(self, error):
        self.error, self.debugged = error, []

    def debug(self, message):
        self.debugged.append(message)
        raise self.error


# The fetch's first record goes straight to the logger's debug (the logger
# itself decides whether to emit it); what that raises reaches the caller.
@pytest.mark.parametrize("error", [LookupError("stop after the first message"), KeyboardInterrupt()], ids=repr)
def test_fetch_debug_record_errors_reach_the_caller(monkeypatch, error):
    logger = Logger(error)
    monkeypatch.setattr(fetching, "logger", logger)
    with pytest.raises(type(error)):
        fetching.DataFetcher.fetch_data(None, "20240301", "20240303", "水位", "全部", "小时值", "预处理库")
    assert logger.debugged == ["开始获取数据..."]
