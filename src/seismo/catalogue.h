// Fixed-column earthquake catalogue lines.  Positions count code points of
// the decoded text (the buffer is its UTF-8 form); every field is taken
// with Python's str.strip() applied.  Time texts are read as the table
// library reads them with the format "%Y%m%d%H%M%S", number texts as the
// interpreter's float() reads them; a field that is not plain ASCII is
// left for the caller to read through the interpreter itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::seismo {

struct Span {
    std::size_t begin = 0, end = 0;  // byte offsets into the text
    bool empty() const { return begin == end; }
};

struct Event {
    int64_t time = 0;  // ns since the epoch, NaT when the text does not read
    double lat = 0, lon = 0, magnitude = 0;
    Span time_text, lat_text, lon_text, magnitude_text, name;
    bool time_ascii = true, lat_ascii = true, lon_ascii = true, magnitude_ascii = true;
};

// One event per line that holds something other than white space.
std::vector<Event> parse_catalogue(const char *text, std::size_t size);

// The time text as "%Y%m%d%H%M%S" reads it (ASCII text); NaT otherwise.
int64_t parse_time(const char *b, const char *e);

// float() of an ASCII text that has no white space at its ends; false
// when float() would refuse it.
bool parse_float(const char *b, const char *e, double *out);

}  // namespace kv::seismo
