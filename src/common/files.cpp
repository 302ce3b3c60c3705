#include "kv/files.h"

#include <cerrno>
#include <optional>

#include "kv/globals.h"
#include "kv/pyops.h"

namespace kv {

namespace {

bool is_oserror(py::error_already_set &e) { return e.matches(PyExc_OSError); }

bool has_errno(py::error_already_set &e, int code) {
    std::optional<py::object> value = optional_attr(e.value(), "errno");
    return value && equals(*value, static_cast<long>(code));
}

// The longest file name the folder's file system takes, in bytes (no limit:
// none).  Where the system cannot tell, the usual 255.
std::optional<Py_ssize_t> name_max(py::handle os, py::handle folder) {
    std::optional<py::object> pathconf = optional_attr(os, "pathconf");
    if (!pathconf) return 255;
    try {
        const int64_t limit = as_int64((*pathconf)(folder, "PC_NAME_MAX"));
        if (limit < 0) return std::nullopt;
        return static_cast<Py_ssize_t>(limit);
    } catch (py::error_already_set &e) {
        if (!is_oserror(e) && !e.matches(PyExc_ValueError)) throw;
        return 255;
    }
}

Py_ssize_t encoded_size(py::handle os, py::handle text) { return py::len(os.attr("fsencode")(text)); }

// ".<name>.<pid>.<random>.tmp": hidden, and never the name of another
// process's or another call's temporary file.  The name part is cut (at a
// character) so that the whole stays within the file system's limit; the
// process id and the random part keep it unique.
py::object temporary_name(py::handle os, py::handle name, std::optional<Py_ssize_t> limit) {
    py::str form(".{}.{}.{}.tmp");
    py::object pid = os.attr("getpid")(), token = module("secrets").attr("token_hex")(6);
    py::object stem = os.attr("fsdecode")(name);
    if (limit) {
        const Py_ssize_t budget = *limit - encoded_size(os, form.format("", pid, token));
        Py_ssize_t keep = py::len(stem);
        while (keep > 0 && encoded_size(os, stem[py::slice(0, keep, 1)]) > budget) --keep;
        stem = stem[py::slice(0, keep, 1)];
    }
    py::object tmp = form.format(stem, pid, token);
    if (PyBytes_Check(name.ptr())) tmp = os.attr("fsencode")(tmp);
    return tmp;
}

// The status of an existing target; nothing when there is none yet.  Any
// other refusal is left to the writer, which reports it as it would anyway.
std::optional<py::object> status_of(py::handle os, py::handle target, bool &refused) {
    refused = false;
    try {
        return os.attr("stat")(target);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FileNotFoundError)) return std::nullopt;
        if (!is_oserror(e)) throw;
        refused = true;
        return std::nullopt;
    }
}

// The earlier file's owner and group, where the process may set them (a
// user may give a file a group of their own, only root another owner); a
// refusal leaves the temporary file the process's.
void keep_owner(py::handle os, py::handle fd, py::handle status) {
    std::optional<py::object> fchown = optional_attr(os, "fchown");
    if (!fchown) return;
    py::object uid = status.attr("st_uid"), gid = status.attr("st_gid");
    py::object mine = os.attr("fstat")(fd);
    if (equals(mine.attr("st_uid"), uid) && equals(mine.attr("st_gid"), gid)) return;
    for (py::object owner : {uid, py::object(py::int_(-1))}) {
        try {
            (*fchown)(fd, owner, gid);
            return;
        } catch (py::error_already_set &e) {
            if (!is_oserror(e)) throw;
        }
    }
}

// The earlier file's permission bits, given after the write (writing clears
// the set-id bits).  A file system that keeps no modes of its own refuses,
// and its files all get the same.
void keep_mode(py::handle os, py::handle tmp, py::handle mode) {
    try {
        os.attr("chmod")(tmp, mode);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_PermissionError) && !has_errno(e, ENOTSUP) && !has_errno(e, EOPNOTSUPP)) throw;
    }
}

}  // namespace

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
    // A path with no file name ("", "folder/") or no file-system form (a lone
    // surrogate) is the writer's to refuse, with its own error, as it would
    // refuse it written in place.
    if (!truthy(os_path.attr("basename")(fspath))) {
        write(path);
        return;
    }
    try {
        os.attr("fsencode")(fspath);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        write(path);
        return;
    }
    py::object target = os_path.attr("realpath")(fspath);
    py::object parts = os_path.attr("split")(target);
    py::object folder = getitem(parts, py::int_(0)), name = getitem(parts, py::int_(1));
    py::object stat = module("stat");
    bool refused = false;
    std::optional<py::object> status = status_of(os, target, refused);
    // Written in place, as before: a target that is no regular file (a
    // folder, a device, a named pipe) and one whose status cannot be read.
    if (refused || (status && !truthy(stat.attr("S_ISREG")(status->attr("st_mode"))))) {
        write(path);
        return;
    }
    // A file the process may not write is refused as writing it in place
    // refuses it, and left as it is (pyarrow's writers remove the file they
    // failed to write).
    if (status) os.attr("close")(os.attr("open")(fspath, os.attr("O_WRONLY")));
    // A name longer than the file system takes: the writer's own error.
    std::optional<Py_ssize_t> limit = name_max(os, folder);
    if (limit && encoded_size(os, name) > *limit) {
        write(path);
        return;
    }
    py::object tmp = os_path.attr("join")(folder, temporary_name(os, name, limit));
    // Made here rather than by the writer, so that it never replaces a file
    // of that name and is never readable by more users than the earlier
    // file was while the data go in.
    py::object mode;
    long create_mode = 0666;
    if (status) {
        mode = stat.attr("S_IMODE")(status->attr("st_mode"));
        create_mode = static_cast<long>((as_int64(mode) & 0777) | 0600);
    }
    py::object fd;
    try {
        fd = os.attr("open")(tmp, either(either(os.attr("O_WRONLY"), os.attr("O_CREAT")), os.attr("O_EXCL")),
                             create_mode);
    } catch (py::error_already_set &e) {
        // No file can be made beside the target (a folder the user may not
        // write to, a read-only file system): written in place, as the plain
        // writer does, with its risk.
        if (!e.matches(PyExc_PermissionError) && !has_errno(e, EROFS)) throw;
        write(path);
        return;
    }
    try {
        try {
            if (status) keep_owner(os, fd, *status);
        } catch (py::error_already_set &) {
            os.attr("close")(fd);
            throw;
        }
        os.attr("close")(fd);
        write(tmp);
        if (status) keep_mode(os, tmp, mode);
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
