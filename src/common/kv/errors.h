// Texts of Python objects and the package's own errors.
//
// The package raises its own errors one way: kv::raise(PyExc_ValueError,
// "text") sets the Python error and throws py::error_already_set, which
// reaches the caller as it stands (also while a module imports, see
// kv/module.h).  An error that carries a value other than a text
// (KeyError(label)) is raised by kv::raise_key_error (kv/pyops.h).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kv {

namespace py = pybind11;

// The text of an object (an exception, a code, a number) as str() gives it.
std::string text_of(py::handle obj);

// Raises the Python exception `type` (PyExc_FileNotFoundError, ...) with the
// given text.
[[noreturn]] void raise(PyObject *type, const std::string &message);
// The same with a Python text as the message, for a text that UTF-8 cannot
// carry (a file name holding the lone surrogates of undecodable bytes).
[[noreturn]] void raise(PyObject *type, py::handle message);

}  // namespace kv
