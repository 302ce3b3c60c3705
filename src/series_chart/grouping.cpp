#include "grouping.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/pandas.h"
#include "kv/parallel.h"
#include "kv/pycall.h"
#include "kv/pyops.h"

namespace kv::series_chart {

using namespace pybind11::literals;

// The code columns are the caller's own arrays, and another thread of the
// caller may replace their objects (freeing the old ones) whenever Python
// code runs: an object's hash and ==, pandas.isna, a signal handler, a turn
// given to other threads.  So an object is read from a column only while
// this thread holds the GIL, and held (a reference of the index's own)
// before anything can run Python code; every address kept stands for an
// object held, so no other object can come to that address meanwhile.  The
// index then describes the table as it was read, row by row.

namespace {

PyObject *object_at(uint64_t raw) { return reinterpret_cast<PyObject *>(static_cast<uintptr_t>(raw)); }

// Codes of one column, assigned in order of first appearance.
class ColumnCoder {
public:
    ColumnCoder(py::handle series, py::ssize_t rows, std::vector<int64_t> &first_row, std::vector<char> &missing)
        : first_row_(first_row), missing_(missing) {
        // A NumPy array as NumPy itself hands it out (a view of the column:
        // no copy), so that it is read as the array it is.
        py::array arr = kv::numpy().attr("asarray")(series.attr("to_numpy")());
        if (!kv::one_per_row(arr, rows)) kv::raise(PyExc_ValueError, "Grouper and axis must be same length");
        char kind = arr.dtype().kind();
        if (kind == 'f' && arr.itemsize() != 8)
            arr = arr.attr("astype")("float64");
        else if (kind != 'i' && kind != 'u' && kind != 'b' && kind != 'f' && kind != 'M' && kind != 'm' && kind != 'O')
            arr = arr.attr("astype")("object");
        arr_ = arr;
        kind_ = arr_.dtype().kind();
        size_ = arr_.itemsize();
        stride_ = arr_.strides(0);
        base_ = static_cast<const char *>(arr_.data());
        if (kind_ == 'O') {
            isna_ = kv::pandas().attr("isna");
            na_ = kv::pandas_na();
        }
    }

    // The raw cell of the row (an object's address, a number's bits): equal
    // raw values always have equal codes.  An address read here names a
    // live object only while this thread keeps the GIL and runs no Python
    // code.
    uint64_t raw(py::ssize_t row) const {
        const char *p = base_ + row * stride_;
        switch (size_) {
            case 8: return *reinterpret_cast<const uint64_t *>(p);
            case 4: return *reinterpret_cast<const uint32_t *>(p);
            case 2: return *reinterpret_cast<const uint16_t *>(p);
            default: return *reinterpret_cast<const uint8_t *>(p);
        }
    }

    bool holds_objects() const { return kind_ == 'O'; }

    // The code of the raw cell read at `row`; for an object column, the
    // caller holds the object while it is coded (its hash and == may run
    // Python code).
    int32_t code(uint64_t raw, int64_t row) {
        return kind_ == 'O' ? object_code(object_at(raw), row) : number_code(raw, row);
    }

private:
    int32_t add(int64_t row, bool is_missing) {
        first_row_.push_back(row);
        missing_.push_back(is_missing);
        return static_cast<int32_t>(first_row_.size() - 1);
    }

    bool object_missing(PyObject *o) {
        if (o == Py_None) return true;
        if (PyUnicode_CheckExact(o) || PyLong_Check(o)) return false;
        if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
        return kv::truthy(isna_(py::handle(o)));
    }

    int32_t object_code(PyObject *o, int64_t row) {
        // Recently seen objects by address: a slot holds its object, so the
        // address names that object as long as it is cached.
        Slot &slot = recent_[(reinterpret_cast<uintptr_t>(o) >> 4) % recent_.size()];
        if (slot.obj.ptr() == o) return slot.code;
        int32_t code;
        if (object_missing(o)) {
            // Missing values are told apart as unique() does: every NaN of
            // the exact float type is one value, any other missing object
            // (None, NaT, a NumPy NaN scalar) is itself, held as a key; pd.NA
            // is read as None, one value with it.
            PyObject *key = PyFloat_CheckExact(o) ? nullptr : o == na_.ptr() ? Py_None : o;
            auto it = missing_codes_.find(key);
            if (it != missing_codes_.end()) {
                code = it->second;
            } else {
                code = add(row, true);
                missing_codes_.emplace(key, code);
                if (key == o) missing_keys_.push_back(py::reinterpret_borrow<py::object>(o));
            }
        } else {
            Py_hash_t h = PyObject_Hash(o);
            if (h == -1) throw py::error_already_set();
            code = -1;
            auto range = by_hash_.equal_range(h);
            for (auto it = range.first; it != range.second; ++it) {
                int r = PyObject_RichCompareBool(o, it->second.first.ptr(), Py_EQ);
                if (r < 0) throw py::error_already_set();
                if (r) {
                    code = it->second.second;
                    break;
                }
            }
            if (code < 0) {
                code = add(row, false);
                by_hash_.emplace(h, std::make_pair(py::reinterpret_borrow<py::object>(o), code));
            }
        }
        slot = Slot{py::reinterpret_borrow<py::object>(o), code};
        return code;
    }

    int32_t number_code(uint64_t raw, int64_t row) {
        // Equal bits are equal values within a column; what differs: a NaN
        // and NaT are missing, -0.0 is 0.0.
        uint64_t key = raw;
        bool is_missing = false;
        if (kind_ == 'f') {
            double v;
            std::memcpy(&v, &raw, 8);
            if (std::isnan(v)) {
                is_missing = true;
            } else {
                if (v == 0.0) v = 0.0;  // -0.0 == 0.0
                std::memcpy(&key, &v, 8);
            }
        } else if (kind_ == 'M' || kind_ == 'm') {
            is_missing = static_cast<int64_t>(raw) == INT64_MIN;
        }
        if (is_missing) {
            if (missing_code_ < 0) missing_code_ = add(row, true);
            return missing_code_;
        }
        if (have_last_ && key == last_key_) return last_code_;
        auto it = by_value_.find(key);
        int32_t code = it != by_value_.end() ? it->second : (by_value_[key] = add(row, false));
        have_last_ = true;
        last_key_ = key;
        last_code_ = code;
        return code;
    }

    std::vector<int64_t> &first_row_;
    std::vector<char> &missing_;
    py::array arr_;
    char kind_;
    py::ssize_t size_, stride_;
    const char *base_;
    py::object isna_, na_;
    // object columns: every object kept here is held
    struct Slot {
        py::object obj;
        int32_t code = -1;
    };
    std::array<Slot, 61> recent_{};
    std::unordered_multimap<Py_hash_t, std::pair<py::object, int32_t>> by_hash_;
    std::unordered_map<PyObject *, int32_t> missing_codes_;
    std::vector<py::object> missing_keys_;
    // number columns
    bool have_last_ = false;
    uint64_t last_key_ = 0;
    int32_t last_code_ = -1;
    int32_t missing_code_ = -1;
    std::unordered_map<uint64_t, int32_t> by_value_;
};

struct TripleHash {
    std::size_t operator()(const std::array<int32_t, 3> &k) const {
        uint64_t h = static_cast<uint32_t>(k[0]);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(k[1]);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(k[2]);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

using Raw = std::array<uint64_t, 3>;

struct RawHash {
    std::size_t operator()(const Raw &raw) const {
        uint64_t h = (raw[0] >> 4) * 0x9E3779B97F4A7C15ull ^ (raw[1] >> 4) * 0xC2B2AE3D27D4EB4Full ^ (raw[2] >> 4);
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
};

// The objects of a raw triple (none for a number column), held.
std::array<py::object, 3> hold(const std::vector<ColumnCoder> &coders, const Raw &raw) {
    std::array<py::object, 3> held;
    for (int c = 0; c < 3; ++c)
        if (coders[c].holds_objects()) held[c] = py::reinterpret_borrow<py::object>(object_at(raw[c]));
    return held;
}

// Distinct objects, each held once.
class HeldObjects {
public:
    void hold(uint64_t raw) {
        if (seen_.insert(raw).second) refs_.push_back(py::reinterpret_borrow<py::object>(object_at(raw)));
    }

private:
    std::unordered_set<uint64_t> seen_;
    std::vector<py::object> refs_;
};

// A distinct raw triple of one block of rows: the first row holding it and
// how many rows do.
struct BlockTriple {
    Raw raw;
    int64_t first_row, count;
};

// One block of rows scanned for its distinct raw triples, round by round:
// each block's triples in order of first appearance, and every row's number
// among its block's triples.
struct BlockScan {
    int64_t next, end;  // rows still to scan
    std::vector<BlockTriple> found;
    std::unordered_map<Raw, int32_t, RawHash> known;
    struct Recent {
        Raw raw{};
        int32_t local = -1;
    };
    std::array<Recent, 64> recent{};
    std::size_t held = 0;  // the triples of `found` whose objects are held
};

// Rows of a block per round of the scan: some 5 to 10 ms of work, below the
// 20 ms between two looks for signals, so a round defers none by much;
// every round's end waits for the slowest block, so rounds are no smaller.
constexpr int64_t SCAN_ROUND = int64_t{1} << 22;

// The distinct raw triples of the rows, block by block on several threads,
// each row's number among its block's triples in local_of.  The threads
// only compare addresses; the calling thread keeps the GIL and runs no
// Python code while they do, so every address read names a live object,
// and it holds the objects of the new triples after each round, before the
// checkpoint that may run a signal handler (and before other threads get a
// turn): from then on the addresses the blocks know stay those objects'.
// False when a block meets more than `limit` triples (a table whose rows
// hold objects of their own): the caller codes the rows one by one then;
// false too when a column no longer holds the object it held at a triple's
// first row (written by something that needs no GIL), which the row by row
// pass copes with.
bool block_triples(const std::vector<ColumnCoder> &coders, int32_t *local_of, std::vector<BlockScan> &blocks,
                   std::size_t limit, HeldObjects &held) {
    std::atomic<bool> too_many{false};
    for (bool more = true; more;) {
        {
            kv::SignalsDeferred deferred;
            kv::parallel_tasks(blocks.size(), static_cast<int>(blocks.size()), [&](std::size_t b) {
                BlockScan &s = blocks[b];
                const int64_t lo = s.next, hi = std::min(s.end, s.next + SCAN_ROUND);
                for (int64_t r = lo; r < hi; ++r) {
                    if (((r - lo) & (kv::CHECK_BLOCK - 1)) == 0) kv::checkpoint();
                    if (too_many.load(std::memory_order_relaxed)) return;
                    const Raw raw{coders[0].raw(r), coders[1].raw(r), coders[2].raw(r)};
                    BlockScan::Recent &slot = s.recent[RawHash{}(raw) % s.recent.size()];
                    if (slot.local < 0 || slot.raw != raw) {
                        auto it = s.known.find(raw);
                        if (it == s.known.end()) {
                            if (s.found.size() >= limit) {
                                too_many = true;
                                return;
                            }
                            it = s.known.emplace(raw, static_cast<int32_t>(s.found.size())).first;
                            s.found.push_back(BlockTriple{raw, r, 0});
                        }
                        slot = BlockScan::Recent{raw, it->second};
                    }
                    ++s.found[slot.local].count;
                    local_of[r] = slot.local;
                }
                s.next = hi;
            });
        }
        if (too_many) return false;
        more = false;
        for (BlockScan &s : blocks) {
            for (; s.held < s.found.size(); ++s.held) {
                const BlockTriple &t = s.found[s.held];
                for (int c = 0; c < 3; ++c) {
                    if (!coders[c].holds_objects()) continue;
                    if (coders[c].raw(t.first_row) != t.raw[c]) return false;
                    held.hold(t.raw[c]);
                }
            }
            more = more || s.next < s.end;
        }
        if (more) {
            kv::checkpoint();
            kv::share_gil();
        }
    }
    return true;
}

}  // namespace

const char *GroupingIndex::column_name(Column c) {
    static const char *names[] = {"STATIONID", "POINTID", "ITEMID"};
    return names[c];
}

// What construction works with: a coder per key column, the cell of every
// row and the cells by their triple of codes.
struct GroupingIndex::Coding {
    std::vector<ColumnCoder> coders;
    std::vector<int32_t> cell_of;
    std::unordered_map<std::array<int32_t, 3>, int32_t, TripleHash> cell_ids;
};

GroupingIndex::GroupingIndex(py::handle ts, std::optional<int64_t> shift)
    : ts_(py::reinterpret_borrow<py::object>(ts)), shift_(shift) {
    rows_ = py::len(ts_.attr("index"));
    Coding coding;
    read_key_columns(coding);
    coding.cell_of.resize(static_cast<std::size_t>(rows_));
    if (!cells_in_blocks(coding)) cells_row_by_row(coding);
    make_groups();
    place_rows(coding.cell_of);
    index_codes();
}

void GroupingIndex::read_key_columns(Coding &coding) {
    // The key columns in groupby's order: a missing one raises KeyError, a
    // label naming several columns groupby's ValueError.
    for (Column c : {ITEM, STATION, POINT}) {
        if (!kv::equals(ts_[py::str(column_name(c))].attr("ndim"), 1))
            kv::raise(PyExc_ValueError, std::string("Grouper for '") + column_name(c) + "' not 1-dimensional");
    }
    coding.coders.reserve(3);
    py::object columns = ts_.attr("columns");
    const int64_t ncols = py::len(columns);
    for (int c = 0; c < 3; ++c) {
        py::str name(column_name(Column(c)));
        coding.coders.emplace_back(ts_[name], rows_, codes_[c].first_row, codes_[c].missing);
        py::object at = columns.attr("get_loc")(name);
        int64_t position;
        if (coding.coders.back().holds_objects() && kv::exact_int(at, 0, ncols - 1, position))
            object_column_[c] = position;
    }
}

// The cell (triple of codes) of the row holding `raw`, whose objects the
// caller holds.  Codes and cells are made in order of first appearance; a
// cell holds the objects of its first row, and is mixed in a column when
// its rows hold more than one raw value there.
GroupingIndex::Cell &GroupingIndex::cell_for(Coding &coding, const Raw &raw, int64_t row) {
    std::vector<ColumnCoder> &coders = coding.coders;
    std::array<int32_t, 3> k{coders[0].code(raw[0], row), coders[1].code(raw[1], row), coders[2].code(raw[2], row)};
    auto it = coding.cell_ids.find(k);
    if (it == coding.cell_ids.end()) {
        it = coding.cell_ids.emplace(k, static_cast<int32_t>(cells_.size())).first;
        cells_.push_back(Cell{k, row, 0, -1, raw, hold(coders, raw), {false, false, false}, it->second});
    }
    Cell &cell = cells_[it->second];
    for (int c = 0; c < 3; ++c) cell.mixed[c] = cell.mixed[c] || cell.raw[c] != raw[c];
    return cell;
}

// The cells of the rows from blocks of rows scanned on several threads;
// false, with no cell made, for a table too small to split or one whose
// blocks meet too many distinct raw triples.
bool GroupingIndex::cells_in_blocks(Coding &coding) {
    const int nblocks = kv::threads_for(rows_);
    if (nblocks <= 1) return false;
    const int64_t step = (rows_ + nblocks - 1) / nblocks;
    std::vector<BlockScan> blocks(static_cast<std::size_t>(nblocks));
    for (int b = 0; b < nblocks; ++b) {
        blocks[b].next = std::min<int64_t>(rows_, b * step);
        blocks[b].end = std::min<int64_t>(rows_, blocks[b].next + step);
    }
    HeldObjects held;  // until the cells and codes hold what they keep
    if (!block_triples(coding.coders, coding.cell_of.data(), blocks, 4096, held)) return false;
    // The blocks' triples coded in order of first appearance, as the
    // row-by-row pass codes them, then each row's block-local number turned
    // into its cell.
    std::vector<std::pair<int64_t, std::pair<int, int32_t>>> order;
    for (int b = 0; b < nblocks; ++b)
        for (std::size_t l = 0; l < blocks[b].found.size(); ++l)
            order.push_back({blocks[b].found[l].first_row, {b, static_cast<int32_t>(l)}});
    std::sort(order.begin(), order.end());
    std::vector<std::vector<int32_t>> to_cell(static_cast<std::size_t>(nblocks));
    for (int b = 0; b < nblocks; ++b) to_cell[b].resize(blocks[b].found.size());
    for (const auto &[row, at] : order) {
        const BlockTriple &t = blocks[at.first].found[at.second];
        Cell &cell = cell_for(coding, t.raw, row);
        cell.count += t.count;
        to_cell[at.first][at.second] = cell.id;
    }
    int32_t *cells = coding.cell_of.data();
    py::gil_scoped_release nogil;
    kv::parallel_tasks(static_cast<std::size_t>(nblocks), nblocks, [&](std::size_t b) {
        const int64_t lo = static_cast<int64_t>(b) * step, hi = std::min<int64_t>(rows_, lo + step);
        const int32_t *map = to_cell[b].data();
        kv::in_blocks(lo, hi, kv::CHECK_BLOCK, [&](int64_t from, int64_t to) {
            for (int64_t r = from; r < to; ++r) cells[r] = map[cells[r]];
        });
    });
    return true;
}

// The cells of the rows, coded one row after the other, with the GIL.
void GroupingIndex::cells_row_by_row(Coding &coding) {
    // Recently seen raw triples (interleaved series repeat a few in turn)
    // skip the coding of the row; a slot holds the objects of its triple.
    struct Recent {
        Raw raw{};
        std::array<py::object, 3> held;
        int32_t cell = -1;
    };
    std::array<Recent, 64> recent{};
    const std::vector<ColumnCoder> &coders = coding.coders;
    for (py::ssize_t r = 0; r < rows_; ++r) {
        // A thread other than the main one lets the GIL go between blocks of
        // rows (the main one runs its signal handlers meanwhile).
        kv::checkpoint_sharing_gil(r);
        const Raw raw{coders[0].raw(r), coders[1].raw(r), coders[2].raw(r)};
        Recent &slot = recent[RawHash{}(raw) % recent.size()];
        if (slot.cell < 0 || slot.raw != raw) {
            // The row's objects held before their coding can run Python code.
            Recent fresh{raw, hold(coders, raw), -1};
            fresh.cell = cell_for(coding, raw, r).id;
            slot = std::move(fresh);
        }
        ++cells_[slot.cell].count;
        coding.cell_of[r] = slot.cell;
    }
}

void GroupingIndex::make_groups() {
    // Groups: the cells without a missing code, each given its place in the
    // positions of all groups.
    int64_t offset = 0;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        Cell &cell = cells_[i];
        bool complete = true;
        for (int c = 0; c < 3; ++c) complete = complete && !codes_[c].missing[cell.code[c]];
        if (!complete) continue;
        cell.group = static_cast<long>(groups_.size());
        groups_.push_back(Group{i, cell.first_row, cell.count, offset});
        offset += cell.count;
    }
    for (std::size_t i = 0; i < cells_.size(); ++i) cells_by_key_.emplace_back(cells_[i].code, static_cast<int32_t>(i));
    std::sort(cells_by_key_.begin(), cells_by_key_.end());
}

void GroupingIndex::place_rows(const std::vector<int32_t> &cell_of) {
    if (cells_.size() <= 255) {
        // Few cells (the usual table): one byte per row, a group's positions
        // found by a scan when asked for.
        small_cell_of_.resize(static_cast<std::size_t>(rows_));
        kv::in_blocks(0, rows_, kv::CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
            for (int64_t r = lo; r < hi; ++r) small_cell_of_[r] = static_cast<uint8_t>(cell_of[r]);
        });
        return;
    }
    // Otherwise every group's positions at once, by counting sort.
    const int64_t total = groups_.empty() ? 0 : groups_.back().offset + groups_.back().count;
    positions_ = py::array_t<int64_t>(total);
    int64_t *out = positions_.mutable_data();
    std::vector<int64_t> next(groups_.size());
    for (std::size_t g = 0; g < groups_.size(); ++g) next[g] = groups_[g].offset;
    kv::in_blocks(0, rows_, kv::CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
        for (int64_t r = lo; r < hi; ++r) {
            long g = cells_[cell_of[r]].group;
            if (g >= 0) out[next[g]++] = r;
        }
    });
    positions_.attr("setflags")("write"_a = false);
}

void GroupingIndex::index_codes() {
    // Lookup of each non-missing code by value, with Python hash and ==.
    for (int c = 0; c < 3; ++c) {
        Codes &codes = codes_[c];
        std::vector<int64_t> rows;
        for (std::size_t k = 0; k < codes.first_row.size(); ++k)
            if (!codes.missing[k]) rows.push_back(codes.first_row[k]);
        py::list values = ts_[py::str(column_name(Column(c)))]
                              .attr("take")(py::array_t<int64_t>(rows.size(), rows.data()))
                              .attr("tolist")();
        std::size_t j = 0;
        for (std::size_t k = 0; k < codes.first_row.size(); ++k)
            if (!codes.missing[k]) codes.lookup[values[j++]] = py::int_(k);
    }
}

py::list none_for_na(const py::list &codes) {
    py::object na = kv::pandas_na();
    bool holds_na = false;
    for (py::handle v : codes) holds_na = holds_na || v.is(na);
    if (!holds_na) return codes;
    py::list out;
    bool listed_none = false;
    for (py::handle v : codes) {
        if (v.is_none() || v.is(na)) {
            if (listed_none) continue;
            listed_none = true;
            v = py::none();
        }
        out.append(v);
    }
    return out;
}

py::object GroupingIndex::unique(Column c) const {
    const auto &rows = codes_[c].first_row;
    py::object values =
        ts_[py::str(column_name(c))].attr("take")(py::array_t<int64_t>(rows.size(), rows.data())).attr("unique")();
    if (py::isinstance<py::array>(values) && py::reinterpret_borrow<py::array>(values).dtype().kind() != 'O')
        return values;  // numbers or times: no pd.NA
    py::list listed = kv::owned(PySequence_List(values.ptr()));  // a list of this call's own
    py::list read = none_for_na(listed);
    if (read.is(listed)) return values;
    // An object array of the values as iterating the array gives them.
    py::object out = kv::numpy().attr("empty")(py::len(read), "dtype"_a = "object");
    for (std::size_t i = 0; i < py::len(read); ++i) out[py::int_(i)] = read[i];
    return out;
}

py::array_t<int64_t> GroupingIndex::positions(std::size_t g) const {
    const Group &group = groups_.at(g);
    if (!small_cell_of_.empty()) {
        // The rows from the group's first on, in blocks: each block's
        // matches counted, then written at their places.
        py::array_t<int64_t> out(group.count);
        int64_t *o = out.mutable_data();
        const uint8_t cell = static_cast<uint8_t>(group.cell);
        const uint8_t *c = small_cell_of_.data();
        const int64_t first = group.first_row, span = rows_ - first;
        const int blocks = kv::threads_for(span);
        const int64_t step = (span + blocks - 1) / blocks;
        std::vector<int64_t> count(static_cast<std::size_t>(blocks) + 1, 0);
        {
            py::gil_scoped_release nogil;
            kv::parallel_tasks(static_cast<std::size_t>(blocks), blocks, [&](std::size_t b) {
                const int64_t lo = first + static_cast<int64_t>(b) * step, hi = std::min(rows_, lo + step);
                int64_t k = 0;
                kv::in_blocks(lo, hi, kv::CHECK_BLOCK, [&](int64_t from, int64_t to) {
                    for (int64_t r = from; r < to; ++r) k += c[r] == cell;
                });
                count[b + 1] = k;
            });
            for (int b = 0; b < blocks; ++b) count[b + 1] += count[b];
            kv::parallel_tasks(static_cast<std::size_t>(blocks), blocks, [&](std::size_t b) {
                const int64_t lo = first + static_cast<int64_t>(b) * step, hi = std::min(rows_, lo + step);
                int64_t k = count[b];
                kv::in_blocks(lo, hi, kv::CHECK_BLOCK, [&](int64_t from, int64_t to) {
                    for (int64_t r = from; r < to; ++r)
                        if (c[r] == cell) o[k++] = r;
                });
            });
        }
        return out;
    }
    return py::array_t<int64_t>({group.count}, {sizeof(int64_t)}, positions_.data() + group.offset, positions_);
}

py::object GroupingIndex::table(std::size_t g) const {
    py::array_t<int64_t> rows = positions(g);
    py::object index = ts_.attr("index");
    if (shift_) {
        // The times as the index holds them now (NumPy's conversion to
        // int64): every position of a group lies below the rows the table
        // had when it was read.
        kv::carray<int64_t> stored(index.attr("asi8"));
        if (stored.ndim() != 1 || stored.shape(0) < rows_) {
            PyErr_SetString(PyExc_IndexError, "indices are out-of-bounds");
            throw py::error_already_set();
        }
        const int64_t *times = stored.data();
        const int64_t n = rows.size(), shift = *shift_;
        const int64_t *r = rows.data();
        kv::carray<int64_t> shown(n);
        int64_t *out = shown.mutable_data();
        {
            py::gil_scoped_release nogil;
            kv::parallel_blocks(n, n, [&](int64_t b, int64_t e) {
                kv::in_blocks(b, e, kv::CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
                    for (int64_t i = lo; i < hi; ++i) out[i] = times[r[i]] + shift;
                });
            });
        }
        index = kv::datetime_index(shown, index.attr("name"));
    } else {
        index = kv::take_index(index, rows);
    }
    // Code columns whose rows in this group all held one object: the cell
    // holds it.
    std::vector<kv::SameObject> same;
    const Cell &cell = cells_[groups_.at(g).cell];
    for (int c = 0; c < 3; ++c)
        if (object_column_[c] >= 0 && !cell.mixed[c]) same.push_back({object_column_[c], cell.objects[c].ptr()});
    return kv::take_rows(ts_, rows, index, same).attr("__finalize__")(ts_);
}

long GroupingIndex::lookup(Column c, py::handle value) const {
    if (kv::is_pandas_na(value)) return -1;  // missing, as None: never a key
    PyObject *found = PyDict_GetItemWithError(codes_[c].lookup.ptr(), value.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();  // unhashable, as get_group
        return -1;
    }
    return PyLong_AsLong(found);
}

long GroupingIndex::find(py::handle station, py::handle point, py::handle item) const {
    std::array<long, 3> k{lookup(STATION, station), lookup(POINT, point), lookup(ITEM, item)};
    if (k[0] < 0 || k[1] < 0 || k[2] < 0) return -1;
    const std::array<int32_t, 3> key{static_cast<int32_t>(k[0]), static_cast<int32_t>(k[1]),
                                     static_cast<int32_t>(k[2])};
    auto it = std::lower_bound(cells_by_key_.begin(), cells_by_key_.end(), std::make_pair(key, int32_t{-1}));
    if (it == cells_by_key_.end() || it->first != key) return -1;
    return cells_[it->second].group;
}

std::vector<int64_t> GroupingIndex::first_rows(const std::vector<std::pair<Column, py::handle>> &where,
                                               const std::vector<Column> &distinct, bool merge_missing) const {
    std::vector<std::pair<Column, long>> wanted;
    for (const auto &[c, value] : where) {
        long k = lookup(c, value);
        if (k < 0) return {};
        wanted.emplace_back(c, k);
    }
    std::vector<int64_t> result;
    std::unordered_map<std::array<int32_t, 3>, bool, TripleHash> seen;
    for (const Cell &cell : cells_) {  // cells are in order of first appearance
        bool match = true;
        for (const auto &[c, k] : wanted) match = match && cell.code[c] == k;
        if (!match) continue;
        std::array<int32_t, 3> key{-1, -1, -1};
        for (Column c : distinct) {
            int32_t code = cell.code[c];
            key[c] = merge_missing && codes_[c].missing[code] ? -2 : code;
        }
        if (seen.emplace(key, true).second) result.push_back(cell.first_row);
    }
    return result;
}

void GroupingIndex::bind() {
    const char *name = "kelvoreq.series_chart._grouping";
    py::object m = kv::module("types").attr("ModuleType")(name);
    kv::module("sys").attr("modules")[name] = m;
    // A column by its name (a str: TypeError otherwise, KeyError for another
    // name); the arguments are read as Python reads them, and what is read
    // of a caller's dict or list is held, as it may change meanwhile.
    auto column = [](py::handle name) {
        std::string_view text = kv::utf8(name);
        for (int c = 0; c < 3; ++c)
            if (text == column_name(Column(c))) return Column(c);
        kv::raise(PyExc_KeyError, name);
    };
    py::class_<GroupingIndex>(m, "_GroupingIndex")
        .def(py::init<py::handle>())
        .def("unique", [column](const GroupingIndex &self, py::handle name) { return self.unique(column(name)); })
        .def("groups",
             [](const GroupingIndex &self) {
                 py::list out;
                 for (std::size_t g = 0; g < self.groups(); ++g) out.append(self.positions(g));
                 return out;
             })
        .def("find",
             [](const GroupingIndex &self, py::handle s, py::handle p, py::handle i) { return self.find(s, p, i); })
        .def("table",
             [](const GroupingIndex &self, py::handle g) {
                 const int64_t group = kv::as_int64(g);
                 if (group < 0 || static_cast<uint64_t>(group) >= self.groups())
                     kv::raise(PyExc_IndexError, "group out of range");
                 return self.table(static_cast<std::size_t>(group));
             })
        .def("first_rows", [column](const GroupingIndex &self, py::handle where, py::handle distinct, py::handle merge) {
            py::list pairs = kv::owned(PyMapping_Items(where.ptr()));  // a new list
            std::vector<py::object> values;
            std::vector<Column> keys;
            for (py::handle pair : pairs) {
                py::tuple item = kv::unpack(pair, 2);
                keys.push_back(column(py::str(item[0])));
                values.push_back(item[1]);
            }
            std::vector<std::pair<Column, py::handle>> w;
            for (std::size_t i = 0; i < keys.size(); ++i) w.emplace_back(keys[i], values[i]);
            py::list names = kv::owned(PySequence_List(distinct.ptr()));
            std::vector<Column> d;
            for (py::handle name : names) d.push_back(column(py::str(name)));
            py::list out;
            for (int64_t r : self.first_rows(w, d, kv::truthy(merge))) out.append(r);
            return out;
        });
}

}  // namespace kv::series_chart
