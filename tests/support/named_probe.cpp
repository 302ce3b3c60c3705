// A throwaway extension module for the tests of argument binding by name:
// its functions are built exactly as the package's own, and PROBE_BODY
// chooses, at import, which body names the parameters of `probe`.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <string>

#include "kv/module.h"
#include "kv/pyfunc.h"

namespace py = pybind11;

namespace {

// Returns its four arguments as a tuple in its own parameter order, so a test can see which value
// arrived under each name; `rest` and `options` are typed as tuple and dict, matching the starred
// parameters in the declared list.
py::object joined(py::handle first, py::object second, py::tuple rest, py::dict options) {
    return py::make_tuple(first, second, rest, options);
}

// Takes the arguments as fields instead of positions; `from_options` packs them in this field
// order, whatever order a name table lists them in.
struct Options {
    py::object first, second, rest, options;
};

py::object from_options(Options o) { return py::make_tuple(o.first, o.second, o.rest, o.options); }

}  // namespace

KV_MODULE(named_probe, m) {
    // PROBE_BODY is read once, when the module is imported; unset, it becomes the empty string,
    // which matches no branch and so picks the final, correctly named body.
    const char *which = std::getenv("PROBE_BODY");
    const std::string body = which ? which : "";
    // `second` is declared before `first`, the reverse of `joined`, so a tuple ordered
    // first-then-second shows the values were matched by name and not by position.
    const char *params = "second, first='one', *rest, **options";
    // Each named branch changes one thing: "frist" in place of `first`, a repeated "first", a
    // three-argument body without `options`, a shuffled field table, or "option" in place of
    // `options`.
    if (body == "misspelt")
        kv::def_function(m, "probe", params, kv::named(joined, "frist", "second", "rest", "options"));
    else if (body == "unnamed")
        kv::def_function(m, "probe", params,
                         kv::named([](py::object a, py::object b, py::tuple c) { return py::make_tuple(a, b, c); },
                                   "first", "second", "rest"));
    else if (body == "twice")
        kv::def_function(m, "probe", params, kv::named(joined, "first", "first", "rest", "options"));
    else if (body == "fields")
        kv::def_function(m, "probe", params,
                         kv::named_fields<Options>(from_options, {{"rest", &Options::rest},
                                                                  {"first", &Options::first},
                                                                  {"options", &Options::options},
                                                                  {"second", &Options::second}}));
    else if (body == "fields-misspelt")
        kv::def_function(m, "probe", params,
                         kv::named_fields<Options>(from_options, {{"rest", &Options::rest},
                                                                  {"first", &Options::first},
                                                                  {"option", &Options::options},
                                                                  {"second", &Options::second}}));
    else
        kv::def_function(m, "probe", params, kv::named(joined, "first", "second", "rest", "options"));
}
