// Copies of a table's rows with the text columns copied natively.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace series_chart {

namespace py = pybind11;

// The rows of `frame` at `positions` (an int64 array), or, when
// `positions` is None, the rows start .. start + count - 1, under `index`:
// the same table as frame.take(positions) or frame.iloc[start:start +
// count].copy() with that index.  The text (NumPy object) columns are
// copied here, one thread per column without the GIL, into one 2-d block as
// pandas keeps them; the other columns through pandas' own take or copy.
// The frame must stay alive and unchanged meanwhile (the caller holds it).
py::object copy_rows(py::handle frame, py::handle positions, py::ssize_t start, py::ssize_t count,
                     py::handle index);

}  // namespace series_chart
