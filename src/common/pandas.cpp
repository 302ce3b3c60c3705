#include "kv/pandas.h"

#include <algorithm>
#include <thread>
#include <vector>
#include <vector>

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

py::object take_rows(py::handle frame, const py::array_t<int64_t> &rows, py::handle index) {
    const py::ssize_t n = rows.size();
    const int64_t *r = rows.data();
    py::object pd = pandas();
    py::object columns = frame.attr("columns");
    const py::ssize_t ncols = py::len(columns);
    py::object all = py::slice(py::none(), py::none(), py::none());

    struct Gather {
        std::vector<PyObject *> src;  // borrowed from the frame
        PyObject **dst;
    };
    std::vector<Gather> gathers;
    std::vector<py::object> keep;
    py::dict parts;
    for (py::ssize_t c = 0; c < ncols; ++c) {
        py::object col = frame.attr("iloc")[py::make_tuple(all, c)];
        py::object dtype = col.attr("dtype");
        if (py::isinstance(dtype, numpy().attr("dtype")) && dtype.attr("kind").cast<std::string>() == "O") {
            py::array src = py::array::ensure(col.attr("to_numpy")());
            keep.push_back(src);
            py::array out(py::dtype("O"), std::vector<py::ssize_t>{n});
            Gather g{std::vector<PyObject *>(src.size()), static_cast<PyObject **>(out.mutable_data())};
            for (py::ssize_t i = 0; i < src.size(); ++i)
                g.src[i] = *static_cast<PyObject *const *>(src.data(i));
            gathers.push_back(std::move(g));
            parts[py::int_(c)] = pd.attr("Series")(out, py::arg("index") = index, py::arg("copy") = false);
        } else {
            py::object taken = col.attr("take")(rows);
            taken.attr("index") = index;
            parts[py::int_(c)] = taken;
        }
    }
    if (!gathers.empty()) {
        // The new arrays hold None (immortal, so overwriting it needs no
        // DECREF); pointers are copied without the GIL and the references
        // they add are settled once per source object afterwards.
        const std::size_t nsrc = gathers.front().src.size();
        std::vector<Py_ssize_t> uses(nsrc, 0);
        {
            py::gil_scoped_release nogil;
            for (py::ssize_t i = 0; i < n; ++i) ++uses[r[i]];
            std::vector<std::thread> pool;
            for (auto &g : gathers)
                pool.emplace_back([&g, r, n] {
                    for (py::ssize_t i = 0; i < n; ++i) g.dst[i] = g.src[r[i]];
                });
            for (auto &t : pool) t.join();
        }
        for (auto &g : gathers)
            for (std::size_t s = 0; s < nsrc; ++s)
                if (uses[s] && !_Py_IsImmortal(g.src[s])) Py_SET_REFCNT(g.src[s], Py_REFCNT(g.src[s]) + uses[s]);
    }
    py::object out = pd.attr("DataFrame")(parts, py::arg("index") = index, py::arg("copy") = false);
    out.attr("columns") = columns;
    return out;
}

void set_item(py::handle target, py::handle key, py::handle value) {
    py::object hold = py::reinterpret_borrow<py::object>(target), hold_too = hold;
    if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

int worker_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp<unsigned>(n, 1, 8));
}

}  // namespace kv
