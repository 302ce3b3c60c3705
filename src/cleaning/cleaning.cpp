// Day rows to the long series table (split_lines).
#include <pybind11/pybind11.h>

#include <vector>

#include "kv/dayseries.h"
#include "kv/daysplit.h"
#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/module.h"
#include "kv/pyfunc.h"
#include "kv/pyops.h"

namespace py = pybind11;

namespace kv::cleaning {

namespace {

constexpr const char *MODULE = "kelvoreq.cleaning";

// Rates above an hour: each day row is one sample at the day start; the
// caller's table is sorted, re-indexed and converted in place.
py::object keep_days(py::object df) {
    py::object pd = kv::global(MODULE, "pd");
    df.attr("sort_values")("STARTDATE", py::arg("inplace") = true);
    df.attr("set_index")("STARTDATE", py::arg("inplace") = true);
    df["OBSVALUE"] = pd.attr("to_numeric")(df["OBSVALUE"], py::arg("errors") = "coerce");
    df["OBSVALUE"] = df["OBSVALUE"].attr("astype")("float32");
    return df;
}

py::object split_days(py::object df, py::handle sample_by_seconds) {
    py::object pd = kv::global(MODULE, "pd");
    py::object obs = df["OBSVALUE"];
    // The table library's own checks that these are texts: the accessor
    // refuses other values, and stripping refuses a column of byte strings
    // (which would otherwise pass as day rows without samples).
    dayseries::check_texts(pd, obs);

    py::object rest = df.attr("drop")(py::arg("columns") = "OBSVALUE");
    dayseries::check_no_overlap(pd, rest);
    py::object starts = rest["STARTDATE"];

    // Day texts: pointers into the caller's str objects (or the encodings
    // of texts with lone surrogates), which `texts` (a list of our own) and
    // `keep` keep alive while the GIL is released.
    py::list texts = dayseries::day_values(obs);
    std::vector<py::object> keep;
    std::vector<daysplit::Day> days(texts.size());
    for (std::size_t i = 0; i < days.size(); ++i) {
        py::handle t = PyList_GET_ITEM(texts.ptr(), static_cast<Py_ssize_t>(i));
        if (!PyUnicode_Check(t.ptr())) continue;  // not a text: no samples, one empty row
        std::size_t size = 0;
        const char *data = dayseries::text_bytes(t, size, keep);
        days[i] = {data, size, daysplit::Kind::text, 0};
    }
    return dayseries::series_table(pd, std::move(rest), std::move(starts), days, sample_by_seconds);
}

py::object split_lines(py::object df, py::object sample_by_seconds) {
    kv::log_via(MODULE, kv::Level::debug, "Splitting data...");
    if (!kv::compare(sample_by_seconds, py::int_(3600), Py_LE)) return keep_days(std::move(df));
    return split_days(std::move(df), sample_by_seconds);
}

}  // namespace

}  // namespace kv::cleaning

KV_MODULE(cleaning, m) {
    using namespace kv::cleaning;
    m.attr("pd") = kv::pandas();
    m.attr("logger") = kv::module("kelvoreq.journal_setup").attr("cleaning_logger");
    kv::def_function(m, "split_lines", "df, sample_by_seconds", kv::named(split_lines, "df", "sample_by_seconds"));
}
