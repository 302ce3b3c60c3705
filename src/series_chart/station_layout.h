// Stations, their measuring points and each point's items, as the chart by
// station walks them, and the rows of one (station, point, item): all read
// from the one grouping index of the table.
#pragma once

#include <pybind11/pybind11.h>

#include "grouping.h"

namespace kv::series_chart {

namespace py = pybind11;

class StationLayout {
public:
    // `shift` as for GroupingIndex.
    explicit StationLayout(py::handle ts, std::optional<int64_t> shift = std::nullopt);

    // Station codes in order of first appearance, without
    // by_station::STATION_LEFT_OUT (as text) and without missing codes.
    py::list stations() const;
    // Point codes of a station, in order of first appearance.
    py::list points(py::handle station) const;
    // Item codes of a station and point, without by_station::ITEMS_LEFT_OUT
    // and missing codes, in ascending order.
    py::list items(py::handle station, py::handle point) const;
    // The rows of one station, point and item, or None when there are none.
    py::object group(py::handle station, py::handle point, py::handle item) const;

private:
    // The distinct values of `c` among the rows whose codes equal `where`,
    // in order of first appearance, as pandas' unique lists them.
    py::list distinct(GroupingIndex::Column c,
                      const std::vector<std::pair<GroupingIndex::Column, py::handle>> &where) const;

    py::object ts_;
    GroupingIndex index_;
    py::list stations_;
};

}  // namespace kv::series_chart
