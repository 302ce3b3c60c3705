// The time-series plotter: the module's top level and the class TSPlotter,
// assembled operation by operation in its source order.  The chart
// operations in files of their own join the class at their places.
#include <pybind11/pybind11.h>

#include <string>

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

constexpr const char *DOC_CLASS = "\n    时间序列绘图类，提供灵活的绘图功能\n    ";
constexpr const char *DOC_INIT =
    "初始化绘图器\n"
    "\n"
    "参数:\n"
    "conn: 数据库连接对象\n"
    "mean_color: 均值线颜色\n"
    "std_color: 标准差线颜色\n"
    "mean_linestyle: 均值线线型\n"
    "std_linestyle: 标准差线线型\n"
    "mean_alpha: 均值线透明度\n"
    "std_alpha: 标准差线透明度\n"
    "mean_linewidth: 均值线线宽\n"
    "std_linewidth: 标准差线线宽";
constexpr const char *DOC_PROCESS_DATA = "处理时间序列数据";
constexpr const char *DOC_GET_PLOT_TYPE = "获取指定索引的绘图类型";
constexpr const char *DOC_SETUP_AXIS = "配置坐标轴";
constexpr const char *DOC_ADD_STATISTICS = "添加统计信息到图中";
constexpr const char *DOC_ADD_ANNOTATIONS = "添加注释到图中";
constexpr const char *DOC_ADD_SECONDARY_DATA = "\n        在图表上添加第二Y轴数据（如地震数据）\n        ";
constexpr const char *DOC_SAVE_FIGURE = "保存图像";
constexpr const char *DOC_PLOT = "绘制时间序列图";
constexpr const char *DOC_SET_STATS_STYLE = "更新统计线样式设置";

constexpr const char *STYLE_KEYS[] = {"mean_color",     "std_color",      "mean_linestyle", "std_linestyle",
                                      "mean_alpha",     "std_alpha",      "mean_linewidth", "std_linewidth"};


py::object init(py::args a) {
    py::object self = a[0];
    py::setattr(self, "conn", a[1]);
    py::object triple = kv::global(MODULE, "tsf").attr("timeseries_info")(a[1], "cache_dir"_a = a[10], "refresh_cache"_a = a[11]);
    py::tuple tables = kv::unpack(triple, 3);
    py::setattr(self, "stations_table", tables[0]);
    py::setattr(self, "points_table", tables[1]);
    py::setattr(self, "items_table", tables[2]);
    py::dict style;
    for (int i = 0; i < 8; ++i) style[STYLE_KEYS[i]] = a[2 + i];
    py::setattr(self, "stats_style", style);
    return py::none();
}

py::object sanitize_plot_kwargs(py::handle kwargs) {
    py::object options = py::module_::import("builtins").attr("dict")(kwargs);
    py::str key("remove_peaks_steps");
    if (options.contains(key)) {
        options.attr("__delitem__")(key);
        kv::log_via(MODULE, kv::Level::warning,
                    "remove_peaks_steps is not a matplotlib plotting option; the value was ignored.");
    }
    return options;
}

py::object get_plot_type(py::handle index, py::handle plot_type, py::handle plot_types) {
    if (!plot_types.is_none() && PyList_Check(plot_types.ptr()) &&
        kv::compare(index, py::int_(PyList_GET_SIZE(plot_types.ptr())), Py_LT))
        return plot_types[index];
    return py::reinterpret_borrow<py::object>(plot_type);
}

py::object save_figure(py::handle fig, py::handle filename, py::handle format, py::handle dpi) {
    kv::global(MODULE, "create_figures_folder")();
    py::str name = py::str(filename) + py::str(".") + py::str(format);
    py::str path = py::str("./figures/") + name;
    // The name comes from data codes and caller texts: it must not lead the
    // image out of the figures folder (a sub-folder inside it is fine).
    py::object Path = py::module_::import("pathlib").attr("Path");
    py::object folder = Path("figures").attr("resolve")();
    py::object target = Path(path).attr("resolve")();
    if (kv::equals(target, folder) || !kv::truthy(target.attr("is_relative_to")(folder))) {
        py::object message = py::str("Figure path leaves the figures folder: ") + path;
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
    fig.attr("savefig")(path, "dpi"_a = dpi, "bbox_inches"_a = "tight");
    kv::global(MODULE, "plt").attr("close")(fig);
    kv::global(MODULE, "logger").attr("info")(py::str("Figure ") + name + py::str(" has been saved to current folder."));
    return py::none();
}

py::object plot(py::handle self, py::handle ts, py::handle groupby, py::handle prefix, py::handle fig_label,
                py::handle xlabel, py::dict kwargs) {
    const char *chart = nullptr;
    if (kv::equals(groupby.attr("lower")(), "item"))
        chart = "plot_by_items";
    else if (kv::equals(groupby.attr("lower")(), "station"))
        chart = "plot_by_stations";
    if (!chart) {
        kv::global(MODULE, "logger").attr("error")(py::str("不支持的分组方式: ") + py::str(groupby));
        return py::make_tuple(py::none(), py::none());
    }
    py::dict named("prefix"_a = prefix, "fig_label"_a = fig_label, "xlabel"_a = xlabel);
    return kv::call_spread(self.attr(chart), py::make_tuple(ts), named, kwargs);
}

py::object set_stats_style(py::handle self, py::dict kwargs) {
    for (auto [name, value] : kwargs) {
        py::object style = self.attr("stats_style");
        if (style.contains(name))
            style[name] = value;
        else
            kv::global(MODULE, "logger").attr("warning")(py::str("未知的统计线样式参数: ") + py::str(name));
    }
    return py::none();
}

}  // namespace

}  // namespace kv::series_chart

KV_MODULE(series_chart, m) {
    using namespace kv::series_chart;
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    m.attr("mdates") = py::module_::import("matplotlib.dates");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("tsf") = py::module_::import("kelvoreq.fetching");
    m.attr("kp") = py::module_::import("kelvoreq.kp");
    m.attr("logger") = py::module_::import("kelvoreq.journal_setup").attr("plotting_logger");
    py::module_ cu = py::module_::import("kelvoreq.chart_utils");
    for (const char *name : {"calculate_stats", "create_figures_folder", "font_title", "font_unit", "font_xlabel",
                             "reindex_df_by_interval"})
        m.attr(name) = cu.attr(name);

    kv::ClassBuilder cls(m, "TSPlotter", DOC_CLASS);
    cls.method("__init__",
               "self, conn=None, mean_color='r', std_color='gray', mean_linestyle='--', std_linestyle=':', "
               "mean_alpha=0.7, std_alpha=0.5, mean_linewidth=1.0, std_linewidth=1.0, metadata_dir=None, "
               "refresh_metadata=False",
               init, DOC_INIT);
    add_process_data(cls, DOC_PROCESS_DATA);
    cls.method("_sanitize_plot_kwargs", "self, kwargs", [](py::args a) { return sanitize_plot_kwargs(a[1]); });
    add_prepare_kp(cls);
    add_draw_kp(cls);
    cls.method("_get_plot_type", "self, index, plot_type, plot_types=None",
               [](py::args a) { return get_plot_type(a[1], a[2], a[3]); }, DOC_GET_PLOT_TYPE);
    cls.method("_setup_axis", "self, ax, title, unit=None, y_ticks=None, invert_y=False, xlabel=''",
               [](py::args a) { return setup_axis(a[1], a[2], a[3], a[4], a[5], a[6]); }, DOC_SETUP_AXIS);
    cls.method("_add_statistics", "self, ax, data, show_mean=False, show_std=False, multiplier=2.0",
               [](py::args a) { return add_statistics(a[0], a[1], a[2], a[3], a[4], a[5]); }, DOC_ADD_STATISTICS);
    cls.method("_add_annotations", "self, ax, annotations=None",
               [](py::args a) { return add_annotations(a[1], a[2]); }, DOC_ADD_ANNOTATIONS);
    cls.method("_add_secondary_data",
               "self, ax, secondary_data, color='red', marker='o', label='地震', alpha=0.7, size_multiplier=5",
               [](py::args a) { return add_secondary_data(a[1], a[2], a[3], a[4], a[5], a[6]); },
               DOC_ADD_SECONDARY_DATA);
    cls.method("_save_figure", "self, fig, filename, format='png', dpi=300",
               [](py::args a) { return save_figure(a[1], a[2], a[3], a[4]); }, DOC_SAVE_FIGURE);
    cls.method("plot", "self, ts, groupby='item', prefix='', fig_label='', xlabel='', **kwargs",
               [](py::args a) { return plot(a[0], a[1], a[2], a[3], a[4], a[5], a[6].cast<py::dict>()); },
               DOC_PLOT);
    add_plot_by_items(cls);
    add_plot_by_stations(cls);
    cls.method("set_stats_style", "self, **kwargs",
               [](py::args a) { return set_stats_style(a[0], a[1].cast<py::dict>()); }, DOC_SET_STATS_STYLE);
    cls.finish();
}
