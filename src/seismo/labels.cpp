#include "labels.h"

namespace kv::seismo {

void flag_pair(const double *distance, const double *magnitude, std::size_t n, double dist_limit, double mag_limit,
               int64_t *flag) {
    for (std::size_t i = 0; i < n; ++i)
        if (distance[i] < dist_limit && magnitude[i] >= mag_limit) flag[i] = 1;
}

void marker_sizes(const double *magnitude, std::size_t n, double *size) {
    for (std::size_t i = 0; i < n; ++i) {
        double s = (magnitude[i] - 3) * 5;
        size[i] = s < 5 ? 5.0 : s;
    }
}

}  // namespace kv::seismo
