#include "kv/pandas.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace kv {

bool is_naive_datetime(py::handle obj) {
    py::object dtype = obj.attr("dtype");
    if (!py::isinstance(dtype, numpy().attr("dtype"))) return false;
    return dtype.attr("kind").cast<std::string>() == "M";
}

bool is_naive_datetime_ns(py::handle obj) {
    return is_naive_datetime(obj) && py::str(obj.attr("dtype")).cast<std::string>() == "datetime64[ns]";
}

py::array contiguous(py::handle array) {
    return numpy().attr("ascontiguousarray")(array);
}

carray<int64_t> datetime_ns(py::handle obj) {
    py::object arr = obj.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]");
    return carray<int64_t>(arr.attr("view")("int64"));
}

py::object datetime_index(const carray<int64_t> &ns, py::handle name) {
    py::object values = ns.attr("view")("datetime64[ns]");
    return pandas().attr("DatetimeIndex")(values, py::arg("name") = name);
}

py::object take_rows(py::handle frame, const carray<int64_t> &rows, py::handle index) {
    const py::ssize_t n = rows.size();
    const int64_t *r = rows.data();
    py::object pd = pandas();
    py::object columns = frame.attr("columns");
    const py::ssize_t ncols = py::len(columns);
    py::object all = py::slice(py::none(), py::none(), py::none());

    // Text columns (NumPy object dtype) are gathered into one 2-d block of
    // their own, which pandas takes over as it stands; separate arrays would
    // be copied into such a block ("consolidated") at once.
    std::vector<py::ssize_t> text_cols, other_cols;
    std::vector<py::array> sources;
    for (py::ssize_t c = 0; c < ncols; ++c) {
        py::object dtype = frame.attr("iloc")[py::make_tuple(all, c)].attr("dtype");
        if (py::isinstance(dtype, numpy().attr("dtype")) && dtype.attr("kind").cast<std::string>() == "O")
            text_cols.push_back(c);
        else
            other_cols.push_back(c);
    }
    const auto k = static_cast<py::ssize_t>(text_cols.size());
    py::array block(py::dtype("O"), std::vector<py::ssize_t>{k, n});  // zeroed: NULL pointers
    std::vector<std::vector<PyObject *>> src(text_cols.size());
    for (std::size_t j = 0; j < text_cols.size(); ++j) {
        py::array values = contiguous(frame.attr("iloc")[py::make_tuple(all, text_cols[j])].attr("to_numpy")());
        sources.push_back(values);
        auto *first = static_cast<PyObject *const *>(values.data());
        src[j].assign(first, first + values.size());
    }
    if (k > 0) {
        // Pointers are copied without the GIL; the references they add are
        // settled once per source object afterwards.
        auto **dst = static_cast<PyObject **>(block.mutable_data());
        const std::size_t nsrc = src.front().size();
        std::vector<Py_ssize_t> uses(nsrc, 0);
        {
            py::gil_scoped_release nogil;
            for (py::ssize_t i = 0; i < n; ++i) ++uses[r[i]];
            std::vector<std::thread> pool;
            for (py::ssize_t j = 0; j < k; ++j)
                pool.emplace_back([&, j] {
                    PyObject **out = dst + j * n;
                    const auto &from = src[j];
                    for (py::ssize_t i = 0; i < n; ++i) out[i] = from[r[i]];
                });
            for (auto &t : pool) t.join();
        }
        for (auto &column : src)
            for (std::size_t s = 0; s < nsrc; ++s)
                if (uses[s]) Py_SET_REFCNT(column[s], Py_REFCNT(column[s]) + uses[s]);  // immortal: no-op
    }
    py::array_t<py::ssize_t> text_pos(k, text_cols.data());
    py::object out = pd.attr("DataFrame")(block.attr("T"), py::arg("index") = index,
                                          py::arg("columns") = columns.attr("take")(text_pos),
                                          py::arg("dtype") = "object", py::arg("copy") = false);
    // Other columns through pandas' own take, inserted at their places.
    for (py::ssize_t c : other_cols) {
        py::object taken = frame.attr("iloc")[py::make_tuple(all, c)].attr("take")(rows);
        out.attr("insert")(c, columns[py::int_(c)], taken.attr("array"), py::arg("allow_duplicates") = true);
    }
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
