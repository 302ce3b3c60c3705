// TSPlotter is assembled in series_chart.cpp, operation by operation in its
// source order.  The chart operations that live in files of their own add
// themselves to the class through these functions, called at their places.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kv/pyfunc.h"

namespace kv::series_chart {

namespace py = pybind11;

inline constexpr const char *MODULE = "kelvoreq.series_chart";

// The text of str() of each piece, one after the other, as an f-string of
// them reads: made by Python, so a text with no UTF-8 form (a code holding
// a lone surrogate) stays as it is, to fail where Python's own steps fail
// (Matplotlib drawing it) or be logged as it is.  A piece is a Python object
// or a C++ text of the package's own.
inline py::str text_piece(const char *text) { return py::str(text); }
inline py::str text_piece(const std::string &text) { return py::str(text); }
inline py::str text_piece(py::handle value) { return py::str(value); }
template <class... Pieces>
py::str joined(const Pieces &...pieces) {
    py::list texts;
    (texts.append(text_piece(pieces)), ...);
    PyObject *text = PyUnicode_Join(py::str("").ptr(), texts.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

void add_prepare_kp(kv::ClassBuilder &cls);        // kp_panel.cpp
void add_draw_kp(kv::ClassBuilder &cls);           // kp_panel.cpp
void add_plot_by_items(kv::ClassBuilder &cls);     // items_chart.cpp
void add_plot_by_stations(kv::ClassBuilder &cls);  // stations_chart.cpp

// What the Kp step of a chart leaves: the rows to draw, the Kp values and
// the note of a failed fetch.  The chart calls self._prepare_kp; while that
// is the class's own step, the rows of the window are not copied first: the
// chart gets a row range of the caller's table (`table`, a view sharing its
// buffers) and the display times of its rows are their int64 times plus
// `shift`.  Every panel table taken from that range is then what the same
// rows of the prepared copy give.  Without `shift`, `table` is the prepared
// table as _prepare_kp returns it.
struct KpWindow {
    py::object table, indices, error;
    std::optional<int64_t> shift;
};
KpWindow kp_window(py::handle self, py::handle ts, py::handle kp_data, py::handle tz, py::handle start, py::handle end);

}  // namespace kv::series_chart
