/*
 * Builds Python functions and classes whose signatures are written as Python parameter text and
 * whose bodies are native. make_function checks that the body's names match the parameters parsed
 * from that text. It then compiles a one-line def that passes those names, by position, to a
 * native callable, and sets module, qualname and doc on the result. def_function binds the result
 * on a module. ClassBuilder gathers such functions, plain or wrapped as staticmethod or
 * classmethod, and other attributes in a namespace, and finish() turns that namespace into a class
 * based on object and binds it on the module. OwnFunction holds a strong reference to one function
 * so bound methods can be matched against it.
 */
#include "kv/pyfunc.h"
#include "kv/globals.h"

#include <algorithm>
#include <stdexcept>

namespace kv {

namespace {

// Names of the parameters in a Python parameter list, bare: the "*" or "**"
// of *args and **kwargs is dropped, and the lone "*" and "/" markers are
// left out.  Default values and annotations are skipped; brackets and quotes
// inside them are respected.
std::vector<std::string> forwarded_names(const std::string &params) {
    std::vector<std::string> parts;
    std::string cur;
    int depth = 0;
    char quote = 0;
    for (char c : params) {
        // Inside quotes every character, commas and brackets included, is copied until the same
        // quote character closes the quote.
        if (quote) {
            cur += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"')
            quote = c;
        else if (c == '(' || c == '[' || c == '{')
            ++depth;
        else if (c == ')' || c == ']' || c == '}')
            --depth;
        // Only commas at bracket depth 0 split parameters, so "a, b=(1, 2)" gives the parts "a"
        // and " b=(1, 2)".
        if (c == ',' && depth == 0) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last part is pushed even when it is empty, as after a trailing comma. The blank check
    // below drops it.
    parts.push_back(cur);

    std::vector<std::string> names;
    for (auto &p : parts) {
        // Cutting at the first '=' or ':' drops defaults and annotations, so " x: int = 3" becomes
        // " x" and then "x".
        auto cut = p.find_first_of("=:");
        std::string n = p.substr(0, cut);
        auto b = n.find_first_not_of(" \t\n");
        auto e = n.find_last_not_of(" \t\n");
        if (b == std::string::npos) continue;
        n = n.substr(b, e - b + 1);
        if (n == "*" || n == "/") continue;
        // *args and **kwargs arrive in the body as their tuple and dict.
        while (!n.empty() && n[0] == '*') n.erase(0, 1);
        names.push_back(n);
    }
    return names;
}

// The names a body takes must be the parameters of the text, each exactly
// once; anything else is a fault of the module, reported when it imports.
void check_names(const std::string &function, const std::string &params, const std::vector<std::string> &declared,
                 const std::vector<std::string> &taken) {
    auto fail = [&](const std::string &what) { throw std::invalid_argument(function + "(" + params + "): " + what); };
    // Each taken name must be declared and must not appear earlier in taken. With params "a,
    // *rest, b=1", declared is [a, rest, b] and taken must be an ordering of exactly those three.
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (std::find(declared.begin(), declared.end(), taken[i]) == declared.end())
            fail("the body takes '" + taken[i] + "', which is not a parameter");
        if (std::find(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(i), taken[i]) !=
            taken.begin() + static_cast<std::ptrdiff_t>(i))
            fail("the body takes '" + taken[i] + "' twice");
    }
    // The reverse check: a declared parameter the body never takes fails as well.
    for (const std::string &name : declared)
        if (std::find(taken.begin(), taken.end(), name) == taken.end())
            fail("the body does not take the parameter '" + name + "'");
}

}  // namespace

py::object make_function(const std::string &module_name, const std::string &qualname, const std::string &params,
                         Body body, const char *doc, const Defaults &defaults) {
    // A dotted qualname such as "DataFetcher.fetch_data" gives the def the short name
    // "fetch_data"; an undotted one is used whole.
    auto dot = qualname.rfind('.');
    std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);

    const std::vector<std::string> declared = forwarded_names(params);
    check_names(module_name + "." + qualname, params, declared, body.names);
    // The order of body.names sets the order of the native callable's positional arguments. Names
    // [b, a] give "__kv_native__(b, a, )", and Python accepts the trailing comma.
    std::string call = "__kv_native__(";
    for (auto &n : body.names) call += n + ", ";
    call += ")";
    std::string src = "def " + name + "(" + params + "):\n    return " + call + "\n";

    py::dict ns;
    ns["__builtins__"] = kv::module("builtins");
    // __name__ in the namespace makes the compiled function's globals report this module.
    ns["__name__"] = module_name;
    ns["__kv_native__"] =
        py::cpp_function([call = std::move(body.call)](py::args args) { return call(std::move(args)); });
    // Defaults become globals of the def, so parameter text can refer to them by name; they are
    // read when exec runs the def.
    for (auto &[k, v] : defaults) ns[py::str(k)] = v;

    py::object code = kv::builtin("compile")(src, "<" + module_name + ">", "exec");
    kv::builtin("exec")(code, ns);

    // The def is fetched back by its short name, then renamed to the full qualname below.
    py::object fn = ns[py::str(name)];
    fn.attr("__module__") = module_name;
    fn.attr("__qualname__") = qualname;
    fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    return fn;
}

py::object def_function(py::module_ &m, const std::string &name, const std::string &params, Body body, const char *doc,
                        const Defaults &defaults) {
    std::string mod = py::str(m.attr("__name__"));
    py::object fn = make_function(mod, name, params, std::move(body), doc, defaults);
    m.attr(name.c_str()) = fn;
    return fn;
}

ClassBuilder::ClassBuilder(py::module_ &m, std::string name, const char *doc) : module_(m), name_(std::move(name)) {
    ns_["__module__"] = m.attr("__name__");
    ns_["__qualname__"] = name_;
    ns_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

ClassBuilder &ClassBuilder::method(const std::string &name, const std::string &params, Body body, const char *doc,
                                   const Defaults &defaults) {
    std::string mod = py::str(module_.attr("__name__"));
    ns_[py::str(name)] = make_function(mod, name_ + "." + name, params, std::move(body), doc, defaults);
    return *this;
}

ClassBuilder &ClassBuilder::wrapped(const char *wrapper, const std::string &name, const std::string &params, Body body,
                                    const char *doc, const Defaults &defaults) {
    std::string mod = py::str(module_.attr("__name__"));
    auto fn = make_function(mod, name_ + "." + name, params, std::move(body), doc, defaults);
    // The wrapper is looked up by name among the builtins and applied to the finished function.
    ns_[py::str(name)] = kv::builtin(wrapper)(fn);
    return *this;
}

ClassBuilder &ClassBuilder::static_method(const std::string &name, const std::string &params, Body body,
                                          const char *doc, const Defaults &defaults) {
    return wrapped("staticmethod", name, params, std::move(body), doc, defaults);
}

ClassBuilder &ClassBuilder::class_method(const std::string &name, const std::string &params, Body body, const char *doc,
                                         const Defaults &defaults) {
    return wrapped("classmethod", name, params, std::move(body), doc, defaults);
}

ClassBuilder &ClassBuilder::attr(const std::string &name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

py::object ClassBuilder::get(const std::string &name) const { return ns_[py::str(name)]; }

void OwnFunction::keep(py::handle fn) {
    // Any function held before is released first (Py_XDECREF ignores null), so the holder owns
    // exactly one reference.
    Py_XDECREF(fn_);
    fn_ = fn.inc_ref().ptr();
}

bool OwnFunction::bound_to(py::handle bound, py::handle self) const {
    // True only for a bound method object whose function is the kept one and whose self is the
    // given object. It is false until keep() has run.
    return fn_ && PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == fn_ &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

py::object ClassBuilder::finish() {
    auto type = kv::builtin("type");
    // The gathered namespace is passed to type() whole, so methods, attributes, __module__,
    // __qualname__ and __doc__ all land on the class at once.
    py::object cls = type(name_, py::make_tuple(kv::builtin("object")), ns_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace kv
