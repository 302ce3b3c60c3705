// Steps that the chart by item (items_chart.cpp) and the chart by station
// (stations_chart.cpp) take alike, so that the two read side by side: the
// options both receive, the Kp step and the drawing options before the first
// figure, the earthquake catalogue, a new figure and its axes, and for each
// panel the time window, the empty test, the item lookup, the title, the y
// ticks, the annotations and the earthquake overlay, then the Kp panel.
// What the two charts do differently (parameters, grouping, station lookup,
// drawing calls, messages, file names) stays in each chart's own file; the
// differences that look like slips but are kept on purpose are named at the
// end of this file.
//
// Every step reaches the plotter's operations through `self`, so a subclass
// that replaces one is obeyed, and reads the module's globals when it runs.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "kv/errors.h"
#include "kv/pyfunc.h"

namespace kv::series_chart {

namespace py = pybind11;

// The parameters both chart operations take, each filled from the Python
// parameter of the same name (kv::named_fields), and the working values of
// one call.  Each chart adds its own parameters in a struct derived from it.
struct ChartOptions {
    py::object self, ts, prefix, set_zero, fig_label, invert_y, reindex, fig_height, plot_type, plot_types, show_mean,
        show_std, std_multiplier, annotations, figure_format, seismo_dir, seismo_filters, start_time, end_time, xlabel,
        show_kp, kp_data, time_timezone, kwargs;

    // Left by the Kp step: the Kp table and the note of a failed fetch, and
    // the shift of the rows' display times (see KpWindow in plotter.h).
    py::object kp_indices = py::none(), kp_error = py::none();
    std::optional<int64_t> shift;
    py::object plot_kwargs;                                    // kwargs after self._sanitize_plot_kwargs
    py::object seismo = py::none(), seismo_data = py::none();  // the module and the catalogue, once read
};

// The fields of ChartOptions, each with the parameter that fills it, and
// after them a chart's own (`own`): what kv::named_fields takes.
template <class Options>
kv::Fields<Options> chart_fields(std::initializer_list<std::pair<const char *, py::object Options::*>> own) {
    using C = ChartOptions;
    kv::Fields<Options> fields{
        {"self", &C::self},
        {"ts", &C::ts},
        {"prefix", &C::prefix},
        {"set_zero", &C::set_zero},
        {"fig_label", &C::fig_label},
        {"invert_y", &C::invert_y},
        {"reindex", &C::reindex},
        {"fig_height", &C::fig_height},
        {"plot_type", &C::plot_type},
        {"plot_types", &C::plot_types},
        {"show_mean", &C::show_mean},
        {"show_std", &C::show_std},
        {"std_multiplier", &C::std_multiplier},
        {"annotations", &C::annotations},
        {"figure_format", &C::figure_format},
        {"seismo_dir", &C::seismo_dir},
        {"seismo_filters", &C::seismo_filters},
        {"start_time", &C::start_time},
        {"end_time", &C::end_time},
        {"xlabel", &C::xlabel},
        {"show_kp", &C::show_kp},
        {"kp_data", &C::kp_data},
        {"time_timezone", &C::time_timezone},
        {"kwargs", &C::kwargs},
    };
    fields.insert(fields.end(), own);
    return fields;
}

// Before the first figure, in this order: the Kp step (with `show_kp` true,
// the rows that self._prepare_kp keeps replace `ts`, its Kp table and note
// are kept, and both bounds become None: the rows are windowed already),
// then the drawing options.  Returns the truth of `show_kp`, taken once.
bool prepare_call(ChartOptions &o);

// Which exceptions a guarded step catches.  Both charts catch every
// exception of the ordinary kind (Exception and its subclasses) that the
// interpreter raises; the station chart also catches pybind11's own C++
// errors (py::builtin_exception), which reach a caller as ordinary
// exceptions too.  None of the guarded steps raises one of those now: the
// texts they build are Python texts (a `seismo_dir` whose text holds lone
// surrogates is logged as it is by both).
enum class Caught { interpreter_errors, interpreter_and_pybind11_errors };

// Runs `body`; returns false with str() of a caught exception in `*error`.
// Anything not caught (an interrupt, a request to exit) is rethrown.
template <class F>
bool guarded(F &&body, py::object *error, Caught caught) {
    try {
        body();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        *error = py::str(e.value());
    } catch (py::builtin_exception &e) {
        if (caught != Caught::interpreter_and_pybind11_errors) throw;
        e.set_error();
        py::error_already_set err;
        *error = py::str(err.value());
    }
    return false;
}

// With `seismo_dir` given: the module seismo imported (relative to the
// package, only now) and the catalogue read, in one guarded step.  A failure
// is logged and the charts are drawn without the overlay.
void read_catalogue(ChartOptions &o, Caught caught);

// A new figure of `num_axes` panels (a Python int) on one shared x axis, 10
// inches wide and `fig_height` inches a panel, and its axes as a
// one-dimensional array (a single panel wrapped in one): (fig, ax).
std::pair<py::object, py::object> new_figure(py::handle fig_height, py::handle num_axes);

// A panel's rows from `start_time` to `end_time`, both kept, a None bound
// open; the frame as it stands when both are None.  The bounds are turned
// into pandas Timestamps the first time and stay so for the rest of the call.
py::object windowed(ChartOptions &o, py::object frame);

// Whether a panel has nothing to draw: no rows, or only missing values.
bool holds_no_values(py::handle frame);

// Name and unit of an item: columns 1 and 2 of the first row of the items
// table whose ITEMID equals the code; a warning and nullopt when none does.
struct ItemInfo {
    py::object name, unit;
};
std::optional<ItemInfo> item_info(py::handle items_table, py::handle item);

// Name and position of a station, as each chart looks it up.
struct StationInfo {
    py::object name;
    py::object location;  // (latitude, longitude) or (None, None)
};

// "<station name>/<point>/<item name>", and with `set_zero` true
// "/base=" and the base value rounded to one decimal.  Each value is written
// as its str(), so a float32 base value of 30.7 reads "30.7", not the
// digits of the double it widens to.  The title is a Python text: one that
// cannot be drawn (a lone surrogate) fails where Matplotlib draws it.
py::str panel_title(const ChartOptions &o, py::handle station_name, py::handle point, py::handle item_name,
                    py::handle basevalue);

// fn(x, y, label=label, **extra), with the interpreter's TypeError for a
// second `label` among the extra options.
py::object draw_labelled(py::handle fn, py::tuple xy, py::handle label, py::handle extra);

// [minimum, 0, maximum] of `values` with `set_zero` true, else [minimum,
// (minimum + maximum) / two, maximum]: each chart names its `two` and why.
py::list y_ticks(py::handle values, py::handle set_zero, py::handle two);

// The annotations under annotations[outer][str(first) + "_" + str(second)],
// when `annotations` is true and holds both keys; nothing otherwise.
void annotate(const ChartOptions &o, py::handle panel, py::handle outer, py::handle first, py::handle second);

// The earthquakes of the panel's time range (both ends kept) that
// filtered_seismos flags for the station at `location`, drawn on the panel,
// when the catalogue was read and the location is known; a failure is
// logged and the panel keeps what was drawn.
void earthquake_overlay(const ChartOptions &o, py::handle panel, py::handle frame, py::handle location, Caught caught);

// The Kp panel: the last axes of `ax` (self._draw_kp).
void draw_kp(const ChartOptions &o, py::handle ax, py::handle figure_bounds);

// A warning of the chart through the module's logger; the texts that hold
// a caller's values are Python texts, logged as they are.
void warn(const std::string &message);
void warn(py::handle message);

// Where the two charts differ on purpose.  Each chart draws what its own
// plain-pandas reference route draws (tests/support/items_routes.py for the
// chart by item, stations_routes.py for the chart by station), and the chart
// tests hold each chart to its own route.  Making one chart do as the other
// does would change that chart's panels, titles, messages or errors for some
// inputs, so these stay as they are:
//
// - The codes left out (ITEMS_LEFT_OUT, STATION_LEFT_OUT below).  The chart by
//   item never draws the items "3128", "3129" and "999999", at any station;
//   the chart by station never draws the station "999999" nor the items
//   "3215" and "3216", and does draw 3128 and 3129 among a point's items.
//   Both compare the codes as texts: a code held as a number is drawn.
// - The station lookup (each chart's station_info).  The chart by item
//   compares the stations table's STATIONID with the code itself, so a code
//   held as a number finds no row of text codes and the title shows the
//   code.  The chart by station compares them as texts and looks a longer code
//   that finds no row up again by its first five characters.
// - The divisor of the middle y tick (MIDDLE_TICK_DIVISOR, with `set_zero`
//   false).  Floats and NumPy values give the same middle either way; exact
//   number types do not: dividing by the int 2 keeps a Decimal middle a
//   Decimal and a Fraction a Fraction, dividing by 2.0 raises TypeError for a
//   Decimal and turns a Fraction into a float.
// - When the lookup tables are read.  The chart by item reads
//   self.items_table and self.stations_table once a call, after the catalogue
//   step and before the first figure; the chart by station reads
//   self.stations_table once for each station and self.items_table for each
//   panel that has values.  So a plotter step that replaces a table during a
//   call is seen by the chart by station from the next station or panel on,
//   and a plotter without the tables fails in the chart by item before
//   anything is drawn, in the chart by station only once a table is needed.
// - The errors caught around the earthquake steps (CAUGHT; see Caught): the
//   chart by station logs an error that the chart by item lets reach its
//   caller.
namespace by_item {
constexpr const char *ITEMS_LEFT_OUT[] = {"3128", "3129", "999999"};  // removed from the item list in this order
constexpr int MIDDLE_TICK_DIVISOR = 2;
constexpr Caught CAUGHT = Caught::interpreter_errors;
}  // namespace by_item

namespace by_station {
constexpr const char *STATION_LEFT_OUT = "999999";
constexpr const char *ITEMS_LEFT_OUT[] = {"3215", "3216"};
constexpr double MIDDLE_TICK_DIVISOR = 2.0;
constexpr Caught CAUGHT = Caught::interpreter_and_pybind11_errors;
}  // namespace by_station

}  // namespace kv::series_chart
