#include "labels.h"

#include <cmath>

#include "kv/pyrepr.h"

namespace kv::quake {

void flag_pair(const double *distance, const double *magnitude, std::size_t n, double dist_limit,
               double mag_limit, int64_t *flag) {
    for (std::size_t i = 0; i < n; ++i)
        if (distance[i] < dist_limit && magnitude[i] >= mag_limit) flag[i] = 1;
}

void marker_sizes(const double *magnitude, std::size_t n, double *size) {
    for (std::size_t i = 0; i < n; ++i) {
        double s = (magnitude[i] - 3) * 5;
        size[i] = s < 5 ? 5.0 : s;
    }
}

void label(std::string &out, const char *name, std::size_t name_size, double magnitude, double distance) {
    out.assign(name, name_size);
    out += "Ml";
    append_python_float(out, magnitude);
    out += '\n';
    // One decimal as the array library rounds: scale, round half to even,
    // scale back.
    append_python_float(out, std::nearbyint(distance * 10.0) / 10.0);
    out += "km";
}

}  // namespace kv::quake
