// Small helpers around pandas and NumPy objects used by several modules.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace kv {

namespace py = pybind11;

// A NumPy array of T whose elements lie one after the other in memory, so
// that `.data()` may be read and written as a plain C array.  Every native
// read of a NumPy buffer as a plain C array goes through this type: the
// values of a table view (df.iloc[::-1], df.iloc[::2]) are strided arrays,
// which converting to carray copies; a contiguous array of dtype T is taken
// as it stands.  A read that steps by the array's own strides
// (`unchecked<T, 1>()`, or a pointer moved by `strides(0)`) takes any
// array as it is, with no copy.
template <class T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Whether `a` holds one value per row of n rows (one-dimensional, n long):
// the only shape a native loop over rows reads of what a caller's table,
// or a module global a caller may replace, hands out.
inline bool one_per_row(const py::array &a, py::ssize_t n) { return a.ndim() == 1 && a.shape(0) == n; }

// The values of a 1-d array (any dtype, object included) laid out
// contiguously: the array itself when it already is, else a copy.
py::array contiguous(py::handle array);

// True for a naive datetime64 column or index (any unit).
bool is_naive_datetime(py::handle series_or_index);

// True for a naive datetime64[ns] column or index: its int64 values are the
// nanoseconds themselves, with no conversion.
bool is_naive_datetime_ns(py::handle series_or_index);

// The values of a naive datetime64 column or index as contiguous int64
// nanoseconds (NaT as INT64_MIN).  Other units are converted by pandas,
// which raises OutOfBoundsDatetime for a time that nanoseconds cannot hold
// (as astype("datetime64[ns]") does), so no time is ever wrapped.  Shares
// the table's buffer when that is contiguous already: write into it only
// when the column is a temporary of the caller's own.
carray<int64_t> datetime_ns(py::handle series_or_index);

// A DatetimeIndex over int64 nanoseconds, with the given name.
py::object datetime_index(const carray<int64_t> &ns, py::handle name);

// The rows `rows` of `frame` (positions, as DataFrame.take would pick them)
// under a new index.  Columns of a plain NumPy dtype (object, bool, integer,
// float, complex) are gathered natively over a few threads, the object
// columns into one 2-d block as pandas keeps them; the others go through
// pandas' own take, so every dtype stays as it was.  Number columns are
// copied without the GIL; object cells with it, in short rounds, each cell
// holding its reference before any Python code can run, so another thread
// that replaces (and frees) objects of the frame meanwhile changes only
// which objects are taken.  A position beyond a column (the frame lost
// rows meanwhile) raises IndexError.
//
// `same`, when given, names object columns (by position) of which the
// caller knows that every row taken holds one and the same object: they
// are filled with it instead of being read.  The caller holds a reference
// to it for the call.
struct SameObject {
    py::ssize_t column;
    PyObject *value;
};
py::object take_rows(py::handle frame, const carray<int64_t> &rows, py::handle index,
                     const std::vector<SameObject> &same = {});

// The same for the run of rows start .. start + count - 1, copied.
py::object copy_row_range(py::handle frame, py::ssize_t start, py::ssize_t count, py::handle index);

// target[key] = value.  pandas guesses chained assignment from the
// reference count of the target, calibrated for a table held in a Python
// local variable; a table held only by native code looks like a temporary
// and draws a spurious warning, so the target is held twice more meanwhile.
void set_item(py::handle target, py::handle key, py::handle value);
inline void set_item(py::handle target, const char *key, py::handle value) { set_item(target, py::str(key), value); }

// index.take(rows): natively for a naive nanosecond DatetimeIndex without
// a frequency (the index of a series table), by pandas otherwise (which
// may keep a frequency, a zone or another unit).
py::object take_index(py::handle index, const carray<int64_t> &rows);

}  // namespace kv
