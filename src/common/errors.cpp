#include "kv/errors.h"

namespace kv {

std::string text_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

void raise(PyObject *type, const std::string &message) {
    PyErr_SetObject(type, py::str(message).ptr());
    throw py::error_already_set();
}

void raise(PyObject *type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

}  // namespace kv
