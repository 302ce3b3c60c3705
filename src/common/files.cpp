#include "kv/files.h"

#include "kv/globals.h"
#include "kv/pyops.h"

namespace kv {

void write_replacing(py::handle path, const std::function<void(py::handle)> &write) {
    PyObject *fs = PyOS_FSPath(path.ptr());
    if (!fs) {
        py::error_already_set refused;
        if (!refused.matches(PyExc_TypeError)) throw refused;
        write(path);
        return;
    }
    py::object fspath = py::reinterpret_steal<py::object>(fs);
    // A URI ("s3://...", "file:///...") names its own file system, which the
    // writer resolves: no temporary file can be made beside it here.
    py::object scheme = PyBytes_Check(fs) ? py::object(py::bytes("://")) : py::object(py::str("://"));
    const int uri = PySequence_Contains(fspath.ptr(), scheme.ptr());
    if (uri < 0) throw py::error_already_set();
    if (uri) {
        write(path);
        return;
    }
    py::object os = module("os");
    py::object os_path = os.attr("path");
    py::object target = os_path.attr("realpath")(fspath);
    py::object parts = os_path.attr("split")(target);
    // ".<name>.<pid>.<random>.tmp": hidden, and never the name of another
    // process's or another call's temporary file.
    py::object name = py::str(".{}.{}.{}.tmp")
                          .format(os.attr("fsdecode")(kv::getitem(parts, py::int_(1))), os.attr("getpid")(),
                                  module("secrets").attr("token_hex")(6));
    if (PyBytes_Check(target.ptr())) name = os.attr("fsencode")(name);
    py::object tmp = os_path.attr("join")(kv::getitem(parts, py::int_(0)), name);
    try {
        write(tmp);
        os.attr("replace")(tmp, target);
    } catch (py::error_already_set &) {
        // The write's own error is the one raised; a temporary file that
        // cannot be removed is left for the user.  An interrupt while
        // removing it is the user's and goes through.
        try {
            if (truthy(os_path.attr("lexists")(tmp))) os.attr("remove")(tmp);
        } catch (py::error_already_set &cleanup) {
            if (!cleanup.matches(PyExc_Exception)) throw;
        }
        throw;
    }
}

}  // namespace kv
