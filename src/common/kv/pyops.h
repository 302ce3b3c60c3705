// Truth and comparison as the interpreter does them (`if x:`, `a == b`),
// raising the Python error when the object refuses.
#pragma once

#include <pybind11/pybind11.h>

namespace kv {

namespace py = pybind11;

inline bool truthy(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool equals(py::handle a, const char *text) { return equals(a, py::str(text)); }
inline bool equals(py::handle a, long b) { return equals(a, py::int_(b)); }

}  // namespace kv
