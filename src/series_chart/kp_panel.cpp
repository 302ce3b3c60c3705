// The Kp panel: the series brought onto the display zone's wall clock and
// cut to the time window, the Kp values taken or fetched once per call, and
// the bottom panel of every figure drawn from them.
//
// The window is found natively: the table's int64 times are checked for
// order (sorted only when they are not) and the bounds are found by binary
// search.  When the zone keeps one UTC offset over the whole time range,
// localising and converting is adding that offset; otherwise (a transition
// in range, a unit other than nanoseconds) pandas does every step itself,
// so a nonexistent or ambiguous local time raises as pandas raises it,
// window or not.  _prepare_kp copies the rows of the window once; a chart
// whose _prepare_kp is this one takes the window as a row range of its
// table instead and shifts each panel's times (KpWindow).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/pandas.h"
#include "kv/pycall.h"
#include "kv/pyops.h"
#include "kv/timeconv.h"
#include "plotter.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace kv::series_chart {

namespace {

constexpr const char *KP_TITLE = "Kp — GFZ Potsdam (CC BY 4.0)";
constexpr int64_t NS_PER_HOUR = 3600 * kv::NS_PER_S;

// The UTC offset (ns) that `tz` keeps over every instant of [lo, hi] (UTC
// ns), or nothing when it changes there.  The offsets are read from pandas'
// own conversion of an hourly grid of instants bracketing the range.  Near
// the ends of the range of times (a grid or a wall-clock time beyond int64)
// there is no offset either: pandas converts.
std::optional<int64_t> constant_offset(py::handle pd, py::handle tz, int64_t lo, int64_t hi) {
    int64_t span;
    if (__builtin_mul_overflow(kv::floor_div(lo, NS_PER_HOUR), NS_PER_HOUR, &lo) ||
        __builtin_sub_overflow(lo, NS_PER_HOUR, &lo) || lo == kv::NaT ||
        __builtin_mul_overflow(kv::floor_div(hi, NS_PER_HOUR), NS_PER_HOUR, &hi) ||
        __builtin_add_overflow(hi, 2 * NS_PER_HOUR, &hi) || __builtin_sub_overflow(hi, lo, &span))
        return std::nullopt;
    const int64_t steps = span / NS_PER_HOUR + 1;
    if (steps > 200000) return std::nullopt;  // decades: leave it to pandas
    py::array_t<int64_t> grid(steps);
    int64_t *g = grid.mutable_data();
    for (int64_t i = 0; i < steps; ++i) g[i] = lo + i * NS_PER_HOUR;
    py::object utc = pd.attr("DatetimeIndex")(grid.attr("view")("datetime64[ns]")).attr("tz_localize")("UTC");
    py::object wall = utc.attr("tz_convert")(tz).attr("tz_localize")(py::none());
    kv::carray<int64_t> w(wall.attr("asi8"));
    if (!kv::one_per_row(w, steps)) return std::nullopt;
    const int64_t *wv = w.data();
    int64_t offset, other;
    if (__builtin_sub_overflow(wv[0], g[0], &offset)) return std::nullopt;
    for (int64_t i = 1; i < steps; ++i)
        if (__builtin_sub_overflow(wv[i], g[i], &other) || other != offset) return std::nullopt;
    return offset;
}

// _prepare_kp's own steps, one by one in pandas: the route for time ranges with
// a transition and for other time units.  `bounds`, when given, holds the
// window bounds already read through kp._timestamp (None for an open side).
py::object window_in_pandas(py::handle ts, py::handle tz, py::handle start, py::handle end,
                            std::optional<std::pair<py::object, py::object>> bounds = std::nullopt) {
    py::object kp = kv::global(MODULE, "kp");
    py::object prepared = ts.attr("copy")().attr("sort_index")();
    py::object index = prepared.attr("index");
    prepared.attr("index") = index.attr("tz").is_none() ? index.attr("tz_localize")(tz) : index.attr("tz_convert")(tz);
    if (!start.is_none()) {
        py::object bound = bounds ? bounds->first : kp.attr("_timestamp")(start, tz);
        prepared = prepared[kv::compared(prepared.attr("index"), bound, Py_GE)];
    }
    if (!end.is_none()) {
        py::object bound = bounds ? bounds->second : kp.attr("_timestamp")(end, tz);
        prepared = prepared[kv::compared(prepared.attr("index"), bound, Py_LE)];
    }
    return prepared;
}

// A window bound (a zone-aware Timestamp) on the wall clock of a zone that
// keeps `offset`: its nanoseconds, or the side of every table time on which
// it lies when nanoseconds cannot hold it (a bound in the year 2999, say).
struct WallBound {
    int beyond = 0;  // -1: before every time, +1: after every time, 0: at `ns`
    int64_t ns = 0;
};

WallBound wall_bound(py::handle stamp, int64_t offset) {
    WallBound b;
    int64_t utc;
    try {
        utc = kv::as_int64(stamp.attr("value"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        b.beyond = kv::as_int64(stamp.attr("year")) >= 1970 ? 1 : -1;
        return b;
    }
    if (__builtin_add_overflow(utc, offset, &b.ns)) b.beyond = offset > 0 ? 1 : -1;
    return b;
}

// The Kp values of a window that has rows: the given table normalised, or
// fetched once for the window's first and last time (`range` gives them as
// zone-aware Timestamps), a failed fetch logged and noted.  Returns the Kp
// table (or None) and the note (or None).
template <class Range>
std::pair<py::object, py::object> kp_values(py::handle kp_data, py::handle tz, Range range) {
    py::object kp = kv::global(MODULE, "kp");
    if (!kp_data.is_none()) return {kp.attr("normalize_kp")(kp_data, tz), py::none()};
    try {
        auto [lo, hi] = range();
        return {kp.attr("fetch_kp")(lo, hi, tz), py::none()};
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        kv::log_via(MODULE, kv::Level::warning, joined("Kp retrieval failed: ", e.value()));
        return {py::none(), py::str("获取失败")};
    }
}

bool is_sorted(const kv::carray<int64_t> &times) {
    const int64_t *t = times.data();
    const py::ssize_t n = times.size();
    for (py::ssize_t i = 1; i < n; ++i)
        if (t[i] < t[i - 1]) return false;
    return true;
}

// First position in the ascending int64 array `times` (read through its
// strides) whose value is >= key (`after` false) or > key (`after` true).
py::ssize_t bound_of(const kv::carray<int64_t> &times, int64_t key, bool after) {
    auto t = times.unchecked<1>();
    py::ssize_t lo = 0, hi = times.shape(0);
    while (lo < hi) {
        const py::ssize_t mid = lo + (hi - lo) / 2;
        if (t(mid) < key || (after && t(mid) == key))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

py::object utc_stamp(int64_t ns, py::handle tz) {
    return kv::global(MODULE, "pd").attr("Timestamp")(ns, "tz"_a = "UTC").attr("tz_convert")(tz);
}

// The Kp step.  With `may_share`, a window that needs no reordering comes
// back as a row range of `ts` with the shift of its times (see KpWindow);
// otherwise as the prepared copy _prepare_kp returns.
KpWindow prepare(py::handle ts, py::handle kp_data, py::handle tz, py::handle start, py::handle end, bool may_share) {
    py::object pd = kv::global(MODULE, "pd");
    py::object kp = kv::global(MODULE, "kp");
    py::object np = kv::numpy();
    py::object index = ts.attr("index");
    if (!py::isinstance(index, pd.attr("DatetimeIndex")) || kv::truthy(index.attr("hasnans")))
        kv::raise(PyExc_ValueError, "Kp plotting requires a valid DatetimeIndex");

    const bool naive = index.attr("tz").is_none();
    const py::ssize_t n = py::len(index);
    std::optional<int64_t> offset;
    kv::carray<int64_t> times;
    bool sorted = true;
    // An empty table (no rows or no columns: its times keep the zone) and a
    // zone of None (naive times stay naive, with their frequency) go the
    // pandas way: nothing to gain natively.
    bool native = kv::equals(py::str(index.attr("unit")), "ns") && n > 0 && !tz.is_none() &&
                  py::len(ts.attr("columns")) > 0;
    if (native) {
        // The times read as int64 whatever `asi8` is (NumPy's conversion),
        // and only as one per row.
        times = kv::carray<int64_t>(index.attr("asi8"));
        native = kv::one_per_row(times, n);
    }
    if (native) {
        sorted = is_sorted(times);
        auto t = times.unchecked<1>();
        int64_t lo = t(0), hi = t(n - 1);
        if (!sorted) {
            lo = kv::as_int64(np.attr("min")(times));
            hi = kv::as_int64(np.attr("max")(times));
        }
        // Wall times of a naive table: every instant within a day of them.
        const bool in_range = !naive || (!__builtin_sub_overflow(lo, 27 * NS_PER_HOUR, &lo) &&
                                         !__builtin_add_overflow(hi, 27 * NS_PER_HOUR, &hi));
        if (in_range) offset = constant_offset(pd, tz, lo, hi);
    }
    auto pandas_way = [&]() -> KpWindow {
        py::object prepared = window_in_pandas(ts, tz, start, end);
        if (kv::truthy(prepared.attr("empty"))) return {prepared, py::none(), py::none(), std::nullopt};
        auto [table, error] = kp_values(kp_data, tz, [&] {
            py::object shown = prepared.attr("index");
            return std::make_pair(shown.attr("min")(), shown.attr("max")());
        });
        prepared.attr("index") = prepared.attr("index").attr("tz_localize")(py::none());
        return {prepared, table, error, std::nullopt};
    };
    if (!offset) return pandas_way();

    // The times as stored (wall-clock times of a naive table, UTC of a
    // zone-aware one), in the order pandas' sort_index gives, ties
    // included; `shift` brings them onto the display zone's wall clock.
    const int64_t shift = naive ? 0 : *offset;
    py::object order = py::none();
    kv::carray<int64_t> ordered = times;
    if (!sorted) {
        order = np.attr("argsort")(index.attr("values"), "kind"_a = "quicksort");
        ordered = kv::carray<int64_t>(np.attr("take")(times, order));
        if (!kv::one_per_row(ordered, n)) return pandas_way();  // values not one per row
    }
    py::ssize_t lo = 0, hi = n;
    py::object start_bound = py::none(), end_bound = py::none();
    if (!start.is_none()) {
        start_bound = kp.attr("_timestamp")(start, tz);
        const WallBound b = wall_bound(start_bound, *offset);
        lo = b.beyond < 0 ? 0 : b.beyond > 0 ? n : bound_of(ordered, b.ns - shift, false);
    }
    if (!end.is_none()) {
        end_bound = kp.attr("_timestamp")(end, tz);
        const WallBound b = wall_bound(end_bound, *offset);
        hi = b.beyond < 0 ? lo : b.beyond > 0 ? n : bound_of(ordered, b.ns - shift, true);
        hi = std::max(lo, hi);
    }
    // The first and last time of the window, as instants shown in the zone.
    auto t = ordered.unchecked<1>();
    auto range = [&] {
        const int64_t to_utc = shift - *offset;
        return std::make_pair(utc_stamp(t(lo) + to_utc, tz), utc_stamp(t(hi - 1) + to_utc, tz));
    };

    const bool tiny_regular = hi - lo <= 1 && !index.attr("freq").is_none();
    if (may_share && order.is_none() && lo < hi && !tiny_regular) {
        py::object rows = ts.attr("iloc")[py::slice(lo, hi, 1)];
        auto [table, error] = kp_values(kp_data, tz, range);
        return {rows, table, error, shift};
    }

    py::object name = index.attr("name");
    kv::carray<int64_t> wall(hi - lo);
    int64_t *w = wall.mutable_data();
    for (py::ssize_t i = lo; i < hi; ++i) w[i - lo] = t(i) + shift;
    py::object naive_index = kv::datetime_index(wall, name);
    py::object aware_index = py::none();
    if (tiny_regular) {
        // pandas keeps the frequency of a regular index on a window of one
        // row or none (depending on the zone and the length): its own steps
        // on the index alone, with the bounds read above, give that index.
        py::object alone = pd.attr("DataFrame")("index"_a = index);
        aware_index = window_in_pandas(alone, tz, start, end, std::make_pair(start_bound, end_bound)).attr("index");
        if (lo < hi) naive_index = aware_index.attr("tz_localize")(py::none());
    }
    py::object prepared;
    if (order.is_none()) {
        prepared = kv::copy_row_range(ts, lo, hi - lo, naive_index).attr("__finalize__")(ts);
    } else {
        py::object window_rows = order[py::slice(lo, hi, 1)];
        kv::carray<int64_t> rows(window_rows);
        prepared = kv::take_rows(ts, rows, naive_index).attr("__finalize__")(ts);
    }
    if (lo == hi) {
        // The empty table keeps the zone on its index, as the localised one.
        prepared.attr("index") = aware_index.is_none() ? naive_index.attr("tz_localize")(tz) : aware_index;
        return {prepared, py::none(), py::none(), std::nullopt};
    }
    auto [table, error] = kp_values(kp_data, tz, range);
    return {prepared, table, error, std::nullopt};
}

kv::OwnFunction own_prepare_kp;

py::object prepare_kp(py::object /*self*/, py::object ts, py::object kp_data, py::object time_timezone,
                      py::object start_time, py::object end_time) {
    KpWindow w = prepare(ts, kp_data, time_timezone, start_time, end_time, false);
    return py::make_tuple(w.table, w.indices, w.error);
}

py::object draw_kp(py::object /*self*/, py::object axes, py::object indices, py::object error, py::object bounds,
                   py::object tz, py::object xlabel) {
    py::object pd = kv::global(MODULE, "pd"), np = kv::global(MODULE, "np"), mdates = kv::global(MODULE, "mdates");
    py::object font_title = kv::global(MODULE, "font_title"), font_unit = kv::global(MODULE, "font_unit"),
               font_xlabel = kv::global(MODULE, "font_xlabel");
    py::list panels = kv::builtin("list")(axes);
    py::object axis = panels[py::len(panels) - 1];

    axis.attr("set_title")(KP_TITLE, "fontdict"_a = font_title);
    axis.attr("set_ylabel")("Kp", "fontdict"_a = font_unit);
    axis.attr("set_ylim")(0, 9);
    py::list ticks;
    for (int t : {0, 3, 6, 9}) ticks.append(t);
    axis.attr("set_yticks")(ticks);
    py::object label = kv::truthy(xlabel) ? xlabel : joined("日期 (", tz, ")");
    axis.attr("set_xlabel")(label, "fontdict"_a = font_xlabel);
    for (py::ssize_t i = 0; i + 1 < static_cast<py::ssize_t>(py::len(panels)); ++i) panels[i].attr("set_xlabel")("");

    py::object lower = py::none(), upper = py::none();
    if (kv::truthy(bounds)) {
        py::list firsts, lasts;
        for (py::handle pair : bounds) {
            firsts.append(pair[py::int_(0)]);
            lasts.append(pair[py::int_(1)]);
        }
        lower = kv::builtin("min")(firsts);
        upper = kv::builtin("max")(lasts);
    }

    py::object valid = py::none();
    if (!indices.is_none() && !lower.is_none()) {
        py::object starts = indices.attr("index").attr("tz_convert")(tz).attr("tz_localize")(py::none());
        py::object ends = starts + pd.attr("Timedelta")("hours"_a = 3);
        py::object ended_after = kv::compared(ends, lower, Py_GT);
        py::object started_by = kv::compared(starts, upper, Py_LE);
        py::object selected = kv::both(ended_after, started_by);
        valid = indices.attr("loc")[selected].attr("copy")();
        valid.attr("index") = starts[selected];
        py::list subset;
        subset.append("Kp");
        valid = valid.attr("dropna")("subset"_a = subset);
    }

    if (!valid.is_none() && !kv::truthy(valid.attr("empty"))) {
        py::object values = valid["Kp"];
        py::object below_4 = kv::compared(values, py::int_(4), Py_LT);
        py::object below_5 = kv::compared(values, py::int_(5), Py_LT);
        py::object colors = np.attr("where")(below_4, "green", np.attr("where")(below_5, "yellow", "red"));
        py::object x = mdates.attr("date2num")(valid.attr("index").attr("to_pydatetime")());
        axis.attr("bar")(x, values, "width"_a = 0.125, "align"_a = "edge", "color"_a = colors, "edgecolor"_a = "gray",
                         "linewidth"_a = 0.3);
    } else {
        py::object message = kv::truthy(error) ? error : py::str("无数据");
        axis.attr("text")(0.5, 0.5, message, "transform"_a = axis.attr("transAxes"), "ha"_a = "center",
                          "va"_a = "center", "fontdict"_a = font_title);
        if (error.is_none()) kv::log_via(MODULE, kv::Level::warning, "No valid Kp data in the figure time range");
    }

    py::object locator = mdates.attr("AutoDateLocator")();
    axis.attr("xaxis").attr("set_major_locator")(locator);
    axis.attr("xaxis").attr("set_major_formatter")(mdates.attr("ConciseDateFormatter")(locator));

    if (!lower.is_none()) {
        if (kv::equals(lower, upper)) {
            py::object widen = pd.attr("Timedelta")("minutes"_a = 90);
            lower = lower - widen;
            upper = upper + widen;
        }
        axis.attr("set_xlim")(lower, upper);
    }
    return py::none();
}

}  // namespace

KpWindow kp_window(py::handle self, py::handle ts, py::handle kp_data, py::handle tz, py::handle start,
                   py::handle end) {
    py::object step = self.attr("_prepare_kp");
    if (own_prepare_kp.bound_to(step, self)) return prepare(ts, kp_data, tz, start, end, true);
    py::tuple prepared = kv::unpack(step(ts, kp_data, tz, start, end), 3);
    return {prepared[0], prepared[1], prepared[2], std::nullopt};
}

void add_prepare_kp(kv::ClassBuilder &cls) {
    cls.method("_prepare_kp", "self, ts, kp_data, time_timezone, start_time, end_time",
               kv::named(prepare_kp, "self", "ts", "kp_data", "time_timezone", "start_time", "end_time"));
    own_prepare_kp.keep(cls.get("_prepare_kp"));
}

void add_draw_kp(kv::ClassBuilder &cls) {
    cls.method("_draw_kp", "self, axes, indices, error, bounds, time_timezone, xlabel",
               kv::named(draw_kp, "self", "axes", "indices", "error", "bounds", "time_timezone", "xlabel"));
}

}  // namespace kv::series_chart
