// Late binding: module globals (a logger, a sibling module, a function a
// caller may replace) are looked up when an operation runs, never cached in
// native code, so a caller or a test that rebinds them is obeyed.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kv {

namespace py = pybind11;

// The module object registered under `name` in sys.modules (importing it
// when needed); cheap once the module is loaded.
inline py::module_ module(const char *name) { return py::module_::import(name); }

// Global `attr` of module `name`, read now.
inline py::object global(const char *name, const char *attr) { return module(name).attr(attr); }

enum class Level { debug, info, warning, error };

// One finished text per record, through the logger object given.
void log(py::handle logger, Level level, const std::string &message);

// Logs through the `logger` global of module `name`, read now.
void log_via(const char *module_name, Level level, const std::string &message);
// Whether that logger would emit a record of `level`: a caller checks it
// before building a costly DEBUG text.
bool enabled(const char *module_name, Level level);

// Text of an exception object as str() gives it.
std::string text_of(py::handle exc);

// Raises the Python exception `type` (PyExc_FileNotFoundError, ...) with the
// given text.
[[noreturn]] void raise(PyObject *type, const std::string &message);

}  // namespace kv
