// Panel data preparation: the frame drawn in one panel and its base value.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "kv/pyfunc.h"

namespace kv::series_chart {

namespace py = pybind11;

// (frame, base value) of one panel: copy, optional daily resampling, base
// value, offset, optional reindexing onto the sampling grid.  With `owned`
// the caller hands over a table nobody else holds, which is worked on
// instead of a copy of it.
py::object process_data(py::handle ts_tmp, py::handle set_zero, py::handle reindex, py::handle resample,
                        bool owned = false);

// Registers TSPlotter._process_data.
void add_process_data(kv::ClassBuilder &cls, const char *doc);

// self._process_data(ts_tmp, set_zero, reindex[, resample]) for a panel
// table the chart has just taken and lets go of here: while the step is the
// class's own, the table itself is worked on, not a copy of it.
py::object process_panel(py::handle self, py::object ts_tmp, py::handle set_zero, py::handle reindex,
                         std::optional<py::object> resample = std::nullopt);

}  // namespace kv::series_chart
