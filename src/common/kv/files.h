// Files that replace an earlier one.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace kv {

namespace py = pybind11;

// Calls write(tmp) with a path to a new hidden file in the folder of `path`
// and renames that file over `path` only once write returned: a write that
// fails half way (a full disk, a size limit, an interrupt) leaves the file
// that was there as it was, and its own temporary file is removed.  The new
// file gets the earlier one's permission bits, and its owner and group where
// the process may set them.  The file a link at `path` names is the one
// replaced.  Written in place, as the writer writes it, where no file can be
// made beside the target for lack of rights; a file the process may not
// write is refused with the error that opening it gives.  A `path` that is
// no path (a stream of the caller's), a URI (a text holding "://", whose file
// system the writer resolves), one naming no file ("", a folder) or naming
// no regular file (a device, a named pipe) is handed to write as it stands.
void write_replacing(py::handle path, const std::function<void(py::handle)> &write);

}  // namespace kv
