/*
 * Readies day rows for the splitting kernel. Gzip rows are inflated with zlib and must decode as
 * strict UTF-8. A text that is exactly NULLALL becomes a null-fill day, and one holding it
 * elsewhere is rewritten with NULL tokens. prepare_days runs prepare_one for each row across
 * threads, and the resulting Day points into the row's inflated or owned string or its own bytes,
 * so a row must stay alive and unchanged while its day is used. Rows that fail become deferred
 * with an empty day, and the caller later hands their text to finish_text.
 */
#include "day_unpack.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "kv/parallel.h"

namespace kv::fetching {

namespace {

constexpr std::string_view MARKER = "NULLALL";

}  // namespace

bool gunzip(const unsigned char *data, std::size_t size, std::string &out) {
    out.clear();
    if (size == 0) return true;  // no member at all: the empty text
    // The last member's trailer holds its length (mod 2^32): a good guess
    // for a single-member day text.
    if (size >= 18) {
        // A member is at least 18 bytes (10-byte header, 8-byte trailer), so only then are the
        // last four bytes read, little-endian, as the claimed length. For example, a 100-byte
        // input claiming 200000 bytes gives 200000 / 1032 = 193 > 100, so nothing is reserved.
        uint32_t isize = uint32_t(data[size - 4]) | uint32_t(data[size - 3]) << 8 | uint32_t(data[size - 2]) << 16 |
                         uint32_t(data[size - 1]) << 24;
        // Deflate expands at most about 1032:1: a trailer claiming more is
        // damaged and must not size the buffer.
        if (isize / 1032 <= size) out.reserve(isize);
    }
    std::size_t pos = 0;
    // Each pass inflates one member with its own stream. The bytes zlib leaves unread after
    // Z_STREAM_END mark where the next member starts, and anything there that lacks the gzip magic
    // fails the whole call.
    while (pos < size) {
        if (size - pos < 2 || data[pos] != 0x1f || data[pos + 1] != 0x8b) return false;
        z_stream zs{};
        // 16 + MAX_WBITS makes zlib read a gzip header and check the trailer, so a damaged member
        // ends in an error instead of Z_STREAM_END.
        if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
        zs.next_in = const_cast<Bytef *>(data + pos);
        std::size_t in_left = size - pos;
        int rc = Z_OK;
        while (rc == Z_OK) {
            // Keeps at least 64 KiB of free room before each call, doubling the capacity with a
            // 128 KiB floor; an empty out first grows to 131072 bytes.
            if (out.capacity() - out.size() < 65536) out.reserve(std::max<std::size_t>(out.capacity() * 2, 1 << 17));
            std::size_t had = out.size();
            std::size_t room = out.capacity() - had;
            out.resize(out.capacity());
            uInt chunk_in = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
            zs.avail_in = chunk_in;
            zs.next_out = reinterpret_cast<Bytef *>(&out[had]);
            zs.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
            uInt avail_before = zs.avail_out;
            rc = inflate(&zs, Z_NO_FLUSH);
            out.resize(had + (avail_before - zs.avail_out));
            in_left -= chunk_in - zs.avail_in;
            if (rc == Z_BUF_ERROR && in_left > 0) rc = Z_OK;                        // needs more room only
            // If all input is used, room is still free and the stream has not ended, the member is
            // cut short, and the non-OK code ends the loop and fails the call. With no room free,
            // the loop runs again, since zlib may still hold output.
            if (rc == Z_OK && in_left == 0 && zs.avail_out != 0) rc = Z_BUF_ERROR;  // truncated
        }
        inflateEnd(&zs);
        if (rc != Z_STREAM_END) return false;
        // The bytes this member consumed advance pos. For example, members of 30 and 25 bytes
        // (size 55) leave in_left = 25 after the first, so the next member starts at 30.
        pos = size - in_left;
    }
    return true;
}

bool valid_utf8(const char *data, std::size_t size) {
    auto p = reinterpret_cast<const unsigned char *>(data);
    const unsigned char *e = p + size;
    while (p < e) {
        // Runs of ASCII, eight bytes at a time.
        while (e - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= e) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t n;
        uint32_t cp, min;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
            cp = c & 0x1F;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            cp = c & 0x0F;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            cp = c & 0x07;
            min = 0x10000;
        } else
            return false;
        if (static_cast<std::size_t>(e - p) < n) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        // Overlong, out-of-range and surrogate values fail here: E0 80 80 decodes to 0, below
        // 0x800; ED A0 80 decodes to 0xD800; F4 90 80 80 decodes to 0x110000.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n;
    }
    return true;
}

void inflate_row(DayRow &row) {
    if (gunzip(reinterpret_cast<const unsigned char *>(row.data), row.size, row.inflated) &&
        valid_utf8(row.inflated.data(), row.inflated.size()))
        return;
    row.inflated = std::string();
    // Marking the row deferred is what makes prepare_one skip lay_out for it.
    row.from = DayRow::From::deferred;
}

namespace {

// The null text: `count` "NULL" tokens separated by single blanks.
void append_null_text(std::string &out, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += "NULL";
    }
}

void lay_out(DayRow &row, daysplit::Day &day, const char *data, std::size_t size, int64_t null_count) {
    using daysplit::Kind;
    std::string_view text(data, size);
    if (text == MARKER) {
        day = {nullptr, 0, Kind::null_fill, null_count};
        return;
    }
    std::size_t at = text.find(MARKER);
    if (at == std::string_view::npos) {
        day = {data, size, Kind::text, 0};
        return;
    }
    std::string rewritten;
    std::size_t from = 0;
    // Searches run on the original text, so inserted tokens are never rescanned; for example, "1
    // NULLALL 2" with null_count 2 becomes "1 NULL NULL 2".
    for (; at != std::string_view::npos; at = text.find(MARKER, from)) {
        rewritten.append(text.substr(from, at - from));
        append_null_text(rewritten, null_count);
        from = at + MARKER.size();
    }
    rewritten.append(text.substr(from));
    row.owned = std::move(rewritten);
    day = {row.owned.data(), row.owned.size(), Kind::text, 0};
}

void prepare_one(DayRow &row, daysplit::Day &day, int64_t null_count) {
    using From = DayRow::From;
    static const char empty[] = "";
    switch (row.from) {
        case From::missing: day = {}; return;
        case From::deferred: return;
        case From::empty: lay_out(row, day, empty, 0, null_count); return;
        case From::text: lay_out(row, day, row.data, row.size, null_count); return;
        case From::gzip:
            inflate_row(row);
            if (row.from == From::gzip) lay_out(row, day, row.inflated.data(), row.inflated.size(), null_count);
            return;
    }
}

}  // namespace

void prepare_days(std::vector<DayRow> &rows, std::vector<daysplit::Day> &days, int64_t null_count, int threads) {
    days.assign(rows.size(), {});
    std::size_t heavy = 0;
    for (auto &r : rows) heavy += r.from == DayRow::From::gzip;
    // Only gzip rows cost much, so threads never exceed their count (at least 1): 8 threads with 2
    // gzip rows among 5 run as 2.
    threads = static_cast<int>(std::min<std::size_t>(threads, std::max<std::size_t>(heavy, 1)));
    // One task per day row, the threads taking them in turn.
    kv::parallel_tasks(rows.size(), threads, [&](std::size_t i) {
        try {
            // Each task writes only rows[i] and days[i], and null_count is only read, so tasks
            // share no written state.
            prepare_one(rows[i], days[i], null_count);
        } catch (const std::bad_alloc &) {
            // Out of memory for this text: the interpreter's own
            // unpacking takes it over and reports.  Nothing else is caught:
            // the step calls no Python code, and any other error is a fault
            // that reaches the caller as it stands.
            rows[i].inflated = std::string();
            rows[i].owned = std::string();
            // The day is reset because it may point into the buffers just emptied.
            days[i] = {};
            rows[i].from = DayRow::From::deferred;
        }
    });
}

void finish_text(DayRow &row, daysplit::Day &day, const char *data, std::size_t size, int64_t null_count) {
    lay_out(row, day, data, size, null_count);
}

}  // namespace kv::fetching
