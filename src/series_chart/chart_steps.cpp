/*
 * Shared steps of the two series charts, run in this order: prepare_call applies the Kp window and
 * sanitizes the drawing options, read_catalogue loads the earthquake catalogue, new_figure makes
 * the axes, and each panel then passes through windowed, holds_no_values, item_info, panel_title,
 * y_ticks, annotate and earthquake_overlay before draw_kp. Every step works on one ChartOptions.
 * prepare_call and windowed change it in place, so later steps see the table, bounds and catalogue
 * that earlier ones left. The catalogue and overlay steps run inside guarded, which logs a caught
 * failure instead of raising it.
 */
#include "chart_steps.h"

#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/pycall.h"
#include "kv/pyops.h"
#include "plotter.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace kv::series_chart {

bool prepare_call(ChartOptions &o) {
    const bool with_kp = kv::truthy(o.show_kp);
    if (with_kp) {
        KpWindow window = kp_window(o.self, o.ts, o.kp_data, o.time_timezone, o.start_time, o.end_time);
        o.ts = window.table;
        o.shift = window.shift;
        o.kp_indices = window.indices;
        o.kp_error = window.error;
        // With both bounds None, windowed returns every panel's frame as it stands, so rows
        // already cut by the Kp window are not cut again.
        o.start_time = py::none();
        o.end_time = py::none();
    }
    // This runs whether or not Kp is shown, and after the Kp step has replaced ts.
    o.plot_kwargs = o.self.attr("_sanitize_plot_kwargs")(o.kwargs);
    return with_kp;
}

void read_catalogue(ChartOptions &o, Caught caught) {
    if (o.seismo_dir.is_none()) return;
    py::object error;
    bool ok = guarded(
        [&] {
            // The import happens only once a directory is given. A failed import is caught by
            // guarded and logged below, the same way as a failed read.
            o.seismo = kv::module("importlib").attr("import_module")(".seismo", "kelvoreq");
            o.seismo_data = o.seismo.attr("read_seismo")(o.seismo_dir);
            kv::log_via(MODULE, kv::Level::info, joined("成功读取地震目录: ", o.seismo_dir));
        },
        &error, caught);
    if (!ok) kv::log_via(MODULE, kv::Level::error, joined("读取地震目录出错: ", error));
}

std::pair<py::object, py::object> new_figure(py::handle fig_height, py::handle num_axes) {
    py::object plt = kv::global(MODULE, "plt");
    // The height is per panel: fig_height 3 with 4 panels gives figsize (10, 12).
    py::object made = plt.attr("subplots")("figsize"_a = py::make_tuple(10, fig_height * num_axes),
                                           "nrows"_a = num_axes, "ncols"_a = 1, "sharex"_a = true);
    py::tuple pair = kv::unpack(made, 2);
    py::object fig = pair[0], ax = pair[1];
    plt.attr("subplots_adjust")("hspace"_a = 0.5);
    // subplots returns a bare Axes rather than an array when nrows is 1. Wrapping it lets callers
    // index ax the same way for any panel count.
    if (kv::equals(num_axes, 1)) {
        py::list one;
        one.append(ax);
        ax = kv::global(MODULE, "np").attr("array")(one);
    }
    return {fig, ax};
}

py::object windowed(ChartOptions &o, py::object frame) {
    if (o.start_time.is_none() && o.end_time.is_none()) return frame;
    py::object pd = kv::global(MODULE, "pd");
    // The converted bounds are written back into o, so later panels reuse the Timestamps.
    if (!o.start_time.is_none()) o.start_time = pd.attr("Timestamp")(o.start_time);
    if (!o.end_time.is_none()) o.end_time = pd.attr("Timestamp")(o.end_time);
    // A label slice on .loc keeps both ends, and a None end leaves that side open.
    return frame.attr("loc")[py::slice(o.start_time, o.end_time, py::none())];
}

bool holds_no_values(py::handle frame) {
    // Because of the short-circuit, OBSVALUE is not read when the frame has no rows.
    return kv::truthy(frame.attr("empty")) || kv::truthy(frame["OBSVALUE"].attr("isnull")().attr("all")());
}

std::optional<ItemInfo> item_info(py::handle items_table, py::handle item) {
    // The mask may match several rows. Only the first is used, and its columns are taken by
    // position (1 and 2), not by name.
    py::object rows = items_table[kv::compared(items_table["ITEMID"], item, Py_EQ)];
    if (kv::truthy(rows.attr("empty"))) {
        warn(joined("未找到测项信息: ", item));
        return std::nullopt;
    }
    py::object iloc = rows.attr("iloc");
    return ItemInfo{iloc[py::make_tuple(0, 1)], iloc[py::make_tuple(0, 2)]};
}

py::str panel_title(const ChartOptions &o, py::handle station_name, py::handle point, py::handle item_name,
                    py::handle basevalue) {
    py::str title = joined(station_name, "/", point, "/", item_name);
    if (!kv::truthy(o.set_zero)) return title;
    // A base value of 123.456 adds "/base=123.5".
    return joined(title, "/base=", kv::builtin("round")(basevalue, 1));
}

py::object draw_labelled(py::handle fn, py::tuple xy, py::handle label, py::handle extra) {
    py::dict kw;
    kw["label"] = label;
    return kv::call_spread(fn, xy, kw, extra);
}

py::list y_ticks(py::handle values, py::handle set_zero, py::handle two) {
    py::object low = values.attr("min")(), high = values.attr("max")();
    py::list ticks;
    ticks.append(low);
    if (kv::truthy(set_zero))
        ticks.append(0);
    else
        ticks.append((low + high) / two);
    // With low 2, high 6 and two equal to 2, the ticks are [2, 4.0, 6].
    ticks.append(high);
    return ticks;
}

void annotate(const ChartOptions &o, py::handle panel, py::handle outer, py::handle first, py::handle second) {
    if (!kv::truthy(o.annotations) || !o.annotations.contains(outer)) return;
    py::object inner = o.annotations[outer];
    py::str key = joined(first, "_", second);
    if (inner.contains(key)) o.self.attr("_add_annotations")(panel, inner[key]);
}

namespace {

void earthquakes(const ChartOptions &o, py::handle panel, py::handle frame, py::handle location) {
    py::object index = frame.attr("index");
    py::object first = index.attr("min")(), last = index.attr("max")();
    py::object catalogue = o.seismo_data;
    py::object times = catalogue.attr("index");
    // Catalogue rows whose index falls within the panel's first and last time, both included.
    py::object near = kv::both(kv::compared(times, first, Py_GE), kv::compared(times, last, Py_LE));
    py::object selected = catalogue[near];
    if (kv::truthy(selected.attr("empty"))) return;
    py::object quakes =
        o.seismo.attr("filtered_seismos")(selected, "station"_a = location, "filters"_a = o.seismo_filters);
    // Only rows that filtered_seismos flags with 1 are drawn.
    quakes = quakes[kv::compared(quakes["flag"], py::int_(1), Py_EQ)];
    if (!kv::truthy(quakes.attr("empty"))) o.self.attr("_add_secondary_data")(panel, quakes);
}

}  // namespace

void earthquake_overlay(const ChartOptions &o, py::handle panel, py::handle frame, py::handle location, Caught caught) {
    // A location of (None, None) contains None, so stations without coordinates get no overlay.
    if (o.seismo_data.is_none() || location.contains(py::none())) return;
    py::object error;
    if (!guarded([&] { earthquakes(o, panel, frame, location); }, &error, caught))
        kv::log_via(MODULE, kv::Level::error, joined("处理地震数据时出错: ", error));
}

void draw_kp(const ChartOptions &o, py::handle ax, py::handle figure_bounds) {
    o.self.attr("_draw_kp")(ax, o.kp_indices, o.kp_error, figure_bounds, o.time_timezone, o.xlabel);
}

void warn(const std::string &message) { kv::log_via(MODULE, kv::Level::warning, message); }

void warn(py::handle message) { kv::log_via(MODULE, kv::Level::warning, message); }

}  // namespace kv::series_chart
