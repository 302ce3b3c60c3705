/*
 * Validates an ellipsoid by building a GeographicLib geodesic from it, then measures each row's
 * distance to one station with a single geodesic's inverse solution. Rows outside the plain ranges
 * are not measured; their row numbers are handed back to the caller.
 */
#include "geodesic.h"

#include <GeographicLib/Geodesic.hpp>

#include <cmath>

#include "kv/interrupt.h"

namespace kv::seismo {

namespace {

// geopy turns a negative zero into a positive one before measuring.
inline double unsigned_zero(double x) { return x == 0.0 ? 0.0 : x; }

}  // namespace

bool valid_ellipsoid(double a, double f) {
    if (!(std::isfinite(a) && a > 0.0 && std::isfinite(f) && f < 1.0)) return false;
    try {
        GeographicLib::Geodesic g(a, f);
        return true;
    } catch (const GeographicLib::GeographicErr &) {
        return false;
    }
}

void geodesic_distances(double a, double f, double lat0, double lon0, const double *lat, const double *lon,
                        std::size_t n, double *distance, std::vector<std::size_t> &other) {
    const GeographicLib::Geodesic g(a, f);
    lat0 = unsigned_zero(lat0);
    lon0 = unsigned_zero(lon0);
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & 1023) == 0) checkpoint();  // a geodesic takes about a microsecond
        const double la = lat[i], lo = lon[i];
        // NaN fails every comparison in plain_position, so a missing coordinate also lands in
        // other.
        if (!plain_position(la, lo)) {
            other.push_back(i);
            continue;
        }
        double s12;
        g.Inverse(unsigned_zero(la), unsigned_zero(lo), lat0, lon0, s12);
        distance[i] = s12;
    }
}

}  // namespace kv::seismo
