// TSPlotter.plot_by_stations: one figure per station and measuring point,
// one panel per item observed there, then an optional rainfall panel and an
// optional Kp panel.  Every other operation of the plotter is reached through
// `self`, so a subclass that replaces one is obeyed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/pycall.h"
#include "kv/pyops.h"
#include "panel_data.h"
#include "plotter.h"
#include "station_layout.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace kv::series_chart {

namespace {

constexpr const char *DOC = "根据台站绘图";

constexpr const char *PARAMS =
    "self, ts, prefix='', set_zero=True, fig_label='', daily_mean_values=False, invert_y=False, "
    "figure_format='png', reindex=False, fig_height=1.5, rainfall=None, plot_type='line', "
    "plot_types=None, show_mean=False, show_std=False, std_multiplier=2.0, annotations=None, "
    "seismo_dir=None, seismo_filters=None, start_time=None, end_time=None, xlabel='', "
    "show_kp=False, kp_data=None, time_timezone='Asia/Shanghai', **kwargs";

constexpr const char *RAIN_LABEL = "降雨量";

constexpr py::ssize_t COLLECT_AFTER_SAMPLES = 2'000'000;


// A value written as text: its str(), so a float32 base value of 30.7
// reads "30.7", not the digits of the double it widens to.

using kv::both;
using kv::compared;

void warn(const std::string &m) { kv::log_via(MODULE, kv::Level::warning, m); }

// The text of an exception of the ordinary kind (Exception and its
// subclasses); anything else (an interrupt, a request to exit) is rethrown.
template <class F>
bool guarded(F &&body, std::string *error) {
    try {
        body();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        *error = kv::text_of(e.value());
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set err;
        *error = kv::text_of(err.value());
    }
    return false;
}

// fn(x, y, label=label, **extra), with the interpreter's TypeError for a
// second `label` among the extra options.
py::object call_labelled(py::handle fn, py::tuple xy, py::handle label, py::handle extra) {
    py::dict kw;
    kw["label"] = label;
    return kv::call_spread(fn, xy, kw, extra);
}

// Times of an index as the drawing calls take them: a naive time index as
// datetime64 values; any other index (zone-aware, not times) as it stands,
// so that Matplotlib sees what the table holds.
py::object x_values(py::handle index) {
    py::object pd = kv::global(MODULE, "pd");
    if (py::isinstance(index, pd.attr("DatetimeIndex")) && index.attr("tz").is_none())
        return index.attr("to_numpy")();
    return py::reinterpret_borrow<py::object>(index);
}

struct Options {
    py::object self, prefix, set_zero, fig_label, daily_mean_values, invert_y, figure_format, reindex,
        fig_height, rainfall, plot_type, plot_types, show_mean, show_std, std_multiplier, annotations,
        seismo_filters, start_time, end_time, xlabel, show_kp, time_timezone;
    py::object kp_indices = py::none(), kp_error = py::none();
    py::object plot_kwargs;
    py::object seismo = py::none(), seismo_data = py::none();
    py::ssize_t samples_uncollected = 0;  // samples drawn since the last collection
};

// Name and position of a station: its row of the stations table found by the
// code's text, or by the first five characters of a longer code.
struct StationInfo {
    py::object name;
    py::object location;  // (latitude, longitude) or (None, None)
};

StationInfo station_info(const Options &o, py::handle station) {
    py::object table = o.self.attr("stations_table");
    py::str station_id = py::str(station);
    py::object ids = table["STATIONID"].attr("astype")(py::module_::import("builtins").attr("str"));
    py::object rows = table[compared(ids, station_id, Py_EQ)];
    if (kv::truthy(rows.attr("empty")) && py::len(station_id) > 5)
        rows = table[compared(ids, station_id[py::slice(0, 5, 1)], Py_EQ)];
    if (kv::truthy(rows.attr("empty")))
        return {py::reinterpret_borrow<py::object>(station), py::make_tuple(py::none(), py::none())};
    py::object iloc = rows.attr("iloc");
    return {iloc[py::make_tuple(0, 1)],
            py::make_tuple(iloc[py::make_tuple(0, 3)], iloc[py::make_tuple(0, 2)])};
}

void earthquakes(const Options &o, py::handle panel, py::handle frame, py::handle location) {
    py::object index = frame.attr("index");
    py::object first = index.attr("min")(), last = index.attr("max")();
    py::object catalogue = o.seismo_data;
    py::object times = catalogue.attr("index");
    py::object near = both(compared(times, first, Py_GE), compared(times, last, Py_LE));
    py::object selected = catalogue[near];
    if (kv::truthy(selected.attr("empty"))) return;
    py::object quakes = o.seismo.attr("filtered_seismos")(selected, "station"_a = location,
                                                         "filters"_a = o.seismo_filters);
    quakes = quakes[compared(quakes["flag"], py::int_(1), Py_EQ)];
    if (!kv::truthy(quakes.attr("empty"))) o.self.attr("_add_secondary_data")(panel, quakes);
}

// One item panel.  Returns whether the panel was drawn.
bool item_panel(Options &o, const StationLayout &layout, py::handle station, const StationInfo &st,
                py::handle point, py::handle item, py::handle panel, int drawn,
                py::list &figure_bounds) {
    const std::string key = kv::text_of(station) + "-" + kv::text_of(point) + "-" + kv::text_of(item);
    py::object group = layout.group(station, point, item);
    if (group.is_none()) {
        warn("未找到数据: " + key);
        return false;
    }
    py::object resample = kv::truthy(o.daily_mean_values) ? py::object(py::str("D")) : py::none();
    auto processed = kv::unpack(process_panel(o.self, std::move(group), o.set_zero, o.reindex, resample), 2);
    py::object frame = processed[0], basevalue = processed[1];

    if (!o.start_time.is_none() || !o.end_time.is_none()) {
        py::object pd = kv::global(MODULE, "pd");
        if (!o.start_time.is_none()) o.start_time = pd.attr("Timestamp")(o.start_time);
        if (!o.end_time.is_none()) o.end_time = pd.attr("Timestamp")(o.end_time);
        frame = frame.attr("loc")[py::slice(o.start_time, o.end_time, py::none())];
    }
    if (kv::truthy(frame.attr("empty")) ||
        kv::truthy(frame["OBSVALUE"].attr("isnull")().attr("all")())) {
        warn(key + " 数据为空!");
        return false;
    }
    py::object index = frame.attr("index");
    o.samples_uncollected += py::len(index);
    figure_bounds.append(py::make_tuple(index.attr("min")(), index.attr("max")()));

    py::object items_table = o.self.attr("items_table");
    py::object item_rows = items_table[compared(items_table["ITEMID"], item, Py_EQ)];
    if (kv::truthy(item_rows.attr("empty"))) {
        warn("未找到测项信息: " + kv::text_of(item));
        return false;
    }
    py::object iloc = item_rows.attr("iloc");
    py::object item_name = iloc[py::make_tuple(0, 1)];
    py::object unit = iloc[py::make_tuple(0, 2)];

    std::string title = kv::text_of(st.name) + "/" + kv::text_of(point) + "/" + kv::text_of(item_name);
    if (kv::truthy(o.set_zero))
        title += "/base=" + kv::text_of(py::module_::import("builtins").attr("round")(basevalue, 1));
    py::str sub_title(title);

    py::object kind = o.self.attr("_get_plot_type")(drawn, o.plot_type, o.plot_types);
    py::object values = frame["OBSVALUE"];
    py::tuple xy = py::make_tuple(x_values(index), values.attr("to_numpy")());
    // "line", and any kind that is neither "stem" nor "scatter", is a line.
    const bool line = kv::equals(kind, "line");
    if (!line && kv::equals(kind, "stem"))
        panel.attr("stem")(*xy, "linefmt"_a = "b-", "markerfmt"_a = " ", "basefmt"_a = " ");
    else if (!line && kv::equals(kind, "scatter"))
        call_labelled(panel.attr("scatter"), xy, sub_title, o.plot_kwargs);
    else
        call_labelled(panel.attr("plot"), xy, sub_title, o.plot_kwargs);

    py::object low = values.attr("min")(), high = values.attr("max")();
    py::list y_ticks;
    y_ticks.append(low);
    if (kv::truthy(o.set_zero))
        y_ticks.append(0);
    else
        y_ticks.append((low + high) / py::float_(2.0));
    y_ticks.append(high);

    o.self.attr("_setup_axis")(panel, sub_title, unit, y_ticks, o.invert_y, o.xlabel);
    o.self.attr("_add_statistics")(panel, frame, o.show_mean, o.show_std, o.std_multiplier);

    if (kv::truthy(o.annotations) && o.annotations.contains(station)) {
        py::object of_station = o.annotations[station];
        py::str pair(kv::text_of(item) + "_" + kv::text_of(point));
        if (of_station.contains(pair)) o.self.attr("_add_annotations")(panel, of_station[pair]);
    }

    if (!o.seismo_data.is_none() && !st.location.contains(py::none())) {
        std::string error;
        if (!guarded([&] { earthquakes(o, panel, frame, st.location); }, &error))
            kv::log_via(MODULE, kv::Level::error, "处理地震数据时出错: " + error);
    }
    return true;
}

void rainfall_panel(const Options &o, py::handle panel, bool item_panels) {
    py::object rainfall = o.rainfall;
    py::object pd = kv::global(MODULE, "pd");
    if (kv::truthy(o.show_kp) || item_panels) {
        // Bars at the dates on the panels' own time axis.  pandas' bar plot
        // would put them at row positions 0, 1, 2, ... and carry the shared
        // x axis away from every item panel of the figure.
        py::object dates = pd.attr("DatetimeIndex")(rainfall.attr("index"));
        if (kv::truthy(o.show_kp)) {
            if (dates.attr("tz").is_none()) dates = dates.attr("tz_localize")(o.time_timezone);
            dates = dates.attr("tz_convert")(o.time_timezone).attr("tz_localize")(py::none());
        }
        panel.attr("bar")(x_values(dates), rainfall["OBSVALUE"].attr("to_numpy")(), "width"_a = 0.8,
                          "color"_a = "blue", "alpha"_a = 0.5, "label"_a = RAIN_LABEL);
    } else {
        rainfall["OBSVALUE"].attr("plot")("kind"_a = "bar", "ax"_a = panel, "color"_a = "blue",
                                          "alpha"_a = 0.5, "label"_a = RAIN_LABEL);
    }
}

// One figure; returns (fig, ax) once saved.
py::object figure(Options &o, const StationLayout &layout, py::handle station, const StationInfo &st,
                  py::handle point, const py::list &items) {
    const bool with_rain = !o.rainfall.is_none();
    const py::ssize_t n_items = py::len(items);
    // the Kp flag counts by its integer value, as in the chart by item
    const py::ssize_t num = n_items + (with_rain ? 1 : 0) +
                            py::module_::import("builtins").attr("int")(o.show_kp).cast<py::ssize_t>();

    // A closed figure lives on in reference cycles (figure, axes, artists)
    // holding its panels' arrays and their float copies, about 50 bytes a
    // sample, until the cyclic collector runs.  Once the figures drawn since
    // the last collection held a few million samples, those saved earlier
    // are freed before the next one is drawn: the call's peak memory then
    // holds one large figure rather than all of them, and the cost
    // of a collection (it walks every object column of the table) stays
    // small against the drawing of that many samples.
    if (o.samples_uncollected >= COLLECT_AFTER_SAMPLES) {
        py::module_::import("gc").attr("collect")();
        o.samples_uncollected = 0;
    }

    py::list figure_bounds;
    py::object plt = kv::global(MODULE, "plt");
    py::object made = plt.attr("subplots")("figsize"_a = py::make_tuple(10, o.fig_height * py::int_(num)),
                                           "nrows"_a = num, "ncols"_a = 1, "sharex"_a = true);
    auto pair = kv::unpack(made, 2);
    py::object fig = pair[0], ax = pair[1];
    plt.attr("subplots_adjust")("hspace"_a = 0.5);
    if (num == 1) {
        py::list one;
        one.append(ax);
        ax = kv::global(MODULE, "np").attr("array")(one);
    }

    int drawn = 0;
    for (py::ssize_t k = 0; k < n_items; ++k) {
        py::object panel = ax[py::int_(k)];
        if (item_panel(o, layout, station, st, point, items[k], panel, drawn, figure_bounds)) ++drawn;
    }

    if (with_rain && !kv::truthy(o.rainfall.attr("empty"))) {
        py::object panel = ax[py::int_(n_items)];
        rainfall_panel(o, panel, n_items > 0);
        o.self.attr("_setup_axis")(panel, RAIN_LABEL, "mm", py::none(), true);
    }

    if (kv::truthy(o.show_kp))
        o.self.attr("_draw_kp")(ax, o.kp_indices, o.kp_error, figure_bounds, o.time_timezone, o.xlabel);

    py::str filename(kv::text_of(o.prefix) + kv::text_of(station) + "_" + kv::text_of(point) + kv::text_of(o.fig_label));
    o.self.attr("_save_figure")(fig, filename, o.figure_format);
    return py::make_tuple(fig, ax);
}

py::object plot_by_stations(py::args a) {
    Options o;
    o.self = a[0];
    py::object ts = a[1];
    o.prefix = a[2];
    o.set_zero = a[3];
    o.fig_label = a[4];
    o.daily_mean_values = a[5];
    o.invert_y = a[6];
    o.figure_format = a[7];
    o.reindex = a[8];
    o.fig_height = a[9];
    o.rainfall = a[10];
    o.plot_type = a[11];
    o.plot_types = a[12];
    o.show_mean = a[13];
    o.show_std = a[14];
    o.std_multiplier = a[15];
    o.annotations = a[16];
    py::object seismo_dir = a[17];
    o.seismo_filters = a[18];
    o.start_time = a[19];
    o.end_time = a[20];
    o.xlabel = a[21];
    o.show_kp = a[22];
    py::object kp_data = a[23];
    o.time_timezone = a[24];
    py::object kwargs = a[25];

    std::optional<int64_t> shift;
    if (kv::truthy(o.show_kp)) {
        KpWindow window = kp_window(o.self, ts, kp_data, o.time_timezone, o.start_time, o.end_time);
        ts = window.table;
        shift = window.shift;
        o.kp_indices = window.indices;
        o.kp_error = window.error;
        o.start_time = py::none();
        o.end_time = py::none();
    }
    o.plot_kwargs = o.self.attr("_sanitize_plot_kwargs")(kwargs);

    StationLayout layout(ts, shift);

    if (!seismo_dir.is_none()) {
        std::string error;
        bool ok = guarded(
            [&] {
                o.seismo = py::module_::import("kelvoreq.seismo");
                o.seismo_data = o.seismo.attr("read_seismo")(seismo_dir);
                kv::log_via(MODULE, kv::Level::info, "成功读取地震目录: " + kv::text_of(seismo_dir));
            },
            &error);
        if (!ok) kv::log_via(MODULE, kv::Level::error, "读取地震目录出错: " + error);
    }

    // Station by station, point by point: a figure is saved before the next
    // point is looked at.  The figure returned last is let go before the
    // next one is drawn, so only one figure's arrays are held at a time.
    py::object last = py::make_tuple(py::none(), py::none());
    for (py::handle station : layout.stations()) {
        StationInfo st = station_info(o, station);
        for (py::handle point : layout.points(station)) {
            py::list items = layout.items(station, point);
            if (py::len(items) == 0 && o.rainfall.is_none()) continue;
            last = py::make_tuple(py::none(), py::none());
            last = figure(o, layout, station, st, point, items);
        }
    }
    return last;
}

}  // namespace

void add_plot_by_stations(kv::ClassBuilder &cls) { cls.method("plot_by_stations", PARAMS, plot_by_stations, DOC); }

}  // namespace kv::series_chart
