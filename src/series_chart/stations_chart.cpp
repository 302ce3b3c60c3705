// TSPlotter.plot_by_stations: one figure per station and measuring point,
// one panel per item observed there, then an optional rainfall panel and an
// optional Kp panel.  Every other operation of the plotter is reached through
// `self`, so a subclass that replaces one is obeyed.
//
// The chart reads as its item-wise twin (items_chart.cpp): an options
// struct, then one function for a panel, one for a figure; the steps the two
// take alike, and where the two differ on purpose, are in chart_steps.h.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "chart_steps.h"
#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/pycall.h"
#include "kv/pyfunc.h"
#include "kv/pyops.h"
#include "panel_data.h"
#include "plotter.h"
#include "station_layout.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace kv::series_chart {

namespace {

constexpr const char *DOC = R"(根据台站绘图)";

constexpr const char *PARAMS =
    "self, ts, prefix='', set_zero=True, fig_label='', daily_mean_values=False, invert_y=False, "
    "figure_format='png', reindex=False, fig_height=1.5, rainfall=None, plot_type='line', "
    "plot_types=None, show_mean=False, show_std=False, std_multiplier=2.0, annotations=None, "
    "seismo_dir=None, seismo_filters=None, start_time=None, end_time=None, xlabel='', "
    "show_kp=False, kp_data=None, time_timezone='Asia/Shanghai', **kwargs";

constexpr const char *RAIN_LABEL = "降雨量";

constexpr py::ssize_t COLLECT_AFTER_SAMPLES = 2'000'000;

// pybind11's own C++ errors in the catalogue step are logged here (see Caught).
using by_station::CAUGHT;

// Times of an index as the drawing calls take them: a naive time index as
// datetime64 values; any other index (zone-aware, not times) as it stands,
// so that Matplotlib sees what the table holds.
py::object x_values(py::handle index) {
    py::object pd = kv::global(MODULE, "pd");
    if (py::isinstance(index, pd.attr("DatetimeIndex")) && index.attr("tz").is_none()) return index.attr("to_numpy")();
    return py::reinterpret_borrow<py::object>(index);
}

struct Options : ChartOptions {
    py::object daily_mean_values, rainfall;

    py::ssize_t samples_uncollected = 0;  // samples drawn since the last collection
};

// Name and position of a station: its row of the stations table found by the
// code's text, or by the first five characters of a longer code (not as the
// chart by item finds it: see chart_steps.h).  The table is read for each
// station.
StationInfo station_info(const Options &o, py::handle station) {
    py::object table = o.self.attr("stations_table");
    py::str station_id = py::str(station);
    py::object ids = table["STATIONID"].attr("astype")(kv::builtin("str"));
    py::object rows = table[kv::compared(ids, station_id, Py_EQ)];
    if (kv::truthy(rows.attr("empty")) && py::len(station_id) > 5)
        rows = table[kv::compared(ids, station_id[py::slice(0, 5, 1)], Py_EQ)];
    if (kv::truthy(rows.attr("empty")))
        return {py::reinterpret_borrow<py::object>(station), py::make_tuple(py::none(), py::none())};
    py::object iloc = rows.attr("iloc");
    return {iloc[py::make_tuple(0, 1)], py::make_tuple(iloc[py::make_tuple(0, 3)], iloc[py::make_tuple(0, 2)])};
}

// One item panel.  Returns whether the panel was drawn.
bool item_panel(Options &o, const StationLayout &layout, py::handle station, const StationInfo &st, py::handle point,
                py::handle item, py::handle panel, int drawn, py::list &figure_bounds) {
    py::str key = joined(station, "-", point, "-", item);
    py::object group = layout.group(station, point, item);
    if (group.is_none()) {
        warn(joined("未找到数据: ", key));
        return false;
    }
    py::object resample = kv::truthy(o.daily_mean_values) ? py::object(py::str("D")) : py::none();
    auto processed = kv::unpack(process_panel(o.self, std::move(group), o.set_zero, o.reindex, resample), 2);
    py::object frame = windowed(o, processed[0]), basevalue = processed[1];
    if (holds_no_values(frame)) {
        warn(joined(key, " 数据为空!"));
        return false;
    }
    py::object index = frame.attr("index");
    o.samples_uncollected += py::len(index);
    figure_bounds.append(py::make_tuple(index.attr("min")(), index.attr("max")()));

    std::optional<ItemInfo> info = item_info(o.self.attr("items_table"), item);  // read for each panel
    if (!info) return false;
    py::str sub_title = panel_title(o, st.name, point, info->name, basevalue);

    py::object kind = o.self.attr("_get_plot_type")(drawn, o.plot_type, o.plot_types);
    py::object values = frame["OBSVALUE"];
    py::tuple xy = py::make_tuple(x_values(index), values.attr("to_numpy")());
    // "line", and any kind that is neither "stem" nor "scatter", is a line.
    const bool line = kv::equals(kind, "line");
    if (!line && kv::equals(kind, "stem"))
        panel.attr("stem")(*xy, "linefmt"_a = "b-", "markerfmt"_a = " ", "basefmt"_a = " ");
    else if (!line && kv::equals(kind, "scatter"))
        draw_labelled(panel.attr("scatter"), xy, sub_title, o.plot_kwargs);
    else
        draw_labelled(panel.attr("plot"), xy, sub_title, o.plot_kwargs);

    py::float_ two(by_station::MIDDLE_TICK_DIVISOR);  // a float: a Decimal middle raises TypeError (chart_steps.h)
    o.self.attr("_setup_axis")(panel, sub_title, info->unit, y_ticks(values, o.set_zero, two), o.invert_y, o.xlabel);
    o.self.attr("_add_statistics")(panel, frame, o.show_mean, o.show_std, o.std_multiplier);
    annotate(o, panel, station, item, point);
    earthquake_overlay(o, panel, frame, st.location, CAUGHT);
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
        panel.attr("bar")(x_values(dates), rainfall["OBSVALUE"].attr("to_numpy")(), "width"_a = 0.8, "color"_a = "blue",
                          "alpha"_a = 0.5, "label"_a = RAIN_LABEL);
    } else {
        rainfall["OBSVALUE"].attr("plot")("kind"_a = "bar", "ax"_a = panel, "color"_a = "blue", "alpha"_a = 0.5,
                                          "label"_a = RAIN_LABEL);
    }
}

// One figure; returns (fig, ax) once saved.
py::object figure(Options &o, const StationLayout &layout, py::handle station, const StationInfo &st, py::handle point,
                  const py::list &items) {
    const bool with_rain = !o.rainfall.is_none();
    const py::ssize_t n_items = py::len(items);
    // the Kp flag counts by its integer value, as in the chart by item, in
    // Python's arithmetic: whatever int() gives is handed to the figure
    py::object num = py::int_(n_items + (with_rain ? 1 : 0)) + kv::builtin("int")(o.show_kp);

    // A closed figure lives on in reference cycles (figure, axes, artists)
    // holding its panels' arrays and their float copies, about 50 bytes a
    // sample, until the cyclic collector runs.  Once the figures drawn since
    // the last collection held a few million samples, those saved earlier
    // are freed before the next one is drawn: the call's peak memory then
    // holds one large figure rather than all of them, and the cost
    // of a collection (it walks every object column of the table) stays
    // small against the drawing of that many samples.
    if (o.samples_uncollected >= COLLECT_AFTER_SAMPLES) {
        kv::module("gc").attr("collect")();
        o.samples_uncollected = 0;
    }

    py::list figure_bounds;
    auto [fig, ax] = new_figure(o.fig_height, num);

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

    if (kv::truthy(o.show_kp)) draw_kp(o, ax, figure_bounds);

    py::str filename = joined(o.prefix, station, "_", point, o.fig_label);
    o.self.attr("_save_figure")(fig, filename, o.figure_format);
    return py::make_tuple(fig, ax);
}

py::object plot_by_stations(Options o) {
    prepare_call(o);  // each figure tests show_kp where it uses it
    StationLayout layout(o.ts, o.shift);
    read_catalogue(o, CAUGHT);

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

void add_plot_by_stations(kv::ClassBuilder &cls) {
    cls.method("plot_by_stations", PARAMS,
               kv::named_fields<Options>(plot_by_stations,
                                         chart_fields<Options>({{"daily_mean_values", &Options::daily_mean_values},
                                                                {"rainfall", &Options::rainfall}})),
               DOC);
}

}  // namespace kv::series_chart
