// Texts of floating-point numbers as the interpreter's repr()/str() writes
// them (and so as pandas' astype("str") writes a float64 column): the
// shortest round-trip digits, at least one fractional digit in plain form,
// exponent form only below 1e-4 or from 1e16 on, "nan", "inf", "-inf".
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace kv {

inline void append_python_float(std::string &out, double v) {
    if (std::isnan(v)) { out += "nan"; return; }
    if (std::isinf(v)) { out += v > 0 ? "inf" : "-inf"; return; }
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char *p = buf, *end = res.ptr;
    if (*p == '-') { out += '-'; ++p; }
    char digits[24];
    int nd = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    int exp = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exp);
    const int decpt = exp + 1;  // position of the decimal point after the first digit run
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (nd > 1) { out += '.'; out.append(digits + 1, nd - 1); }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        int a = exp < 0 ? -exp : exp;
        if (a < 10) out += '0';
        out += std::to_string(a);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out.append(digits, nd);
    } else if (decpt >= nd) {
        out.append(digits, nd);
        out.append(static_cast<std::size_t>(decpt - nd), '0');
        out += ".0";
    } else {
        out.append(digits, decpt);
        out += '.';
        out.append(digits + decpt, nd - decpt);
    }
}

inline std::string python_float(double v) {
    std::string s;
    append_python_float(s, v);
    return s;
}

}  // namespace kv
