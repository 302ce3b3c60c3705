#include "station_layout.h"

#include "chart_steps.h"
#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/pyops.h"
#include "plotter.h"

namespace kv::series_chart {

namespace {

using G = GroupingIndex;

bool missing(py::handle v) { return kv::truthy(kv::global(MODULE, "pd").attr("isna")(v)); }

// The items of `values` in a new list of this call's own: a list is walked
// by position while Python code runs, which could change one that anybody
// else holds.
py::list own_list(py::handle values) { return kv::owned(PySequence_List(values.ptr())); }

bool left_out_item(py::handle code) {
    for (const char *left_out : by_station::ITEMS_LEFT_OUT)
        if (kv::equals(code, left_out)) return true;
    return false;
}

}  // namespace

StationLayout::StationLayout(py::handle ts, std::optional<int64_t> shift)
    : ts_(py::reinterpret_borrow<py::object>(ts)), index_(ts, shift) {
    // A missing code is never drawn, whatever object stands for it: pandas
    // lists None and each NumPy NaN on its own, and a sort or a set
    // difference would let them through.  It is told apart before it is
    // compared: a missing object's == may answer something without a truth.
    for (py::handle s : own_list(index_.unique(G::STATION)))
        if (!missing(s) && !kv::equals(s, by_station::STATION_LEFT_OUT)) stations_.append(s);
}

py::list StationLayout::distinct(G::Column c, const std::vector<std::pair<G::Column, py::handle>> &where) const {
    std::vector<int64_t> rows = index_.first_rows(where, {c}, false);
    py::array_t<int64_t> positions(static_cast<py::ssize_t>(rows.size()), rows.data());
    py::object values = ts_[py::str(G::column_name(c))].attr("take")(positions);
    // The values as `list` gives them: NumPy scalars of a number column keep
    // their own text form (a float32 0.1 reads "0.1"); a pd.NA reads as None.
    return none_for_na(own_list(values.attr("unique")()));
}

py::list StationLayout::stations() const { return stations_; }

py::list StationLayout::points(py::handle station) const { return distinct(G::POINT, {{G::STATION, station}}); }

py::list StationLayout::items(py::handle station, py::handle point) const {
    py::list out;
    for (py::handle c : distinct(G::ITEM, {{G::STATION, station}, {G::POINT, point}}))
        if (!missing(c) && !left_out_item(c)) out.append(c);
    out.attr("sort")();
    return out;
}

py::object StationLayout::group(py::handle station, py::handle point, py::handle item) const {
    long g = index_.find(station, point, item);
    if (g < 0) return py::none();
    return index_.table(static_cast<std::size_t>(g));
}

}  // namespace kv::series_chart
