#include "plotter.h"

namespace series_chart {

void add_prepare_kp(kv::ClassBuilder &) {}
void add_draw_kp(kv::ClassBuilder &) {}

}  // namespace series_chart
