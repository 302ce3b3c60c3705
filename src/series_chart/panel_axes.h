// Decorations of one panel: axis texts, statistics lines, annotations and the
// earthquake-distance axis.
#pragma once

#include <pybind11/pybind11.h>

namespace kv::series_chart {

namespace py = pybind11;

py::object setup_axis(py::handle ax, py::handle title, py::handle unit, py::handle y_ticks, py::handle invert_y,
                      py::handle xlabel);
py::object add_statistics(py::handle self, py::handle ax, py::handle data, py::handle show_mean,
                          py::handle show_std, py::handle multiplier);
py::object add_annotations(py::handle ax, py::handle annotations);
// What pandas' column plotting does to a panel's tick labels once it has
// drawn a line over `index`: the visible x tick labels turned to `rot` (0
// when None) and sized to `fontsize` (the y tick labels too), and on a date
// index the visible major x labels right-aligned and turned to `rot` (30
// when None) and the figure's bottom margin set to 0.2 unless the figure
// uses constrained layout.
void label_as_column_plot(py::handle ax, py::handle index, py::handle rot, py::handle fontsize);
py::object add_secondary_data(py::handle ax, py::handle secondary_data, py::handle color, py::handle marker,
                              py::handle label, py::handle alpha);

}  // namespace kv::series_chart
