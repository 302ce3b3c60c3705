// Times as NumPy keeps them: int64 counts since the epoch, NaT as INT64_MIN.
#pragma once

#include <cstdint>
#include <limits>

namespace kv {

constexpr int64_t NaT = std::numeric_limits<int64_t>::min();
constexpr int64_t NS_PER_S = 1'000'000'000;
constexpr int64_t NS_PER_DAY = 86'400 * NS_PER_S;

// Orders times ascending with NaT after every real time.
inline uint64_t time_key(int64_t t) {
    return t == NaT ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(t) ^ (uint64_t{1} << 63);
}

// a / b rounded towards minus infinity (b > 0 or b < 0, not 0).
inline int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

inline bool is_leap_year(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12), and
// back; exact over the whole int64 range of days that datetime64 can hold.
inline int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

inline void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (mp >= 10);
}

inline void civil_from_days(int64_t z, unsigned &m, unsigned &d) {
    int64_t y;
    civil_from_days(z, y, m, d);
}

// Calendar year of a day counted since 1970-01-01.
inline int64_t year_from_days(int64_t z) {
    int64_t y;
    unsigned m, d;
    civil_from_days(z, y, m, d);
    return y;
}

}  // namespace kv
