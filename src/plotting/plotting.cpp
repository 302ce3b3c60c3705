// The public face of the chart side: the chart helpers and font
// dictionaries of chart_utils, the annual comparison chart and the plotter
// class re-exported as the very same objects, and the compatibility
// functions plot_by_items and plot_by_stations, which build a new plotter
// (through the module's own `TSPlotter`, read at call time) on every call.
#include <pybind11/pybind11.h>

#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/module.h"
#include "kv/pyfunc.h"
#include "kv/pyops.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace kv::plotting {

namespace {

constexpr const char *MODULE = "kelvoreq.plotting";
constexpr const char *DOC_COMPAT = R"(向后兼容的函数，使用 TSPlotter 类实现。)";

constexpr const char *PARAMS_BY_ITEMS =
    "ts, conn=None, prefix='', set_zero=True, fig_label='', number_of_subplots=7, invert_y=False, my_reindex=False, "
    "fig_height=1.5, plot_type='line', plot_types=None, xlabel='', metadata_dir=None, refresh_metadata=False, "
    "show_kp=False, kp_data=None, time_timezone='Asia/Shanghai', **kwargs";
constexpr const char *PARAMS_BY_STATIONS =
    "ts, conn=None, prefix='', set_zero=True, fig_label='', daily_mean_values=False, invert_y=False, "
    "figure_format='png', my_reindex=False, fig_height=1.5, rainfall=None, plot_type='line', plot_types=None, "
    "xlabel='', metadata_dir=None, refresh_metadata=False, show_kp=False, kp_data=None, "
    "time_timezone='Asia/Shanghai', **kwargs";

// Builds the plotter with blue mean lines and green deviation lines and
// runs its chart operation `operation` with `positional` (after the table),
// the four shared keywords and the caller's further keywords.
py::object forward(const char *operation, py::object conn, py::object metadata_dir, py::object refresh_metadata,
                   py::tuple positional, py::object xlabel, py::object show_kp, py::object kp_data,
                   py::object time_timezone, py::dict kwargs) {
    py::object plotter =
        kv::global(MODULE, "TSPlotter")(conn, "metadata_dir"_a = metadata_dir, "refresh_metadata"_a = refresh_metadata);
    plotter.attr("set_stats_style")("mean_color"_a = "blue", "std_color"_a = "green");
    py::dict keywords("xlabel"_a = xlabel, "show_kp"_a = show_kp, "kp_data"_a = kp_data,
                      "time_timezone"_a = time_timezone);
    // dict.update: each item is held while it is inserted (a key's hash or
    // == may run Python code).
    if (PyDict_Update(keywords.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
    return kv::owned(PyObject_Call(plotter.attr(operation).ptr(), positional.ptr(), keywords.ptr()));
}

// The plotter's plot_by_items takes `my_reindex` as its `reindex`, by position.
py::object plot_by_items(py::object ts, py::object conn, py::object prefix, py::object set_zero, py::object fig_label,
                         py::object number_of_subplots, py::object invert_y, py::object my_reindex,
                         py::object fig_height, py::object plot_type, py::object plot_types, py::object xlabel,
                         py::object metadata_dir, py::object refresh_metadata, py::object show_kp, py::object kp_data,
                         py::object time_timezone, py::dict kwargs) {
    py::tuple positional = py::make_tuple(ts, prefix, set_zero, fig_label, number_of_subplots, invert_y, my_reindex,
                                          fig_height, plot_type, plot_types);
    return forward("plot_by_items", conn, metadata_dir, refresh_metadata, positional, xlabel, show_kp, kp_data,
                   time_timezone, kwargs);
}

// The plotter's plot_by_stations takes `my_reindex` as its `reindex`, by
// position.
py::object plot_by_stations(py::object ts, py::object conn, py::object prefix, py::object set_zero,
                            py::object fig_label, py::object daily_mean_values, py::object invert_y,
                            py::object figure_format, py::object my_reindex, py::object fig_height, py::object rainfall,
                            py::object plot_type, py::object plot_types, py::object xlabel, py::object metadata_dir,
                            py::object refresh_metadata, py::object show_kp, py::object kp_data,
                            py::object time_timezone, py::dict kwargs) {
    py::tuple positional = py::make_tuple(ts, prefix, set_zero, fig_label, daily_mean_values, invert_y, figure_format,
                                          my_reindex, fig_height, rainfall, plot_type, plot_types);
    return forward("plot_by_stations", conn, metadata_dir, refresh_metadata, positional, xlabel, show_kp, kp_data,
                   time_timezone, kwargs);
}

}  // namespace

}  // namespace kv::plotting

KV_MODULE(plotting, m) {
    using namespace kv::plotting;
    m.attr("plot_annual_comparison") = kv::module("kelvoreq.yearly_chart").attr("plot_annual_comparison");
    py::module_ chart_utils = kv::module("kelvoreq.chart_utils");
    for (const char *name : {"calculate_stats", "create_figures_folder", "font_suptitle", "font_title", "font_unit",
                             "font_xlabel", "get_freq_str", "legend_font", "reindex_df_by_interval"})
        m.attr(name) = chart_utils.attr(name);
    m.attr("TSPlotter") = kv::module("kelvoreq.series_chart").attr("TSPlotter");

    kv::def_function(m, "plot_by_items", PARAMS_BY_ITEMS,
                     kv::named(plot_by_items, "ts", "conn", "prefix", "set_zero", "fig_label", "number_of_subplots",
                               "invert_y", "my_reindex", "fig_height", "plot_type", "plot_types", "xlabel",
                               "metadata_dir", "refresh_metadata", "show_kp", "kp_data", "time_timezone", "kwargs"),
                     DOC_COMPAT);
    kv::def_function(
        m, "plot_by_stations", PARAMS_BY_STATIONS,
        kv::named(plot_by_stations, "ts", "conn", "prefix", "set_zero", "fig_label", "daily_mean_values", "invert_y",
                  "figure_format", "my_reindex", "fig_height", "rainfall", "plot_type", "plot_types", "xlabel",
                  "metadata_dir", "refresh_metadata", "show_kp", "kp_data", "time_timezone", "kwargs"),
        DOC_COMPAT);

    py::list all;
    for (const char *name : {"TSPlotter", "calculate_stats", "create_figures_folder", "font_suptitle", "font_title",
                             "font_unit", "font_xlabel", "get_freq_str", "legend_font", "plot_annual_comparison",
                             "plot_by_items", "plot_by_stations", "reindex_df_by_interval"})
        all.append(name);
    m.attr("__all__") = all;
}
