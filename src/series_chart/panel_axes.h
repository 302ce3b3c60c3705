// Decorations of one panel: axis texts, statistics lines, annotations and the
// earthquake-distance axis.
#pragma once

#include <pybind11/pybind11.h>

namespace kv::series_chart {

namespace py = pybind11;

// The bodies of TSPlotter._setup_axis, _add_statistics and _add_annotations,
// taking the method's parameters in their order.
py::object setup_axis(py::object self, py::object ax, py::object title, py::object unit, py::object y_ticks,
                      py::object invert_y, py::object xlabel);
py::object add_statistics(py::object self, py::object ax, py::object data, py::object show_mean, py::object show_std,
                          py::object multiplier);
py::object add_annotations(py::object self, py::object ax, py::object annotations);
// What pandas' column plotting does to a panel's tick labels once it has
// drawn a line over `index`: the visible x tick labels turned to `rot` (0
// when None) and sized to `fontsize` (the y tick labels too), and on a date
// index the visible major x labels right-aligned and turned to `rot` (30
// when None) and the figure's bottom margin set to 0.2 unless the figure
// uses constrained layout.
void label_as_column_plot(py::handle ax, py::handle index, py::handle rot, py::handle fontsize);
// The body of TSPlotter._add_secondary_data.
py::object add_secondary_data(py::object self, py::object ax, py::object secondary_data, py::object color,
                              py::object marker, py::object label, py::object alpha, py::object size_multiplier);

}  // namespace kv::series_chart
