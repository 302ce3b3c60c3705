import datetime
import inspect
import logging
import math
import os

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pandas.testing as pdt  # noqa: E402
import pytest  # noqa: E402

from kelvoreq import chart_utils as cu  # noqa: E402
from tests.support import chart_routes  # noqa: E402
from tests.support.subproc import run_fresh  # noqa: E402

STYLE = {
    "axes.unicode_minus": False, "axes.spines.top": False, "svg.fonttype": "none", "axes.spines.right": False,
    "xtick.direction": "out", "ytick.direction": "out", "font.family": ["serif"],
    "font.serif": ["STSong", "SimSun", "DengXian", "Times New Roman", "serif"], "font.size": 12.0,
    "mathtext.fontset": "stix", "pdf.fonttype": 42, "axes.xmargin": 0.01,
}


# --- style and fonts ---------------------------------------------------------

def test_import_sets_the_style_once_and_keeps_later_changes(suite_home):
    values, _ = run_fresh("""
        import json, matplotlib
        from kelvoreq import chart_utils
        style = {k: matplotlib.rcParams[k] for k in %r}
        matplotlib.rcParams["font.size"] = 20
        import importlib
        from kelvoreq import chart_utils as again
        importlib.import_module("kelvoreq.chart_utils")
        print(json.dumps([style, matplotlib.rcParams["font.size"], again is chart_utils,
                          "matplotlib.pyplot" in __import__("sys").modules]))
    """ % list(STYLE), suite_home, env={"MPLBACKEND": "Agg"})
    style, size_after, same, pyplot_loaded = values
    assert style == STYLE
    assert size_after == 20 and same and not pyplot_loaded


def test_font_dictionaries():
    assert list(cu.font_title.items()) == [("family", "STSong"), ("color", "black"), ("weight", "normal"),
                                           ("size", 11)]
    assert list(cu.font_xlabel.items()) == [("family", "STSong"), ("weight", "normal"), ("size", 11)]
    assert cu.font_unit == cu.font_xlabel and cu.font_unit is not cu.font_xlabel
    assert list(cu.font_suptitle.items()) == [("family", "SimHei"), ("color", "black"), ("weight", "normal"),
                                              ("size", 16)]
    assert list(cu.legend_font.items()) == [("family", "STSong"), ("size", 9)]
    assert cu.logger is logging.getLogger("plotting")
    for name in ["os", "matplotlib", "pd", "create_figures_folder", "calculate_stats", "get_freq_str",
                 "reindex_df_by_interval"]:
        assert hasattr(cu, name)


def test_texts_request_the_style_fonts(monkeypatch):
    import matplotlib.pyplot as plt
    from kelvoreq import chart_utils

    monkeypatch.setitem(chart_utils.font_title, "size", 14)
    fig, ax = plt.subplots()
    try:
        title = ax.set_title("标题", fontdict=chart_utils.font_title)
        label = ax.set_ylabel("单位", fontdict=chart_utils.font_unit)
        fig.canvas.draw()
        assert title.get_fontfamily() == ["STSong"] and title.get_fontsize() == 14
        assert label.get_fontfamily() == ["STSong"] and label.get_fontsize() == 11
        tick = ax.get_xticklabels()[0]
        assert tick.get_fontfamily() == ["serif"]
        assert not ax.spines["top"].get_visible() and not ax.spines["right"].get_visible()
    finally:
        plt.close(fig)


HELPERS = {
    "create_figures_folder": ("()", "创建保存图像的文件夹"),
    "calculate_stats": ("(df, column='OBSVALUE', multiplier=2.0)",
                        "计算统计信息，包括均值、标准差和上下限\n\n参数:\ndf: 包含观测值的 DataFrame\n"
                        "column: 要分析的列名\nmultiplier: 用于计算上下限的倍数\n\n返回:\ndict: 包含统计信息的字典"),
    "get_freq_str": ("(timedelta)", "根据时间差异的大小返回合适的频率字符串。\n"
                                    "(保留此函数以备不时之需, 但主要重索引逻辑已改为 ID 驱动)"),
    "reindex_df_by_interval": ("(df)", "根据 DataFrame 中的 SAMPLERATE 列(ID)进行重新索引。\n"
                                       "如果 SAMPLERATE 不存在，则回退到基于时间戳间隔计算。\n\n参数:\n"
                                       "df (pd.DataFrame): 具有时间戳索引的 DataFrame\n\n返回:\n"
                                       "pd.DataFrame: 重新索引后的 DataFrame"),
}


def test_helper_signatures_and_help_texts():
    for name, (signature, doc) in HELPERS.items():
        fn = getattr(cu, name)
        assert str(inspect.signature(fn)) == signature, name
        assert fn.__doc__ == doc, name


# --- figures folder ----------------------------------------------------------

def test_figures_folder_is_created_once(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="plotting")
    assert cu.create_figures_folder() is None
    assert cu.create_figures_folder() is None
    assert (tmp_path / "figures").is_dir()
    messages = [r.getMessage() for r in caplog.records if r.name == "plotting"]
    assert messages == [f"Current working directory: {tmp_path}", "Created figures folder",
                        f"Current working directory: {tmp_path}"]


def test_working_directory_name_that_is_not_utf8(tmp_path, monkeypatch, caplog):
    # POSIX folder names are bytes; the interpreter keeps stray ones as
    # surrogates, and the log line must carry them instead of failing.
    odd = os.path.join(os.fsencode(tmp_path), b"m\xfcnchen")
    os.mkdir(odd)
    monkeypatch.chdir(odd)
    caplog.set_level(logging.INFO, logger="plotting")
    cu.create_figures_folder()
    assert os.path.isdir(os.path.join(odd, b"figures"))
    assert caplog.messages == ["Current working directory: " + os.fsdecode(odd), "Created figures folder"]


def test_a_file_named_figures_counts_as_present(tmp_path, caplog):
    (tmp_path / "figures").write_text("x")
    caplog.set_level(logging.INFO, logger="plotting")
    cu.create_figures_folder()
    assert (tmp_path / "figures").is_file()
    assert "Created figures folder" not in caplog.text


def test_figures_folder_that_cannot_be_made_raises(tmp_path, caplog):
    # A dangling link is not "present", and the folder cannot be made there.
    (tmp_path / "figures").symlink_to(tmp_path / "nowhere")
    caplog.set_level(logging.INFO, logger="plotting")
    with pytest.raises(FileExistsError):
        cu.create_figures_folder()
    assert caplog.messages == [f"Current working directory: {tmp_path}"]


# --- statistics --------------------------------------------------------------

def test_statistics_record():
    df = pd.DataFrame({"OBSVALUE": [1.0, 2.0, 3.0, np.nan]})
    stats = cu.calculate_stats(df)
    assert list(stats) == ["mean", "median", "std", "min", "max", "lower_limit", "upper_limit"]
    assert stats == {"mean": 2, "median": 2, "std": 1, "min": 1, "max": 3, "lower_limit": 0, "upper_limit": 4}
    stats = cu.calculate_stats(pd.DataFrame({"v": [np.nan, 5.5]}), "v", multiplier=3)
    assert stats["mean"] == stats["median"] == stats["min"] == stats["max"] == 5.5
    assert all(math.isnan(stats[k]) for k in ["std", "lower_limit", "upper_limit"])
    # A float32 series gives the table library's own float32 scalars.
    values = pd.DataFrame({"OBSVALUE": np.random.default_rng(1).normal(size=1001).astype("float32")})
    stats = cu.calculate_stats(values, "OBSVALUE", 1.5)
    col = values["OBSVALUE"]
    assert stats["mean"] == col.mean() and type(stats["mean"]) is type(col.mean())
    assert stats["upper_limit"] == col.mean() + 1.5 * col.std()
    with pytest.raises(KeyError):
        cu.calculate_stats(values, "missing")


# --- frequency texts ---------------------------------------------------------

@pytest.mark.parametrize("seconds, text", [
    (1, "1s"), (59.9, "59s"), (60, "1min"), (90, "1min"), (300, "5min"), (3599, "59min"), (3600, "1h"),
    (7200, "2h"), (86400, "1D"), (3 * 86400, "1D"), (0.5, "0s"), (-90, "-90s"),
])
def test_frequency_texts(seconds, text):
    assert cu.get_freq_str(datetime.timedelta(seconds=seconds)) == text
    assert cu.get_freq_str(pd.Timedelta(seconds * 10**9, unit="ns")) == text


def test_frequency_text_of_not_a_time():
    assert cu.get_freq_str(pd.NaT) == "1D"


# --- reindexing --------------------------------------------------------------

def series(times, rate=None, **cols):
    data = {"OBSVALUE": np.arange(len(times), dtype="float32"), "STATIONID": "11001"}
    if rate is not None:
        data["SAMPLERATE"] = rate
    data.update(cols)
    return pd.DataFrame(data, index=pd.DatetimeIndex(pd.to_datetime(times, format="ISO8601"), name="STARTDATE"))


def check_reindex(df):
    before = df.copy()
    ours = cu.reindex_df_by_interval(df)
    pdt.assert_frame_equal(ours, chart_routes.reindex_df_by_interval(df))
    pdt.assert_frame_equal(df, before)
    return ours


HOURS = ["2024-01-01 08:00", "2024-01-01 09:00", "2024-01-01 11:00"]


@pytest.mark.parametrize("rate", ["60", 60.0, " 60 ", 60, "60.5"])
def test_rate_code_gives_the_grid(rate):
    out = check_reindex(series(HOURS, rate))
    assert [t.hour for t in out.index] == [8, 9, 10, 11]
    assert out.loc["2024-01-01 10:00"].isna().all()
    assert out.index.freqstr == "h"


@pytest.mark.parametrize("rate", [None, np.nan, "03", "abc"])
def test_unknown_rate_falls_back_to_the_spacing(rate, caplog):
    caplog.set_level(logging.DEBUG, logger="plotting")
    five = pd.date_range("2024-01-01", periods=6, freq="5min").delete(3)
    out = check_reindex(series(five, rate))
    assert out.index.freqstr == "5min" and len(out) == 6
    assert "SAMPLERATE 列缺失或 ID 未识别，回退到动态计算频率" in caplog.messages


def test_debug_line_is_quiet_at_the_default_level(caplog):
    caplog.set_level(logging.INFO)
    logging.getLogger("plotting").setLevel(logging.INFO)
    cu.reindex_df_by_interval(series(HOURS))
    assert caplog.messages == []


@pytest.mark.parametrize("times, rate, rows", [
    (["2024-01-01", "2024-01-04", "2024-01-07"], None, 7),                       # days apart: step 1D
    (["2024-01-01 00:00:30", "2024-01-01 00:01:30", "2024-01-01 00:02:10"], "01", 2),  # grid on second 30
    (["2024-01-01 12:00"], "02", 1),                                                   # one row
    (["2024-01-01 12:00"], None, 1),
    (["2024-01-01 00:00", "2024-01-01 00:00:01", "2024-01-01 00:00:03", "2024-01-01 00:00:04",
      "2024-01-01 00:00:06"], None, None),                                              # spacings tie
    (["2024-01-01 00:00:05", "2024-01-01 00:00:00", "2024-01-01 00:00:02"], "02", 6),   # unsorted
    ([pd.NaT, "2024-01-01 00:00", "2024-01-01 00:00:02"], "02", 3),                     # NaT in the index
])
def test_reindex_cases(times, rate, rows):
    out = check_reindex(series(times, rate))
    assert rows is None or len(out) == rows


def test_reindex_keeps_column_kinds_as_the_table_library_does():
    df = series(HOURS, "60", flag=[True, False, True], count=[1, 2, 3],
                when=pd.to_datetime(["2020-01-01"] * 3), cat=pd.Categorical(["a", "b", "a"]))
    df.attrs["unit"] = "mV"
    out = check_reindex(df)
    assert out.attrs == {"unit": "mV"}


def test_reindex_errors_are_the_table_library_errors():
    with pytest.raises(ValueError, match="duplicate"):
        cu.reindex_df_by_interval(series(["2024-01-01 00:00", "2024-01-01 00:00", "2024-01-01 00:01"], "01"))
    with pytest.raises(ZeroDivisionError):
        cu.reindex_df_by_interval(series(["2024-01-01 00:00:00", "2024-01-01 00:00:00.5"]))  # step 0s
    with pytest.raises(IndexError):
        cu.reindex_df_by_interval(series([], "01"))


def test_month_of_second_data_with_gaps():
    index = pd.date_range("2024-01-01", "2024-01-03", freq="s")
    keep = np.random.default_rng(0).random(len(index)) > 0.01
    df = series(index[keep], "02")
    df["OBSVALUE"] = df["OBSVALUE"].where(np.arange(len(df)) % 7 > 0)
    check_reindex(df)
    check_reindex(df.drop(columns="SAMPLERATE"))
