// Stations, their measuring points and each point's items, as the chart by
// station walks them, and the rows of one (station, point, item).
#pragma once

#include <pybind11/pybind11.h>

namespace series_chart {

namespace py = pybind11;

class StationLayout {
public:
    explicit StationLayout(py::handle ts);

    // Station codes in order of first appearance, without "999999" (as
    // text) and without missing codes.
    py::list stations() const;
    // Point codes of a station, in order of first appearance.
    py::list points(py::handle station) const;
    // Item codes of a station and point, without "3215", "3216" and missing
    // codes, in ascending order.
    py::list items(py::handle station, py::handle point) const;
    // The rows of one station, point and item, or None when there are none.
    py::object group(py::handle station, py::handle point, py::handle item) const;

private:
    py::object ts_;
    py::object grouped_;
    py::list stations_;
};

}  // namespace series_chart
