// TSPlotter is assembled in series_chart.cpp, operation by operation in its
// source order.  The chart operations that live in files of their own add
// themselves to the class through these functions, called at their places.
#pragma once

#include "kv/pyfunc.h"

namespace series_chart {

inline constexpr const char *MODULE = "kelvoreq.series_chart";

void add_prepare_kp(kv::ClassBuilder &cls);        // kp_panel.cpp
void add_draw_kp(kv::ClassBuilder &cls);           // kp_panel.cpp
void add_plot_by_items(kv::ClassBuilder &cls);     // items_chart.cpp
void add_plot_by_stations(kv::ClassBuilder &cls);  // stations_chart.cpp

}  // namespace series_chart
