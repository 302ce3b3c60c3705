#include "plotter.h"

namespace series_chart {

void add_plot_by_items(kv::ClassBuilder &) {}

}  // namespace series_chart
