// Python 3.13.0 declares the tracemalloc hooks outside its extern "C"
// block; declared here first with C linkage, its declarations keep that.
#include <cstddef>
#include <cstdint>
extern "C" int PyTraceMalloc_Track(unsigned int domain, uintptr_t ptr, size_t size);
extern "C" int PyTraceMalloc_Untrack(unsigned int domain, uintptr_t ptr);

#include "kv/globals.h"
#include "kv/pandas.h"
#include "kv/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace kv {

namespace {

// The NumPy dtype of `obj`, when its `dtype` is one: checked by its type
// itself (isinstance would ask the object's __class__), so that it can be
// read as a dtype natively.
std::optional<py::dtype> numpy_dtype(py::handle obj) {
    py::object dtype = obj.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype)) return std::nullopt;
    return py::reinterpret_borrow<py::dtype>(dtype);
}

}  // namespace

bool is_naive_datetime(py::handle obj) {
    std::optional<py::dtype> dtype = numpy_dtype(obj);
    return dtype && dtype->kind() == 'M';
}

bool is_naive_datetime_ns(py::handle obj) {
    std::optional<py::dtype> dtype = numpy_dtype(obj);
    return dtype && dtype->kind() == 'M' && dtype->equal(py::dtype("datetime64[ns]"));
}

py::array contiguous(py::handle array) { return numpy().attr("ascontiguousarray")(array); }

carray<int64_t> datetime_ns(py::handle obj) {
    // NumPy's cast to another unit wraps values it cannot hold; pandas' own
    // conversion refuses them with OutOfBoundsDatetime.
    py::object ns =
        is_naive_datetime_ns(obj) ? py::reinterpret_borrow<py::object>(obj) : obj.attr("astype")("datetime64[ns]");
    py::object arr = ns.attr("to_numpy")();
    return carray<int64_t>(arr.attr("view")("int64"));
}

py::object datetime_index(const carray<int64_t> &ns, py::handle name) {
    py::object values = ns.attr("view")("datetime64[ns]");
    return pandas().attr("DatetimeIndex")(values, py::arg("name") = name);
}

namespace {

// The cells of the object block of a gather: zeroed memory of its own,
// filled round by round and only then handed to NumPy, whose release of an
// object array reads every cell.  The rows [0, counted) of every column
// hold references, which the block releases with itself; the rest holds
// none (a gather that stops half way, at an interrupt or an error, leaves
// it so) and is freed as it is, without reading the untouched cells, which
// would cost as much as writing them.  The memory is reported to tracemalloc
// as NumPy reports its arrays' memory.
struct ObjectBlock {
    static constexpr unsigned int NUMPY_TRACE_DOMAIN = 389047;

    PyObject **data;
    std::size_t rows, columns;
    std::size_t counted = 0;

    ObjectBlock(std::size_t n, std::size_t k)
        : data(static_cast<PyObject **>(std::calloc(std::max<std::size_t>(n * k, 1), sizeof(PyObject *)))),
          rows(n),
          columns(k) {
        if (!data) throw std::bad_alloc();
        PyTraceMalloc_Track(NUMPY_TRACE_DOMAIN, reinterpret_cast<uintptr_t>(data),
                            std::max<std::size_t>(n * k, 1) * sizeof(PyObject *));
    }
    ~ObjectBlock() {
        for (std::size_t j = 0; j < columns; ++j)
            for (std::size_t i = 0; i < counted; ++i) Py_XDECREF(data[j * rows + i]);
        PyTraceMalloc_Untrack(NUMPY_TRACE_DOMAIN, reinterpret_cast<uintptr_t>(data));
        std::free(data);
    }
    ObjectBlock(const ObjectBlock &) = delete;
    ObjectBlock &operator=(const ObjectBlock &) = delete;
};

// Plain NumPy dtypes whose elements are copied as they are.
bool plain_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c'; }

// A column of `frame` to gather natively: its NumPy values (read through
// their strides, `length` of them) and where it goes.
struct Source {
    py::ssize_t column;
    py::array values;
    const char *base;
    py::ssize_t stride, itemsize, length;
    PyObject *same = nullptr;  // the object every row taken holds, when known
};

// Copies the elements of `src` at the positions rows[b..e) (or the run
// start + b .. start + e - 1 when rows is null, checked beforehand) into
// dst[b..e).  False, with the copy left half done, at a position that the
// values do not have: the table has changed since the positions were found.
template <class T>
bool gather_elements(const Source &src, const int64_t *rows, py::ssize_t start, char *dst, int64_t b, int64_t e) {
    T *out = reinterpret_cast<T *>(dst);
    const char *base = src.base;
    const py::ssize_t stride = src.stride;
    if (rows) {
        const auto length = static_cast<uint64_t>(src.length);
        for (int64_t i = b; i < e; ++i) {
            if (static_cast<uint64_t>(rows[i]) >= length) return false;
            std::memcpy(out + i, base + rows[i] * stride, sizeof(T));
        }
    } else {
        const char *p = base + start * stride;
        for (int64_t i = b; i < e; ++i) std::memcpy(out + i, p + i * stride, sizeof(T));
    }
    return true;
}

bool gather_any(const Source &src, const int64_t *rows, py::ssize_t start, char *dst, int64_t b, int64_t e) {
    switch (src.itemsize) {
        case 1: return gather_elements<uint8_t>(src, rows, start, dst, b, e);
        case 2: return gather_elements<uint16_t>(src, rows, start, dst, b, e);
        case 4: return gather_elements<uint32_t>(src, rows, start, dst, b, e);
        case 8: return gather_elements<uint64_t>(src, rows, start, dst, b, e);
        default: {
            const py::ssize_t size = src.itemsize;
            for (int64_t i = b; i < e; ++i) {
                const int64_t r = rows ? rows[i] : start + i;
                if (rows && static_cast<uint64_t>(r) >= static_cast<uint64_t>(src.length)) return false;
                std::memcpy(dst + i * size, src.base + r * src.stride, size);
            }
            return true;
        }
    }
}

// The references that the cells [lo, hi) of one column of the block hold,
// added once per run of one object (rows of one day, or of one group, repeat
// the same code object).
void count_references(PyObject **cells, int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi;) {
        PyObject *o = cells[i];
        int64_t run = 1;
        while (i + run < hi && cells[i + run] == o) ++run;
        if (o) Py_SET_REFCNT(o, Py_REFCNT(o) + run);  // no-op for an immortal object
        i += run;
    }
}

[[noreturn]] void out_of_bounds() {
    PyErr_SetString(PyExc_IndexError, "indices are out-of-bounds");
    throw py::error_already_set();
}

// Elements a thread copies in one round of a gather of object cells: with
// the count of the round's references that follows, a few milliseconds.
constexpr int64_t ROUND_ELEMENTS = int64_t{1} << 20;

// Rows of `frame` by position (`rows`, count of them) or, when `rows` is
// null, the run start .. start + count - 1; `positions` is the NumPy array
// behind `rows` (None for a run), for pandas' take of the other columns.
py::object gather_rows(py::handle frame, const int64_t *rows, py::handle positions, py::ssize_t start,
                       py::ssize_t count, py::handle index, const std::vector<SameObject> &same) {
    const py::ssize_t n = count;
    py::object pd = pandas();
    py::object columns = frame.attr("columns");
    const py::ssize_t ncols = py::len(columns);
    py::object all = py::slice(py::none(), py::none(), py::none());
    std::vector<Source> texts, numbers;
    for (py::ssize_t c = 0; c < ncols; ++c) {
        py::object column = frame.attr("iloc")[py::make_tuple(all, c)];
        std::optional<py::dtype> dtype = numpy_dtype(column);
        if (!dtype) continue;
        const char kind = dtype->kind();
        if (kind != 'O' && !plain_kind(kind)) continue;
        // Read natively only as what it is, a one-dimensional NumPy array of
        // that kind; anything else goes through pandas' take below.
        py::object got = column.attr("to_numpy")();
        if (!py::isinstance<py::array>(got)) continue;
        auto values = py::reinterpret_borrow<py::array>(got);
        if (values.ndim() != 1 || values.dtype().kind() != kind) continue;
        Source src{c,
                   values,
                   static_cast<const char *>(values.data()),
                   values.strides(0),
                   values.itemsize(),
                   values.shape(0)};
        if (!rows && (start < 0 || n < 0 || start > src.length - n)) out_of_bounds();
        if (kind == 'O')
            for (const SameObject &known : same)
                if (known.column == c) src.same = known.value;
        (kind == 'O' ? texts : numbers).push_back(std::move(src));
    }
    // Text columns (NumPy object dtype) go into one 2-d block of their own,
    // which pandas takes over as it stands; separate arrays would be copied
    // into such a block ("consolidated") at once.  The sources are read
    // through their strides: a column of a 2-d block is a strided view.
    const auto k = static_cast<py::ssize_t>(texts.size());
    std::unique_ptr<ObjectBlock> cells(new ObjectBlock(static_cast<std::size_t>(n), static_cast<std::size_t>(k)));
    PyObject **text_out = cells->data;
    std::vector<py::array> gathered;
    std::vector<char *> number_out;
    for (const Source &src : numbers) {
        gathered.emplace_back(src.values.dtype(), std::vector<py::ssize_t>{n});
        number_out.push_back(static_cast<char *>(gathered.back().mutable_data()));
    }
    const std::size_t sources = texts.size() + numbers.size();
    const int64_t chunk = n > (int64_t{1} << 18) ? (int64_t{1} << 17) : std::max<int64_t>(n, 1);
    const int threads = threads_for(static_cast<int64_t>(n) * static_cast<int64_t>(sources));
    std::atomic<bool> beyond{false};
    // Rows lo .. hi - 1 of every source, in chunks over the threads.
    auto copy = [&](int64_t lo, int64_t hi) {
        const auto chunks = static_cast<std::size_t>((hi - lo + chunk - 1) / chunk);
        parallel_tasks(sources * chunks, threads, [&](std::size_t task) {
            const std::size_t j = task / chunks;
            const int64_t b = lo + static_cast<int64_t>(task % chunks) * chunk;
            const int64_t e = std::min<int64_t>(hi, b + chunk);
            bool inside = true;
            if (j < texts.size() && texts[j].same)
                std::fill_n(text_out + j * n + b, e - b, texts[j].same);
            else if (j < texts.size())
                inside = gather_elements<PyObject *>(texts[j], rows, start, reinterpret_cast<char *>(text_out + j * n),
                                                     b, e);
            else
                inside = gather_any(numbers[j - texts.size()], rows, start, number_out[j - texts.size()], b, e);
            if (!inside) beyond.store(true, std::memory_order_relaxed);
        });
    };
    if (k == 0) {
        py::gil_scoped_release nogil;  // numbers only
        copy(0, n);
    } else {
        // Another thread may replace the objects of a caller's array (and so
        // free them) whenever Python code runs, on any thread: the cells are
        // copied while this thread keeps the GIL and runs none, and their
        // references are taken before it can run any.  The workers need no
        // GIL: they copy addresses.  In rounds of a few milliseconds, with a
        // real checkpoint (and a turn for other threads) between them, once
        // the round's cells hold their references.
        const int64_t per_round = std::max<int64_t>(1, threads * ROUND_ELEMENTS / static_cast<int64_t>(sources));
        const int64_t round = (per_round + chunk - 1) / chunk * chunk;
        for (int64_t lo = 0; lo < n;) {
            const int64_t hi = std::min<int64_t>(n, lo + round);
            {
                SignalsDeferred deferred;
                copy(lo, hi);
            }
            if (beyond) break;
            for (py::ssize_t j = 0; j < k; ++j) {
                if (PyObject *o = texts[j].same)
                    Py_SET_REFCNT(o, Py_REFCNT(o) + (hi - lo));  // a column filled with it: one run
                else
                    count_references(text_out + j * n, lo, hi);
            }
            cells->counted = static_cast<std::size_t>(hi);
            lo = hi;
            if (lo < n) {
                checkpoint();
                share_gil();
            }
        }
    }
    if (beyond) out_of_bounds();
    py::capsule owner(cells.get(), [](void *p) { delete static_cast<ObjectBlock *>(p); });
    ObjectBlock *held = cells.release();
    py::array block(py::dtype("O"), std::vector<py::ssize_t>{k, n},
                    std::vector<py::ssize_t>{n * static_cast<py::ssize_t>(sizeof(PyObject *)),
                                             static_cast<py::ssize_t>(sizeof(PyObject *))},
                    held->data, owner);
    std::vector<py::ssize_t> text_cols;
    for (const Source &src : texts) text_cols.push_back(src.column);
    py::array_t<py::ssize_t> text_pos(k, text_cols.data());
    py::object out = pd.attr("DataFrame")(block.attr("T"), py::arg("index") = index,
                                          py::arg("columns") = columns.attr("take")(text_pos),
                                          py::arg("dtype") = "object", py::arg("copy") = false);
    // The other columns inserted at their places: those gathered above, the
    // rest through pandas' own take or copy.
    std::size_t t = 0, m = 0;
    for (py::ssize_t c = 0; c < ncols; ++c) {
        if (t < texts.size() && texts[t].column == c) {
            ++t;
            continue;
        }
        py::object copied;
        if (m < numbers.size() && numbers[m].column == c) {
            copied = gathered[m++];
        } else {
            py::object values = frame.attr("iloc")[py::make_tuple(all, c)].attr("array");
            copied = rows ? values.attr("take")(positions) : values[py::slice(start, start + n, 1)].attr("copy")();
        }
        out.attr("insert")(c, columns[py::int_(c)], copied, py::arg("allow_duplicates") = true);
    }
    out.attr("columns") = columns;
    return out;
}

}  // namespace

py::object take_rows(py::handle frame, const carray<int64_t> &rows, py::handle index,
                     const std::vector<SameObject> &same) {
    return gather_rows(frame, rows.data(), rows, 0, rows.size(), index, same);
}

py::object copy_row_range(py::handle frame, py::ssize_t start, py::ssize_t count, py::handle index) {
    return gather_rows(frame, nullptr, py::none(), start, count, index, {});
}

py::object take_index(py::handle index, const carray<int64_t> &rows) {
    if (!py::isinstance(index, pandas().attr("DatetimeIndex")) || !is_naive_datetime_ns(index) ||
        !index.attr("freq").is_none())
        return index.attr("take")(rows);
    // Read as int64 whatever `asi8` is (NumPy's conversion), and by its own length.
    carray<int64_t> times(index.attr("asi8"));
    const int64_t size = py::len(index);
    if (!one_per_row(times, size)) return index.attr("take")(rows);
    const Source src{0, times, reinterpret_cast<const char *>(times.data()), 8, 8, size};
    const int64_t n = rows.size();
    const int64_t *r = rows.data();
    for (int64_t i = 0; i < n; ++i)  // pandas' own IndexError for a position out of range
        if (r[i] < 0 || r[i] >= size) return index.attr("take")(rows);
    carray<int64_t> out(n);
    char *dst = reinterpret_cast<char *>(out.mutable_data());
    {
        py::gil_scoped_release nogil;
        parallel_blocks(n, n, [&](int64_t b, int64_t e) {
            in_blocks(b, e, CHECK_BLOCK,
                      [&](int64_t lo, int64_t hi) { gather_elements<int64_t>(src, r, 0, dst, lo, hi); });
        });
    }
    return datetime_index(out, index.attr("name"));
}

void set_item(py::handle target, py::handle key, py::handle value) {
    py::object hold = py::reinterpret_borrow<py::object>(target), hold_too = hold;
    if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace kv
