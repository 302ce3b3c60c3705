// Operations on Python objects as the interpreter does them (`if x:`,
// `a == b`, `a & b`, `x in c`, `t[k]`, `a % b`), raising the Python error
// when an object refuses.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include "kv/globals.h"

namespace kv {

namespace py = pybind11;

// The new reference a C-API call returned, or the error it set.
inline py::object owned(PyObject *r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// obj.name when obj has it, nothing when the look-up raises AttributeError:
// getattr(obj, name, default) and hasattr(obj, name) as the interpreter does
// them.  Any other error of the look-up (a property that fails, an
// interrupt) propagates, where pybind11's hasattr and getattr with a default
// would take it for a missing attribute.
inline std::optional<py::object> optional_attr(py::handle obj, const char *name) {
    PyObject *value = nullptr;
    int r = PyObject_GetOptionalAttrString(obj.ptr(), name, &value);
    if (r < 0) throw py::error_already_set();
    if (r == 0) return std::nullopt;
    return py::reinterpret_steal<py::object>(value);
}

inline bool has_attr(py::handle obj, const char *name) { return optional_attr(obj, name).has_value(); }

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
    return owned(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// a & b as the interpreter evaluates it (element-wise on pandas objects).
inline py::object both(py::handle a, py::handle b) { return owned(PyNumber_And(a.ptr(), b.ptr())); }

// a | b as the interpreter evaluates it (element-wise on pandas objects).
inline py::object either(py::handle a, py::handle b) { return owned(PyNumber_Or(a.ptr(), b.ptr())); }

// a % b.
inline py::object remainder(py::handle a, py::handle b) { return owned(PyNumber_Remainder(a.ptr(), b.ptr())); }

// a // b.
inline py::object floor_divided(py::handle a, py::handle b) { return owned(PyNumber_FloorDivide(a.ptr(), b.ptr())); }

// int(a).
inline py::object int_of(py::handle a) { return owned(PyNumber_Long(a.ptr())); }

// item in container.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// target[key].
inline py::object getitem(py::handle target, py::handle key) {
    return owned(PyObject_GetItem(target.ptr(), key.ptr()));
}

inline bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool equals(py::handle a, const char *text) { return equals(a, py::str(text)); }
inline bool equals(py::handle a, long b) { return equals(a, py::int_(b)); }

// pandas' missing-value marker pd.NA.  Its comparisons answer pd.NA, whose
// truth raises: a value that may be it is told apart before it is compared.
inline py::object pandas_na() { return kv::pandas().attr("NA"); }
inline bool is_pandas_na(py::handle h) { return h.ptr() == pandas_na().ptr(); }

// float(x) as the interpreter converts it (__float__, then __index__): the
// error of a value that refuses (TypeError, OverflowError, whatever its
// __float__ raises, KeyboardInterrupt included) as it stands.  pybind11's
// cast<double>() would replace it with its own "Unable to cast".
inline double as_double(py::handle h) {
    const double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// An integer as operator.index(x) reads it, within int64: TypeError for a
// value that is no integer, OverflowError for one out of range, any error of
// its __index__ as it stands.
inline int64_t as_int64(py::handle h) {
    const long long v = PyLong_AsLongLong(h.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The UTF-8 form of a text (a str or a subclass of it), which the text
// keeps: valid while the caller holds a reference to it.  Anything else
// raises TypeError naming its type; a text with no UTF-8 form (a lone
// surrogate) Python's own UnicodeEncodeError.
inline std::string_view utf8(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// The same, or nothing for a text that has no UTF-8 form (a lone surrogate),
// for a caller with a way of its own for such a text.
inline std::optional<std::string_view> utf8_if_any(py::handle text) {
    try {
        return utf8(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        return std::nullopt;
    }
}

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

// The value of an exact Python int (not bool) that lies in lo..hi; false
// for anything else.
inline bool exact_int(py::handle o, int64_t lo, int64_t hi, int64_t &out) {
    if (!PyLong_CheckExact(o.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (overflow) return false;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();  // none expected: an exact int always converts
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace kv
