// Epicentral distances on an ellipsoid, through GeographicLib's solution of
// the inverse geodesic problem (Karney's method, as geopy's `geodesic`).
#pragma once

#include <cstddef>
#include <vector>

namespace kv::seismo {

// A position that geopy takes as it stands: finite, latitude within
// -90..90 and longitude within -180..180 (geopy wraps other longitudes).
inline bool plain_position(double lat, double lon) {
    return lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0;
}

// distance[i] = length of the geodesic from (lat[i], lon[i]) to (lat0, lon0)
// on the ellipsoid of equatorial radius a and flattening f, in the unit of
// a.  Rows whose position is not plain are left untouched and their
// positions appended to `other`.  Runs without the interpreter.
void geodesic_distances(double a, double f, double lat0, double lon0, const double *lat, const double *lon,
                        std::size_t n, double *distance, std::vector<std::size_t> &other);

// Whether (a, f) describe an ellipsoid the library accepts.
bool valid_ellipsoid(double a, double f);

}  // namespace kv::seismo
