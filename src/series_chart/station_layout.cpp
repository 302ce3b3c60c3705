#include "station_layout.h"

#include "kv/late.h"
#include "kv/pyops.h"
#include "plotter.h"

namespace series_chart {

namespace {
bool missing(py::handle v) { return kv::truthy(kv::global(MODULE, "pd").attr("isna")(v)); }
}  // namespace

StationLayout::StationLayout(py::handle ts) : ts_(py::reinterpret_borrow<py::object>(ts)) {
    py::object pd = kv::global(MODULE, "pd");
    for (py::handle s : pd.attr("unique")(ts_["STATIONID"]).attr("tolist")())
        if (!kv::equals(s, "999999") && !missing(s)) stations_.append(s);
    py::list keys;
    keys.append("STATIONID");
    keys.append("POINTID");
    keys.append("ITEMID");
    grouped_ = ts_.attr("groupby")(keys);
}

py::list StationLayout::stations() const { return stations_; }

py::list StationLayout::points(py::handle station) const {
    py::object rows = ts_[ts_["STATIONID"].attr("__eq__")(station)];
    return rows["POINTID"].attr("unique")().attr("tolist")();
}

py::list StationLayout::items(py::handle station, py::handle point) const {
    py::object mask = ts_["STATIONID"].attr("__eq__")(station).attr("__and__")(
        ts_["POINTID"].attr("__eq__")(point));
    py::set codes(ts_[mask]["ITEMID"].attr("unique")());
    codes.attr("discard")("3215");
    codes.attr("discard")("3216");
    py::list out;
    for (py::handle c : codes)
        if (!missing(c)) out.append(c);
    out.attr("sort")();
    return out;
}

py::object StationLayout::group(py::handle station, py::handle point, py::handle item) const {
    try {
        return grouped_.attr("get_group")(py::make_tuple(station, point, item));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return py::none();
    }
}

}  // namespace series_chart
