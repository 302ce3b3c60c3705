#include "kv/pycall.h"
#include "kv/globals.h"

#include <map>
#include <string>

namespace kv {

namespace {

// A small function compiled from Python source, kept for the process (never
// released: it may outlive the interpreter's teardown of native statics).
py::object compiled(const std::string &src, const char *name) {
    py::dict ns;
    ns["__builtins__"] = kv::module("builtins");
    kv::builtin("exec")(kv::builtin("compile")(src, "<kelvoreq>", "exec"), ns);
    return ns[name];
}

}  // namespace

py::object call_spread(py::handle fn, py::handle args, py::handle kwargs, py::handle extra) {
    static auto *spread = new py::object(compiled(
        "def call_spread(fn, args, kwargs, extra):\n    return fn(*args, **kwargs, **extra)\n", "call_spread"));
    return (*spread)(fn, args, kwargs, extra);
}

py::tuple unpack(py::handle value, int n) {
    static auto *by_count = new std::map<int, py::object>();
    auto it = by_count->find(n);
    if (it == by_count->end()) {
        std::string targets;
        for (int i = 0; i < n; ++i) targets += "v" + std::to_string(i) + ", ";
        std::string src = "def unpack(value):\n    " + targets + "= value\n    return (" + targets + ")\n";
        it = by_count->emplace(n, compiled(src, "unpack")).first;
    }
    return it->second(value);
}

}  // namespace kv
