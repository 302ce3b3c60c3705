// Python-level functions and plain classes backed by native bodies.
//
// A caller of this package sees ordinary Python functions: positional or
// keyword arguments under their documented names, defaults in __defaults__,
// inspect.signature, the interpreter's own TypeError texts for a missing or
// unexpected argument.  To get all of that exactly, the argument binding is
// left to the interpreter: each public function is a tiny Python function
// object whose only statement hands the bound arguments, in declaration
// order, to the native body.  The body never sees keywords or defaults.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace kv {

namespace py = pybind11;

// Native body: receives every declared parameter, in declaration order
// (a *args parameter as its tuple, a **kwargs parameter as its dict).
using Native = std::function<py::object(py::args)>;

// Namespace in which default expressions of a parameter list are evaluated,
// for defaults that are not literals (objects computed at import time).
using Defaults = std::vector<std::pair<std::string, py::object>>;

// Builds the function `qualname` (its last dotted part is the name) with the
// parameter list `params` (Python syntax, without parentheses) and binds
// __module__ to `module_name`.  `doc` may be null: __doc__ is then None.
py::object make_function(const std::string &module_name, const std::string &qualname,
                         const std::string &params, Native body, const char *doc,
                         const Defaults &defaults = {});

// make_function, bound on the module under its name.
py::object def_function(py::module_ &m, const std::string &name, const std::string &params,
                        Native body, const char *doc = nullptr, const Defaults &defaults = {});

// A plain Python class (base `object` only) assembled from native bodies.
// Operations reach each other through `cls`/`self` at call time, so a
// subclass that replaces one operation changes it for every caller.
class ClassBuilder {
public:
    ClassBuilder(py::module_ &m, std::string name, const char *doc = nullptr);

    ClassBuilder &method(const std::string &name, const std::string &params, Native body,
                         const char *doc = nullptr, const Defaults &defaults = {});
    ClassBuilder &static_method(const std::string &name, const std::string &params, Native body,
                                const char *doc = nullptr, const Defaults &defaults = {});
    ClassBuilder &class_method(const std::string &name, const std::string &params, Native body,
                               const char *doc = nullptr, const Defaults &defaults = {});
    ClassBuilder &attr(const std::string &name, py::object value);
    // The function (or other value) entered under `name` so far.
    py::object get(const std::string &name) const;

    // Creates the class, binds it on the module and returns it.
    py::object finish();

private:
    ClassBuilder &wrapped(const char *wrapper, const std::string &name, const std::string &params,
                          Native body, const char *doc, const Defaults &defaults);

    py::module_ module_;
    std::string name_;
    py::dict ns_;
};

// One of this package's own functions, remembered so that a caller can
// tell whether the operation it is about to call is still that function.
// A chart that finds its own step there may take a route that leaves out
// work the step does for any caller (a copy the chart would drop at once);
// a step replaced on the instance, on the class or in a subclass is called
// as it stands.  The function is kept for the life of the process.
class OwnFunction {
public:
    void keep(py::handle fn);
    // Whether `bound` (self.<operation> as just looked up) is the kept
    // function bound to `self`.
    bool bound_to(py::handle bound, py::handle self) const;

private:
    PyObject *fn_ = nullptr;
};

}  // namespace kv
