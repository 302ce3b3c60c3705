/*
 * Raises Python exceptions from native code: each helper sets the interpreter's pending error,
 * then throws py::error_already_set so pybind11 hands it to the caller. raise_from chains a caught
 * error as cause and context.
 */
#include "kv/errors.h"

#include "kv/pyops.h"

namespace kv {

std::string text_of(py::handle obj) {
    py::str text(obj);
    return std::string(utf8(text));
}

void raise(PyObject *type, const std::string &message) {
    PyErr_SetObject(type, py::str(message).ptr());
    throw py::error_already_set();
}

void raise(PyObject *type, py::handle arg) {
    // The exception is built first, so `arg` is its single argument even when it is a tuple. A
    // failing constructor raises its own error instead.
    PyObject *exc = PyObject_CallOneArg(type, arg.ptr());
    if (!exc) throw py::error_already_set();
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}

void raise_from(py::error_already_set &cause, PyObject *type, const std::string &message) {
    raise_from(cause, type, py::str(message));
}

void raise_from(py::error_already_set &cause, PyObject *type, py::handle message) {
    // Makes the caught error pending again so that it can be taken back as an exception object.
    cause.restore();
    PyObject *caught = PyErr_GetRaisedException();
    PyErr_SetObject(type, message.ptr());
    PyObject *raised = PyErr_GetRaisedException();
    PyException_SetCause(raised, Py_NewRef(caught));  // each steals a reference
    PyException_SetContext(raised, caught);
    PyErr_SetRaisedException(raised);
    throw py::error_already_set();
}

}  // namespace kv
