// Calls and unpacking bound exactly as the interpreter binds them, for the
// places where its own error texts matter to a caller.
#pragma once

#include <pybind11/pybind11.h>

namespace kv {

namespace py = pybind11;

// fn(*args, **kwargs, **extra): `extra` may be any object; a non-mapping, a
// key that is not text or a key repeating one of `kwargs` raises the
// interpreter's own TypeError for that call.
py::object call_spread(py::handle fn, py::handle args, py::handle kwargs, py::handle extra);

// `a, b, ... = value` for n targets: the interpreter's ValueError when the
// value holds fewer or more items.
py::tuple unpack(py::handle value, int n);

}  // namespace kv
