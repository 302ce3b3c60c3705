// Python's str.strip() on UTF-8 text: removes the code points for which
// str.isspace() is true from both ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Wider than C's isspace: it also counts 0x1C to 0x1F and each non-ASCII code point listed, so a
// no-break space (0xA0) is stripped.
inline bool is_python_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the code point at p (valid UTF-8 assumed, as Python produced it).
inline uint32_t utf8_at(const unsigned char *p, std::size_t *len) {
    unsigned char c = p[0];
    if (c < 0x80) {
        *len = 1;
        return c;
    }
    // Lead bytes 0xC0 to 0xDF start two-byte forms: for a no-break space, C2 A0 gives (0x02 << 6)
    // | 0x20 = 0xA0.
    if (c < 0xE0) {
        *len = 2;
        return ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    }
    if (c < 0xF0) {
        *len = 3;
        return ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    }
    *len = 4;
    return ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
}

// Narrows [b, e) in place through both references, without changing any byte; a text of spaces
// only ends with b == e.
inline void python_strip(const char *&b, const char *&e) {
    auto ub = reinterpret_cast<const unsigned char *>(b);
    auto ue = reinterpret_cast<const unsigned char *>(e);
    while (ub < ue) {
        std::size_t n;
        if (*ub < 0x80) {
            if (!is_python_space(*ub)) break;
            ++ub;
            continue;
        }
        if (!is_python_space(utf8_at(ub, &n))) break;
        ub += n;
    }
    while (ue > ub) {
        if (ue[-1] < 0x80) {
            if (!is_python_space(ue[-1])) break;
            --ue;
            continue;
        }
        // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point,
        // never before ub, so it cannot reach into the front already scanned.
        const unsigned char *s = ue - 1;
        while (s > ub && (*s & 0xC0) == 0x80) --s;
        std::size_t n;
        if (!is_python_space(utf8_at(s, &n))) break;
        ue = s;
    }
    b = reinterpret_cast<const char *>(ub);
    e = reinterpret_cast<const char *>(ue);
}

}  // namespace kv
