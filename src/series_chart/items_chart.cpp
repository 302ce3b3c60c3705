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
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "grouping.h"
#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/pycall.h"
#include "kv/pyops.h"
#include "panel_axes.h"
#include "panel_data.h"
#include "plotter.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace kv::series_chart {

namespace {

constexpr const char *DOC = "根据测项绘图";
constexpr const char *PARAMS =
    "self, ts, prefix='', set_zero=True, fig_label='', number_of_subplots=7, invert_y=False, reindex=False, "
    "fig_height=1.5, plot_type='line', plot_types=None, show_mean=False, show_std=False, std_multiplier=2.0, "
    "annotations=None, figure_format='png', seismo_dir=None, seismo_filters=None, start_time=None, "
    "end_time=None, xlabel='', show_kp=False, kp_data=None, time_timezone='Asia/Shanghai', **kwargs";

py::module_ builtins() { return py::module_::import("builtins"); }
void warn(const std::string &message) { kv::log_via(MODULE, kv::Level::warning, message); }

py::object label_slice(py::handle start, py::handle end) {
    return py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), end.ptr(), nullptr));
}

// The first row of `table` whose `column` equals `value`, or None.
py::object lookup_row(py::handle table, const char *column, py::handle value) {
    py::object rows = table[table[column].attr("__eq__")(value)];
    if (kv::truthy(rows.attr("empty"))) return py::none();
    return rows;
}

// The texts of a code column, each pd.NA written as None writes.
py::object texts_of(py::object column) {
    py::object texts = column.attr("astype")(builtins().attr("str"));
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
    std::vector<int64_t> rows = index.first_rows({{GroupingIndex::ITEM, item}},
                                                 {GroupingIndex::STATION, GroupingIndex::POINT}, true);
    py::list columns;
    columns.append("STATIONID");
    columns.append("POINTID");
    py::object pairs = ts.attr("take")(py::array_t<int64_t>(rows.size(), rows.data()))[columns];
    pairs = pairs.attr("sort_values")(columns, "key"_a = py::cpp_function(texts_of));
    py::list listed = pairs.attr("values").attr("tolist")();
    py::object na = kv::pandas_na();
    for (py::handle pair : listed)
        for (int k = 0; k < 2; ++k)
            if (pair[py::int_(k)].ptr() == na.ptr()) pair[py::int_(k)] = py::none();
    return listed;
}

py::object plot_by_items(py::args a) {
    py::object self = a[0], ts = a[1], prefix = a[2], set_zero = a[3], fig_label = a[4], number_of_subplots = a[5],
               invert_y = a[6], reindex = a[7], fig_height = a[8], plot_type = a[9], plot_types = a[10],
               show_mean = a[11], show_std = a[12], std_multiplier = a[13], annotations = a[14],
               figure_format = a[15], seismo_dir = a[16], seismo_filters = a[17], start_time = a[18],
               end_time = a[19], xlabel = a[20], show_kp = a[21], kp_data = a[22], time_timezone = a[23],
               kwargs = a[24];

    py::object kp_indices = py::none(), kp_error = py::none();
    std::optional<int64_t> shift;
    const bool with_kp = kv::truthy(show_kp);
    if (with_kp) {
        KpWindow window = kp_window(self, ts, kp_data, time_timezone, start_time, end_time);
        ts = window.table;
        shift = window.shift;
        kp_indices = window.indices;
        kp_error = window.error;
        start_time = py::none();
        end_time = py::none();
    }
    py::object plot_kwargs = self.attr("_sanitize_plot_kwargs")(kwargs);
    // Column plotting reads `rot` and `fontsize` for the tick labels and hands
    // the other keywords to the line.
    py::object line_kwargs = plot_kwargs, rot = py::none(), fontsize = py::none();
    if (!with_kp && PyDict_Check(plot_kwargs.ptr())) {
        PyObject *rest = PyDict_Copy(plot_kwargs.ptr());
        if (!rest) throw py::error_already_set();
        line_kwargs = py::reinterpret_steal<py::object>(rest);
        rot = line_kwargs.attr("pop")("rot", py::none());
        fontsize = line_kwargs.attr("pop")("fontsize", py::none());
    }

    // The item list: the index when each code column is there once;
    // otherwise the item column alone, as pandas' unique reads it, and the
    // grouping below raises as groupby does (a missing column, a label
    // shared by several columns).
    py::object item_column = ts["ITEMID"];
    py::object columns = ts.attr("columns");
    std::optional<GroupingIndex> index;
    py::list items;
    bool one_of_each = kv::equals(item_column.attr("ndim"), 1);
    for (const char *label : {"STATIONID", "POINTID"})
        one_of_each = one_of_each && columns.contains(label) && kv::equals(ts[label].attr("ndim"), 1);
    if (one_of_each) {
        index.emplace(ts, shift);
        items = index->unique(GroupingIndex::ITEM).attr("tolist")();
    } else {
        items = none_for_na(kv::global(MODULE, "pd").attr("unique")(item_column).attr("tolist")());
    }
    for (const char *left_out : {"3128", "3129", "999999"})
        if (items.contains(left_out)) items.attr("remove")(left_out);

    py::object last_fig = py::none(), last_ax = py::none(), seismo_data = py::none(), seismo = py::none();
    if (!seismo_dir.is_none()) {
        try {
            seismo = py::module_::import("importlib").attr("import_module")(".seismo", "kelvoreq");
            seismo_data = seismo.attr("read_seismo")(seismo_dir);
            kv::log_via(MODULE, kv::Level::info, "成功读取地震目录: " + kv::text_of(seismo_dir));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            kv::log_via(MODULE, kv::Level::error, "读取地震目录出错: " + kv::text_of(e.value()));
        }
    }
    if (!index) index.emplace(ts, shift);  // a missing code column raises here, as groupby does

    py::object plt = kv::global(MODULE, "plt"), np = kv::global(MODULE, "np"), pd = kv::global(MODULE, "pd");
    py::object items_table = self.attr("items_table"), stations_table = self.attr("stations_table");
    for (py::handle item : items) {
        py::object item_info = lookup_row(items_table, "ITEMID", item);
        if (item_info.is_none()) {
            warn("未找到测项信息: " + kv::text_of(item));
            continue;
        }
        py::object item_name = item_info.attr("iloc")[py::make_tuple(0, 1)];
        py::object unit = item_info.attr("iloc")[py::make_tuple(0, 2)];
        py::list station_point_list = pairs_of_item(*index, ts, item);

        long figure_index = 0;
        for (py::handle begin : builtins().attr("range")(0, py::len(station_point_list), number_of_subplots)) {
            ++figure_index;
            py::list figure = station_point_list[label_slice(begin, begin + number_of_subplots)];
            py::object num_axes = py::int_(py::len(figure)) + builtins().attr("int")(show_kp);
            py::list figure_bounds;
            py::tuple made = kv::unpack(plt.attr("subplots")("figsize"_a = py::make_tuple(10, fig_height * num_axes),
                                                            "nrows"_a = num_axes, "ncols"_a = 1, "sharex"_a = true),
                                        2);
            py::object fig = made[0], ax = made[1];
            plt.attr("subplots_adjust")("hspace"_a = 0.5);
            if (kv::equals(num_axes, 1)) {
                py::list one;
                one.append(ax);
                ax = np.attr("array")(one);
            }

            long position = -1;
            for (py::handle pair : figure) {
                ++position;
                py::object station = pair[py::int_(0)], point = pair[py::int_(1)];
                long group = index->find(station, point, item);
                if (group < 0) {
                    warn("未找到数据: " + kv::text_of(item) + "-" + kv::text_of(station) + "-" + kv::text_of(point));
                    continue;
                }
                py::tuple processed = kv::unpack(
                    process_panel(self, index->table(static_cast<std::size_t>(group)), set_zero, reindex), 2);
                py::object ts_processed = processed[0], basevalue = processed[1];
                if (!start_time.is_none() || !end_time.is_none()) {
                    if (!start_time.is_none()) start_time = pd.attr("Timestamp")(start_time);
                    if (!end_time.is_none()) end_time = pd.attr("Timestamp")(end_time);
                    ts_processed = ts_processed.attr("loc")[label_slice(start_time, end_time)];
                }
                if (kv::truthy(ts_processed.attr("empty")) ||
                    kv::truthy(ts_processed["OBSVALUE"].attr("isnull")().attr("all")())) {
                    warn(kv::text_of(station) + "-" + kv::text_of(point) + " 数据为空!");
                    continue;
                }
                py::object times = ts_processed.attr("index");
                figure_bounds.append(py::make_tuple(times.attr("min")(), times.attr("max")()));

                py::object station_info = lookup_row(stations_table, "STATIONID", station);
                py::object station_name = station;
                py::tuple station_location = py::make_tuple(py::none(), py::none());
                if (!station_info.is_none()) {
                    py::object row = station_info.attr("iloc");
                    station_name = row[py::make_tuple(0, 1)];
                    station_location = py::make_tuple(row[py::make_tuple(0, 3)], row[py::make_tuple(0, 2)]);
                }
                std::string sub_title = kv::text_of(station_name) + "/" + kv::text_of(point) + "/" + kv::text_of(item_name);
                if (kv::truthy(set_zero)) sub_title += "/base=" + kv::text_of(builtins().attr("round")(basevalue, 1));
                py::str title(sub_title);

                py::object kind = self.attr("_get_plot_type")(position, plot_type, plot_types);
                py::object panel = ax[py::int_(position)];
                py::object values = ts_processed["OBSVALUE"];
                py::object x = times.attr("values"), y = values.attr("to_numpy")();
                // Zone-aware times reach Matplotlib as their UTC datetime64
                // values; the date axis takes the zone from the times
                // themselves, as when it is handed the index, and so
                // labels the series' own clock.
                if (!py::getattr(times, "tz", py::none()).is_none()) panel.attr("xaxis").attr("update_units")(times);
                if (!kv::equals(kind, "line") && kv::equals(kind, "stem")) {
                    panel.attr("stem")(x, y, "linefmt"_a = "b-", "markerfmt"_a = " ", "basefmt"_a = " ");
                } else if (!kv::equals(kind, "line") && kv::equals(kind, "scatter")) {
                    kv::call_spread(panel.attr("scatter"), py::make_tuple(x, y), py::dict(), plot_kwargs);
                } else if (with_kp) {  // "line" and any other kind, under a Kp panel
                    kv::call_spread(panel.attr("plot"), py::make_tuple(x, y), py::dict("label"_a = title),
                                    plot_kwargs);
                } else {  // "line" and any other kind: where the column is plotted
                    kv::call_spread(panel.attr("plot"), py::make_tuple(x, y), py::dict("label"_a = title),
                                    line_kwargs);
                    label_as_column_plot(panel, times, rot, fontsize);
                }

                py::object low = values.attr("min")(), high = values.attr("max")();
                py::list y_ticks;
                y_ticks.append(low);
                if (kv::truthy(set_zero))
                    y_ticks.append(0);
                else
                    y_ticks.append((low + high) / py::int_(2));
                y_ticks.append(high);
                self.attr("_setup_axis")(panel, title, unit, y_ticks, invert_y, xlabel);
                self.attr("_add_statistics")(panel, ts_processed, show_mean, show_std, std_multiplier);

                if (kv::truthy(annotations) && annotations.contains(item)) {
                    py::object of_item = annotations[item];
                    py::str key(kv::text_of(station) + "_" + kv::text_of(point));
                    if (of_item.contains(key)) self.attr("_add_annotations")(panel, of_item[key]);
                }

                if (!seismo_data.is_none() && !station_location.contains(py::none())) {
                    try {
                        py::object first = times.attr("min")(), last = times.attr("max")();
                        py::object events = seismo_data.attr("index");
                        py::object within = events.attr("__ge__")(first).attr("__and__")(events.attr("__le__")(last));
                        py::object selected = seismo_data[within];
                        if (!kv::truthy(selected.attr("empty"))) {
                            py::object quakes = seismo.attr("filtered_seismos")(
                                selected, "station"_a = station_location, "filters"_a = seismo_filters);
                            quakes = quakes[quakes["flag"].attr("__eq__")(1)];
                            if (!kv::truthy(quakes.attr("empty"))) self.attr("_add_secondary_data")(panel, quakes);
                        }
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        kv::log_via(MODULE, kv::Level::error, "处理地震数据时出错: " + kv::text_of(e.value()));
                    }
                }
            }

            if (with_kp) self.attr("_draw_kp")(ax, kp_indices, kp_error, figure_bounds, time_timezone, xlabel);
            std::string filename =
                kv::text_of(prefix) + kv::text_of(item) + kv::text_of(fig_label) + "_" + kv::text_of(py::int_(figure_index));
            self.attr("_save_figure")(fig, filename, figure_format);
            last_fig = fig;
            last_ax = ax;
        }
    }
    return py::make_tuple(last_fig, last_ax);
}

}  // namespace

void add_plot_by_items(kv::ClassBuilder &cls) {
    GroupingIndex::bind();
    cls.method("plot_by_items", PARAMS, plot_by_items, DOC);
}

}  // namespace kv::series_chart
