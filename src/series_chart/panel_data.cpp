#include "panel_data.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "kv/late.h"
#include "kv/pandas.h"
#include "kv/pyops.h"
#include "plotter.h"

using namespace pybind11::literals;

namespace series_chart {

namespace {

// Splits [0, n) over the worker threads when the work is large enough.
template <class F>
void parallel_rows(py::ssize_t n, F &&body) {
    const int threads = n < (1 << 20) ? 1 : kv::worker_threads();
    if (threads <= 1) {
        body(py::ssize_t{0}, n);
        return;
    }
    std::vector<std::thread> pool;
    const py::ssize_t step = (n + threads - 1) / threads;
    for (py::ssize_t b = 0; b < n; b += step) pool.emplace_back([&, b] { body(b, std::min(n, b + step)); });
    for (auto &t : pool) t.join();
}

// values - base, element by element in the column's own precision: what
// NumPy computes for a float column minus a scalar of the same dtype.
template <class T>
py::array_t<T> minus(const py::array &values, T base) {
    auto in = values.unchecked<T, 1>();  // honours the array's strides
    const py::ssize_t n = values.shape(0);
    py::array_t<T> out(n);
    T *dst = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        parallel_rows(n, [&](py::ssize_t b, py::ssize_t e) {
            for (py::ssize_t i = b; i < e; ++i) dst[i] = in(i) - base;
        });
    }
    return out;
}

// The offset column natively when the column is float32 or float64 and the
// base a scalar of that very dtype (so NumPy's result dtype is the column's);
// an empty object otherwise.
py::object native_offset(py::handle column, py::handle base) {
    py::object np = kv::numpy();
    py::object values = column.attr("to_numpy")();
    if (!py::isinstance<py::array>(values)) return {};
    py::array arr = py::reinterpret_borrow<py::array>(values);
    if (arr.ndim() != 1) return {};
    if (arr.dtype().equal(py::dtype::of<float>())) {
        if (!py::isinstance(base, np.attr("float32"))) return {};
        return minus<float>(arr, base.cast<float>());
    }
    if (arr.dtype().equal(py::dtype::of<double>())) {
        if (!py::isinstance(base, np.attr("float64")) && !PyFloat_Check(base.ptr())) return {};
        return minus<double>(arr, base.cast<double>());
    }
    return {};
}

}  // namespace

py::object process_data(py::handle ts_tmp, py::handle set_zero, py::handle reindex, py::handle resample) {
    py::object pd = kv::global(MODULE, "pd");
    py::object ts = ts_tmp.attr("copy")();

    if (kv::truthy(resample)) {
        py::list only;
        only.append("OBSVALUE");
        ts = ts[only].attr("copy")();
        // The converted column replaces the old one, so text values become
        // numbers; an in-place write of all rows would keep the old dtype.
        py::object numbers = pd.attr("to_numeric")(ts["OBSVALUE"], "errors"_a = "coerce");
        kv::set_item(ts, "OBSVALUE", numbers);
        if (kv::equals(resample, "D"))
            ts = ts.attr("resample")("D").attr("median")();
        else if (kv::equals(resample, "sum"))
            ts = ts.attr("resample")("D").attr("sum")();
    }

    const bool has_rows = py::len(ts.attr("index")) > 0;
    py::object base = py::int_(0);
    if (has_rows) {
        py::object column = ts["OBSVALUE"];
        py::object sum = column.attr("max")() + column.attr("min")();
        PyObject *half = PyNumber_TrueDivide(sum.ptr(), py::int_(2).ptr());
        if (!half) throw py::error_already_set();
        base = py::reinterpret_steal<py::object>(half);
    }

    if (kv::truthy(set_zero) && has_rows) {
        py::object column = ts["OBSVALUE"];
        py::object shifted = native_offset(column, base);
        if (shifted) {
            // ts is this call's own copy: its column is replaced, the other
            // columns stay as they are.
            kv::set_item(ts, "OBSVALUE", shifted);
        } else {
            ts = ts.attr("assign")("OBSVALUE"_a = column - base);
        }
    }

    if (kv::truthy(reindex) && has_rows) ts = kv::global(MODULE, "reindex_df_by_interval")(ts);

    return py::make_tuple(ts, base);
}

}  // namespace series_chart
