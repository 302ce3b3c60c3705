// Chart toolbox shared by the chart modules: the process-wide chart style and
// font dictionaries (set once, at import), the "figures" folder, series
// statistics, frequency texts and reindexing onto the sampling grid.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "grid.h"
#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/module.h"
#include "kv/pandas.h"
#include "kv/pyfunc.h"
#include "kv/pyops.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace kv::chart_utils {

namespace {

// Name passed to kv::global and kv::log_via for the module attributes (os, pd, get_freq_str) and
// the logging that these functions use.
constexpr const char *MODULE = "kelvoreq.chart_utils";

constexpr const char *DOC_CREATE_FIGURES_FOLDER = R"(创建保存图像的文件夹)";
constexpr const char *DOC_CALCULATE_STATS = R"(计算统计信息，包括均值、标准差和上下限

参数:
df: 包含观测值的 DataFrame
column: 要分析的列名
multiplier: 用于计算上下限的倍数

返回:
dict: 包含统计信息的字典)";
constexpr const char *DOC_GET_FREQ_STR = R"(根据时间差异的大小返回合适的频率字符串。
(保留此函数以备不时之需, 但主要重索引逻辑已改为 ID 驱动))";
constexpr const char *DOC_REINDEX = R"(根据 DataFrame 中的 SAMPLERATE 列(ID)进行重新索引。
如果 SAMPLERATE 不存在，则回退到基于时间戳间隔计算。

参数:
df (pd.DataFrame): 具有时间戳索引的 DataFrame

返回:
pd.DataFrame: 重新索引后的 DataFrame)";

// Uses Python's own < comparison, so the seconds value may be an int or a float.
bool less_than(py::handle a, double b) { return kv::compare(a, py::float_(b), Py_LT); }

// The folder is made relative to the working directory at call time. The function logs that
// directory first and creates the folder only when the path does not exist. It returns None.
py::object create_figures_folder() {
    py::object os = kv::global(MODULE, "os");
    // The folder name stays a Python text: on POSIX it may hold bytes that
    // are not UTF-8 (kept as surrogates), which must not stop a chart save.
    py::object line = py::str("Current working directory: ") + py::str(os.attr("getcwd")());
    kv::log_via(MODULE, kv::Level::info, line);
    if (!kv::truthy(os.attr("path").attr("exists")("figures"))) {
        os.attr("makedirs")("figures");
        kv::log_via(MODULE, kv::Level::info, "Created figures folder");
    }
    return py::none();
}

// Limits are mean ∓ multiplier × std, computed with Python operators on the returned scalars.
// Example: mean 10, std 2 and multiplier 2.0 give lower 6 and upper 14.
py::object calculate_stats(py::object df, py::object column, py::object multiplier) {
    // Each statistic is the table library's own reduction, so the record
    // carries exactly its scalars (dtype, NaN handling, divisor n - 1).
    py::object col = df[column];
    py::dict stats;
    // The dictionary keys come out in this order, followed by the two limits.
    for (const char *name : {"mean", "median", "std", "min", "max"}) stats[name] = col.attr(name)();
    py::object mean = stats["mean"], std = stats["std"];
    stats["lower_limit"] = mean - multiplier * std;
    stats["upper_limit"] = mean + multiplier * std;
    return stats;
}

// Thresholds run from the smallest unit up. For example, 45.5 s gives "45s", 90 s gives 90 // 60 =
// 1, so "1min", and 7200 s gives "2h". Anything from a day upward gives "1D" whatever its size. A
// negative spacing falls under the first test: -30 s gives "-30s".
py::object get_freq_str(py::object timedelta) {
    py::object seconds = timedelta.attr("total_seconds")();
    // int() of the seconds, written by Python, and the unit
    auto text = [](py::handle n, const char *unit) { return py::str(n) + py::str(unit); };
    if (less_than(seconds, 60)) return text(kv::int_of(seconds), "s");
    if (less_than(seconds, 3600)) return text(kv::int_of(kv::floor_divided(seconds, py::int_(60))), "min");
    if (less_than(seconds, 86400)) return text(kv::int_of(kv::floor_divided(seconds, py::int_(3600))), "h");
    return py::str("1D");
}

// Step of the grid when the SAMPLERATE code does not give one: the most
// frequent spacing of the index.
py::object spacing_freq(py::object df) {
    py::object index = df.attr("index");
    py::object spacing;
    // Fast route for a naive nanosecond index: the mode is counted without the GIL. Fewer than two
    // non-NaT times give "min", matching the empty-diffs case below. A tie or an overflowing
    // difference leaves spacing unset, so the pandas route decides.
    if (kv::is_naive_datetime_ns(index)) {
        kv::carray<int64_t> t = kv::datetime_ns(index);
        Mode mode;
        {
            py::gil_scoped_release nogil;
            mode = spacing_mode(t.data(), static_cast<std::size_t>(t.size()));
        }
        if (!mode.found) return py::str("min");
        // On a tie the table library's count order decides: ask it.
        if (mode.unique) spacing = kv::pandas().attr("Timedelta")(mode.spacing, "unit"_a = "ns");
    }
    // Handles other index kinds, and ties from the fast route, through value_counts().idxmax().
    if (!spacing) {
        py::object diffs = index.attr("to_series")().attr("diff")().attr("dropna")();
        if (kv::truthy(diffs.attr("empty"))) return py::str("min");
        spacing = diffs.attr("value_counts")().attr("idxmax")();
    }
    // Goes through the module attribute, so the Timedelta becomes a text such as "5min".
    return kv::global(MODULE, "get_freq_str")(spacing);
}

py::object reindex_df_by_interval(py::object df) {
    py::object pd = kv::global(MODULE, "pd");
    py::dict id_to_freq("02"_a = "s", "01"_a = "min", "60"_a = "h", "90"_a = "D");
    py::object my_freq = py::none();
    if (df.attr("columns").contains("SAMPLERATE")) {
        py::object rate_val = df["SAMPLERATE"].attr("iloc")[py::int_(0)];
        if (!kv::truthy(pd.attr("isna")(rate_val))) {
            // Only the first row's code is read. For example, 1.0 becomes "1.0", then "1", then
            // "01", which maps to "min". A value of 60 maps to "h". An unknown code gives None and
            // triggers the fallback below.
            py::object rate_id = py::str(rate_val).attr("strip")().attr("split")(".")[py::int_(0)].attr("zfill")(2);
            my_freq = id_to_freq.attr("get")(rate_id);
        }
    }
    if (my_freq.is_none()) {
        kv::log_via(MODULE, kv::Level::debug, "SAMPLERATE 列缺失或 ID 未识别，回退到动态计算频率");
        my_freq = spacing_freq(df);
    }

    py::object index = df.attr("index");
    // The grid starts at the earliest index time, so rows lying off that grid get no place in the
    // result.
    py::object new_index =
        pd.attr("date_range")("start"_a = index.attr("min")(), "end"_a = index.attr("max")(), "freq"_a = my_freq);

    // The table library matches the grid to the rows through a hash table;
    // for a sorted index without repeats a merge gives the same positions.
    if (kv::is_naive_datetime_ns(index) && kv::is_naive_datetime_ns(new_index) &&
        kv::has_attr(df, "_reindex_with_indexers")) {
        kv::carray<int64_t> src = kv::datetime_ns(index);
        kv::carray<int64_t> grid = kv::datetime_ns(new_index);
        const auto n = static_cast<std::size_t>(src.size()), m = static_cast<std::size_t>(grid.size());
        auto pos = kv::carray<int64_t>(static_cast<py::ssize_t>(m));
        bool usable = false, same = false;
        {
            py::gil_scoped_release nogil;
            // Only a strictly increasing index qualifies; repeats or disorder fall back to
            // df.reindex.
            usable = strictly_increasing(src.data(), n);
            if (usable) same = grid_positions(src.data(), n, grid.data(), m, pos.mutable_data());
        }
        // When the grid equals the index exactly, the merge route is skipped and df.reindex runs
        // instead. Otherwise a position of -1 marks a grid time with no row.
        if (usable && !same) {
            py::dict reindexers;
            py::list pair;
            pair.append(new_index);
            pair.append(pos);
            reindexers[py::int_(0)] = pair;
            // __finalize__ passes the source frame's metadata on to the result, as reindex does.
            return df
                .attr("_reindex_with_indexers")(reindexers, "fill_value"_a = py::none(), "copy"_a = py::none(),
                                                "allow_dups"_a = false)
                .attr("__finalize__")(df, "method"_a = "reindex");
        }
    }
    return df.attr("reindex")(new_index);
}

// Builds a dictionary whose keys keep the given order.
py::dict font(std::initializer_list<std::pair<const char *, py::object>> entries) {
    py::dict d;
    for (auto &[k, v] : entries) d[k] = v;
    return d;
}

}  // namespace

}  // namespace kv::chart_utils

// The rcParams are set once, at import, and change matplotlib's defaults for the whole process,
// not just for these charts.
KV_MODULE(chart_utils, m) {
    using namespace kv::chart_utils;
    m.attr("os") = kv::module("os");
    py::object matplotlib = kv::module("matplotlib");
    m.attr("matplotlib") = matplotlib;
    m.attr("pd") = kv::pandas();
    m.attr("logger") = kv::module("kelvoreq.journal_setup").attr("plotting_logger");

    py::object rc = matplotlib.attr("rcParams");
    // Draws minus signs as ASCII hyphens, which many CJK fonts can render.
    rc["axes.unicode_minus"] = false;
    rc["axes.spines.top"] = false;
    rc["svg.fonttype"] = "none";
    rc["axes.spines.right"] = false;
    rc["xtick.direction"] = "out";
    rc["ytick.direction"] = "out";
    rc["font.family"] = "serif";
    py::list serif;
    // Fallback order: matplotlib uses the first of these fonts it can find.
    for (const char *f : {"STSong", "SimSun", "DengXian", "Times New Roman", "serif"}) serif.append(f);
    rc["font.serif"] = serif;
    rc["font.size"] = 12;
    rc["mathtext.fontset"] = "stix";
    // Type 42 embeds TrueType fonts in PDFs, and an svg.fonttype of "none" keeps SVG text as text.
    rc["pdf.fonttype"] = 42;
    rc["axes.xmargin"] = 0.01;

    auto s = [](const char *t) { return py::object(py::str(t)); };
    auto i = [](long v) { return py::object(py::int_(v)); };
    // These dictionaries are shared module attributes, so a caller that changes one alters it for
    // every chart.
    m.attr("font_title") =
        font({{"family", s("STSong")}, {"color", s("black")}, {"weight", s("normal")}, {"size", i(11)}});
    m.attr("font_xlabel") = font({{"family", s("STSong")}, {"weight", s("normal")}, {"size", i(11)}});
    m.attr("font_unit") = font({{"family", s("STSong")}, {"weight", s("normal")}, {"size", i(11)}});
    m.attr("font_suptitle") =
        font({{"family", s("SimHei")}, {"color", s("black")}, {"weight", s("normal")}, {"size", i(16)}});
    m.attr("legend_font") = font({{"family", s("STSong")}, {"size", i(9)}});

    kv::def_function(m, "create_figures_folder", "", kv::named(create_figures_folder), DOC_CREATE_FIGURES_FOLDER);
    kv::def_function(m, "calculate_stats", "df, column='OBSVALUE', multiplier=2.0",
                     kv::named(calculate_stats, "df", "column", "multiplier"), DOC_CALCULATE_STATS);
    kv::def_function(m, "get_freq_str", "timedelta", kv::named(get_freq_str, "timedelta"), DOC_GET_FREQ_STR);
    kv::def_function(m, "reindex_df_by_interval", "df", kv::named(reindex_df_by_interval, "df"), DOC_REINDEX);
}
