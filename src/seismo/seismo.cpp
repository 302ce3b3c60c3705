// Earthquake catalogue: reading the fixed-column catalogue file and flagging
// the events near a station.  Nothing is logged: bad fields become missing
// values and a distance that cannot be computed becomes infinity.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalogue.h"
#include "geodesic.h"
#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/interrupt.h"
#include "kv/module.h"
#include "kv/pandas.h"
#include "kv/pycall.h"
#include "kv/pyfunc.h"
#include "kv/pyops.h"
#include "labels.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace kv::seismo {

namespace {

constexpr const char *MODULE = "kelvoreq.seismo";
constexpr const char *TIME_FORMAT = "%Y%m%d%H%M%S";

constexpr const char *DOC_READ_SEISMO = R"(Parse earthquake text file and return as a pandas DataFrame.

Args:
    seismo_dir (str): Path to the seismo file.

Returns:
    pd.DataFrame: DataFrame with datetime index and columns: lon, lat, magnitude, name.)";

constexpr const char *DOC_FILTERED_SEISMOS = R"(筛选地震数据，支持多条件筛选

参数:
df: 地震目录 DataFrame
station: 台站位置(纬度,经度)
filters: 筛选条件列表，每项为 (距离公里, 最小震级)，例如 [(200, 3.0), (300, 4.0), (500, 5.0)]
    表示 200公里以内的3级以上，300公里以内的4级以上，500公里以内的5级以上
default_magnitude: filters 为 None 时使用的最小震级
default_distance: filters 为 None 时使用的距离(公里)

返回:
添加 distance、flag、size、text 列的 DataFrame)";

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

py::str text_at(const char *text, const Span &s) { return py::str(text + s.begin, s.end - s.begin); }

// A field that is not plain ASCII goes through the interpreter's float().
double python_float(const char *text, const Span &s) {
    PyObject *v = PyFloat_FromString(text_at(text, s).ptr());
    if (v) {
        double d = PyFloat_AsDouble(v);
        Py_DECREF(v);
        return d;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return NaN;
}

// Reading line by line decodes the file in chunks, and its decoding error
// tells the position of the bad byte within its chunk: that error is the
// one raised, not the one of reading the file at once.
void raise_line_reading_error(py::handle path) {
    py::object f = kv::builtin("open")(path, "r");
    try {
        py::ssize_t lines = 0;
        for (py::handle line : f) {
            (void)line;
            if (++lines % 4096 == 0) kv::checkpoint();  // a catalogue runs to millions of lines
        }
    } catch (py::error_already_set &) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

// UTF-8 bytes of the code points p[lo, hi), written at d; the end of what
// was written, or nullptr at a lone surrogate (no UTF-8 form).
template <class C>
char *encode_utf8(const C *p, Py_ssize_t lo, Py_ssize_t hi, char *d) {
    for (Py_ssize_t i = lo; i < hi; ++i) {
        const uint32_t c = p[i];
        if (c < 0x80) {
            *d++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *d++ = static_cast<char>(0xC0 | (c >> 6));
            *d++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) return nullptr;
            *d++ = static_cast<char>(0xE0 | (c >> 12));
            *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *d++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *d++ = static_cast<char>(0xF0 | (c >> 18));
            *d++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *d++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return d;
}

template <class C>
std::size_t utf8_size(const C *p, Py_ssize_t lo, Py_ssize_t hi) {
    std::size_t size = 0;
    for (Py_ssize_t i = lo; i < hi; ++i) {
        const uint32_t c = p[i];
        size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return size;
}

// The catalogue's text in UTF-8, in one block of memory grown by realloc:
// a block that large lies in a mapping of its own, which realloc moves
// (mremap) instead of copying, and the room it adds takes no memory until
// it is written.  So the text never takes twice its size while it grows.
class Utf8Text {
public:
    Utf8Text() = default;
    Utf8Text(Utf8Text &&o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    Utf8Text(const Utf8Text &) = delete;
    Utf8Text &operator=(const Utf8Text &) = delete;
    Utf8Text &operator=(Utf8Text &&) = delete;
    ~Utf8Text() { std::free(data_); }

    const char *data() const { return data_; }
    std::size_t size() const { return size_; }

    // Room for n more bytes at the end, for the caller to write.
    char *extend(std::size_t n) {
        if (n > capacity_ - size_) {
            const std::size_t capacity = std::max(size_ + n, 2 * capacity_);
            void *p = std::realloc(data_, capacity);
            if (!p) throw std::bad_alloc();
            data_ = static_cast<char *>(p);
            capacity_ = capacity;
        }
        char *at = data_ + size_;
        size_ += n;
        return at;
    }

    void truncate(std::size_t size) { size_ = std::min(size, size_); }

private:
    char *data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

// Appends the UTF-8 form of the text t (the bytes str.encode gives); false,
// with nothing appended, when t holds a lone surrogate (no UTF-8 form).
template <class C>
bool append_utf8(Utf8Text &out, PyObject *t, const C *p) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(t);
    if (PyUnicode_IS_ASCII(t)) {
        std::memcpy(out.extend(static_cast<std::size_t>(length)), p, static_cast<std::size_t>(length));
        return true;
    }
    const std::size_t before = out.size();
    if (encode_utf8(p, 0, length, out.extend(utf8_size(p, 0, length)))) return true;
    out.truncate(before);
    return false;
}

bool append_utf8(Utf8Text &out, PyObject *t) {
    switch (PyUnicode_KIND(t)) {
        case PyUnicode_1BYTE_KIND: return append_utf8(out, t, PyUnicode_1BYTE_DATA(t));
        case PyUnicode_2BYTE_KIND: return append_utf8(out, t, PyUnicode_2BYTE_DATA(t));
        default: return append_utf8(out, t, PyUnicode_4BYTE_DATA(t));
    }
}

// Characters per read: a few milliseconds of reading and decoding, with a
// checkpoint between reads (one read of a whole catalogue of hundreds of MB
// would hold Ctrl-C back for a second or more).  The file object decodes
// the blocks as one text: a character or a line end split between two
// blocks reads as in one read.
constexpr Py_ssize_t CHARS_PER_READ = Py_ssize_t{1} << 20;

// Appends the rest of the text of the file object f to `text`, in UTF-8.
void read_blocks(py::handle f, Utf8Text &text) {
    py::object read = f.attr("read");
    const py::int_ size(CHARS_PER_READ);
    bool encodable = true;
    py::list rest;  // from the block holding a lone surrogate on
    for (;;) {
        kv::checkpoint();
        kv::share_gil();  // the blocks are this call's own
        py::object block = read(size);
        PyObject *b = block.ptr();
        // A replaced open() may give a file of bytes; its memory is no text.
        if (!PyUnicode_Check(b)) {
            PyErr_Format(PyExc_TypeError, "read() should have returned a str object, not '%.200s'",
                         Py_TYPE(b)->tp_name);
            throw py::error_already_set();
        }
        if (PyUnicode_GET_LENGTH(b) == 0) break;
        if (encodable && append_utf8(text, b)) continue;
        encodable = false;
        rest.append(block);
    }
    if (encodable) return;
    // A text holding a lone surrogate (none that open() decodes; a replaced
    // one may give it) has no UTF-8 form: the interpreter's own encoding of
    // the whole text raises its error, positions and all.
    py::object whole = kv::owned(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    whole = kv::owned(PyUnicode_Concat(whole.ptr(), py::str("").attr("join")(rest).ptr()));
    const std::string_view utf8 = kv::utf8(whole);
    text.truncate(0);
    std::memcpy(text.extend(utf8.size()), utf8.data(), utf8.size());
}

Utf8Text read_text(py::object path) {
    py::object f = kv::builtin("open")(path, "r");
    Utf8Text text;
    try {
        read_blocks(f, text);
    } catch (py::error_already_set &e) {
        // The decoding error is the caller's; the file is closed first.
        f.attr("close")();
        if (e.matches(PyExc_UnicodeDecodeError)) raise_line_reading_error(path);
        throw;
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return text;
}

py::object read_seismo(py::object seismo_dir) {
    py::object pd = kv::global(MODULE, "pd");
    py::object np = kv::global(MODULE, "np");
    const Utf8Text utf8 = read_text(seismo_dir);
    const char *text = utf8.data();
    std::vector<Event> events;
    {
        py::gil_scoped_release nogil;
        events = parse_catalogue(text, utf8.size());
    }
    const auto n = static_cast<py::ssize_t>(events.size());
    if (n == 0) {
        // The table library's own layout of a table built from empty lists.
        py::dict cols;
        for (const char *c : {"ind", "lon", "lat", "magnitude", "name"}) cols[c] = py::list();
        py::object df = pd.attr("DataFrame")(cols);
        kv::set_item(df, "ind", pd.attr("to_datetime")(df["ind"], "format"_a = TIME_FORMAT, "errors"_a = "coerce"));
        df.attr("set_index")("ind", "inplace"_a = true);
        return df;
    }

    auto times = kv::carray<int64_t>(n);
    auto lon = kv::carray<double>(n), lat = kv::carray<double>(n), mag = kv::carray<double>(n);
    bool all_ascii_times = true, any_name = false;
    // These loops run with the GIL (a field that is not plain ASCII is read
    // by float()) and read only what this call made, so a worker thread may
    // let the GIL go between rows.
    for (py::ssize_t i = 0; i < n; ++i) {
        kv::checkpoint_sharing_gil(i);
        const auto &ev = events[static_cast<std::size_t>(i)];
        times.mutable_data()[i] = ev.time;
        lat.mutable_data()[i] = ev.lat_ascii ? ev.lat : python_float(text, ev.lat_text);
        lon.mutable_data()[i] = ev.lon_ascii ? ev.lon : python_float(text, ev.lon_text);
        mag.mutable_data()[i] = ev.magnitude_ascii ? ev.magnitude : python_float(text, ev.magnitude_text);
        all_ascii_times &= ev.time_ascii;
        any_name |= !ev.name.empty();
    }
    py::object index;
    if (all_ascii_times) {
        index = kv::datetime_index(times, py::str("ind"));
    } else {
        // Digits of other scripts: the table library reads these itself.
        py::list texts(n);
        for (py::ssize_t i = 0; i < n; ++i) {
            kv::checkpoint_sharing_gil(i);
            texts[i] = text_at(text, events[static_cast<std::size_t>(i)].time_text);
        }
        py::object parsed = pd.attr("to_datetime")(pd.attr("Series")(texts, "dtype"_a = "object"),
                                                   "format"_a = TIME_FORMAT, "errors"_a = "coerce");
        index = pd.attr("DatetimeIndex")(parsed, "name"_a = "ind");
    }
    py::object names;
    if (any_name) {
        py::object nan = np.attr("nan");
        py::list list(n);
        for (py::ssize_t i = 0; i < n; ++i) {
            kv::checkpoint_sharing_gil(i);
            const auto &s = events[static_cast<std::size_t>(i)].name;
            list[i] = s.empty() ? nan : py::object(text_at(text, s));
        }
        names = np.attr("array")(list, "dtype"_a = "object");
    } else {
        // No names at all: the table library keeps such a column as numbers.
        names = np.attr("full")(n, NaN);
    }
    py::dict cols;
    cols["lon"] = lon;
    cols["lat"] = lat;
    cols["magnitude"] = mag;
    cols["name"] = names;
    return pd.attr("DataFrame")(cols, "index"_a = index);
}

// --- station filter -------------------------------------------------------

bool is_float64(py::handle series) { return kv::text_of(series.attr("dtype")) == "float64"; }

// `name in df.columns`, with the truth of whatever the columns answer.
bool has_column(py::handle df, const char *name) { return kv::contains(df.attr("columns"), py::str(name)); }

// The values of a column of `out` as a contiguous array of T, which native
// loops read as n rows: a table whose column does not hold n values (a
// subclass may answer anything) raises instead of being read past its end.
template <class T>
kv::carray<T> column_values(const py::object &values, const char *column, py::ssize_t n) {
    kv::carray<T> a = values;
    if (!kv::one_per_row(a, n))
        kv::raise(PyExc_ValueError, py::str("column {!r} gives {} values for {} rows").format(column, a.size(), n));
    return a;
}

// A number geopy reads as it stands: a float (NumPy's float64 included) or
// an int that converts exactly as float() converts it.
bool plain_number(py::handle v, double *out) {
    PyObject *p = v.ptr();
    if (PyFloat_CheckExact(p) || py::type::handle_of(v).is(kv::numpy().attr("float64"))) {
        *out = PyFloat_AsDouble(p);
        return true;
    }
    if (PyLong_CheckExact(p)) {
        *out = PyLong_AsDouble(p);
        if (*out == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();  // too large: geopy's own float() raises
            return false;
        }
        return true;
    }
    return false;
}

// The ellipsoid and station position of a native distance computation, when
// the module's `geodesic` is geopy's own and the station is a plain
// (latitude, longitude) pair; anything else is measured by geopy itself.
struct NativeGeodesic {
    double a, f, lat, lon;
};

std::optional<NativeGeodesic> native_geodesic(py::handle geodesic, py::handle station) {
    py::object geopy_distance = kv::module("geopy.distance");
    if (!geodesic.is(geopy_distance.attr("geodesic"))) return std::nullopt;
    PyObject *s = station.ptr();
    if (!(PyTuple_CheckExact(s) || PyList_CheckExact(s)) || py::len(station) != 2) return std::nullopt;
    NativeGeodesic g{};
    py::sequence pos = py::reinterpret_borrow<py::sequence>(station);
    if (!plain_number(pos[0], &g.lat) || !plain_number(pos[1], &g.lon)) return std::nullopt;
    if (!plain_position(g.lat, g.lon)) return std::nullopt;
    // geopy's default ellipsoid, as geopy defines it now: major semi-axis
    // in kilometres, then minor semi-axis, then flattening.
    py::object ellipsoids = geopy_distance.attr("ELLIPSOIDS");
    if (!PyDict_CheckExact(ellipsoids.ptr()) || !ellipsoids.contains("WGS-84")) return std::nullopt;
    py::object e = ellipsoids["WGS-84"];
    if (!PyTuple_CheckExact(e.ptr()) || py::len(e) != 3) return std::nullopt;
    py::tuple t = py::reinterpret_borrow<py::tuple>(e);
    if (!PyFloat_CheckExact(t[0].ptr()) || !PyFloat_CheckExact(t[2].ptr())) return std::nullopt;
    g.a = PyFloat_AS_DOUBLE(t[0].ptr());
    g.f = PyFloat_AS_DOUBLE(t[2].ptr());
    if (!valid_ellipsoid(g.a, g.f)) return std::nullopt;
    return g;
}

kv::carray<double> distances(py::object out, py::object station, py::ssize_t n) {
    auto dist = kv::carray<double>(n);
    if (n == 0) return dist;
    if (!has_column(out, "lat") || !has_column(out, "lon")) {
        out.attr("iloc")[py::int_(0)].attr(has_column(out, "lat") ? "lon" : "lat");  // raises the row's own error
    }
    py::object geodesic = kv::global(MODULE, "geodesic");
    // A distance that cannot be computed (geopy's errors, a `kilometers`
    // that float() refuses) is infinity; an error that is no Exception (a
    // KeyboardInterrupt, also one raised by a __float__) is the caller's.
    auto one = [&](py::handle lat, py::handle lon) -> double {
        try {
            return kv::as_double(geodesic(py::make_tuple(lat, lon), station).attr("kilometers"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return INF;
        }
    };
    double *d = dist.mutable_data();
    py::object lat_col = out["lat"], lon_col = out["lon"];
    if (is_float64(lat_col) && is_float64(lon_col)) {
        auto la = column_values<double>(lat_col.attr("to_numpy")(), "lat", n);
        auto lo = column_values<double>(lon_col.attr("to_numpy")(), "lon", n);
        if (auto g = native_geodesic(geodesic, station)) {
            std::vector<std::size_t> other;
            {
                py::gil_scoped_release nogil;
                geodesic_distances(g->a, g->f, g->lat, g->lon, la.data(), lo.data(), static_cast<std::size_t>(n), d,
                                   other);
            }
            // Missing, infinite or out-of-range positions: geopy's own
            // result, infinity when it raises.
            for (std::size_t k = 0; k < other.size(); ++k) {
                kv::checkpoint_sharing_gil(static_cast<py::ssize_t>(k));
                const std::size_t i = other[k];
                d[i] = one(py::float_(la.data()[i]), py::float_(lo.data()[i]));
            }
            return dist;
        }
        // Catalogues repeat epicentres: one geodesic per distinct position.
        struct Key {
            uint64_t a, b;
            bool operator==(const Key &o) const { return a == o.a && b == o.b; }
        };
        struct Hash {
            std::size_t operator()(const Key &k) const {
                return std::hash<uint64_t>()(k.a * 0x9E3779B97F4A7C15ULL ^ k.b);
            }
        };
        std::unordered_map<Key, double, Hash> seen;
        for (py::ssize_t i = 0; i < n; ++i) {
            kv::checkpoint_sharing_gil(i);
            double a = la.data()[i], b = lo.data()[i];
            Key k;
            std::memcpy(&k.a, &a, 8);
            std::memcpy(&k.b, &b, 8);
            auto it = seen.find(k);
            if (it == seen.end()) it = seen.emplace(k, one(py::float_(a), py::float_(b))).first;
            d[i] = it->second;
        }
    } else {
        // Each position is held while geopy measures it (the lists may be
        // the caller's, if a table's tolist() says so).
        py::list la = lat_col.attr("tolist")(), lo = lon_col.attr("tolist")();
        for (py::ssize_t i = 0; i < n; ++i) {
            kv::checkpoint_sharing_gil(i);
            py::object a = la[i], b = lo[i];
            d[i] = one(a, b);
        }
    }
    return dist;
}

// Texts of floats as Python's str() writes them (and so as the table
// library's astype("str") writes a float64 column), each made once per
// call: a catalogue repeats its magnitudes, and its distances to 0.1 km,
// many times over.
class FloatTexts {
public:
    std::string_view operator()(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        auto it = made_.find(bits);
        if (it == made_.end()) {
            py::object text = py::str(py::float_(v));
            // The text object keeps its UTF-8 form alive.
            it = made_.emplace(bits, Made{text, kv::utf8(text)}).first;
        }
        return it->second.view;
    }

private:
    struct Made {
        py::object text;
        std::string_view view;
    };
    std::unordered_map<uint64_t, Made> made_;
};

// Labels: rows whose name is missing get a missing label, also when the
// column holds no name at all (the table library cannot add texts to such
// a column of numbers).  Anything else than texts and missing values is
// left to the table library's own concatenation.
py::object labels(py::object out, kv::carray<double> dist, py::ssize_t n) {
    py::object pd = kv::global(MODULE, "pd");
    py::object np = kv::global(MODULE, "np");
    py::object name = out["name"], magnitude = out["magnitude"];
    py::object nan = np.attr("nan");
    std::string dtype = kv::text_of(name.attr("dtype"));
    if (dtype != "object") {
        // Only a column of numbers (no name read at all) needs this; a text
        // column of missing names concatenates to missing texts of its kind.
        bool numeric = kv::truthy(pd.attr("api").attr("types").attr("is_numeric_dtype")(name));
        if (numeric && kv::truthy(name.attr("isna")().attr("all")())) {
            return np.attr("full")(n, nan, "dtype"_a = "object");
        }
    } else if (is_float64(magnitude)) {
        // Each name is held while it is read, and its UTF-8 form used before
        // any Python code runs: the list is what the column's tolist() gave,
        // which need not be this call's alone.  So a worker thread may let
        // the GIL go between rows.
        py::list values = name.attr("tolist")();
        bool plain = true;
        for (py::ssize_t i = 0; i < n && plain; ++i) {
            kv::checkpoint_sharing_gil(i);
            const py::object name_i = values[i];
            PyObject *v = name_i.ptr();
            if (PyUnicode_Check(v)) {
                // A name holding lone surrogates has no UTF-8 form: the
                // table library joins such texts itself.
                plain = kv::utf8_if_any(name_i).has_value();
                continue;
            }
            plain = v == Py_None || (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)));
        }
        if (plain) {
            auto m = column_values<double>(magnitude.attr("to_numpy")(), "magnitude", n);
            py::list texts(n);
            FloatTexts number_text;
            std::string buf;
            for (py::ssize_t i = 0; i < n; ++i) {
                kv::checkpoint_sharing_gil(i);
                const py::object name_i = values[i];
                PyObject *v = name_i.ptr();
                if (!PyUnicode_Check(v)) {
                    texts[i] = nan;
                    continue;
                }
                // name + "Ml" + magnitude + "\n" + distance rounded to 0.1 + "km"
                buf.assign(kv::utf8(name_i));
                buf += "Ml";
                buf += number_text(m.data()[i]);
                buf += '\n';
                buf += number_text(tenth_rounded(dist.data()[i]));
                buf += "km";
                texts[i] = py::str(buf.data(), buf.size());
            }
            return np.attr("array")(texts, "dtype"_a = "object");
        }
    }
    py::object distance = out["distance"];
    // The table library's own result, dtype included (a text-dtype name
    // column gives a text-dtype label column).
    return name + py::str("Ml") + magnitude.attr("astype")("str") + py::str("\n") +
           distance.attr("round")(1).attr("astype")("str") + py::str("km");
}

py::object filtered_seismos(py::object df, py::object station, py::object filters, py::object default_magnitude,
                            py::object default_distance) {
    if (filters.is_none()) {
        py::list one;
        one.append(py::make_tuple(default_distance, default_magnitude));
        filters = one;
    }
    if (!PyList_Check(filters.ptr())) {
        py::list one;
        one.append(filters);
        filters = one;
    }
    // The caller's table takes the index name, as the catalogue charts expect.
    df.attr("index").attr("name") = "date";
    py::object out = df.attr("loc")[kv::compared(df.attr("index"), py::str("1970-01-01"), Py_GT)].attr("copy")();
    const py::ssize_t n = py::len(out);

    kv::carray<double> dist = distances(out, station, n);
    kv::set_item(out, "distance", dist);

    auto flag = kv::carray<int64_t>(n);
    std::fill(flag.mutable_data(), flag.mutable_data() + n, 0);
    // As `for dist_limit, mag_limit in filters`: through the list's own
    // iterator, which holds each pair while it is unpacked (the caller's
    // list may change meanwhile).
    for (py::handle pair : filters) {
        py::tuple limits = kv::unpack(pair, 2);
        py::object dist_limit = limits[0], mag_limit = limits[1];
        py::object magnitude = out["magnitude"];
        double dl, ml;
        if (is_float64(magnitude) && kv::exact_double(dist_limit, &dl) && kv::exact_double(mag_limit, &ml)) {
            auto m = column_values<double>(magnitude.attr("to_numpy")(), "magnitude", n);
            flag_pair(dist.data(), m.data(), static_cast<std::size_t>(n), dl, ml, flag.mutable_data());
        } else {
            py::object near = kv::compared(out["distance"], dist_limit, Py_LT);
            py::object strong = kv::compared(magnitude, mag_limit, Py_GE);
            py::object mask = kv::both(near, strong);
            auto hit = column_values<bool>(mask.attr("to_numpy")("dtype"_a = "bool"), "magnitude", n);
            for (py::ssize_t i = 0; i < n; ++i)
                if (hit.data()[i]) flag.mutable_data()[i] = 1;
        }
    }
    kv::set_item(out, "flag", flag);

    py::object magnitude = out["magnitude"];
    if (is_float64(magnitude)) {
        auto m = column_values<double>(magnitude.attr("to_numpy")(), "magnitude", n);
        auto size = kv::carray<double>(n);
        marker_sizes(m.data(), static_cast<std::size_t>(n), size.mutable_data());
        kv::set_item(out, "size", size);
    } else {
        py::object size = (magnitude - py::int_(3)) * py::int_(5);
        size = size.attr("mask")(kv::compared(size, py::int_(5), Py_LT), 5);
        kv::set_item(out, "size", size);
    }

    kv::set_item(out, "text", labels(out, dist, n));
    return out;
}

}  // namespace

}  // namespace kv::seismo

KV_MODULE(seismo, m) {
    using namespace kv::seismo;
    m.attr("pd") = kv::pandas();
    m.attr("np") = kv::numpy();
    m.attr("geodesic") = kv::module("geopy.distance").attr("geodesic");
    kv::def_function(m, "read_seismo", "seismo_dir", kv::named(read_seismo, "seismo_dir"), DOC_READ_SEISMO);
    kv::def_function(m, "filtered_seismos",
                     "df, station=(40.47, 115.94), filters=None, default_magnitude=3.0, default_distance=300",
                     kv::named(filtered_seismos, "df", "station", "filters", "default_magnitude", "default_distance"),
                     DOC_FILTERED_SEISMOS);
}
