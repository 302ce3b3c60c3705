#include "grouping.h"
#include "plotter.h"

namespace series_chart {

void add_plot_by_items(kv::ClassBuilder &cls) {
    py::module_ m = cls.module();
    GroupingIndex::bind(m);
}

}  // namespace series_chart
