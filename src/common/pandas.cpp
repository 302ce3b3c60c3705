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

namespace {

// Rows of `frame` by position (`rows`, count of them) or, when `rows` is
// null, the run start .. start + count - 1; `positions` is the NumPy array
// behind `rows` (None for a run), for pandas' take of the other columns.
py::object gather_rows(py::handle frame, const int64_t *rows, py::handle positions, py::ssize_t start,
                       py::ssize_t count, py::handle index) {
    const py::ssize_t n = count;
    py::object pd = pandas();
    py::object columns = frame.attr("columns");
    const py::ssize_t ncols = py::len(columns);
    py::object all = py::slice(py::none(), py::none(), py::none());
    std::vector<py::ssize_t> text_cols;
    std::vector<py::array> sources;  // held: the pointers below point into them
    for (py::ssize_t c = 0; c < ncols; ++c) {
        py::object column = frame.attr("iloc")[py::make_tuple(all, c)];
        py::object dtype = column.attr("dtype");
        if (py::isinstance(dtype, numpy().attr("dtype")) && dtype.attr("kind").cast<std::string>() == "O") {
            text_cols.push_back(c);
            sources.push_back(py::reinterpret_borrow<py::array>(column.attr("to_numpy")()));
        }
    }
    // Text columns (NumPy object dtype) go into one 2-d block of their own,
    // which pandas takes over as it stands; separate arrays would be copied
    // into such a block ("consolidated") at once.  The sources are read
    // through their strides: a column of a 2-d block is a strided view.
    const auto k = static_cast<py::ssize_t>(text_cols.size());
    py::array block(py::dtype("O"), std::vector<py::ssize_t>{k, n});  // zeroed: NULL pointers
    auto **dst = static_cast<PyObject **>(block.mutable_data());
    std::vector<const char *> bases;
    std::vector<py::ssize_t> strides;
    for (const py::array &source : sources) {
        bases.push_back(static_cast<const char *>(source.data()));
        strides.push_back(source.strides(0));
    }
    {
        py::gil_scoped_release nogil;
        auto copy = [&](py::ssize_t j) {
            PyObject **out = dst + j * n;
            const char *base = bases[j];
            const py::ssize_t stride = strides[j];
            if (rows) {
                for (py::ssize_t i = 0; i < n; ++i) out[i] = *reinterpret_cast<PyObject *const *>(base + rows[i] * stride);
            } else {
                const char *p = base + start * stride;
                for (py::ssize_t i = 0; i < n; ++i) out[i] = *reinterpret_cast<PyObject *const *>(p + i * stride);
            }
        };
        if (n > 100000 && k > 1) {
            std::vector<std::thread> pool;
            for (py::ssize_t j = 1; j < k; ++j) pool.emplace_back(copy, j);
            copy(0);
            for (auto &t : pool) t.join();
        } else {
            for (py::ssize_t j = 0; j < k; ++j) copy(j);
        }
    }
    // The references the block holds, added once per run of one object
    // (rows of one day, or of one group, repeat the same code object).
    for (py::ssize_t j = 0; j < k; ++j) {
        PyObject **out = dst + j * n;
        for (py::ssize_t i = 0; i < n;) {
            PyObject *o = out[i];
            py::ssize_t run = 1;
            while (i + run < n && out[i + run] == o) ++run;
            Py_SET_REFCNT(o, Py_REFCNT(o) + run);  // no-op for an immortal object
            i += run;
        }
    }
    py::array_t<py::ssize_t> text_pos(k, text_cols.data());
    py::object out = pd.attr("DataFrame")(block.attr("T"), py::arg("index") = index,
                                          py::arg("columns") = columns.attr("take")(text_pos),
                                          py::arg("dtype") = "object", py::arg("copy") = false);
    // Other columns through pandas' own take or copy, inserted at their places.
    for (py::ssize_t c = 0, t = 0; c < ncols; ++c) {
        if (t < k && text_cols[t] == c) {
            ++t;
            continue;
        }
        py::object values = frame.attr("iloc")[py::make_tuple(all, c)].attr("array");
        py::object copied = rows ? values.attr("take")(positions)
                                 : values[py::slice(start, start + n, 1)].attr("copy")();
        out.attr("insert")(c, columns[py::int_(c)], copied, py::arg("allow_duplicates") = true);
    }
    out.attr("columns") = columns;
    return out;
}

}  // namespace

py::object take_rows(py::handle frame, const carray<int64_t> &rows, py::handle index) {
    return gather_rows(frame, rows.data(), rows, 0, rows.size(), index);
}

py::object copy_row_range(py::handle frame, py::ssize_t start, py::ssize_t count, py::handle index) {
    return gather_rows(frame, nullptr, py::none(), start, count, index);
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
