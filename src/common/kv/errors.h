// Texts of Python objects and the package's own errors.
//
// The package raises its own errors one way: kv::raise(PyExc_ValueError,
// "text") sets the Python error and throws py::error_already_set, which
// reaches the caller as it stands (also while a module imports, see
// kv/module.h).  An error whose argument is a value other than a text
// (KeyError(label)) is raised by kv::raise(type, value), and one that
// explains a caught error by kv::raise_from.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kv {

namespace py = pybind11;

// The text of an object (an exception, a code, a number) as str() gives it,
// in UTF-8; a text with no UTF-8 form raises Python's UnicodeEncodeError.
std::string text_of(py::handle obj);

// Raises the Python exception `type` (PyExc_FileNotFoundError, ...) with the
// given text.
[[noreturn]] void raise(PyObject *type, const std::string &message);

// Raises `type(arg)`: `arg` is the exception's single argument whatever it
// is (a path object, a text that has no UTF-8 form).
[[noreturn]] void raise(PyObject *type, py::handle arg);

// `raise type(message) from cause`, for an error of the package that
// explains the one caught (which becomes its cause and context).
[[noreturn]] void raise_from(py::error_already_set &cause, PyObject *type, const std::string &message);
// The same with a text made by Python (a str of values that may have no
// UTF-8 form).
[[noreturn]] void raise_from(py::error_already_set &cause, PyObject *type, py::handle message);

}  // namespace kv
