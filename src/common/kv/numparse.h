// Sample texts to numbers, read the way pandas' to_numeric(errors="coerce")
// reads an object column of texts: ASCII white space around a number is
// allowed, one sign, decimal and exponent forms, "inf"/"infinity" in any
// case (only without surrounding white space); everything else, including
// "NULL", the empty text and "nan", is NaN.  A magnitude beyond the double
// range is NaN and one below it is a signed zero, as pandas has it.
#pragma once

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace kv {

inline bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when the text [b, e) is `word` (lower case ASCII) in any case.
inline bool iequals(const char *b, const char *e, const char *word) {
    for (; b < e && *word; ++b, ++word) {
        char c = *b;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *word) return false;
    }
    return b == e && *word == 0;
}

inline double parse_number(const char *b, const char *e) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const char *ob = b, *oe = e;
    while (b < e && is_ascii_space(*b)) ++b;
    while (e > b && is_ascii_space(e[-1])) --e;
    if (b == e) return nan;
    const char *p = b;
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        ++p;
    }
    if (p == e) return nan;
    char c = *p;
    if (c == 'i' || c == 'I') {
        // The infinity words are compared against the whole text.
        if (b != ob || e != oe) return nan;
        if (iequals(p, e, "inf") || iequals(p, e, "infinity"))
            return neg ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
        return nan;
    }
    if (!((c >= '0' && c <= '9') || c == '.')) return nan;
    {
        // Fast path for the usual plain decimals ("123.456"): an exact integer
        // mantissa below 2^53 and at most 22 decimals, so one division by an
        // exact power of ten gives the correctly rounded value, as the full
        // parser would.
        static constexpr double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        uint64_t mant = 0;
        int digits = 0, decimals = 0;
        const char *q = p;
        for (; q < e && *q >= '0' && *q <= '9'; ++q, ++digits) mant = mant * 10 + unsigned(*q - '0');
        if (q < e && *q == '.') {
            ++q;
            for (; q < e && *q >= '0' && *q <= '9'; ++q, ++digits, ++decimals)
                mant = mant * 10 + unsigned(*q - '0');
        }
        if (q == e && digits > 0 && digits <= 15 && decimals <= 22) {
            double v = static_cast<double>(mant) / pow10[decimals];
            return neg ? -v : v;
        }
    }
    double v = 0;
    auto [ptr, ec] = std::from_chars(p, e, v, std::chars_format::general);
    if (ptr != e) return nan;
    if (ec == std::errc()) return neg ? -v : v;
    if (ec == std::errc::result_out_of_range) {
        // Rare: decide between overflow (NaN) and underflow (signed zero).
        std::string s(p, e);
        double x = std::strtod(s.c_str(), nullptr);
        if (std::isinf(x)) return nan;
        return neg ? -x : x;
    }
    return nan;
}

}  // namespace kv
