#include "plotter.h"

namespace series_chart {

void add_plot_by_stations(kv::ClassBuilder &) {}

}  // namespace series_chart
