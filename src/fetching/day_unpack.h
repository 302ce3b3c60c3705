// Unpacking of day texts for the data fetch: gzip streams inflated to
// UTF-8 text, and "NULLALL" (a day without any sample) laid out as its run
// of missing samples.  Pure C++ over byte buffers; runs without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kv/daysplit.h"

namespace kv::fetching {

// Inflates `size` bytes of gzip data (one member or several in a row) into
// `out`.  False when the data is anything but complete, valid gzip members
// and nothing after them; the caller then lets the interpreter's own gzip
// module decide (and raise) for that value.
bool gunzip(const unsigned char *data, std::size_t size, std::string &out);

// Strict UTF-8 as the interpreter's decoder accepts it (no surrogates, no
// overlong forms, nothing above U+10FFFF).
bool valid_utf8(const char *data, std::size_t size);

// One day row on its way to the splitting kernel.
struct DayRow {
    enum class From : uint8_t {
        missing,   // not a text: one sample without time or value
        text,      // a text that lives elsewhere (in the table): data/size
        gzip,      // compressed bytes in data/size, to be inflated
        empty,     // the empty text
        deferred,  // left to the interpreter (odd value, or invalid data)
    };
    From from = From::missing;
    const char *data = nullptr;
    std::size_t size = 0;
    std::string inflated;  // the unpacked text of a gzip row
    std::string owned;     // a text rewritten around "NULLALL"
};

// Inflates a gzip row into `inflated`.  A row that is not complete, valid
// gzip of UTF-8 text becomes deferred (and keeps no partial text).
void inflate_row(DayRow &row);

// Prepares the kernel day of every row: inflates gzip rows (marking those
// that fail as deferred), then turns a text that is exactly "NULLALL" into
// `null_count` missing samples and rewrites a text holding "NULLALL"
// elsewhere with the null text ("NULL" tokens).  Deferred rows get no day;
// the caller resolves them and calls finish_text for each.
void prepare_days(std::vector<DayRow> &rows, std::vector<daysplit::Day> &days, int64_t null_count, int threads);

// Lays out a deferred row from a text the caller resolved (kept alive by it).
void finish_text(DayRow &row, daysplit::Day &day, const char *data, std::size_t size, int64_t null_count);

}  // namespace kv::fetching
