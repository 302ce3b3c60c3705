#include "kv/dayseries.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "kv/errors.h"
#include "kv/pandas.h"
#include "kv/parallel.h"
#include "kv/pyops.h"
#include "kv/timeconv.h"

namespace kv::dayseries {

// The table is built on the day-row splitting kernel.
using namespace kv::daysplit;

namespace {

// Offset unit of the samples: seconds, minutes or hours for the three known
// rates; any other rate spaces sample i at i x rate seconds.
struct Unit {
    const char *pandas_unit;  // for the pandas route of unusual STARTDATE columns
    double factor;            // positions are multiplied by this, in pandas_unit
    Spacing spacing;
};

Unit unit_for(py::handle rate) {
    if (equals(rate, 1)) return {"s", 1.0, {kv::NS_PER_S, 0, true}};
    if (equals(rate, 60)) return {"min", 1.0, {60 * kv::NS_PER_S, 0, true}};
    if (equals(rate, 3600)) return {"h", 1.0, {3600 * kv::NS_PER_S, 0, true}};
    double r = py::float_(py::reinterpret_borrow<py::object>(rate)).cast<double>();
    double ns = r * 1e9;
    const bool fits = std::fabs(ns) < 9.2e18;  // an int64 step (false for NaN)
    const int64_t step = fits ? static_cast<int64_t>(ns) : 0;
    Spacing sp{step, ns, fits && ns == static_cast<double>(step)};
    return {"s", r, sp};
}

}  // namespace

py::list day_values(py::handle obs) {
    py::object values = obs.attr("to_numpy")(py::arg("dtype") = "object").attr("tolist")();
    return kv::owned(PySequence_List(values.ptr()));
}

const char *text_bytes(py::handle text, std::size_t &size, std::vector<py::object> &keep) {
    if (std::optional<std::string_view> utf8 = kv::utf8_if_any(text)) {
        size = utf8->size();
        return utf8->data();
    }
    PyObject *encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!encoded) throw py::error_already_set();
    keep.push_back(py::reinterpret_steal<py::object>(encoded));
    size = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded));
    return PyBytes_AS_STRING(encoded);
}

void check_no_overlap(py::handle pd, py::handle rest) {
    py::object overlap =
        rest.attr("columns").attr("intersection")(pd.attr("Index")(py::make_tuple("timespan", "OBSVALUE")));
    if (py::len(overlap) > 0)
        kv::raise(PyExc_ValueError, py::str("columns overlap but no suffix specified: {}").format(overlap));
}

void check_texts(py::handle pd, py::handle obs) {
    py::object methods = obs.attr("str");
    py::object kind = pd.attr("api").attr("types").attr("infer_dtype")(obs, py::arg("skipna") = true);
    if (equals(kind, "bytes")) methods.attr("strip")();
    // Stripping keeps byte strings and turns other values that are not texts
    // into missing ones: without any text left, splitting refuses the
    // column as byte strings.
    bool bytes = false;
    for (py::handle v : obs.attr("to_numpy")(py::arg("dtype") = "object")) {
        if (PyUnicode_Check(v.ptr())) return;
        bytes = bytes || PyBytes_Check(v.ptr());
    }
    if (bytes) {
        py::list one;
        one.append(py::bytes(""));
        pd.attr("Series")(one, py::arg("dtype") = "object").attr("str").attr("split")(" ");
    }
}

namespace {

void sort_by_time(int64_t *t, float *v, int64_t *r, py::ssize_t n) {
    auto order = time_order(t, static_cast<std::size_t>(n));
    if (order.empty()) return;
    apply_order(t, order);
    apply_order(v, order);
    apply_order(r, order);
}

}  // namespace

py::object series_table(py::handle pd, py::object rest, py::object starts, std::vector<Day> &days,
                        py::handle sample_by_seconds) {
    const Unit unit = unit_for(sample_by_seconds);
    auto first = count_samples(days);
    const py::ssize_t n = first.back();
    auto values = kv::carray<float>(n);
    auto rows = kv::carray<int64_t>(n);
    auto times = kv::carray<int64_t>(n);
    float *v = values.mutable_data();
    int64_t *r = rows.mutable_data();
    int64_t *t = times.mutable_data();

    py::object tz = py::none();
    // Naive times are placed natively when every sample time fits in int64
    // nanoseconds; converting another unit raises pandas' own error for a
    // start that nanoseconds cannot hold.
    bool native = kv::is_naive_datetime(starts);
    kv::carray<int64_t> start_ns;
    if (native) {
        start_ns = kv::datetime_ns(starts);
        py::gil_scoped_release nogil;
        native = times_fit(days, first, start_ns.data(), unit.spacing);
    }
    if (native) {
        py::gil_scoped_release nogil;
        if (split_in_time_order(days, first, start_ns.data(), unit.spacing, t, v, r, kv::worker_threads())) {
            integers_as_pandas(days, v, r, static_cast<std::size_t>(n));
        } else {
            parse_samples(days, first, v, r, kv::worker_threads());
            integers_as_pandas(days, v, r, static_cast<std::size_t>(n));
            sample_times(days, first, start_ns.data(), unit.spacing, t);
            sort_by_time(t, v, r, n);
        }
    } else {
        // STARTDATE of another kind, or samples past the range of times:
        // let pandas add the offsets (and raise its own error when they
        // cannot be added).
        {
            py::gil_scoped_release nogil;
            parse_samples(days, first, v, r, kv::worker_threads());
            integers_as_pandas(days, v, r, static_cast<std::size_t>(n));
        }
        py::object np = kv::numpy();
        kv::carray<int64_t> firsts(static_cast<py::ssize_t>(first.size()), first.data());
        py::object positions = np.attr("arange")(n) - firsts.attr("take")(rows);
        py::object offsets =
            pd.attr("to_timedelta")(positions * py::float_(unit.factor), py::arg("unit") = unit.pandas_unit);
        kv::carray<bool> has_text(static_cast<py::ssize_t>(days.size()));
        for (std::size_t i = 0; i < days.size(); ++i) has_text.mutable_data()[i] = days[i].kind != Kind::missing;
        offsets = offsets.attr("where")(has_text.attr("take")(rows));
        py::object when = starts.attr("take")(rows).attr("reset_index")(py::arg("drop") = true) + offsets;
        if (kv::is_naive_datetime(when)) {
            times = kv::datetime_ns(when);
        } else if (kv::has_attr(when.attr("dtype"), "tz")) {
            tz = when.attr("dtype").attr("tz");
            times =
                kv::datetime_ns(when.attr("dt").attr("tz_convert")("UTC").attr("dt").attr("tz_localize")(py::none()));
        } else {
            py::object out = rest.attr("take")(rows).attr("reset_index")(py::arg("drop") = true);
            kv::set_item(out, "STARTDATE", when);
            kv::set_item(out, "OBSVALUE", values);
            out.attr("sort_values")("STARTDATE", py::arg("inplace") = true);
            out.attr("set_index")("STARTDATE", py::arg("inplace") = true);
            return out;
        }
        int64_t *tt = times.mutable_data();
        py::gil_scoped_release nogil;
        sort_by_time(tt, v, r, n);
    }

    py::object index = kv::datetime_index(times, py::str("STARTDATE"));
    if (!tz.is_none()) index = index.attr("tz_localize")("UTC").attr("tz_convert")(tz);
    py::object out = kv::take_rows(rest.attr("drop")(py::arg("columns") = "STARTDATE"), rows, index);
    kv::set_item(out, "OBSVALUE", values);
    return out;
}

}  // namespace kv::dayseries
