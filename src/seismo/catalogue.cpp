#include "catalogue.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "kv/interrupt.h"
#include "kv/numparse.h"
#include "kv/pytext.h"
#include "kv/timeconv.h"

namespace kv::seismo {

namespace {

bool ascii(const char *b, const char *e) {
    for (; b < e; ++b)
        if (static_cast<unsigned char>(*b) >= 0x80) return false;
    return true;
}

// The pattern "%Y%m%d%H%M%S" as the table library compiles it: each field
// a group of alternatives tried in order, with backtracking, no anchor at
// the end (a text with more characters after a match is refused later).
struct Alt {
    int len;
    const char *cls[2];  // character classes as "lohi" pairs
};
struct Group {
    int n;
    Alt alts[5];
};
constexpr const char *D = "09";
constexpr Group GROUPS[6] = {
    {1, {{4, {D, D}}}},                                                                           // Y: \d\d\d\d
    {3, {{2, {"11", "02"}}, {2, {"00", "19"}}, {1, {"19"}}}},                                     // m
    {5, {{2, {"33", "01"}}, {2, {"12", D}}, {2, {"00", "19"}}, {1, {"19"}}, {2, {"  ", "19"}}}},  // d
    {3, {{2, {"22", "03"}}, {2, {"01", D}}, {1, {D}}}},                                           // H
    {2, {{2, {"05", D}}, {1, {D}}}},                                                              // M
    {3, {{2, {"66", "01"}}, {2, {"05", D}}, {1, {D}}}},                                           // S
};

bool in_class(char c, const char *cls) { return c >= cls[0] && c <= cls[1]; }

bool match_alt(const char *s, std::size_t n, std::size_t pos, const Alt &a, int *value) {
    // Year: four characters of \d.
    const int len = a.len == 4 ? 4 : a.len;
    if (pos + len > n) return false;
    int v = 0;
    for (int k = 0; k < len; ++k) {
        char c = s[pos + k];
        const char *cls = a.len == 4 ? D : a.cls[k];
        if (!in_class(c, cls)) return false;
        if (c != ' ') v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

bool match_from(const char *s, std::size_t n, int g, std::size_t pos, int *values, std::size_t *end) {
    if (g == 6) {
        *end = pos;
        return true;
    }
    const Group &grp = GROUPS[g];
    for (int i = 0; i < grp.n; ++i) {
        const Alt &a = grp.alts[i];
        if (!match_alt(s, n, pos, a, &values[g])) continue;
        if (match_from(s, n, g + 1, pos + (a.len == 4 ? 4 : a.len), values, end)) return true;
    }
    return false;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Calls f(begin, end) for each line of the text, its "\n" included, with a
// checkpoint before every block of 4096 lines: a catalogue runs to millions
// of lines.
template <class F>
void each_line(const char *text, std::size_t size, F &&f) {
    const char *line = text, *end = text + size;
    for (std::size_t lines = 0; line < end; ++lines) {
        if ((lines & 4095) == 0) checkpoint();
        const char *nl = static_cast<const char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        const char *le = nl ? nl + 1 : end;
        f(line, le);
        line = le;
    }
}

// A line that strips to nothing holds no event.
bool blank(const char *b, const char *e) {
    python_strip(b, e);
    return b == e;
}

// The events of the text, counted first so that their vector has room for
// all of them from the start and never moves: a move of millions of events
// (a GB and more, into memory not touched yet) is one step of up to a
// second, with no checkpoint inside it.
std::size_t event_count(const char *text, std::size_t size) {
    std::size_t count = 0;
    each_line(text, size, [&](const char *b, const char *e) { count += !blank(b, e); });
    return count;
}

}  // namespace

int64_t parse_time(const char *b, const char *e) {
    const std::size_t n = static_cast<std::size_t>(e - b);
    int v[6] = {0, 0, 0, 0, 0, 0};
    std::size_t end = 0;
    if (!match_from(b, n, 0, 0, v, &end) || end != n) return NaT;
    const int year = v[0], month = v[1], day = v[2];
    static constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1) return NaT;
    const int dim = DAYS[month - 1] + (month == 2 && kv::is_leap_year(year));
    if (day > dim) return NaT;
    const int64_t secs = kv::days_from_civil(year, month, day) * 86400 + v[3] * 3600 + v[4] * 60 + v[5];
    // Whole seconds that fit the nanosecond range (INT64_MIN is NaT).
    if (secs < -9223372036LL || secs > 9223372036LL) return NaT;
    return secs * NS_PER_S;
}

bool parse_float(const char *b, const char *e, double *out) {
    // Underscores may only stand between two digits; they are then dropped.
    std::string t;
    t.reserve(static_cast<std::size_t>(e - b));
    for (const char *p = b; p < e; ++p) {
        if (*p == '_') {
            if (p == b || p + 1 == e || !digit(p[-1]) || !digit(p[1])) return false;
            continue;
        }
        t += *p;
    }
    const char *p = t.data(), *q = t.data() + t.size();
    bool neg = false;
    if (p < q && (*p == '+' || *p == '-')) {
        neg = *p == '-';
        ++p;
    }
    if (iequals(p, q, "nan")) {
        *out = neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (iequals(p, q, "inf") || iequals(p, q, "infinity")) {
        *out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    // digits [. digits] [e [sign] digits], at least one mantissa digit.
    const char *s = p;
    int mant = 0;
    while (s < q && digit(*s)) ++s, ++mant;
    if (s < q && *s == '.') {
        ++s;
        while (s < q && digit(*s)) ++s, ++mant;
    }
    if (mant == 0) return false;
    if (s < q && (*s == 'e' || *s == 'E')) {
        ++s;
        if (s < q && (*s == '+' || *s == '-')) ++s;
        int ed = 0;
        while (s < q && digit(*s)) ++s, ++ed;
        if (ed == 0) return false;
    }
    if (s != q) return false;
    double v = 0;
    auto [ptr, ec] = std::from_chars(p, q, v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity, underflow as the nearest tiny value.
        std::string rest(p, q);
        v = std::strtod(rest.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != q) {
        return false;
    }
    *out = neg ? -v : v;
    return true;
}

std::vector<Event> parse_catalogue(const char *text, std::size_t size) {
    std::vector<Event> events;
    events.reserve(event_count(text, size));
    const char *base = text;
    // Code point positions that bound the fields.
    static constexpr int MARKS[] = {14, 15, 21, 27, 28, 32, 39};
    constexpr int NMARKS = sizeof MARKS / sizeof MARKS[0];
    each_line(text, size, [&](const char *line, const char *le) {
        if (blank(line, le)) return;
        const char *at[NMARKS];
        const char *p = line;
        int cp = 0, k = 0;
        while (k < NMARKS) {
            if (cp == MARKS[k]) {
                at[k++] = p;
                continue;
            }
            if (p >= le) {
                at[k++] = le;
                continue;
            }
            unsigned char c = static_cast<unsigned char>(*p);
            p += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            ++cp;
        }
        // at[6] is position 39; a name needs the line to be longer than that.
        const bool has_name = at[6] < le;

        Event ev;
        auto field = [&](const char *fb, const char *fe, Span &span, bool &is_ascii) {
            python_strip(fb, fe);
            span = {static_cast<std::size_t>(fb - base), static_cast<std::size_t>(fe - base)};
            is_ascii = ascii(fb, fe);
            return std::make_pair(fb, fe);
        };
        auto number = [&](const char *fb, const char *fe, Span &span, bool &is_ascii, double &out) {
            auto [b, e] = field(fb, fe, span, is_ascii);
            if (!is_ascii || !parse_float(b, e, &out)) out = std::numeric_limits<double>::quiet_NaN();
        };
        auto [tb, te] = field(line, at[0], ev.time_text, ev.time_ascii);
        ev.time = ev.time_ascii ? parse_time(tb, te) : NaT;
        number(at[1], at[2], ev.lat_text, ev.lat_ascii, ev.lat);
        number(at[2], at[3], ev.lon_text, ev.lon_ascii, ev.lon);
        number(at[4], at[5], ev.magnitude_text, ev.magnitude_ascii, ev.magnitude);
        if (has_name) {
            bool unused;
            field(at[6], le, ev.name, unused);
        }
        events.push_back(ev);
    });
    return events;
}

}  // namespace kv::seismo
