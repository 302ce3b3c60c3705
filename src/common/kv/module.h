// KV_MODULE: the entry point of every extension module of the package.
//
// pybind11's PYBIND11_MODULE turns any exception raised while a module's
// top level runs into ImportError("initialization failed"), with the real
// error only chained behind it.  Users must see the error that failed (a
// log folder that cannot be created, "app.log" that cannot be opened, a
// library that is missing), and a caller that falls back on ImportError
// must not take such a failure for a missing module.
//
// Use it exactly as PYBIND11_MODULE, once per module, in place of it:
//
//     #include "kv/module.h"
//
//     KV_MODULE(cleaning, m) {
//         m.attr("pd") = kv::pandas();
//         ...
//     }
//
// The name is the module's name as listed in CMakeLists.txt, without the
// package.  What the body raises reaches the importer as it stands:
// - a Python exception (py::error_already_set) keeps its type, text,
//   traceback, cause and context;
// - pybind11's own C++ exceptions (py::value_error, py::type_error,
//   py::cast_error, ...) become their Python exception, as they do when a
//   function raises them;
// - any other C++ exception becomes ImportError with its text, as before.
#pragma once

#include <pybind11/pybind11.h>
#include "kv/globals.h"

// pybind11 writes its module entry points with this catch list (both the
// module creation and the run of the body go through it); replacing it
// keeps the rest of its initialisation (multi-phase set-up, interpreter
// checks, the module cache) as the library has it.
#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                      \
    catch (::pybind11::error_already_set & e) {             \
        e.restore();                                        \
    }                                                       \
    catch (const ::pybind11::builtin_exception &e) {        \
        e.set_error();                                      \
    }                                                       \
    catch (const std::exception &e) {                       \
        ::pybind11::set_error(PyExc_ImportError, e.what()); \
    }

#define KV_MODULE(name, variable) PYBIND11_MODULE(name, variable)
