#include "grouping.h"
#include "plotter.h"

namespace series_chart {

void add_plot_by_items(kv::ClassBuilder &cls) {
    GroupingIndex::bind();
}

}  // namespace series_chart
