// Panel data preparation: the frame drawn in one panel and its base value.
#pragma once

#include <pybind11/pybind11.h>

namespace series_chart {

namespace py = pybind11;

// (frame, base value) of one panel: copy, optional daily resampling, base
// value, offset, optional reindexing onto the sampling grid.
py::object process_data(py::handle ts_tmp, py::handle set_zero, py::handle reindex, py::handle resample);

}  // namespace series_chart
