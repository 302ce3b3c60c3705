// TSPlotter.plot_by_items: one figure per item and group of up to
// `number_of_subplots` (station, point) pairs, each pair a panel.
//
// The table is grouped once, natively (grouping.h): the item list, the pairs
// of each item and each panel's rows come from that index instead of
// boolean selections, drop_duplicates and a three-key groupby; a panel's
// table is ts.take(positions), the rows and dtypes get_group gives.  Every
// drawing call gets NumPy arrays (datetime64 times, the float values).
// Line panels are drawn with the axes' own plot in every case: pandas'
// column plotting would put the shared x axis in period units whenever the
// index has a regular frequency, and stem, scatter, the earthquake overlay
// and the Kp panel, all drawn in Matplotlib date units, would fall out of
// view.  Without the Kp panel the labels are then treated as pandas' column
// plotting treats those of a date axis (turned 30 degrees, right-aligned,
// its `rot` and `fontsize` honoured); with it the Kp panel's concise date
// labels serve the figure.
//
// The chart reads as its station-wise twin (stations_chart.cpp): an options
// struct, then one function for a panel, one for a figure, one for the
// figures of an item; the steps the two take alike, and where the two differ
// on purpose, are in chart_steps.h.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "chart_steps.h"
#include "grouping.h"
#include "kv/errors.h"
#include "kv/globals.h"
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

constexpr const char *DOC = R"(根据测项绘图)";
constexpr const char *PARAMS =
    "self, ts, prefix='', set_zero=True, fig_label='', number_of_subplots=7, invert_y=False, reindex=False, "
    "fig_height=1.5, plot_type='line', plot_types=None, show_mean=False, show_std=False, std_multiplier=2.0, "
    "annotations=None, figure_format='png', seismo_dir=None, seismo_filters=None, start_time=None, "
    "end_time=None, xlabel='', show_kp=False, kp_data=None, time_timezone='Asia/Shanghai', **kwargs";

// pybind11's own C++ errors in the catalogue step propagate here (see Caught).
using by_item::CAUGHT;

struct Options : ChartOptions {
    py::object number_of_subplots;

    bool with_kp = false;
    // What a line panel drawn where pandas would plot the column gets:
    // column plotting reads `rot` and `fontsize` for the tick labels and
    // hands the other keywords to the line.
    py::object line_kwargs, rot = py::none(), fontsize = py::none();
    py::object items_table, stations_table;  // read once per call (see chart_steps.h)
};

// The texts of a code column, each pd.NA written as None writes.
py::object texts_of(py::object column) {
    py::object texts = column.attr("astype")(kv::builtin("str"));
    py::list codes = column.attr("tolist")(), written = texts.attr("tolist")();
    py::object na = kv::pandas_na();
    bool holds_na = false;
    for (std::size_t k = 0; k < py::len(codes); ++k) {
        if (codes[k].ptr() != na.ptr()) continue;
        written[k] = py::str("None");
        holds_na = true;
    }
    if (!holds_na) return texts;
    return kv::global(MODULE, "pd").attr("Series")(written, "index"_a = texts.attr("index"), "dtype"_a = "object");
}

// The distinct (station, point) pairs of the rows of `item`, the first of
// each kept, sorted by their texts: a list of [station, point] lists.  A
// pd.NA code is read as None, for its place in the order too.
py::list pairs_of_item(const GroupingIndex &index, py::handle ts, py::handle item) {
    std::vector<int64_t> rows =
        index.first_rows({{GroupingIndex::ITEM, item}}, {GroupingIndex::STATION, GroupingIndex::POINT}, true);
    py::list columns;
    columns.append("STATIONID");
    columns.append("POINTID");
    py::object pairs = ts.attr("take")(py::array_t<int64_t>(rows.size(), rows.data()))[columns];
    pairs = pairs.attr("sort_values")(columns, "key"_a = py::cpp_function(texts_of));
    py::list listed = kv::owned(PySequence_List(pairs.attr("values").attr("tolist")().ptr()));  // our own
    py::object na = kv::pandas_na();
    for (py::handle pair : listed)
        for (int k = 0; k < 2; ++k)
            if (pair[py::int_(k)].ptr() == na.ptr()) pair[py::int_(k)] = py::none();
    return listed;
}

// The item list: the index's when each code column is there once;
// otherwise the item column alone, as pandas' unique reads it, and the
// grouping, built after the catalogue step, raises as groupby does (a
// missing column, a label shared by several columns).  The codes of
// by_item::ITEMS_LEFT_OUT (as texts) are left out.
py::list item_list(const Options &o, std::optional<GroupingIndex> &index) {
    py::object item_column = o.ts["ITEMID"];
    py::object columns = o.ts.attr("columns");
    py::list items;
    bool one_of_each = kv::equals(item_column.attr("ndim"), 1);
    for (const char *label : {"STATIONID", "POINTID"})
        one_of_each = one_of_each && columns.contains(label) && kv::equals(o.ts[label].attr("ndim"), 1);
    // A list of the call's own: it is walked while the figures are drawn.
    if (one_of_each) {
        index.emplace(o.ts, o.shift);
        items = kv::owned(PySequence_List(index->unique(GroupingIndex::ITEM).attr("tolist")().ptr()));
    } else {
        py::object listed = kv::global(MODULE, "pd").attr("unique")(item_column).attr("tolist")();
        items = none_for_na(kv::owned(PySequence_List(listed.ptr())));
    }
    for (const char *left_out : by_item::ITEMS_LEFT_OUT)
        if (items.contains(left_out)) items.attr("remove")(left_out);
    return items;
}

// Name and position of a station: its first row of the stations table whose
// STATIONID equals the code (the value itself, not its text: see
// chart_steps.h); the code and (None, None) when none does.
StationInfo station_info(const Options &o, py::handle station) {
    py::object table = o.stations_table;
    py::object rows = table[kv::compared(table["STATIONID"], station, Py_EQ)];
    if (kv::truthy(rows.attr("empty")))
        return {py::reinterpret_borrow<py::object>(station), py::make_tuple(py::none(), py::none())};
    py::object iloc = rows.attr("iloc");
    return {iloc[py::make_tuple(0, 1)], py::make_tuple(iloc[py::make_tuple(0, 3)], iloc[py::make_tuple(0, 2)])};
}

// The panel of one (station, point) pair: the panel at the pair's
// `position` in its figure, drawn or left empty.
void pair_panel(Options &o, const GroupingIndex &index, py::handle item, const ItemInfo &info, py::handle station,
                py::handle point, long position, py::handle panel, py::list &figure_bounds) {
    long group = index.find(station, point, item);
    if (group < 0) {
        warn(joined("未找到数据: ", item, "-", station, "-", point));
        return;
    }
    auto processed =
        kv::unpack(process_panel(o.self, index.table(static_cast<std::size_t>(group)), o.set_zero, o.reindex), 2);
    py::object frame = windowed(o, processed[0]), basevalue = processed[1];
    if (holds_no_values(frame)) {
        warn(joined(station, "-", point, " 数据为空!"));
        return;
    }
    py::object times = frame.attr("index");
    figure_bounds.append(py::make_tuple(times.attr("min")(), times.attr("max")()));

    StationInfo st = station_info(o, station);
    py::str sub_title = panel_title(o, st.name, point, info.name, basevalue);

    py::object kind = o.self.attr("_get_plot_type")(position, o.plot_type, o.plot_types);
    py::object values = frame["OBSVALUE"];
    py::object x = times.attr("values"), y = values.attr("to_numpy")();
    py::tuple xy = py::make_tuple(x, y);
    // Zone-aware times reach Matplotlib as their UTC datetime64 values; the
    // date axis takes the zone from the times themselves, as when it is
    // handed the index, and so labels the series' own clock.
    if (!kv::optional_attr(times, "tz").value_or(py::none()).is_none()) panel.attr("xaxis").attr("update_units")(times);
    // "line", and any kind that is neither "stem" nor "scatter", is a line.
    const bool line = kv::equals(kind, "line");
    if (!line && kv::equals(kind, "stem")) {
        panel.attr("stem")(*xy, "linefmt"_a = "b-", "markerfmt"_a = " ", "basefmt"_a = " ");
    } else if (!line && kv::equals(kind, "scatter")) {
        kv::call_spread(panel.attr("scatter"), xy, py::dict(), o.plot_kwargs);  // no label
    } else if (o.with_kp) {
        draw_labelled(panel.attr("plot"), xy, sub_title, o.plot_kwargs);
    } else {  // where pandas would plot the column
        draw_labelled(panel.attr("plot"), xy, sub_title, o.line_kwargs);
        label_as_column_plot(panel, times, o.rot, o.fontsize);
    }

    py::int_ two(by_item::MIDDLE_TICK_DIVISOR);  // an int: a Decimal middle stays a Decimal (chart_steps.h)
    o.self.attr("_setup_axis")(panel, sub_title, info.unit, y_ticks(values, o.set_zero, two), o.invert_y, o.xlabel);
    o.self.attr("_add_statistics")(panel, frame, o.show_mean, o.show_std, o.std_multiplier);
    annotate(o, panel, item, station, point);
    earthquake_overlay(o, panel, frame, st.location, CAUGHT);
}

// One figure of an item: a panel per pair of `pairs`, then the Kp panel;
// returns (fig, ax) once saved.
py::object figure(Options &o, const GroupingIndex &index, py::handle item, const ItemInfo &info, const py::list &pairs,
                  long figure_index) {
    py::object num_axes = py::int_(py::len(pairs)) + kv::builtin("int")(o.show_kp);
    py::list figure_bounds;
    auto [fig, ax] = new_figure(o.fig_height, num_axes);

    long position = -1;
    for (py::handle pair : pairs) {
        ++position;
        pair_panel(o, index, item, info, pair[py::int_(0)], pair[py::int_(1)], position, ax[py::int_(position)],
                   figure_bounds);
    }

    if (o.with_kp) draw_kp(o, ax, figure_bounds);
    py::str filename = joined(o.prefix, item, o.fig_label, "_", py::int_(figure_index));
    o.self.attr("_save_figure")(fig, filename, o.figure_format);
    return py::make_tuple(fig, ax);
}

// The figures of one item, its pairs cut into groups of
// `number_of_subplots`; `last` is the figure saved last.  An item without a
// row in the items table gets none.
void item_figures(Options &o, const GroupingIndex &index, py::handle item, py::object &last) {
    std::optional<ItemInfo> info = item_info(o.items_table, item);
    if (!info) return;
    py::list pairs = pairs_of_item(index, o.ts, item);
    long figure_index = 0;
    for (py::handle begin : kv::builtin("range")(0, py::len(pairs), o.number_of_subplots)) {
        ++figure_index;
        py::list group = pairs[py::slice(begin, begin + o.number_of_subplots, py::none())];
        last = figure(o, index, item, *info, group, figure_index);
    }
}

py::object plot_by_items(Options o) {
    o.with_kp = prepare_call(o);
    o.line_kwargs = o.plot_kwargs;
    if (!o.with_kp && PyDict_Check(o.plot_kwargs.ptr())) {
        o.line_kwargs = kv::owned(PyDict_Copy(o.plot_kwargs.ptr()));
        o.rot = o.line_kwargs.attr("pop")("rot", py::none());
        o.fontsize = o.line_kwargs.attr("pop")("fontsize", py::none());
    }

    std::optional<GroupingIndex> index;
    py::list items = item_list(o, index);
    read_catalogue(o, CAUGHT);
    if (!index) index.emplace(o.ts, o.shift);  // a missing code column raises here, as groupby does

    // Item by item, figure by figure: each figure is saved and closed
    // before the next one is drawn.
    o.items_table = o.self.attr("items_table");
    o.stations_table = o.self.attr("stations_table");
    py::object last = py::make_tuple(py::none(), py::none());
    for (py::handle item : items) item_figures(o, *index, item, last);
    return last;
}

}  // namespace

void add_plot_by_items(kv::ClassBuilder &cls) {
    cls.method("plot_by_items", PARAMS,
               kv::named_fields<Options>(plot_by_items,
                                         chart_fields<Options>({{"number_of_subplots", &Options::number_of_subplots}})),
               DOC);
}

}  // namespace kv::series_chart
