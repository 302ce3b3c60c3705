#include "grouping.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/pandas.h"
#include "kv/parallel.h"
#include "kv/pyops.h"

namespace kv::series_chart {

using namespace pybind11::literals;

namespace {

// Codes of one column, assigned in order of first appearance.
class ColumnCoder {
public:
    ColumnCoder(py::handle series, std::vector<int64_t> &first_row, std::vector<char> &missing)
        : first_row_(first_row), missing_(missing) {
        py::object arr = series.attr("to_numpy")();
        py::object dtype = arr.attr("dtype");
        std::string kind = py::str(dtype.attr("kind"));
        if (kind == "f" && dtype.attr("itemsize").cast<int>() != 8)
            arr = arr.attr("astype")("float64");
        else if (kind != "i" && kind != "u" && kind != "b" && kind != "f" && kind != "M" && kind != "m" && kind != "O")
            arr = arr.attr("astype")("object");
        kind = py::str(arr.attr("dtype").attr("kind"));
        arr_ = py::reinterpret_borrow<py::array>(arr);
        kind_ = kind[0];
        size_ = arr_.itemsize();
        stride_ = arr_.ndim() == 1 ? arr_.strides(0) : size_;
        base_ = static_cast<const char *>(arr_.data());
        if (kind_ == 'O') {
            isna_ = kv::pandas().attr("isna");
            na_ = kv::pandas_na();
        }
    }

    // The raw cell of the row (an object's address, a number's bits): equal
    // raw values always have equal codes.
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

    // Codes objects from a copy of the column of its own: the objects read
    // and remembered stay alive whatever other threads do to the table
    // while the coding thread lets the GIL go.  Before any row is coded.
    void own_objects() {
        if (kind_ != 'O') return;
        arr_ = py::reinterpret_borrow<py::array>(arr_.attr("copy")());
        stride_ = arr_.ndim() == 1 ? arr_.strides(0) : size_;
        base_ = static_cast<const char *>(arr_.data());
    }

    int32_t code(py::ssize_t row) {
        const char *p = base_ + row * stride_;
        return kind_ == 'O' ? object_code(*reinterpret_cast<PyObject *const *>(p), row) : number_code(p, row);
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
        // Recently seen objects by address: the objects stay alive in the
        // column while it is coded, so an address names one object.
        Slot &slot = recent_[(reinterpret_cast<uintptr_t>(o) >> 4) % recent_.size()];
        if (slot.obj == o) return slot.code;
        int32_t code;
        if (object_missing(o)) {
            // Missing values are told apart as unique() does: every NaN of
            // the exact float type is one value, any other missing object
            // (None, NaT, a NumPy NaN scalar) is itself; pd.NA is read as
            // None, one value with it.
            PyObject *key = PyFloat_CheckExact(o) ? nullptr : o == na_.ptr() ? Py_None : o;
            auto it = missing_codes_.find(key);
            code = it != missing_codes_.end() ? it->second : (missing_codes_[key] = add(row, true));
        } else {
            Py_hash_t h = PyObject_Hash(o);
            if (h == -1) throw py::error_already_set();
            code = -1;
            auto range = by_hash_.equal_range(h);
            for (auto it = range.first; it != range.second; ++it) {
                int r = PyObject_RichCompareBool(o, it->second.first, Py_EQ);
                if (r < 0) throw py::error_already_set();
                if (r) {
                    code = it->second.second;
                    break;
                }
            }
            if (code < 0) {
                code = add(row, false);
                by_hash_.emplace(h, std::make_pair(o, code));
            }
        }
        slot = Slot{o, code};
        return code;
    }

    int32_t number_code(const char *p, int64_t row) {
        uint64_t key = 0;
        bool is_missing = false;
        switch (kind_) {
            case 'i': {
                int64_t v = size_ == 8   ? *reinterpret_cast<const int64_t *>(p)
                            : size_ == 4 ? *reinterpret_cast<const int32_t *>(p)
                            : size_ == 2 ? *reinterpret_cast<const int16_t *>(p)
                                         : *reinterpret_cast<const int8_t *>(p);
                key = static_cast<uint64_t>(v);
                break;
            }
            case 'u':
            case 'b':
                key = size_ == 8   ? *reinterpret_cast<const uint64_t *>(p)
                      : size_ == 4 ? *reinterpret_cast<const uint32_t *>(p)
                      : size_ == 2 ? *reinterpret_cast<const uint16_t *>(p)
                                   : *reinterpret_cast<const uint8_t *>(p);
                break;
            case 'f': {
                double v;
                std::memcpy(&v, p, 8);
                if (std::isnan(v)) {
                    is_missing = true;
                    break;
                }
                if (v == 0.0) v = 0.0;  // -0.0 == 0.0
                std::memcpy(&key, &v, 8);
                break;
            }
            default: {  // 'M', 'm': int64 with NaT
                int64_t v = *reinterpret_cast<const int64_t *>(p);
                if (v == INT64_MIN) is_missing = true;
                key = static_cast<uint64_t>(v);
            }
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
    // object columns (the objects stay alive in arr_ while coding)
    struct Slot {
        PyObject *obj = nullptr;
        int32_t code = -1;
    };
    std::array<Slot, 61> recent_{};
    int32_t last_code_ = -1;
    std::unordered_multimap<Py_hash_t, std::pair<PyObject *, int32_t>> by_hash_;
    std::unordered_map<PyObject *, int32_t> missing_codes_;
    // number columns
    bool have_last_ = false;
    uint64_t last_key_ = 0;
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

// A distinct raw triple of one block of rows: the first row holding it and
// how many rows do.
struct BlockTriple {
    Raw raw;
    int64_t first_row, count;
};

// The distinct raw triples of the rows, block by block on several threads
// without the GIL: each block's triples in order of first appearance, and
// every row's number among its block's triples in local_of.  False when a
// block meets more than `limit` triples (a table whose rows hold objects of
// their own): the caller codes the rows one by one then.
bool block_triples(const std::vector<ColumnCoder> &coders, int64_t rows, int64_t step, int32_t *local_of,
                   std::vector<std::vector<BlockTriple>> &blocks, std::size_t limit) {
    std::atomic<bool> too_many{false};
    {
        py::gil_scoped_release nogil;
        kv::parallel_tasks(blocks.size(), static_cast<int>(blocks.size()), [&](std::size_t b) {
            std::vector<BlockTriple> &found = blocks[b];
            std::unordered_map<Raw, int32_t, RawHash> known;
            struct Recent {
                Raw raw{};
                int32_t local = -1;
            };
            std::array<Recent, 64> recent{};
            const int64_t lo = static_cast<int64_t>(b) * step, hi = std::min(rows, lo + step);
            for (int64_t r = lo; r < hi; ++r) {
                if (((r - lo) & (kv::CHECK_BLOCK - 1)) == 0) kv::checkpoint();
                if (too_many.load(std::memory_order_relaxed)) return;
                const Raw raw{coders[0].raw(r), coders[1].raw(r), coders[2].raw(r)};
                Recent &slot = recent[RawHash{}(raw) % recent.size()];
                if (slot.local < 0 || slot.raw != raw) {
                    auto it = known.find(raw);
                    if (it == known.end()) {
                        if (found.size() >= limit) {
                            too_many = true;
                            return;
                        }
                        it = known.emplace(raw, static_cast<int32_t>(found.size())).first;
                        found.push_back(BlockTriple{raw, r, 0});
                    }
                    slot = Recent{raw, it->second};
                }
                ++found[slot.local].count;
                local_of[r] = slot.local;
            }
        });
    }
    return !too_many;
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
    for (int c = 0; c < 3; ++c) {
        py::str name(column_name(Column(c)));
        coding.coders.emplace_back(ts_[name], codes_[c].first_row, codes_[c].missing);
        py::object at = columns.attr("get_loc")(name);
        if (coding.coders.back().holds_objects() && PyLong_CheckExact(at.ptr()))
            object_column_[c] = at.cast<py::ssize_t>();
    }
}

// The cell (triple of codes) of the row holding `raw`.  Codes and cells are
// made in order of first appearance; a cell is mixed in a column when its
// rows hold more than one raw value there.
GroupingIndex::Cell &GroupingIndex::cell_for(Coding &coding, const Raw &raw, int64_t row) {
    std::vector<ColumnCoder> &coders = coding.coders;
    std::array<int32_t, 3> k{coders[0].code(row), coders[1].code(row), coders[2].code(row)};
    auto it = coding.cell_ids.find(k);
    if (it == coding.cell_ids.end()) {
        it = coding.cell_ids.emplace(k, static_cast<int32_t>(cells_.size())).first;
        cells_.push_back(Cell{k, row, 0, -1, raw, {false, false, false}, it->second});
    }
    Cell &cell = cells_[it->second];
    for (int c = 0; c < 3; ++c) cell.mixed[c] = cell.mixed[c] || cell.raw[c] != raw[c];
    return cell;
}

// The cells of the rows from blocks of rows coded on several threads;
// false, with no cell made, for a table too small to split or one whose
// blocks meet too many distinct raw triples.
bool GroupingIndex::cells_in_blocks(Coding &coding) {
    const int blocks = kv::threads_for(rows_);
    if (blocks <= 1) return false;
    const int64_t step = (rows_ + blocks - 1) / blocks;
    std::vector<std::vector<BlockTriple>> triples(static_cast<std::size_t>(blocks));
    if (!block_triples(coding.coders, rows_, step, coding.cell_of.data(), triples, 4096)) return false;
    // The blocks' triples coded in order of first appearance, as the
    // row-by-row pass codes them, then each row's block-local number turned
    // into its cell.
    std::vector<std::pair<int64_t, std::pair<int, int32_t>>> order;
    for (int b = 0; b < blocks; ++b)
        for (std::size_t l = 0; l < triples[b].size(); ++l)
            order.push_back({triples[b][l].first_row, {b, static_cast<int32_t>(l)}});
    std::sort(order.begin(), order.end());
    std::vector<std::vector<int32_t>> to_cell(static_cast<std::size_t>(blocks));
    for (int b = 0; b < blocks; ++b) to_cell[b].resize(triples[b].size());
    for (const auto &[row, at] : order) {
        const BlockTriple &t = triples[at.first][at.second];
        Cell &cell = cell_for(coding, t.raw, row);
        cell.count += t.count;
        to_cell[at.first][at.second] = cell.id;
    }
    int32_t *cells = coding.cell_of.data();
    py::gil_scoped_release nogil;
    kv::parallel_tasks(static_cast<std::size_t>(blocks), blocks, [&](std::size_t b) {
        const int64_t lo = static_cast<int64_t>(b) * step, hi = std::min<int64_t>(rows_, lo + step);
        const int32_t *map = to_cell[b].data();
        kv::in_blocks(lo, hi, kv::CHECK_BLOCK, [&](int64_t from, int64_t to) {
            for (int64_t r = from; r < to; ++r) cells[r] = map[cells[r]];
        });
    });
    return true;
}

// The cells of the rows, coded one row after the other.
void GroupingIndex::cells_row_by_row(Coding &coding) {
    // Recently seen raw triples (interleaved series repeat a few in turn)
    // skip the coding of the row.
    struct Recent {
        Raw raw{};
        int32_t cell = -1;
    };
    std::array<Recent, 64> recent{};
    // A thread other than the main one lets the GIL go between blocks of
    // rows (the main one runs its signal handlers meanwhile): it codes
    // copies of the object columns then.
    const bool sharing = kv::share_gil();
    if (sharing)
        for (ColumnCoder &coder : coding.coders) coder.own_objects();
    const std::vector<ColumnCoder> &coders = coding.coders;
    for (py::ssize_t r = 0; r < rows_; ++r) {
        kv::checkpoint_sharing_gil(r);  // with the GIL: signals checked directly
        const Raw raw{coders[0].raw(r), coders[1].raw(r), coders[2].raw(r)};
        Recent &slot = recent[RawHash{}(raw) % recent.size()];
        if (slot.cell < 0 || slot.raw != raw) slot = Recent{raw, cell_for(coding, raw, r).id};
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
    py::list listed(values);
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
        auto stored = py::reinterpret_borrow<py::array>(index.attr("asi8"));
        auto times = stored.unchecked<int64_t, 1>();
        const int64_t n = rows.size(), shift = *shift_;
        const int64_t *r = rows.data();
        kv::carray<int64_t> shown(n);
        int64_t *out = shown.mutable_data();
        {
            py::gil_scoped_release nogil;
            kv::parallel_blocks(n, n, [&](int64_t b, int64_t e) {
                kv::in_blocks(b, e, kv::CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
                    for (int64_t i = lo; i < hi; ++i) out[i] = times(r[i]) + shift;
                });
            });
        }
        index = kv::datetime_index(shown, index.attr("name"));
    } else {
        index = kv::take_index(index, rows);
    }
    // Code columns whose rows in this group all hold one object.
    std::vector<kv::SameObject> same;
    const Cell &cell = cells_[groups_.at(g).cell];
    for (int c = 0; c < 3; ++c)
        if (object_column_[c] >= 0 && !cell.mixed[c])
            same.push_back({object_column_[c], reinterpret_cast<PyObject *>(static_cast<uintptr_t>(cell.raw[c]))});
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
    auto column = [](const std::string &name) {
        for (int c = 0; c < 3; ++c)
            if (name == column_name(Column(c))) return Column(c);
        kv::raise(PyExc_KeyError, name);
    };
    py::class_<GroupingIndex>(m, "_GroupingIndex")
        .def(py::init<py::handle>())
        .def("unique",
             [column](const GroupingIndex &self, const std::string &name) { return self.unique(column(name)); })
        .def("groups",
             [](const GroupingIndex &self) {
                 py::list out;
                 for (std::size_t g = 0; g < self.groups(); ++g) out.append(self.positions(g));
                 return out;
             })
        .def("find",
             [](const GroupingIndex &self, py::handle s, py::handle p, py::handle i) { return self.find(s, p, i); })
        .def("table", [](const GroupingIndex &self, std::size_t g) { return self.table(g); })
        .def("first_rows", [column](const GroupingIndex &self, py::dict where, py::list distinct, bool merge) {
            std::vector<std::pair<Column, py::handle>> w;
            for (auto item : where) w.emplace_back(column(py::str(item.first)), item.second);
            std::vector<Column> d;
            for (auto name : distinct) d.push_back(column(py::str(name)));
            py::list out;
            for (int64_t r : self.first_rows(w, d, merge)) out.append(r);
            return out;
        });
}

}  // namespace kv::series_chart
