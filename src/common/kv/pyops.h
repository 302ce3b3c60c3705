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

// a <op> b as the interpreter evaluates it, with its result as it comes
// (element-wise on pandas and NumPy objects, reflected operations and their
// TypeError included).
inline py::object compared(py::handle a, py::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool equals(py::handle a, const char *text) { return equals(a, py::str(text)); }
inline bool equals(py::handle a, long b) { return equals(a, py::int_(b)); }

// pandas' missing-value marker pd.NA.  Its comparisons answer pd.NA, whose
// truth raises: a value that may be it is told apart before it is compared.
inline py::object pandas_na() { return py::module_::import("pandas").attr("NA"); }
inline bool is_pandas_na(py::handle h) { return h.ptr() == pandas_na().ptr(); }

// The value of an exact float, or of an exact int that a double holds
// without rounding (|v| <= 2**53), so native arithmetic on it matches the
// interpreter's; false for anything else (bool, subclasses, other number
// types), which is left to the interpreter.
inline bool exact_double(py::handle o, double *out) {
    if (PyFloat_CheckExact(o.ptr())) {
        *out = PyFloat_AS_DOUBLE(o.ptr());
        return true;
    }
    if (PyLong_CheckExact(o.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        if (overflow || v > (1LL << 53) || v < -(1LL << 53)) return false;
        *out = static_cast<double>(v);
        return true;
    }
    return false;
}

}  // namespace kv
