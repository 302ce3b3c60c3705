/*
 * Fills flag and marker-size arrays in blocks of CHECK_BLOCK rows through in_blocks. flag_pair
 * only writes ones and never clears a flag, so calls for several limit pairs accumulate.
 */
#include "labels.h"

#include "kv/interrupt.h"

namespace kv::seismo {

void flag_pair(const double *distance, const double *magnitude, std::size_t n, double dist_limit, double mag_limit,
               int64_t *flag) {
    in_blocks(0, static_cast<int64_t>(n), CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i)
            if (distance[i] < dist_limit && magnitude[i] >= mag_limit) flag[i] = 1;
    });
}

void marker_sizes(const double *magnitude, std::size_t n, double *size) {
    in_blocks(0, static_cast<int64_t>(n), CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            double s = (magnitude[i] - 3) * 5;
            // A NaN s fails s < 5 and stays NaN; magnitude 4 gives 5, and 6 gives 15.
            size[i] = s < 5 ? 5.0 : s;
        }
    });
}

}  // namespace kv::seismo
