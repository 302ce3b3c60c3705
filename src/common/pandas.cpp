#include "kv/pandas.h"

#include <algorithm>
#include <thread>

namespace kv {

bool is_naive_datetime(py::handle obj) {
    py::object dtype = obj.attr("dtype");
    if (!py::isinstance(dtype, numpy().attr("dtype"))) return false;
    return dtype.attr("kind").cast<std::string>() == "M";
}

py::array_t<int64_t> datetime_ns(py::handle obj) {
    py::object arr = obj.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]");
    return py::array_t<int64_t>(arr.attr("view")("int64"));
}

py::object datetime_index(const py::array_t<int64_t> &ns, py::handle name) {
    py::object values = ns.attr("view")("datetime64[ns]");
    return pandas().attr("DatetimeIndex")(values, py::arg("name") = name);
}

int worker_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp<unsigned>(n, 1, 8));
}

}  // namespace kv
