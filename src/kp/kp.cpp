// Kp geomagnetic index: time bounds, normalisation of Kp tables and the
// client of the GFZ Potsdam Kp web service.  Failures are raised, never
// logged; the service address and the HTTP client are read at call time.
#include <pybind11/pybind11.h>

#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/module.h"
#include "kv/pyfunc.h"
#include "kv/pyops.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace kv::kp {

namespace {

// Names the module whose globals are read at call time, so reassigning pd, requests,
// KP_SERVICE_URL, _timestamp or normalize_kp on the module changes later calls.
constexpr const char *MODULE = "kelvoreq.kp";
constexpr const char *SERVICE_URL = "https://kp.gfz-potsdam.de/app/json/";
// The literal Z is only correct because every value is converted to UTC before it is formatted.
constexpr const char *TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ";
constexpr const char *DOC_FETCH_KP = R"(Fetch GFZ Kp intervals overlapping the inclusive requested time range.)";

// A naive value is read as wall time in timezone and an aware one is converted, so "2024-01-01
// 08:00" with Asia/Shanghai becomes 08:00+08:00. NaT raises ValueError.
py::object timestamp(py::object value, py::object timezone) {
    py::object pd = kv::global(MODULE, "pd");
    py::object ts = pd.attr("Timestamp")(value);
    if (truthy(pd.attr("isna")(ts))) kv::raise(PyExc_ValueError, "Kp time bounds must not be NaT");
    if (ts.attr("tzinfo").is_none()) return ts.attr("tz_localize")(timezone);
    return ts.attr("tz_convert")(timezone);
}

// Validates the frame and returns a new frame with only Kp and status, indexed in timezone and
// sorted, with one row per timestamp. The caller's frame is left unchanged.
py::object normalize_kp(py::object data, py::object timezone) {
    py::object pd = kv::global(MODULE, "pd");
    if (!py::isinstance(data, pd.attr("DataFrame")) || !data.attr("columns").contains("Kp") ||
        !data.attr("columns").contains("status"))
        kv::raise(PyExc_ValueError, "kp_data must be a DataFrame with Kp and status columns");
    py::object index = data.attr("index");
    if (!py::isinstance(index, pd.attr("DatetimeIndex")) || index.attr("tz").is_none())
        kv::raise(PyExc_ValueError, "kp_data must have a timezone-aware DatetimeIndex");
    if (truthy(index.attr("hasnans"))) kv::raise(PyExc_ValueError, "kp_data contains invalid timestamps");

    py::list keep;
    keep.append("Kp");
    keep.append("status");
    py::object out = data[keep].attr("copy")();
    out.attr("index") = out.attr("index").attr("tz_convert")(timezone);
    py::object kp = pd.attr("to_numeric")(out["Kp"], "errors"_a = "coerce");
    // Non-numeric values and values outside 0 to 9 become NaN, but their rows are kept. The range
    // is inclusive, so 0 and 9 survive.
    kp = kp.attr("where")(kp.attr("between")(0, 9));
    out = out.attr("assign")("Kp"_a = kp);
    out = out.attr("sort_index")();
    // For a repeated timestamp, only the row that sorted last is kept.
    py::object repeated = out.attr("index").attr("duplicated")("keep"_a = "last");
    return out[repeated.attr("__invert__")()];
}

// Converts both bounds to UTC, queries the service, checks the JSON shape, normalises the rows and
// then trims them to the intervals overlapping the requested range.
py::object fetch_kp(py::object start_time, py::object end_time, py::object timezone, py::object timeout) {
    py::object pd = kv::global(MODULE, "pd");
    py::object to_ts = kv::global(MODULE, "_timestamp");
    py::object start = to_ts(start_time, timezone).attr("tz_convert")("UTC");
    py::object end = to_ts(end_time, timezone).attr("tz_convert")("UTC");
    // Equal bounds are allowed and select the single interval that contains that instant.
    if (end < start) kv::raise(PyExc_ValueError, "end_time must not precede start_time");

    py::dict params;
    // The start is floored to a 3-hour boundary so that the interval containing it is requested.
    // For example, 04:30Z is sent as 03:00Z. The end is sent unfloored.
    params["start"] = start.attr("floor")("3h").attr("strftime")(TIME_FORMAT);
    params["end"] = end.attr("strftime")(TIME_FORMAT);
    params["index"] = "Kp";
    py::object requests = kv::global(MODULE, "requests");
    py::object response =
        requests.attr("get")(kv::global(MODULE, "KP_SERVICE_URL"), "params"_a = params, "timeout"_a = timeout);
    response.attr("raise_for_status")();
    py::object payload = response.attr("json")();

    // The payload must be a JSON object whose three arrays have equal lengths.
    if (!PyDict_Check(payload.ptr())) kv::raise(PyExc_ValueError, "Invalid GFZ Kp response");
    py::object times = payload.attr("get")("datetime");
    py::object kp = payload.attr("get")("Kp");
    py::object status = payload.attr("get")("status");
    if (!PyList_Check(times.ptr()) || !PyList_Check(kp.ptr()) || !PyList_Check(status.ptr()))
        kv::raise(PyExc_ValueError, "GFZ response requires datetime, Kp and status arrays");
    if (py::len(times) != py::len(kp) || py::len(times) != py::len(status))
        kv::raise(PyExc_ValueError, "GFZ Kp response array lengths differ");

    // An unparseable time raises here instead of becoming NaT.
    py::object index = pd.attr("to_datetime")(times, "utc"_a = true, "errors"_a = "raise");
    py::dict columns;
    columns["Kp"] = kp;
    columns["status"] = status;
    py::object frame = pd.attr("DataFrame")(columns, "index"_a = index);
    py::object table = kv::global(MODULE, "normalize_kp")(frame, timezone);

    // Intervals are 3 hours long: keep those that overlap [start, end].
    py::object utc = table.attr("index").attr("tz_convert")("UTC");
    // An interval starting at t covers [t, t+3h). With start 04:30Z, the 03:00 interval ends at
    // 06:00, after the start, so it is kept. The 00:00 interval ends exactly at 03:00, so it is
    // dropped.
    py::object ends = utc + pd.attr("Timedelta")("hours"_a = 3);
    py::object ends_after_start = kv::compared(ends, start, Py_GT);
    // An interval starting exactly at end is kept, because the comparison is inclusive.
    py::object starts_by_end = kv::compared(utc, end, Py_LE);
    py::object mask = kv::both(ends_after_start, starts_by_end);
    py::object out = table.attr("loc")[mask];
    // Only the index name changes; its timezone remains the requested one.
    out.attr("index") = out.attr("index").attr("rename")("datetime");
    py::dict attrs;
    attrs["source"] = "GFZ Potsdam";
    attrs["license"] = "CC BY 4.0";
    out.attr("attrs").attr("update")(attrs);
    return out;
}

}  // namespace

}  // namespace kv::kp

KV_MODULE(kp, m) {
    using namespace kv::kp;
    // These globals must exist before any function runs, since every function fetches them by
    // name.
    m.attr("pd") = kv::pandas();
    m.attr("requests") = kv::module("requests");
    m.attr("KP_SERVICE_URL") = SERVICE_URL;
    kv::def_function(m, "_timestamp", "value, timezone", kv::named(timestamp, "value", "timezone"));
    // Unless told otherwise, naive bounds and the result both use Asia/Shanghai.
    kv::def_function(m, "normalize_kp", "data, timezone='Asia/Shanghai'", kv::named(normalize_kp, "data", "timezone"));
    kv::def_function(m, "fetch_kp", "start_time, end_time, timezone='Asia/Shanghai', timeout=20",
                     kv::named(fetch_kp, "start_time", "end_time", "timezone", "timeout"), DOC_FETCH_KP);
}
