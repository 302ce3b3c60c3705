// Late binding: module globals (a logger, a sibling module, a function a
// caller may replace) are looked up when an operation runs, never cached in
// native code, so a caller or a test that rebinds them is obeyed.
//
// Each module names itself once (`constexpr const char *MODULE =
// "kelvoreq.<module>";`) and reads its globals as kv::global(MODULE, "pd").
#pragma once

#include <pybind11/pybind11.h>

namespace kv {

namespace py = pybind11;

// The module object registered under `name` in sys.modules (importing it
// when needed); cheap once the module is loaded.
inline py::module_ module(const char *name) { return py::module_::import(name); }

// Global `attr` of module `name`, read now.
inline py::object global(const char *name, const char *attr) { return module(name).attr(attr); }

// pandas and NumPy, for the package's own use of them (types, constructors,
// missing-value markers).  The steps of a route that a caller may rebind go
// through the module's `pd` / `np` globals instead (kv::global).
inline py::module_ pandas() { return module("pandas"); }
inline py::module_ numpy() { return module("numpy"); }

// The interpreter's built-in `name` (list, sorted, min, ...).
inline py::object builtin(const char *name) { return module("builtins").attr(name); }

}  // namespace kv
