// Files that replace an earlier one.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace kv {

namespace py = pybind11;

// Calls write(tmp) with a path to a new hidden file in the folder of `path`
// and renames that file over `path` only once write returned: a write that
// fails half way (a full disk, a size limit, an interrupt) leaves the file
// that was there as it was, and its own temporary file is removed.  The
// file a link at `path` names is the one replaced.  A `path` that is no
// path (a stream of the caller's) or a URI (a text holding "://", whose
// file system the writer resolves) is handed to write as it stands.
void write_replacing(py::handle path, const std::function<void(py::handle)> &write);

}  // namespace kv
