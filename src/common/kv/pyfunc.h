// Python-level functions and plain classes backed by native bodies.
//
// A caller of this package sees ordinary Python functions: positional or
// keyword arguments under their parameter names, defaults in __defaults__,
// inspect.signature, the interpreter's own TypeError texts for a missing or
// unexpected argument.  To get all of that exactly, the argument binding is
// left to the interpreter: each public function is a tiny Python function
// object whose only statement hands the bound arguments to the native body,
// by name (see `named` below).  The body never sees keywords or defaults.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv {

namespace py = pybind11;

// A native body and the Python parameters it takes, by name.
//
// Each public function is a tiny Python function compiled from its
// parameter text; its only statement hands the bound arguments to the
// native body.  `named` lists, beside the body, the Python parameter that
// each of the body's own parameters receives, in the body's order, as
// pybind11's "x"_a names them beside a registration:
//
//     kv::def_function(m, "split_lines", "df, sample_by_seconds",
//                      kv::named(split_lines, "df", "sample_by_seconds"));
//
// The count is checked when the module is compiled (one name per parameter
// of the body), the names when it is imported: every name must be a
// parameter of the text and every parameter of the text must be named
// exactly once, or the import fails with ImportError naming the function.
// A *args parameter is named without its star and arrives as its tuple, a
// **kwargs parameter as its dict.  The body's parameters are pybind11
// object types (py::object, py::handle, py::tuple, py::dict, ...); a
// parameter the body does not use is still taken, unnamed in C++.
struct Body {
    std::vector<std::string> names;
    // Receives the arguments of `names`, in that order.
    std::function<py::object(py::args)> call;
};

namespace detail {

template <class F>
struct signature_of : signature_of<decltype(&F::operator())> {};
template <class R, class... A>
struct signature_of<R (*)(A...)> {
    using result = R;
    using params = std::tuple<A...>;
};
template <class R, class... A>
struct signature_of<R(A...)> : signature_of<R (*)(A...)> {};
template <class C, class R, class... A>
struct signature_of<R (C::*)(A...) const> : signature_of<R (*)(A...)> {};
template <class C, class R, class... A>
struct signature_of<R (C::*)(A...)> : signature_of<R (*)(A...)> {};

template <class T>
std::decay_t<T> argument(py::handle args, std::size_t i) {
    using V = std::decay_t<T>;
    PyObject *arg = PyTuple_GET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i));
    if constexpr (std::is_same_v<V, py::handle>) {
        return py::handle(arg);  // borrowed: the call's tuple holds it
    } else {
        // A typed parameter (the tuple of *args, the dict of **kwargs) is
        // read through that type's macros later: what the caller passed
        // for it must be one.
        if constexpr (!std::is_same_v<V, py::object>)
            if (!py::isinstance<V>(arg)) {
                PyErr_Format(PyExc_TypeError, "unexpected argument of type %.200s", Py_TYPE(arg)->tp_name);
                throw py::error_already_set();
            }
        return py::reinterpret_borrow<V>(arg);
    }
}

template <class F, class Params, std::size_t... I>
py::object invoke(F &fn, py::handle args, std::index_sequence<I...>) {
    using R = typename signature_of<std::decay_t<F>>::result;
    if constexpr (std::is_void_v<R>) {
        fn(argument<std::tuple_element_t<I, Params>>(args, I)...);
        return py::none();
    } else {
        return py::object(fn(argument<std::tuple_element_t<I, Params>>(args, I)...));
    }
}

}  // namespace detail

template <class F, class... Names>
Body named(F fn, Names... names) {
    using Params = typename detail::signature_of<std::decay_t<F>>::params;
    static_assert(sizeof...(Names) == std::tuple_size_v<Params>,
                  "kv::named: give one parameter name per parameter of the body");
    return {{std::string(names)...}, [fn = std::move(fn)](py::args args) mutable {
                return detail::invoke<F, Params>(fn, args, std::make_index_sequence<sizeof...(Names)>{});
            }};
}

// A body that takes its arguments as the fields of an options struct `S`
// (py::object members), each filled from the parameter named beside it:
//
//     kv::named_fields<Options>(plot_by_stations, {{"self", &Options::self}, {"ts", &Options::ts}, ...})
//
// The names are checked at import as for `named`.
template <class S>
using Fields = std::vector<std::pair<const char *, py::object S::*>>;

template <class S, class F>
Body named_fields(F fn, const Fields<S> &fields) {
    std::vector<std::string> names;
    std::vector<py::object S::*> members;
    for (const auto &[name, member] : fields) {
        names.emplace_back(name);
        members.push_back(member);
    }
    return {std::move(names), [fn = std::move(fn), members = std::move(members)](py::args args) mutable {
                S options;
                for (std::size_t i = 0; i < members.size(); ++i)
                    options.*members[i] = detail::argument<py::object>(args, i);
                return py::object(fn(std::move(options)));
            }};
}

// Namespace in which default expressions of a parameter list are evaluated,
// for defaults that are not literals (objects computed at import time).
using Defaults = std::vector<std::pair<std::string, py::object>>;

// Builds the function `qualname` (its last dotted part is the name) with the
// parameter list `params` (Python syntax, without parentheses) and binds
// __module__ to `module_name`.  `doc` may be null: __doc__ is then None.
py::object make_function(const std::string &module_name, const std::string &qualname, const std::string &params,
                         Body body, const char *doc, const Defaults &defaults = {});

// make_function, bound on the module under its name.
py::object def_function(py::module_ &m, const std::string &name, const std::string &params, Body body,
                        const char *doc = nullptr, const Defaults &defaults = {});

// A plain Python class (base `object` only) assembled from native bodies.
// Operations reach each other through `cls`/`self` at call time, so a
// subclass that replaces one operation changes it for every caller.
class ClassBuilder {
public:
    ClassBuilder(py::module_ &m, std::string name, const char *doc = nullptr);

    ClassBuilder &method(const std::string &name, const std::string &params, Body body, const char *doc = nullptr,
                         const Defaults &defaults = {});
    ClassBuilder &static_method(const std::string &name, const std::string &params, Body body,
                                const char *doc = nullptr, const Defaults &defaults = {});
    ClassBuilder &class_method(const std::string &name, const std::string &params, Body body, const char *doc = nullptr,
                               const Defaults &defaults = {});
    ClassBuilder &attr(const std::string &name, py::object value);
    // The function (or other value) entered under `name` so far.
    py::object get(const std::string &name) const;

    // Creates the class, binds it on the module and returns it.
    py::object finish();

private:
    ClassBuilder &wrapped(const char *wrapper, const std::string &name, const std::string &params, Body body,
                          const char *doc, const Defaults &defaults);

    py::module_ module_;
    std::string name_;
    py::dict ns_;
};

// One of this package's own functions, remembered so that a caller can
// tell whether the operation it is about to call is still that function.
// A chart that finds its own step there may take a route that leaves out
// work the step does for any caller (a copy the chart would drop at once);
// a step replaced on the instance, on the class or in a subclass is called
// as it stands.  The same holds for a module global (a function, or an
// object such as a class whose behaviour a native route reproduces): a
// caller who rebinds it gets the route that calls what is bound now.  The
// function is kept for the life of the process.
class OwnFunction {
public:
    void keep(py::handle fn);
    // Whether `bound` (self.<operation> as just looked up) is the kept
    // function bound to `self`.
    bool bound_to(py::handle bound, py::handle self) const;
    // Whether `fn` (a module global as just read) is the kept object itself.
    bool is(py::handle fn) const { return fn_ && fn.ptr() == fn_; }

private:
    PyObject *fn_ = nullptr;
};

}  // namespace kv
