#include "panel_axes.h"

#include <string>

#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/pandas.h"
#include "kv/pycall.h"
#include "kv/pyops.h"
#include "plotter.h"

using namespace pybind11::literals;

namespace kv::series_chart {

namespace {

// y label of a unit code: three codes have a label of their own, every other
// unit is shown as it is.
py::object unit_label(py::handle unit) {
    if (kv::equals(unit, "ms")) return py::str("$ 10^{-3} $角秒");
    if (kv::equals(unit, "10-10")) return py::str("应变/$ 10^{-10} $");
    if (kv::equals(unit, "10-9")) return py::str("应变/$ 10^{-9} $");
    return py::reinterpret_borrow<py::object>(unit);
}

// One horizontal statistics line, styled by the plotter's record as it is now.
void stats_line(py::handle self, py::handle ax, py::handle y, const char *kind, py::handle label) {
    auto style = [&](const char *what) {
        return py::object(self.attr("stats_style")[py::str(std::string(kind) + "_" + what)]);
    };
    // Read one after the other, as the keyword arguments of a Python call
    // are: a record missing several keys fails on the first of them.
    py::object color = style("color");
    py::object linestyle = style("linestyle");
    py::object alpha = style("alpha");
    py::object linewidth = style("linewidth");
    ax.attr("axhline")("y"_a = y, "color"_a = color, "linestyle"_a = linestyle, "alpha"_a = alpha,
                       "linewidth"_a = linewidth, "label"_a = label);
}

// Positions for drawing: a naive datetime index as datetime64 values, any
// other index as it stands.
py::object x_values(py::handle index) {
    if (kv::is_naive_datetime(index)) return index.attr("to_numpy")();
    return py::reinterpret_borrow<py::object>(index);
}

// The visible tick labels of `axis`, major then minor, for the ticks it has
// now, in a list of this call's own (its items are walked while Python code
// runs).
py::list visible_tick_labels(py::handle axis) {
    py::list labels;
    for (py::handle label : axis.attr("get_majorticklabels")()) labels.append(label);
    for (py::handle label : axis.attr("get_minorticklabels")()) labels.append(label);
    return labels;
}

}  // namespace

void label_as_column_plot(py::handle ax, py::handle index, py::handle rot, py::handle fontsize) {
    // The step of every column plot: the x labels get the rotation (0 unless
    // given), and x and y labels the font size when one is given.
    py::object turn = rot.is_none() ? py::object(py::int_(0)) : py::reinterpret_borrow<py::object>(rot);
    for (py::handle label : visible_tick_labels(ax.attr("xaxis"))) {
        label.attr("set_rotation")(turn);
        if (!fontsize.is_none()) label.attr("set_fontsize")(fontsize);
    }
    if (!fontsize.is_none())
        for (py::handle label : visible_tick_labels(ax.attr("yaxis"))) label.attr("set_fontsize")(fontsize);

    // A line over dates: the line is drawn on a date axis, never in period
    // units, so its labels are turned as pandas turns those of a date axis.
    // Only the labels shown now are turned (none on a panel whose labels the
    // shared axis hides); ticks made later copy them.
    if (!kv::truthy(index.attr("_is_all_dates"))) return;
    py::object slant = rot.is_none() ? py::object(py::int_(30)) : py::reinterpret_borrow<py::object>(rot);
    for (py::handle label : ax.attr("get_xticklabels")()) {
        label.attr("set_horizontalalignment")("right");
        label.attr("set_rotation")(slant);
    }
    py::object fig = ax.attr("get_figure")();
    if (!fig.is_none() && kv::has_attr(fig, "get_constrained_layout") &&
        !kv::truthy(fig.attr("get_constrained_layout")()))
        fig.attr("subplots_adjust")("bottom"_a = 0.2);
}

py::object setup_axis(py::object /*self*/, py::object ax, py::object title, py::object unit, py::object y_ticks,
                      py::object invert_y, py::object xlabel) {
    ax.attr("set_title")(title, "fontdict"_a = kv::global(MODULE, "font_title"));
    if (kv::truthy(unit)) ax.attr("set_ylabel")(unit_label(unit), "fontdict"_a = kv::global(MODULE, "font_unit"));
    if (kv::truthy(y_ticks)) ax.attr("set_yticks")(y_ticks);
    if (kv::truthy(invert_y)) ax.attr("invert_yaxis")();
    ax.attr("set_xlabel")(xlabel, "fontdict"_a = kv::global(MODULE, "font_xlabel"));
    return py::none();
}

py::object add_statistics(py::object self, py::object ax, py::object data, py::object show_mean, py::object show_std,
                          py::object multiplier) {
    if (kv::truthy(data.attr("empty")) || kv::truthy(data["OBSVALUE"].attr("isnull")().attr("all")()))
        return py::none();
    py::object stats = kv::global(MODULE, "calculate_stats")(data, "OBSVALUE", multiplier);
    if (kv::truthy(show_mean)) stats_line(self, ax, stats["mean"], "mean", py::str("Mean"));
    if (kv::truthy(show_std)) {
        stats_line(self, ax, stats["upper_limit"], "std", joined("+", multiplier, "σ"));
        stats_line(self, ax, stats["lower_limit"], "std", joined("-", multiplier, "σ"));
    }
    return py::none();
}

py::object add_annotations(py::object /*self*/, py::object ax, py::object annotations) {
    if (!kv::truthy(annotations)) return py::none();
    py::object annotate = ax.attr("annotate");
    for (py::handle record : py::iter(annotations)) {
        py::object text = record["text"];
        py::object x = record["x"];
        py::object y = record["y"];
        py::dict fixed;
        fixed["xy"] = py::make_tuple(x, y);
        fixed["xytext"] = record.attr("get")("xytext", py::make_tuple(10, 10));
        fixed["textcoords"] = record.attr("get")("textcoords", "offset points");
        fixed["arrowprops"] = record.attr("get")("arrowprops", py::dict("arrowstyle"_a = "->"));
        py::object props = record.attr("get")("props", py::dict());
        // Bound as a Python call would bind it: a repeated keyword or a
        // props value that is no mapping raises the interpreter's TypeError.
        kv::call_spread(annotate, py::make_tuple(text), fixed, props);
    }
    return py::none();
}

// size_multiplier stays in the signature for the callers that pass it, and
// changes nothing: the marker areas are the `size` column as it stands.
py::object add_secondary_data(py::object /*self*/, py::object ax, py::object secondary_data, py::object color,
                              py::object marker, py::object label, py::object alpha, py::object /*size_multiplier*/) {
    if (secondary_data.is_none() || kv::truthy(secondary_data.attr("empty"))) return py::none();
    py::object columns = secondary_data.attr("columns");
    py::list missing;
    for (const char *name : {"distance", "magnitude", "size", "text"})
        if (!columns.contains(name)) missing.append(name);
    if (py::len(missing) > 0) {
        kv::log_via(MODULE, kv::Level::warning, py::str("缺少必要列: ") + py::str(", ").attr("join")(missing));
        return py::none();
    }

    py::object twin = ax.attr("twinx")();
    twin.attr("patch").attr("set_visible")(false);
    py::object distance = secondary_data["distance"];
    twin.attr("scatter")(x_values(secondary_data.attr("index")), distance.attr("to_numpy")(), "color"_a = color,
                         "marker"_a = marker, "label"_a = label, "alpha"_a = alpha,
                         "s"_a = secondary_data["size"].attr("to_numpy")());
    py::object spine = twin.attr("spines")["right"];
    spine.attr("set_visible")(true);
    spine.attr("set_color")(color);
    twin.attr("tick_params")("axis"_a = "y", "colors"_a = color);
    twin.attr("yaxis").attr("label").attr("set_color")(color);
    twin.attr("set_ylabel")("震中距(km)");

    py::object low = distance.attr("min")() - py::int_(50);
    py::object min_dist = kv::compare(low, py::int_(0), Py_GT) ? low : py::object(py::int_(0));
    py::object max_dist = distance.attr("max")() + py::int_(50);
    twin.attr("set_ylim")(min_dist, max_dist);

    for (py::handle pair : secondary_data.attr("iterrows")()) {
        py::object idx = pair[py::int_(0)], row = pair[py::int_(1)];
        twin.attr("annotate")(row["text"], py::make_tuple(idx, row["distance"]), "xytext"_a = py::make_tuple(5, 5),
                              "textcoords"_a = "offset points", "color"_a = color, "fontsize"_a = 8);
    }
    return twin;
}

}  // namespace kv::series_chart
