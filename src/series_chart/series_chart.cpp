// The time-series plotter: the module's top level and the class TSPlotter,
// assembled operation by operation in its source order.  The chart
// operations in files of their own join the class at their places.
#include <pybind11/pybind11.h>

#include <string>

#include "grouping.h"
#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/module.h"
#include "kv/pandas.h"
#include "kv/pycall.h"
#include "kv/pyfunc.h"
#include "kv/pyops.h"
#include "panel_axes.h"
#include "panel_data.h"
#include "plotter.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace kv::series_chart {

namespace {

// Chinese docstrings of the class and its methods, handed to the ClassBuilder calls at the bottom
// of the file.
constexpr const char *DOC_CLASS = R"(
    时间序列绘图类，提供灵活的绘图功能
    )";
constexpr const char *DOC_INIT = R"(初始化绘图器

参数:
conn: 数据库连接对象
mean_color: 均值线颜色
std_color: 标准差线颜色
mean_linestyle: 均值线线型
std_linestyle: 标准差线线型
mean_alpha: 均值线透明度
std_alpha: 标准差线透明度
mean_linewidth: 均值线线宽
std_linewidth: 标准差线线宽)";
constexpr const char *DOC_PROCESS_DATA = R"(处理时间序列数据)";
constexpr const char *DOC_GET_PLOT_TYPE = R"(获取指定索引的绘图类型)";
constexpr const char *DOC_SETUP_AXIS = R"(配置坐标轴)";
constexpr const char *DOC_ADD_STATISTICS = R"(添加统计信息到图中)";
constexpr const char *DOC_ADD_ANNOTATIONS = R"(添加注释到图中)";
constexpr const char *DOC_ADD_SECONDARY_DATA = R"(
        在图表上添加第二Y轴数据（如地震数据）
        )";
constexpr const char *DOC_SAVE_FIGURE = R"(保存图像)";
constexpr const char *DOC_PLOT = R"(绘制时间序列图)";
constexpr const char *DOC_SET_STATS_STYLE = R"(更新统计线样式设置)";

// Keeps the connection, takes the stations, points and items tables from tsf.timeseries_info with
// the metadata cache options, and gathers the eight style arguments into the stats_style dict;
// set_stats_style later edits only these eight keys.
py::object init(py::object self, py::object conn, py::object mean_color, py::object std_color,
                py::object mean_linestyle, py::object std_linestyle, py::object mean_alpha, py::object std_alpha,
                py::object mean_linewidth, py::object std_linewidth, py::object metadata_dir,
                py::object refresh_metadata) {
    py::setattr(self, "conn", conn);
    py::object triple =
        kv::global(MODULE, "tsf")
            .attr("timeseries_info")(conn, "cache_dir"_a = metadata_dir, "refresh_cache"_a = refresh_metadata);
    // The result is taken as three tables, in the order stations, points, items.
    py::tuple tables = kv::unpack(triple, 3);
    py::setattr(self, "stations_table", tables[0]);
    py::setattr(self, "points_table", tables[1]);
    py::setattr(self, "items_table", tables[2]);
    py::dict style;
    style["mean_color"] = mean_color;
    style["std_color"] = std_color;
    style["mean_linestyle"] = mean_linestyle;
    style["std_linestyle"] = std_linestyle;
    style["mean_alpha"] = mean_alpha;
    style["std_alpha"] = std_alpha;
    style["mean_linewidth"] = mean_linewidth;
    style["std_linewidth"] = std_linewidth;
    py::setattr(self, "stats_style", style);
    return py::none();
}

// Works on a new dict, so the caller's mapping is left unchanged; only remove_peaks_steps is
// dropped, with a warning, and every other key is passed on to the plotting call.
py::object sanitize_plot_kwargs(py::object /*self*/, py::object kwargs) {
    py::object options = kv::builtin("dict")(kwargs);
    py::str key("remove_peaks_steps");
    if (options.contains(key)) {
        options.attr("__delitem__")(key);
        kv::log_via(MODULE, kv::Level::warning,
                    "remove_peaks_steps is not a matplotlib plotting option; the value was ignored.");
    }
    return options;
}

// The kind for panel `index` is plot_types[index] when plot_types is a list and index is below its
// length, and plot_type otherwise. Example: plot_types ['line', 'stem'] gives 'stem' for index 1
// and plot_type for index 2; a tuple of kinds is ignored.
py::object get_plot_type(py::object /*self*/, py::object index, py::object plot_type, py::object plot_types) {
    // len() as the interpreter takes it: a list subclass may count its own way.
    if (!plot_types.is_none() && PyList_Check(plot_types.ptr()) &&
        kv::compare(index, kv::builtin("len")(plot_types), Py_LT))
        return plot_types[index];
    return plot_type;
}

// create_figures_folder runs first, so the folder exists before resolve and savefig use it.
py::object save_figure(py::object /*self*/, py::object fig, py::object filename, py::object format, py::object dpi) {
    kv::global(MODULE, "create_figures_folder")();
    // Example: filename 'S1_P2' and format 'png' give './figures/S1_P2.png'.
    py::str name = joined(filename, ".", format);
    py::str path = joined("./figures/", name);
    // The name comes from data codes and caller texts: it must not lead the
    // image out of the figures folder (a sub-folder inside it is fine).
    py::object Path = kv::module("pathlib").attr("Path");
    py::object folder = Path("figures").attr("resolve")();
    py::object target = Path(path).attr("resolve")();
    // A name such as '../x' resolves outside the figures folder, and a name that resolves to the
    // folder itself is refused as well; both raise ValueError before anything is written.
    if (kv::equals(target, folder) || !kv::truthy(target.attr("is_relative_to")(folder)))
        kv::raise(PyExc_ValueError, joined("Figure path leaves the figures folder: ", path));
    fig.attr("savefig")(path, "dpi"_a = dpi, "bbox_inches"_a = "tight");
    // Closing through pyplot drops the figure from pyplot's list of open figures once it is saved.
    kv::global(MODULE, "plt").attr("close")(fig);
    kv::log_via(MODULE, kv::Level::info, joined("Figure ", name, " has been saved to current folder."));
    return py::none();
}

// Dispatches on groupby without regard to case: 'Item' calls plot_by_items and 'station' calls
// plot_by_stations. The method is looked up on self, so a subclass's override runs, and it gets
// ts, the three label arguments and every extra keyword. Any other groupby is logged as an error
// and gives (None, None), the same shape as a chart's (fig, ax).
py::object plot(py::object self, py::object ts, py::object groupby, py::object prefix, py::object fig_label,
                py::object xlabel, py::dict kwargs) {
    const char *chart = nullptr;
    // groupby.lower() is called before any comparison, so groupby must be an object with a lower()
    // method.
    if (kv::equals(groupby.attr("lower")(), "item"))
        chart = "plot_by_items";
    else if (kv::equals(groupby.attr("lower")(), "station"))
        chart = "plot_by_stations";
    if (!chart) {
        kv::log_via(MODULE, kv::Level::error, joined("不支持的分组方式: ", groupby));
        return py::make_tuple(py::none(), py::none());
    }
    py::dict named("prefix"_a = prefix, "fig_label"_a = fig_label, "xlabel"_a = xlabel);
    return kv::call_spread(self.attr(chart), py::make_tuple(ts), named, kwargs);
}

py::object set_stats_style(py::object self, py::dict kwargs) {
    // Over the items as they were when the call began, each held while the
    // style (any mapping the plotter holds) runs Python code on it.
    py::list items = kv::owned(PyMapping_Items(kwargs.ptr()));
    // The style is read anew for each item, so each name is checked against whatever stats_style
    // holds at that moment; unknown names are logged and skipped, never added.
    for (py::handle item : items) {
        py::object name = item[py::int_(0)], value = item[py::int_(1)];
        py::object style = self.attr("stats_style");
        if (style.contains(name))
            style[name] = value;
        else
            kv::log_via(MODULE, kv::Level::warning, joined("未知的统计线样式参数: ", name));
    }
    return py::none();
}

}  // namespace

}  // namespace kv::series_chart

// The module globals that the operations read through kv::global(MODULE, ...) are set before the
// class is built; they include plt, pd, tsf and the chart_utils helpers.
KV_MODULE(series_chart, m) {
    using namespace kv::series_chart;
    m.attr("plt") = kv::module("matplotlib.pyplot");
    m.attr("mdates") = kv::module("matplotlib.dates");
    m.attr("np") = kv::numpy();
    m.attr("pd") = kv::pandas();
    m.attr("tsf") = kv::module("kelvoreq.fetching");
    m.attr("kp") = kv::module("kelvoreq.kp");
    m.attr("logger") = kv::module("kelvoreq.journal_setup").attr("plotting_logger");
    py::module_ cu = kv::module("kelvoreq.chart_utils");
    for (const char *name : {"calculate_stats", "create_figures_folder", "font_title", "font_unit", "font_xlabel",
                             "reindex_df_by_interval"})
        m.attr(name) = cu.attr(name);

    // Methods are added in source order, and the operations from other files join at their places
    // through the add_ functions declared in plotter.h.
    kv::ClassBuilder cls(m, "TSPlotter", DOC_CLASS);
    cls.method(
        "__init__",
        "self, conn=None, mean_color='r', std_color='gray', mean_linestyle='--', std_linestyle=':', "
        "mean_alpha=0.7, std_alpha=0.5, mean_linewidth=1.0, std_linewidth=1.0, metadata_dir=None, "
        "refresh_metadata=False",
        kv::named(init, "self", "conn", "mean_color", "std_color", "mean_linestyle", "std_linestyle", "mean_alpha",
                  "std_alpha", "mean_linewidth", "std_linewidth", "metadata_dir", "refresh_metadata"),
        DOC_INIT);
    // _process_data is registered here with its docstring; process_panel reaches it through self,
    // so an override on a subclass is the one used.
    add_process_data(cls, DOC_PROCESS_DATA);
    cls.method("_sanitize_plot_kwargs", "self, kwargs", kv::named(sanitize_plot_kwargs, "self", "kwargs"));
    add_prepare_kp(cls);
    add_draw_kp(cls);
    cls.method("_get_plot_type", "self, index, plot_type, plot_types=None",
               kv::named(get_plot_type, "self", "index", "plot_type", "plot_types"), DOC_GET_PLOT_TYPE);
    cls.method("_setup_axis", "self, ax, title, unit=None, y_ticks=None, invert_y=False, xlabel=''",
               kv::named(setup_axis, "self", "ax", "title", "unit", "y_ticks", "invert_y", "xlabel"), DOC_SETUP_AXIS);
    cls.method("_add_statistics", "self, ax, data, show_mean=False, show_std=False, multiplier=2.0",
               kv::named(add_statistics, "self", "ax", "data", "show_mean", "show_std", "multiplier"),
               DOC_ADD_STATISTICS);
    cls.method("_add_annotations", "self, ax, annotations=None",
               kv::named(add_annotations, "self", "ax", "annotations"), DOC_ADD_ANNOTATIONS);
    cls.method("_add_secondary_data",
               "self, ax, secondary_data, color='red', marker='o', label='地震', alpha=0.7, size_multiplier=5",
               kv::named(add_secondary_data, "self", "ax", "secondary_data", "color", "marker", "label", "alpha",
                         "size_multiplier"),
               DOC_ADD_SECONDARY_DATA);
    cls.method("_save_figure", "self, fig, filename, format='png', dpi=300",
               kv::named(save_figure, "self", "fig", "filename", "format", "dpi"), DOC_SAVE_FIGURE);
    cls.method("plot", "self, ts, groupby='item', prefix='', fig_label='', xlabel='', **kwargs",
               kv::named(plot, "self", "ts", "groupby", "prefix", "fig_label", "xlabel", "kwargs"), DOC_PLOT);
    add_plot_by_items(cls);
    add_plot_by_stations(cls);
    cls.method("set_stats_style", "self, **kwargs", kv::named(set_stats_style, "self", "kwargs"), DOC_SET_STATS_STYLE);
    // finish() comes after the last method is added, and GroupingIndex::bind runs after the class
    // is complete.
    cls.finish();
    GroupingIndex::bind();
}
