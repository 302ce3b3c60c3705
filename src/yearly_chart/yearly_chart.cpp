// The annual comparison chart: one series of several years drawn as one
// group of points and one smoothed curve per calendar year over a common
// month-day axis.
//
// Each year's data (its rows in table order, its mean and its centred
// rolling mean) come from one of two routes.  The native route splits the
// rows by year in one pass over the index's int64 times and computes the
// rolling means in year_kernels.cpp, value for value as pandas does; it
// serves a nanosecond time index (naive or zone-aware) without missing
// times, a float32/float64 `OBSVALUE` column, a naive nanosecond
// `datetime_norm` column and a whole-number window.  Any other table takes
// the pandas route: a mask of the index years per year and pandas' own
// rolling mean.  The drawing is the same for both.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kv/globals.h"
#include "kv/interrupt.h"
#include "kv/logging.h"
#include "kv/module.h"
#include "kv/pandas.h"
#include "kv/parallel.h"
#include "kv/pycall.h"
#include "kv/pyfunc.h"
#include "kv/pyops.h"
#include "year_kernels.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace kv::yearly_chart {

namespace {

constexpr const char *MODULE = "kelvoreq.yearly_chart";
constexpr const char *DOC_PLOT = R"(
    绘制同年对比曲线图。
    )";

// What one year contributes to the chart.
struct YearData {
    py::object x;        // datetime_norm of the year's rows
    py::object y;        // the values drawn (centred when asked)
    py::object rolling;  // centred rolling mean of y
    py::object mean;     // mean of y, for the legend and the mean line
    py::object rolling_min;
};

struct Prepared {
    py::list years;
    std::vector<YearData> data;
    YearRuns runs;
    int64_t window = 0;
    std::size_t rows = 0;
};

template <class T>
Strided<T> strided(const py::array &a) {
    return {static_cast<const char *>(a.data()), a.ndim() ? a.strides(0) : static_cast<py::ssize_t>(sizeof(T))};
}

// Runs body(k) for k in [0, count) on a few threads.
template <class F>
void for_each_year(std::size_t count, std::size_t rows, F body) {
    kv::parallel_tasks(count, kv::threads_for(static_cast<int64_t>(rows)), body);
}

bool is_float_array(const py::array &a, int itemsize) { return a.dtype().kind() == 'f' && a.itemsize() == itemsize; }

template <class T>
void gather_years(const YearRuns &runs, const py::array &obs, const py::array &norm, std::vector<py::array> &xs,
                  std::vector<py::array> &ys) {
    const auto vals = strided<T>(obs);
    const auto dates = strided<int64_t>(norm);
    std::vector<int64_t *> xp;
    std::vector<T *> yp;
    for (std::size_t k = 0; k < runs.years.size(); ++k) {
        xp.push_back(static_cast<int64_t *>(xs[k].mutable_data()));
        yp.push_back(static_cast<T *>(ys[k].mutable_data()));
    }
    py::gil_scoped_release nogil;
    for_each_year(runs.years.size(), static_cast<std::size_t>(runs.starts.back()), [&](std::size_t k) {
        const int64_t m = runs.size(k);
        int64_t *x = xp[k];
        T *y = yp[k];
        kv::in_blocks(0, m, kv::CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
            for (int64_t j = lo; j < hi; ++j) {
                const auto r = static_cast<std::size_t>(runs.row(k, j));
                x[j] = dates[r];
                y[j] = vals[r];
            }
        });
    });
}

// The native route's years and their rows, or nothing when the table or the
// window is not one it serves (then nothing has been called on the table
// but reads).  Only the years and their rows are taken here, before the
// figure exists; the values are worked on by `finish_years` once it does.
std::optional<Prepared> native_years(py::object df, py::handle window_obj) {
    py::object pd = kv::pandas();
    py::object np = kv::numpy();
    py::object index = df.attr("index");
    if (!py::isinstance(index, pd.attr("DatetimeIndex"))) return std::nullopt;
    if (!kv::has_attr(index, "unit") || !kv::equals(index.attr("unit"), "ns")) return std::nullopt;
    if (kv::truthy(index.attr("hasnans"))) return std::nullopt;
    if (!PyLong_CheckExact(window_obj.ptr())) return std::nullopt;
    int overflow = 0;
    const long long window = PyLong_AsLongLongAndOverflow(window_obj.ptr(), &overflow);
    if (overflow || window < 1 || window > (1LL << 40)) return std::nullopt;
    py::object columns = df.attr("columns");
    if (!columns.contains("OBSVALUE") || !columns.contains("datetime_norm")) return std::nullopt;
    py::object obs_col = df["OBSVALUE"], norm_col = df["datetime_norm"];
    if (!py::isinstance(obs_col, pd.attr("Series")) || !py::isinstance(norm_col, pd.attr("Series")))
        return std::nullopt;
    if (!kv::is_naive_datetime_ns(norm_col)) return std::nullopt;
    py::object obs_dtype = obs_col.attr("dtype");
    if (!py::isinstance(obs_dtype, np.attr("dtype"))) return std::nullopt;
    py::array obs = obs_col.attr("to_numpy")();
    const bool f32 = is_float_array(obs, 4);
    if (!f32 && !is_float_array(obs, 8)) return std::nullopt;
    py::array norm = norm_col.attr("to_numpy")().attr("view")("int64");

    // The calendar year of a zone-aware index is that of its wall-clock time.
    py::object wall = index.attr("tz").is_none() ? index : index.attr("tz_localize")(py::none());
    py::array_t<int64_t> time = kv::datetime_ns(wall);
    const auto n = static_cast<std::size_t>(time.size());
    // The columns are read natively by row position: each must hold one
    // element per time, the dates as 8-byte integers (what the columns hand
    // out may be anything a caller's table gives).
    const auto rows = static_cast<py::ssize_t>(n);
    if (!kv::one_per_row(obs, rows) || !kv::one_per_row(norm, rows) || norm.dtype().kind() == 'O' ||
        norm.itemsize() != 8)
        return std::nullopt;

    Prepared out;
    out.window = window;
    out.rows = n;
    {
        const auto t = strided<int64_t>(time);
        py::gil_scoped_release nogil;
        out.runs = partition_by_year(t, n);
    }
    const YearRuns &runs = out.runs;
    const std::size_t count = runs.years.size();
    // A year that is one run of a table in ascending row order, over
    // columns without gaps between their elements, is handed over as views
    // of the columns (Matplotlib copies what it keeps); other years are
    // gathered.
    const bool views = runs.contiguous && obs.strides(0) == obs.itemsize() &&
                       norm.strides(0) == static_cast<py::ssize_t>(sizeof(int64_t));
    std::vector<py::array> xs, ys;
    for (std::size_t k = 0; k < count; ++k) {
        const py::ssize_t m = runs.size(k);
        if (views) {
            py::slice rows(runs.first[k], runs.first[k] + m, 1);
            xs.push_back(norm[rows]);
            ys.push_back(obs[rows]);
        } else {
            xs.push_back(kv::carray<int64_t>(m));
            ys.push_back(py::array(obs.dtype(), std::vector<py::ssize_t>{m}));
        }
    }
    if (!views) {
        if (f32)
            gather_years<float>(runs, obs, norm, xs, ys);
        else
            gather_years<double>(runs, obs, norm, xs, ys);
    }
    for (std::size_t k = 0; k < count; ++k) {
        YearData d;
        d.x = xs[k].attr("view")("datetime64[ns]");
        d.y = ys[k];
        out.years.append(py::int_(runs.years[k]));
        out.data.push_back(std::move(d));
    }
    return out;
}

// `y - mean` as pandas' arithmetic does it: NumPy's operation with its
// floating-point warnings silenced (inf - inf is NaN without a word).
py::object subtract_quietly(py::object y, py::object mean) {
    py::object quiet = kv::numpy().attr("errstate")("all"_a = "ignore");
    quiet.attr("__enter__")();
    py::object out;
    try {
        out = y - mean;
    } catch (py::error_already_set &e) {
        quiet.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    return out;
}

// The native route's values, once the figure exists: each year centred when
// asked (the switch read for every year, as the chart's loop reads it), its
// mean, and its centred rolling mean with the lowest value of that.
void finish_years(Prepared &p, py::handle subtract_mean) {
    py::object pd = kv::pandas();
    py::object np = kv::numpy();
    const std::size_t count = p.data.size();
    // Means through pandas' own reduction, and the centring as pandas'
    // subtraction does it, so both are its very numbers and dtypes.
    for (std::size_t k = 0; k < count; ++k) {
        YearData &d = p.data[k];
        if (kv::truthy(subtract_mean)) {
            py::object mean_val = pd.attr("Series")(d.y).attr("mean")();
            d.y = subtract_quietly(d.y, mean_val);
        }
        d.mean = pd.attr("Series")(d.y).attr("mean")();
    }

    // The rolling means read each year's values as one block of float32 or
    // float64 (which they are, but for a NumPy subtraction of an unusual
    // result; then a float64 copy is read, as pandas reads them).
    std::vector<py::array> blocks, rolls;
    std::vector<const void *> yp;
    std::vector<bool> yf32;
    std::vector<double *> rp;
    for (std::size_t k = 0; k < count; ++k) {
        py::array y = p.data[k].y;
        if (!(y.flags() & py::array::c_style) || !(is_float_array(y, 4) || is_float_array(y, 8)))
            y = np.attr("ascontiguousarray")(y, "dtype"_a = "float64");
        blocks.push_back(y);
        yp.push_back(y.data());
        yf32.push_back(is_float_array(y, 4));
        rolls.push_back(kv::carray<double>(p.runs.size(k)));
        rp.push_back(static_cast<double *>(rolls[k].mutable_data()));
    }
    std::vector<double> mins(count);
    {
        const YearRuns &runs = p.runs;
        const int64_t window = p.window;
        py::gil_scoped_release nogil;
        for_each_year(count, p.rows, [&](std::size_t k) {
            const auto m = static_cast<std::size_t>(runs.size(k));
            if (yf32[k])
                centred_rolling_mean(static_cast<const float *>(yp[k]), m, window, rp[k]);
            else
                centred_rolling_mean(static_cast<const double *>(yp[k]), m, window, rp[k]);
            mins[k] = nan_min(rp[k], m);
        });
    }
    for (std::size_t k = 0; k < count; ++k) {
        p.data[k].rolling = rolls[k];
        p.data[k].rolling_min = py::float_(mins[k]);
    }
}

// The pandas route for one year: the rows whose index year equals it, or
// nothing when there are none.
std::optional<YearData> pandas_year(py::object df, py::handle year, py::handle subtract_mean,
                                    py::handle rolling_window) {
    py::object mask = kv::compared(df.attr("index").attr("year"), year, Py_EQ);
    py::object df_year = df[mask];
    if (py::len(df_year) == 0) return std::nullopt;
    YearData d;
    py::object y_data = df_year["OBSVALUE"];
    if (kv::truthy(subtract_mean)) {
        py::object mean_val = y_data.attr("mean")();
        y_data = y_data - mean_val;
    }
    d.mean = y_data.attr("mean")();
    d.x = df_year["datetime_norm"];
    d.y = y_data;
    return d;
}

py::object plot_annual_comparison(py::object df, py::object output_file, py::object subtract_mean, py::object invert_y,
                                  py::object y_label, py::object dpi, py::object figsize, py::object grid,
                                  py::object y_axis_format, py::object station_name, py::object direction,
                                  py::object rolling_window) {
    kv::global(MODULE, "create_figures_folder")();
    if (!df.attr("columns").contains("datetime_norm"))
        df = kv::global(MODULE, "psp").attr("create_normalized_dates")(df);

    std::optional<Prepared> native = native_years(df, rolling_window);
    py::list years =
        native ? native->years : py::list(kv::builtin("sorted")(df.attr("index").attr("year").attr("unique")()));

    py::object plt = kv::global(MODULE, "plt");
    py::tuple figure = kv::unpack(plt.attr("subplots")("figsize"_a = figsize), 2);
    py::object fig = figure[0], ax = figure[1];

    const std::size_t n = py::len(years);
    py::object cmap = plt.attr("cm").attr("viridis");
    py::list colors;
    for (std::size_t i = 0; i < n; ++i)
        colors.append(cmap(py::float_(static_cast<double>(i) / static_cast<double>(n))));
    if (native) finish_years(*native, subtract_mean);

    py::list all_means;
    for (std::size_t i = 0; i < n; ++i) {
        py::object year = years[i];
        std::optional<YearData> d;
        if (native)
            d = native->data[i];
        else
            d = pandas_year(df, year, subtract_mean, rolling_window);
        if (!d) continue;
        all_means.append(d->mean);
        py::object color = colors[i % py::len(colors)];
        py::object x = native ? d->x : d->x.attr("to_numpy")();
        py::object y = native ? d->y : d->y.attr("to_numpy")();
        ax.attr("scatter")(x, y, "s"_a = 10, "color"_a = color, "alpha"_a = 0.3, "label"_a = py::none());
        if (!native) {
            d->rolling = d->y.attr("rolling")("window"_a = rolling_window, "center"_a = true).attr("mean")();
        }
        py::object rolling = native ? d->rolling : d->rolling.attr("to_numpy")();
        py::object label = py::str("{} (Mean: {:.2f})").format(year, d->mean);
        ax.attr("plot")(x, rolling, "label"_a = label, "color"_a = color, "linewidth"_a = 2.0, "alpha"_a = 0.9);
        if (i == n - 1) {
            py::object low = native ? d->rolling_min : d->rolling.attr("min")();
            ax.attr("fill_between")(x, rolling, low, "color"_a = color, "alpha"_a = 0.1);
        }
    }

    if (kv::truthy(invert_y)) ax.attr("invert_yaxis")();

    py::object title_text;
    if (kv::truthy(station_name) || kv::truthy(direction))
        title_text = py::str(station_name) + py::str(direction) + py::str("同年对比");
    else
        title_text = py::str("同年对比曲线");
    ax.attr("set_title")(title_text, "fontdict"_a = kv::global(MODULE, "font_title"), "pad"_a = 15);
    ax.attr("set_xlabel")("日期 (月-日)", "fontdict"_a = kv::global(MODULE, "font_xlabel"), "labelpad"_a = 10);
    ax.attr("set_ylabel")(y_label, "fontdict"_a = kv::global(MODULE, "font_unit"), "labelpad"_a = 10);

    py::object current_time = kv::global(MODULE, "datetime").attr("now")().attr("strftime")("%Y-%m-%d %H:%M");
    plt.attr("figtext")(0.99, 0.01, py::str("Generated: ") + current_time, "ha"_a = "right", "fontsize"_a = 8,
                        "style"_a = "italic", "alpha"_a = 0.5);

    py::object overall_mean = kv::global(MODULE, "np").attr("mean")(all_means);
    ax.attr("axhline")("y"_a = overall_mean, "color"_a = "red", "linestyle"_a = "--", "alpha"_a = 0.6,
                       "linewidth"_a = 1);

    py::object mdates = kv::global(MODULE, "mdates");
    ax.attr("xaxis").attr("set_major_formatter")(mdates.attr("DateFormatter")("%m-%d"));
    ax.attr("xaxis").attr("set_major_locator")(mdates.attr("MonthLocator")());
    plt.attr("xticks")("rotation"_a = 45, "ha"_a = "right");
    if (kv::truthy(y_axis_format))
        ax.attr("yaxis").attr("set_major_formatter")(plt.attr("FuncFormatter")(y_axis_format));
    ax.attr("legend")("title"_a = "年份 (年平均值)", "loc"_a = "upper left",
                      "prop"_a = kv::global(MODULE, "legend_font"), "framealpha"_a = 0.8);
    if (kv::truthy(grid)) ax.attr("grid")(true, "linestyle"_a = "--", "alpha"_a = 0.3);
    plt.attr("tight_layout")();

    try {
        if (!kv::truthy(output_file.attr("startswith")("./figures/")))
            output_file = py::str("./figures/") + output_file;
        fig.attr("savefig")(output_file, "dpi"_a = dpi, "bbox_inches"_a = "tight");
        kv::log_via(MODULE, kv::Level::info, py::str("Annual comparison chart saved as: ") + py::str(output_file));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        kv::log_via(MODULE, kv::Level::error, py::str("Error saving chart: ") + py::str(e.value()));
    }
    return py::make_tuple(fig, ax);
}

}  // namespace

}  // namespace kv::yearly_chart

KV_MODULE(yearly_chart, m) {
    using namespace kv::yearly_chart;
    m.attr("datetime") = kv::module("datetime").attr("datetime");
    m.attr("mdates") = kv::module("matplotlib.dates");
    m.attr("plt") = kv::module("matplotlib.pyplot");
    m.attr("np") = kv::numpy();
    m.attr("psp") = kv::module("kelvoreq.postprocessing");
    m.attr("logger") = kv::module("kelvoreq.journal_setup").attr("plotting_logger");
    py::module_ chart_utils = kv::module("kelvoreq.chart_utils");
    for (const char *name : {"create_figures_folder", "font_title", "font_unit", "font_xlabel", "legend_font"})
        m.attr(name) = chart_utils.attr(name);

    kv::def_function(
        m, "plot_annual_comparison",
        "df, output_file='Annual_Comparison.png', subtract_mean=False, invert_y=False, "
        "y_label='Observation Value', dpi=300, figsize=(12, 8), grid=True, y_axis_format=None, "
        "station_name='', direction='', rolling_window=5",
        kv::named(plot_annual_comparison, "df", "output_file", "subtract_mean", "invert_y", "y_label", "dpi", "figsize",
                  "grid", "y_axis_format", "station_name", "direction", "rolling_window"),
        DOC_PLOT);
}
