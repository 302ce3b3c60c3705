// Small helpers around pandas and NumPy objects used by several modules.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace kv {

namespace py = pybind11;

inline py::module_ pandas() { return py::module_::import("pandas"); }
inline py::module_ numpy() { return py::module_::import("numpy"); }

// True for a naive datetime64 column or index (any unit).
bool is_naive_datetime(py::handle series_or_index);

// True for a naive datetime64[ns] column or index: its int64 values are the
// nanoseconds themselves, with no conversion.
bool is_naive_datetime_ns(py::handle series_or_index);

// The values of a naive datetime64 column as int64 nanoseconds (NaT as
// INT64_MIN), converting other units first.
py::array_t<int64_t> datetime_ns(py::handle series_or_index);

// A DatetimeIndex over int64 nanoseconds, with the given name.
py::object datetime_index(const py::array_t<int64_t> &ns, py::handle name);

// Uninitialised 1-d NumPy array of n elements.
template <class T>
py::array_t<T> empty_array(py::ssize_t n) {
    return py::array_t<T>(n);
}

// The rows `rows` of `frame` (positions, as DataFrame.take would pick them)
// under a new index.  Columns of NumPy object dtype are gathered natively;
// the others go through pandas' own take, so every dtype stays as it was.
py::object take_rows(py::handle frame, const py::array_t<int64_t> &rows, py::handle index);

// target[key] = value.  pandas guesses chained assignment from the
// reference count of the target, calibrated for a table held in a Python
// local variable; a table held only by native code looks like a temporary
// and draws a spurious warning, so the target is held twice more meanwhile.
void set_item(py::handle target, py::handle key, py::handle value);
inline void set_item(py::handle target, const char *key, py::handle value) {
    set_item(target, py::str(key), value);
}

// Number of threads a native loop may use.
int worker_threads();

}  // namespace kv
