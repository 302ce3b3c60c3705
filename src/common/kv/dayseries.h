// The long series table built from day rows whose texts are already laid
// out as kernel days (kv/daysplit.h).  Shared by cleaning.split_lines (texts
// taken from the table) and the data fetch (texts unpacked natively), so that
// both give the same table for the same texts.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "kv/daysplit.h"

namespace kv::dayseries {

namespace py = pybind11;

// The values of the day-text column `obs` (obs.to_numpy(dtype="object")
// .tolist()) as a list of the package's own: its references keep every value
// alive while the kernel reads their bytes without the GIL, whatever another
// thread does meanwhile to a list the column may hand out and keep.
py::list day_values(py::handle obs);

// The UTF-8 bytes of the day text `text` (a str; anything else raises
// TypeError naming its type) for the kernel, with their size: they belong
// to the text, which the caller holds while the kernel reads.  A text
// holding lone surrogates (read with errors="surrogateescape") has no UTF-8
// form: it is encoded with "surrogatepass" into a bytes object added to
// `keep`, which the caller holds while the kernel reads.  Blanks
// and white space stay where they are, and a part holding a surrogate is
// never a number (kv/numparse.h), as for pandas.
const char *text_bytes(py::handle text, std::size_t &size, std::vector<py::object> &keep);

// Raises the table library's join error when `rest` (the day rows without
// OBSVALUE) holds a column that the split adds ("timespan", "OBSVALUE").
void check_no_overlap(py::handle pd, py::handle rest);

// Raises what the table library's string splitting raises for `obs` (the
// OBSVALUE column) when it cannot hold day texts: no string accessor at all
// (not a text column), a column of bytes, which the accessor allows but
// whose strip refuses, or byte strings among values that are not texts,
// which the split refuses once stripping has left only the byte strings.
void check_texts(py::handle pd, py::handle obs);

// Splits `days` (one per row of `rest`, in row order; the texts must stay
// alive during the call) at `sample_by_seconds` (at most 3600) into the
// series table: index STARTDATE, OBSVALUE as float32, the other columns of
// `rest` repeated per sample, ascending by time.  `starts` is rest["STARTDATE"].
py::object series_table(py::handle pd, py::object rest, py::object starts, std::vector<daysplit::Day> &days,
                        py::handle sample_by_seconds);

}  // namespace kv::dayseries
