#include "panel_data.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/pandas.h"
#include "kv/parallel.h"
#include "kv/pyops.h"
#include "kv/reductions.h"
#include "plotter.h"

using namespace pybind11::literals;

namespace kv::series_chart {

namespace {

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
        kv::parallel_blocks(n, n, [&](int64_t b, int64_t e) {
            kv::in_blocks(b, e, kv::CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
                for (int64_t i = lo; i < hi; ++i) dst[i] = in(i) - base;
            });
        });
    }
    return out;
}

// The values of a column held as a NumPy float32 or float64 array (not a
// pandas extension type, whose arithmetic keeps its own dtype); an empty
// object for any other column, and for a table of several columns of that
// name (which pandas handles column by column).
py::object float_values(py::handle column) {
    if (!py::isinstance(column, kv::pandas().attr("Series"))) return {};
    py::object dtype = column.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype)) return {};  // by its type: it is read as a dtype
    py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
    if (!dt.equal(py::dtype::of<float>()) && !dt.equal(py::dtype::of<double>())) return {};
    py::object values = column.attr("to_numpy")();
    if (!py::isinstance<py::array>(values)) return {};
    py::array arr = py::reinterpret_borrow<py::array>(values);
    if (arr.ndim() != 1 || !arr.dtype().equal(dt)) return {};
    return arr;
}

// The offset column natively when the column is float32 or float64 and the
// base a scalar of that very dtype (so NumPy's result dtype is the column's);
// an empty object otherwise.  The base is read as NumPy reads it in the
// subtraction: a NumPy float32 scalar itself (a subclass may give float()
// a meaning of its own, which NumPy does not ask), or a float (a float64
// scalar included), whose value float() reads as it is stored.
py::object native_offset(py::handle column, py::handle base) {
    py::object values = float_values(column);
    if (!values) return {};
    py::array arr = py::reinterpret_borrow<py::array>(values);
    if (arr.dtype().equal(py::dtype::of<float>())) {
        if (!py::type::handle_of(base).is(kv::numpy().attr("float32"))) return {};
        return minus<float>(arr, static_cast<float>(kv::as_double(base)));
    }
    if (!PyFloat_Check(base.ptr())) return {};
    return minus<double>(arr, kv::as_double(base));
}

// Largest and smallest valid value of a float column, as the scalars of the
// column's dtype that pandas' max() and min() give; an empty pair when
// pandas has to answer: no valid value, or a zero extreme (0.0 and -0.0
// compare equal, and which of them pandas returns is its own choice).
template <class T>
std::pair<py::object, py::object> extremes_of(const py::array &arr) {
    auto in = arr.unchecked<T, 1>();
    const py::ssize_t n = arr.shape(0);
    // Each block's extremes joined in whatever order the blocks end: the
    // largest and smallest value are the same in any order (a zero, whose
    // sign could differ, is left to pandas below).
    bool found = false;
    T mx = -std::numeric_limits<T>::infinity(), mn = std::numeric_limits<T>::infinity();
    {
        py::gil_scoped_release nogil;
        std::mutex joined;
        kv::parallel_blocks(n, n, [&](int64_t b, int64_t e) {
            bool any = false;
            T hi = -std::numeric_limits<T>::infinity(), lo = std::numeric_limits<T>::infinity();
            kv::in_blocks(b, e, kv::CHECK_BLOCK, [&](int64_t from, int64_t to) {
                for (py::ssize_t i = from; i < to; ++i) {
                    const T v = in(i);
                    if (v != v) continue;
                    any = true;
                    if (v > hi) hi = v;
                    if (v < lo) lo = v;
                }
            });
            if (!any) return;
            std::lock_guard<std::mutex> lock(joined);
            found = true;
            mx = std::max(mx, hi);
            mn = std::min(mn, lo);
        });
    }
    if (!found || mx == 0 || mn == 0) return {};
    py::object scalar = arr.dtype().attr("type");
    return {scalar(py::float_(static_cast<double>(mx))), scalar(py::float_(static_cast<double>(mn)))};
}

std::pair<py::object, py::object> native_extremes(py::handle column) {
    py::object values = float_values(column);
    if (!values) return {};
    py::array arr = py::reinterpret_borrow<py::array>(values);
    return arr.dtype().equal(py::dtype::of<float>()) ? extremes_of<float>(arr) : extremes_of<double>(arr);
}

constexpr int64_t DAY_NS = 86'400'000'000'000LL;

int64_t floor_day(int64_t t) {
    int64_t q = t / DAY_NS;
    if (t % DAY_NS < 0) --q;
    return q;
}

// Median of the valid values of one day, in float64 as pandas computes it.
template <class T>
double day_median(const py::detail::unchecked_reference<T, 1> &in, py::ssize_t b, py::ssize_t e,
                  std::vector<double> &scratch) {
    auto value = [&](std::size_t i) { return in(b + static_cast<py::ssize_t>(i)); };
    return kv::reductions::median(static_cast<std::size_t>(e - b), value, scratch);
}

// Sum of the valid values of one day in the column's precision, with the
// compensated (Kahan) summation of pandas' groupby sum.
template <class T>
T day_sum(const py::detail::unchecked_reference<T, 1> &in, py::ssize_t b, py::ssize_t e) {
    auto value = [&](std::size_t i) { return in(b + static_cast<py::ssize_t>(i)); };
    return kv::reductions::sum<T>(static_cast<std::size_t>(e - b), value);
}

using Times = py::detail::unchecked_reference<int64_t, 1>;

// One value per calendar day from first_day to first_day + days - 1, over
// rows in time order.  Medians are taken in float64 (as pandas does) and
// come back as float32 for a float32 column only when pandas would downcast
// them; sums stay in the column's dtype.
template <class T>
py::object daily(const py::array &values, const Times &t, int64_t first_day, py::ssize_t days, bool median) {
    auto in = values.unchecked<T, 1>();
    const py::ssize_t n = t.shape(0);
    std::vector<double> medians(median ? static_cast<std::size_t>(days) : 0);
    py::array_t<T> sums(median ? 0 : days);
    T *sum_out = sums.mutable_data();
    bool as_float32 = false;
    {
        py::gil_scoped_release nogil;
        // First row of each day, by binary search over the ordered times.
        std::vector<py::ssize_t> start(static_cast<std::size_t>(days) + 1, n);
        py::ssize_t row = 0;
        for (py::ssize_t d = 1; d < days; ++d) {
            const int64_t midnight = (first_day + d) * DAY_NS;
            py::ssize_t lo = row, hi = n;
            while (lo < hi) {
                const py::ssize_t mid = lo + (hi - lo) / 2;
                if (t(mid) < midnight)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            start[static_cast<std::size_t>(d)] = row = lo;
        }
        start[0] = 0;
        kv::parallel_blocks(days, n, [&](int64_t b, int64_t e) {
            std::vector<double> scratch;
            for (int64_t d = b; d < e; ++d) {
                kv::checkpoint();
                const auto k = static_cast<std::size_t>(d);
                if (median)
                    medians[k] = day_median<T>(in, start[k], start[k + 1], scratch);
                else
                    sum_out[d] = day_sum<T>(in, start[k], start[k + 1]);
            }
        });
        if (median && std::is_same_v<T, float>)
            as_float32 = kv::reductions::float32_keeps(medians.data(), medians.size());
    }
    if (!median) return sums;
    if (as_float32) {
        py::array_t<float> out(days);
        std::transform(medians.begin(), medians.end(), out.mutable_data(),
                       [](double v) { return static_cast<float>(v); });
        return out;
    }
    return py::array_t<double>(days, medians.data());
}

// Daily median or sum of the one-column frame natively, for a float32 or
// float64 column over a naive nanosecond time index in ascending order (the
// layout of a series table); an empty object when pandas has to do it.
py::object native_daily(py::handle frame, bool median) {
    py::object index = frame.attr("index");
    if (!kv::is_naive_datetime_ns(index)) return {};
    py::object values = float_values(frame["OBSVALUE"]);
    if (!values) return {};
    py::array arr = py::reinterpret_borrow<py::array>(values);
    const bool f32 = arr.dtype().equal(py::dtype::of<float>());
    py::array_t<int64_t> times = kv::datetime_ns(index);
    const Times t = times.unchecked<1>();
    const py::ssize_t n = t.shape(0);
    if (arr.shape(0) != n) return {};  // a value per time, or pandas answers
    bool ordered = n > 0 && t(0) != std::numeric_limits<int64_t>::min();  // NaT sorts first
    {
        py::gil_scoped_release nogil;
        kv::in_blocks(1, n, kv::CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; ordered && i < hi; ++i) ordered = t(i) >= t(i - 1);
        });
    }
    if (!ordered) return {};  // pandas sorts the rows first
    const int64_t first_day = floor_day(t(0));
    const auto days = static_cast<py::ssize_t>(floor_day(t(n - 1)) - first_day + 1);
    // The bins run from the first midnight to the midnight after the last
    // day: when either lies outside the range of times, pandas' route
    // raises its own error.
    int64_t first_midnight, end_midnight;
    if (__builtin_mul_overflow(first_day, DAY_NS, &first_midnight) ||
        __builtin_mul_overflow(floor_day(t(n - 1)) + 1, DAY_NS, &end_midnight))
        return {};
    py::object column = f32 ? py::object(daily<float>(arr, t, first_day, days, median))
                            : py::object(daily<double>(arr, t, first_day, days, median));

    py::object pd = kv::global(MODULE, "pd");
    py::object start = pd.attr("Timestamp")(first_midnight, "unit"_a = "ns");
    py::object grid =
        pd.attr("date_range")("start"_a = start, "periods"_a = days, "freq"_a = "D", "name"_a = index.attr("name"));
    py::object out = pd.attr("DataFrame")(column.attr("reshape")(-1, 1), "index"_a = grid,
                                          "columns"_a = frame.attr("columns"), "copy"_a = false);
    return out.attr("__finalize__")(frame);
}

}  // namespace

py::object process_data(py::handle ts_tmp, py::handle set_zero, py::handle reindex, py::handle resample, bool owned) {
    py::object pd = kv::global(MODULE, "pd");
    py::object ts;
    if (kv::truthy(resample)) {
        // Only the value column goes on: it is copied alone, not after a
        // full copy of the panel (the text columns cost the most to copy).
        py::list only;
        only.append("OBSVALUE");
        ts = py::reinterpret_borrow<py::object>(ts_tmp)[only].attr("copy")();
        // The converted column replaces the old one, so text values become
        // numbers; an in-place write of all rows would keep the old dtype.
        py::object numbers = pd.attr("to_numeric")(ts["OBSVALUE"], "errors"_a = "coerce");
        kv::set_item(ts, "OBSVALUE", numbers);
        const bool median = kv::equals(resample, "D");
        if (median || kv::equals(resample, "sum")) {
            py::object days = native_daily(ts, median);
            ts = days ? days : ts.attr("resample")("D").attr(median ? "median" : "sum")();
        }
    } else {
        ts = owned ? py::reinterpret_borrow<py::object>(ts_tmp) : ts_tmp.attr("copy")();
    }

    const bool has_rows = py::len(ts.attr("index")) > 0;
    py::object base = py::int_(0);
    if (has_rows) {
        py::object column = ts["OBSVALUE"];
        auto [mx, mn] = native_extremes(column);
        if (!mx) {
            mx = column.attr("max")();
            mn = column.attr("min")();
        }
        base = (mx + mn) / py::int_(2);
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

namespace {

kv::OwnFunction own_process_data;

}  // namespace

void add_process_data(kv::ClassBuilder &cls, const char *doc) {
    auto body = [](py::object /*self*/, py::object ts_tmp, py::object set_zero, py::object reindex,
                   py::object resample) { return process_data(ts_tmp, set_zero, reindex, resample); };
    cls.method("_process_data", "self, ts_tmp, set_zero=True, reindex=False, resample=None",
               kv::named(body, "self", "ts_tmp", "set_zero", "reindex", "resample"), doc);
    own_process_data.keep(cls.get("_process_data"));
}

py::object process_panel(py::handle self, py::object ts_tmp, py::handle set_zero, py::handle reindex,
                         std::optional<py::object> resample) {
    py::object step = self.attr("_process_data");
    if (own_process_data.bound_to(step, self))
        return process_data(ts_tmp, set_zero, reindex, resample ? py::handle(*resample) : py::handle(Py_None), true);
    return resample ? step(ts_tmp, set_zero, reindex, *resample) : step(ts_tmp, set_zero, reindex);
}

}  // namespace kv::series_chart
