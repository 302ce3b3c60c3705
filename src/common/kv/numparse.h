// Sample texts to numbers, read exactly as pandas' to_numeric(errors="coerce")
// reads an object column of texts.  pandas has its own text-to-double
// reader, which is not the interpreter's float(): ASCII white space around
// a number is allowed; one sign; at most 17 digits count (leading zeros
// included: later ones only scale the value, so "0.00000000000000000001"
// reads as 0); the value is those digits times or divided by one power of
// ten; an exponent above 308 after that scaling, or an infinite result, is
// not a number (also "0e309"), while one below the double range gives
// zero or a subnormal.  The text ends at a NUL character, as a C string
// does; but a text holding a lone surrogate anywhere (encoded with
// "surrogatepass" by the caller, since it has no UTF-8 form) is never a
// number, as pandas cannot encode it.  The words "inf" and "infinity", in
// any case and with one sign, are read only without surrounding white
// space; everything else, including "NULL", "nan" and the empty text, is
// NaN.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kv {

inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// True when the text [b, e) is `word` (lower case ASCII) in any case.
inline bool iequals(const char *b, const char *e, const char *word) {
    for (; b < e && *word; ++b, ++word) {
        char c = *b;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *word) return false;
    }
    return b == e && *word == 0;
}

namespace numparse_detail {

inline constexpr double POW10[309] = {
    1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,
    1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,  1e30,  1e31,
    1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,  1e42,  1e43,  1e44,  1e45,  1e46,  1e47,
    1e48,  1e49,  1e50,  1e51,  1e52,  1e53,  1e54,  1e55,  1e56,  1e57,  1e58,  1e59,  1e60,  1e61,  1e62,  1e63,
    1e64,  1e65,  1e66,  1e67,  1e68,  1e69,  1e70,  1e71,  1e72,  1e73,  1e74,  1e75,  1e76,  1e77,  1e78,  1e79,
    1e80,  1e81,  1e82,  1e83,  1e84,  1e85,  1e86,  1e87,  1e88,  1e89,  1e90,  1e91,  1e92,  1e93,  1e94,  1e95,
    1e96,  1e97,  1e98,  1e99,  1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111,
    1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119, 1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127,
    1e128, 1e129, 1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143,
    1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175,
    1e176, 1e177, 1e178, 1e179, 1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191,
    1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
    1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222, 1e223,
    1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254, 1e255,
    1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271,
    1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287,
    1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299, 1e300, 1e301, 1e302, 1e303,
    1e304, 1e305, 1e306, 1e307, 1e308};

inline bool digit(char c) { return c >= '0' && c <= '9'; }

// pandas' reader over [p, e): the value, whether the whole text was read,
// and whether it had neither a decimal point nor an exponent.
inline double read(const char *p, const char *e, bool &ok, bool &maybe_int) {
    ok = false;
    maybe_int = true;
    while (p < e && is_ascii_space(*p)) ++p;
    bool neg = false;
    if (p < e && (*p == '-' || *p == '+')) neg = *p++ == '-';
    // The reader adds each digit as number * 10 + digit in doubles.  Below
    // 16 digits every step is exact, so an integer gives the same value
    // faster; the 16th and 17th digits are added as doubles, rounding as
    // the reader does.
    uint64_t mantissa = 0;
    double number = 0.0;
    int digits = 0;
    auto add = [&](char c) {
        if (digits < 15) {
            mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
        } else {
            if (digits == 15) number = static_cast<double>(mantissa);
            number = number * 10.0 + (c - '0');
        }
        ++digits;
    };
    // The exponent wraps around as the reader's 32-bit integer does.
    uint32_t exponent = 0;
    for (; p < e && digit(*p); ++p) {
        if (digits < 17)
            add(*p);
        else
            ++exponent;
    }
    if (p < e && *p == '.') {
        maybe_int = false;
        ++p;
        uint32_t decimals = 0;
        for (; digits < 17 && p < e && digit(*p); ++p, ++decimals) add(*p);
        if (digits >= 17)
            while (p < e && digit(*p)) ++p;
        exponent -= decimals;
    }
    if (digits == 0) return 0.0;
    if (digits <= 15) number = static_cast<double>(mantissa);
    if (neg) number = -number;
    if (p < e && (*p == 'e' || *p == 'E')) {
        maybe_int = false;
        ++p;
        bool eneg = false;
        if (p < e && (*p == '-' || *p == '+')) eneg = *p++ == '-';
        uint32_t n = 0;
        int edigits = 0;
        for (; edigits < 17 && p < e && digit(*p); ++p, ++edigits) n = n * 10u + static_cast<uint32_t>(*p - '0');
        if (edigits == 0) return 0.0;  // "1e", "1e+": the exponent mark is left unread
        exponent = eneg ? exponent - n : exponent + n;
    }
    const int32_t ex = static_cast<int32_t>(exponent);
    if (ex > 308) return 0.0;
    if (ex > 0) {
        number *= POW10[ex];
    } else if (ex < -308) {
        if (ex < -616) {
            number = 0.0;
        } else {
            number /= POW10[-308 - ex];
            number /= POW10[308];
        }
    } else {
        number /= POW10[-ex];
    }
    if (std::isinf(number)) return 0.0;
    while (p < e && is_ascii_space(*p)) ++p;
    ok = p == e;
    return number;
}

// True when [b, e) holds a lone surrogate as "surrogatepass" encodes it
// (ED A0..BF xx), which valid UTF-8 never does.
inline bool has_surrogate(const char *b, const char *e) {
    for (const char *p = b; e - p >= 3; ++p)
        if (static_cast<unsigned char>(p[0]) == 0xED && (static_cast<unsigned char>(p[1]) & 0xE0) == 0xA0) return true;
    return false;
}

}  // namespace numparse_detail

// The number in the text [b, e), NaN when there is none.  `integer` (when
// given) tells whether pandas would also read the text as an integer: a
// number without decimal point or exponent, and nothing after a NUL.
inline double parse_number(const char *b, const char *e, bool *integer = nullptr) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (integer) *integer = false;
    const char *full = e;
    if (const void *z = std::memchr(b, '\0', static_cast<std::size_t>(e - b))) {
        // What follows the NUL is not read, but a surrogate there still
        // makes the text one pandas cannot read.
        if (numparse_detail::has_surrogate(static_cast<const char *>(z), e)) return nan;
        e = static_cast<const char *>(z);
    }
    bool ok, maybe_int;
    const double v = numparse_detail::read(b, e, ok, maybe_int);
    if (ok) {
        if (!maybe_int) return v;
        if (e != full) return nan;  // the interpreter's int() refuses the NUL
        if (integer) *integer = true;
        return v;
    }
    const char *p = b;
    bool neg = false;
    if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
    if (iequals(p, e, "inf") || iequals(p, e, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return nan;
}

}  // namespace kv
