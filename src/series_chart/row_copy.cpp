/*
 * Copies a table's rows, by positions or as one contiguous range, into a new DataFrame. The
 * object-dtype columns are gathered by raw pointer copies into one 2-d object block while the GIL
 * is released; every other column goes through its pandas array's take or slice copy. The block
 * becomes the first frame, the other columns are inserted back at their original positions, and
 * the original column index and the frame's metadata are put back last.
 */
#include "row_copy.h"

#include <thread>
#include <vector>

#include "kv/pandas.h"
#include "kv/pyops.h"

namespace series_chart {

using namespace pybind11::literals;

// With positions, count must equal their number and each must lie in 0 .. len(frame) - 1: they are
// used as raw offsets into the column data, with none of the wrap-around that take gives to
// negative positions.
py::object copy_rows(py::handle frame, py::handle positions, py::ssize_t start, py::ssize_t count,
                     py::handle index) {
    const py::ssize_t n = count;
    const bool by_position = !positions.is_none();
    py::array_t<int64_t> rows;
    const int64_t *r = nullptr;
    if (by_position) {
        rows = py::reinterpret_borrow<py::array_t<int64_t>>(positions);
        r = rows.data();
    }
    py::object pd = kv::pandas(), np = kv::numpy();
    py::object columns = frame.attr("columns");
    const py::ssize_t ncols = py::len(columns);
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object object_dtype = np.attr("dtype")("O");
    std::vector<py::ssize_t> text_cols;
    std::vector<py::array> sources;
    for (py::ssize_t c = 0; c < ncols; ++c) {
        py::object column = frame.attr("iloc")[py::make_tuple(all, c)];
        if (kv::equals(column.attr("dtype"), object_dtype)) {
            text_cols.push_back(c);
            sources.push_back(py::reinterpret_borrow<py::array>(column.attr("to_numpy")()));
        }
    }
    const auto k = static_cast<py::ssize_t>(text_cols.size());
    py::array block(py::dtype("O"), std::vector<py::ssize_t>{k, n});
    auto **dst = static_cast<PyObject **>(block.mutable_data());
    std::vector<const char *> bases;
    std::vector<py::ssize_t> strides;
    for (const py::array &source : sources) {
        bases.push_back(static_cast<const char *>(source.data()));
        strides.push_back(source.strides(0));
    }
    {
        // Only borrowed pointers are written while the GIL is released; no reference count is
        // touched until the GIL is held again.
        py::gil_scoped_release nogil;
        auto copy = [&](py::ssize_t j) {
            PyObject **out = dst + j * n;
            const char *base = bases[j];
            const py::ssize_t stride = strides[j];
            if (by_position) {
                for (py::ssize_t i = 0; i < n; ++i) out[i] = *reinterpret_cast<PyObject *const *>(base + r[i] * stride);
            } else {
                const char *p = base + start * stride;
                for (py::ssize_t i = 0; i < n; ++i) out[i] = *reinterpret_cast<PyObject *const *>(p + i * stride);
            }
        };
        // Above 100000 rows, each text column after the first gets its own thread and column 0
        // runs on this one; each call writes only its own row of the block, so no two threads
        // write the same memory.
        if (n > 100000 && k > 1) {
            std::vector<std::thread> pool;
            for (py::ssize_t j = 1; j < k; ++j) pool.emplace_back(copy, j);
            copy(0);
            for (auto &t : pool) t.join();
        } else {
            for (py::ssize_t j = 0; j < k; ++j) copy(j);
        }
    }
    // The references the block holds, added once per run of one object.
    for (py::ssize_t j = 0; j < k; ++j) {
        PyObject **out = dst + j * n;
        // Example: a column holding A, A, B adds 2 to A and 1 to B, the same total as one
        // increment per cell.
        for (py::ssize_t i = 0; i < n;) {
            PyObject *o = out[i];
            py::ssize_t run = 1;
            while (i + run < n && out[i + run] == o) ++run;
            Py_SET_REFCNT(o, Py_REFCNT(o) + run);  // no-op for an immortal object
            i += run;
        }
    }
    py::array_t<py::ssize_t> text_pos(k, text_cols.data());
    py::object out = pd.attr("DataFrame")(block.attr("T"), "index"_a = index,
                                          "columns"_a = columns.attr("take")(text_pos), "dtype"_a = "object",
                                          "copy"_a = false);
    // Columns [num, text, num2] give text_cols [1]: the frame starts as [text], num is inserted at
    // 0 and num2 at 2, which restores the order; allow_duplicates keeps repeated labels.
    for (py::ssize_t c = 0, t = 0; c < ncols; ++c) {
        if (t < k && text_cols[t] == c) {
            ++t;
            continue;
        }
        py::object values = frame.attr("iloc")[py::make_tuple(all, c)].attr("array");
        py::object copied = by_position ? values.attr("take")(rows)
                                        : values[py::slice(start, start + n, 1)].attr("copy")();
        out.attr("insert")(c, columns[py::int_(c)], copied, "allow_duplicates"_a = true);
    }
    out.attr("columns") = columns;
    return out.attr("__finalize__")(frame);
}

}  // namespace series_chart
