// The time-series plotter: TSPlotter and the module's top level.
#include <pybind11/pybind11.h>

#include "plotter.h"
#include "kv/pyfunc.h"

namespace py = pybind11;

PYBIND11_MODULE(series_chart, m) {
    kv::ClassBuilder cls(m, "TSPlotter");
    series_chart::add_prepare_kp(cls);
    series_chart::add_draw_kp(cls);
    series_chart::add_plot_by_items(cls);
    series_chart::add_plot_by_stations(cls);
    cls.finish();
}
