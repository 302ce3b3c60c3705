// Post-processing of series tables: first differences, grouped resampling,
// the Hampel filter and dates normalised onto one reference year.
//
// Each operation has two routes.  The pandas route performs the operation's
// table steps with pandas, one after the other, and is taken for any input the
// native route does not cover (unusual dtypes, frequencies or arguments, or
// a caller who replaced `fast_mad` or `_is_leap_year`).  The native route
// runs the per-sample loops in kernels.cpp over the NumPy buffers and gives
// the same values, dtypes and errors for the common inputs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "kernels.h"
#include "kv/daysplit.h"
#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/module.h"
#include "kv/pandas.h"
#include "kv/pycall.h"
#include "kv/pyfunc.h"
#include "kv/pyops.h"
#include "kv/timeconv.h"

namespace py = pybind11;

namespace kv::postprocessing {

namespace {

constexpr const char *MODULE = "kelvoreq.postprocessing";
constexpr const char *ORDER_COL = "__kelvoreq_order__";

constexpr const char *DOC_FIRST_DIFFERENCE = R"(
    Calculate first differences while keeping the kelvoreq long-table layout.

    The result keeps the original columns and writes the differenced values back
    to ``value_col`` so it can be passed directly to plotting functions.
    )";
constexpr const char *DOC_IS_LEAP = R"(检查是否为闰年)";
constexpr const char *DOC_NORMALIZED = R"(
    创建归一化日期列，将所有年份映射到参考年份，正确处理闰年问题。
    
    参数:
    df: 包含时间序列索引的 DataFrame
    reference_year: 映射到的参考年份（默认2024是闰年，可以容纳2月29日）
    
    返回:
    DataFrame: 包含 'datetime_norm' 列的 DataFrame
    )";
constexpr const char *DOC_RESAMPLE = R"(
    对时间序列数据进行重采样
    
    参数:
    df: 包含时间序列数据的DataFrame，必须包含STARTDATE和OBSVALUE列
    freq: 重采样频率，如'D'表示日均值，'H'表示小时值等
    agg_method: 聚合方法，可选'mean', 'sum', 'median', 'max', 'min'
    
    返回:
    DataFrame: 重采样后的数据
    )";
constexpr const char *DOC_FAST_MAD = R"(
    计算中位数绝对偏差 (MAD) 乘以比例因子 1.4826。
    1.4826 是为了使 MAD 在正态分布下等价于标准差。
    )";
constexpr const char *DOC_HAMPEL = R"(
    基于滚动窗口 MAD 的异常值过滤（Hampel Filter）。
    
    参数:
    df: 输入的 Series 或 单列 DataFrame (包含 OBSVALUE)
    window_size: 滚动窗口大小
    threshold_factor: 阈值因子，默认为 5.0，即 5 倍“标准差”
    
    返回:
    DataFrame/Series: 过滤后的数据，异常值已被局部中位数替换
    )";

// The module's own globals whose work the native routes reproduce: a caller
// who rebinds one of them gets the pandas route, which calls what is bound.
kv::OwnFunction own_fast_mad, own_is_leap_year;
// The datetime class the per-row normaliser builds its dates with.
kv::OwnFunction own_datetime;

bool is_series(py::handle o) { return py::isinstance(o, kv::global(MODULE, "pd").attr("Series")); }

// "float32", "float64", ... for a NumPy dtype; "" for an extension dtype.
std::string numpy_dtype(py::handle series) {
    py::object dtype = series.attr("dtype");
    if (!py::isinstance(dtype, kv::numpy().attr("dtype"))) return "";
    return kv::text_of(dtype);
}

// Codes of a column of texts, by value, in order of first appearance, with
// None as -1.  Code columns repeat a handful of texts millions of times,
// mostly as the very same objects, which this checks first; pandas'
// factorize of an object column costs several times more.  False when the
// column holds anything but exact str objects and None (pandas decides).
bool text_codes(py::handle series, kv::carray<int64_t> &codes, py::list &uniques) {
    if (numpy_dtype(series) != "object") return false;
    py::array arr = kv::contiguous(series.attr("to_numpy")());
    // What the column hands out is read as object pointers only when NumPy
    // says that is what it holds.
    if (arr.ndim() != 1 || arr.dtype().kind() != 'O') return false;
    // A thread other than the main one lets the GIL go between blocks (the
    // main one runs its signal handlers meanwhile); it reads a copy of the
    // column of its own then, whose objects stay alive whatever other
    // threads do to the table.
    const bool sharing = kv::share_gil();
    if (sharing) arr = py::reinterpret_borrow<py::array>(arr.attr("copy")());
    const std::size_t n = static_cast<std::size_t>(arr.size());
    PyObject *const *p = static_cast<PyObject *const *>(arr.data());
    codes = kv::carray<int64_t>(static_cast<py::ssize_t>(n));
    int64_t *c = codes.mutable_data();
    py::dict seen;
    // The object of the previous row, held: a signal handler or the garbage
    // collector may run Python code at a checkpoint, and another thread may
    // then free that object and give its memory to a new text.
    py::object last;
    int64_t last_code = -1;
    for (std::size_t i = 0; i < n; ++i) {
        kv::checkpoint_sharing_gil(static_cast<int64_t>(i));  // with the GIL: signals checked directly
        PyObject *o = p[i];
        if (o != last.ptr()) {
            if (o == Py_None) {
                last_code = -1;
            } else if (!PyUnicode_CheckExact(o)) {
                return false;
            } else {
                PyObject *found = PyDict_GetItemWithError(seen.ptr(), o);
                if (found) {
                    last_code = PyLong_AsLongLong(found);
                } else {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    last_code = static_cast<int64_t>(py::len(uniques));
                    seen[py::handle(o)] = py::int_(last_code);
                    uniques.append(py::handle(o));
                }
            }
            last = py::reinterpret_borrow<py::object>(o);
        }
        c[i] = last_code;
    }
    return true;
}

// ---------------------------------------------------------------------------
// first differences

std::vector<int64_t> identity_order(std::size_t n) {
    std::vector<int64_t> order(n);
    std::iota(order.begin(), order.end(), int64_t{0});
    return order;
}

// Positions that put `time` in stable ascending order, NaT last.
std::vector<int64_t> time_positions(const int64_t *time, std::size_t n) {
    std::vector<int64_t> order = kv::daysplit::time_order(time, n);
    if (order.empty()) order = identity_order(n);  // already in order
    return order;
}

// Whether `c` holds n codes, each in [lo, hi).  Codes and positions that
// pandas works out (or a replaced `pd` hands back) index the native tables:
// they are checked before any native loop relies on them.
bool codes_fit(const kv::carray<int64_t> &c, std::size_t n, int64_t lo, int64_t hi) {
    if (static_cast<std::size_t>(c.size()) != n) return false;
    const int64_t *d = c.data();
    py::gil_scoped_release nogil;
    return codes_within(d, n, lo, hi);
}

// Row positions in the order of the table's index (stable, missing last),
// as sort_index(kind="mergesort") puts them; nothing when the index does
// not give one position per row.
std::optional<std::vector<int64_t>> index_order(py::handle table, std::size_t n) {
    py::object index = table.attr("index");
    if (kv::is_naive_datetime_ns(index)) {
        kv::carray<int64_t> t = kv::datetime_ns(index);
        if (static_cast<std::size_t>(t.size()) != n) return std::nullopt;
        py::gil_scoped_release nogil;
        return time_positions(t.data(), n);
    }
    py::object pd = kv::global(MODULE, "pd"), np = kv::global(MODULE, "np");
    py::object probe = pd.attr("Series")(np.attr("arange")(n), py::arg("index") = index);
    kv::carray<int64_t> pos(
        probe.attr("sort_index")(py::arg("kind") = "mergesort").attr("to_numpy")(py::arg("dtype") = "int64"));
    if (!codes_fit(pos, n, 0, static_cast<int64_t>(n))) return std::nullopt;
    return std::vector<int64_t>(pos.data(), pos.data() + n);
}

// The differences, or nothing when the value column does not hold one
// value per row (n, which the codes and the order have been checked for).
template <class T>
py::object native_diff(kv::carray<T> values, const std::vector<kv::carray<int64_t>> &codes,
                       const std::vector<int64_t> &sizes, std::vector<int64_t> order, int64_t periods,
                       std::size_t n) {
    if (static_cast<std::size_t>(values.size()) != n) return py::object();
    auto out = kv::carray<T>(static_cast<py::ssize_t>(n));
    T *o = out.mutable_data();
    const T *v = values.data();
    std::vector<const int64_t *> cptr;
    for (auto &c : codes) cptr.push_back(c.data());
    {
        py::gil_scoped_release nogil;
        // Filled by combine_codes, or in blocks here: memory of this size
        // takes a while to fill.
        std::unique_ptr<int64_t[]> group(new int64_t[n]);
        int64_t groups = 1;
        if (!cptr.empty())
            groups = combine_codes(cptr, sizes, n, group.get());
        else
            kv::in_blocks(0, static_cast<int64_t>(n), kv::CHECK_BLOCK,
                          [&](int64_t lo, int64_t hi) { std::fill(group.get() + lo, group.get() + hi, 0); });
        std::vector<int64_t> work, starts;
        group_runs(group.get(), groups, order, work, starts);
        grouped_diff(v, work, starts, periods, o);
    }
    return out;
}

// The difference taken step by step with pandas, for inputs the native route leaves out.
py::object pandas_diff(py::object result, py::object value_col, py::list group_cols, py::object periods, bool sort) {
    py::object pd = kv::global(MODULE, "pd"), np = kv::global(MODULE, "np");
    py::object work = result.attr("copy")();
    const auto n = py::len(result);
    kv::set_item(work, ORDER_COL, np.attr("arange")(n));
    if (sort) {
        work = work.attr("sort_index")(py::arg("kind") = "mergesort");
        if (py::len(group_cols) > 0) work = work.attr("sort_values")(group_cols, py::arg("kind") = "mergesort");
    }
    py::object values = pd.attr("to_numeric")(getitem(work, value_col), py::arg("errors") = "coerce");
    py::object diff_values;
    if (py::len(group_cols) > 0) {
        // sort_values above had the list: each label is taken (with a
        // reference of its own) as the loop comes to it.
        py::list keys;
        for (std::size_t i = 0; i < group_cols.size(); ++i) keys.append(getitem(work, group_cols[i]));
        diff_values =
            values.attr("groupby")(keys, py::arg("sort") = false, py::arg("dropna") = false).attr("diff")(periods);
    } else {
        diff_values = values.attr("diff")(periods);
    }
    py::object by_order = pd.attr("Series")(diff_values.attr("to_numpy")(),
                                            py::arg("index") = getitem(work, py::str(ORDER_COL)).attr("to_numpy")());
    return by_order.attr("reindex")(np.attr("arange")(n)).attr("to_numpy")();
}

py::object first_difference(py::object df, py::object value_col, py::object group_cols_arg, py::object periods,
                            py::object keep_first, py::object sort_flag, py::object copy) {
    py::object pd = kv::global(MODULE, "pd");

    if (!py::isinstance(df, pd.attr("DataFrame"))) kv::raise(PyExc_TypeError, "df must be a pandas DataFrame");
    py::object columns = df.attr("columns");
    if (!contains(columns, value_col)) kv::raise(PyExc_KeyError, value_col);
    if (compare(periods, py::int_(1), Py_LT)) kv::raise(PyExc_ValueError, "periods must be a positive integer");

    py::list group_cols;
    if (group_cols_arg.is_none()) {
        for (const char *c : {"STATIONID", "POINTID", "ITEMID"})
            if (contains(columns, py::str(c))) group_cols.append(py::str(c));
    } else {
        // Walked once, so a one-shot iterator names the same columns a list would.
        py::list given, missing;
        for (auto c : py::iter(group_cols_arg)) {
            given.append(c);
            if (!contains(columns, c)) missing.append(c);
        }
        // Built as a Python text: a label's repr need not have a UTF-8 form.
        if (py::len(missing) > 0) kv::raise(PyExc_KeyError, py::str("Missing group columns: {!r}").format(missing));
        group_cols = given;
    }

    // Each flag is read where its step comes, so a flag whose truth value
    // raises fails only after the checks and steps before it.
    py::object result = truthy(copy) ? df.attr("copy")() : df;
    const std::size_t n = py::len(result);
    const bool sort = truthy(sort_flag);

    // Native route: integer periods, a float value column and plain group
    // columns; the pandas route otherwise.
    py::object diffs;
    int64_t p = 0;
    py::object col = getitem(result, value_col);
    bool native = exact_int(periods, 1, INT64_MAX, p) && is_series(col);
    py::object values;
    std::string dtype;
    std::vector<py::object> keys;
    if (native) {
        for (auto c : group_cols) {
            keys.push_back(getitem(result, c));
            if (!is_series(keys.back())) {
                native = false;
                break;
            }
        }
    }
    if (native) {
        values = pd.attr("to_numeric")(col, py::arg("errors") = "coerce");
        dtype = numpy_dtype(values);
        native = dtype == "float32" || dtype == "float64";
    }
    if (native) {
        std::optional<std::vector<int64_t>> order = sort ? index_order(result, n) : identity_order(n);
        // Every column must give one code per row, within its table of
        // codes; the pandas route takes any input where one does not.
        bool fits = order.has_value();
        std::vector<kv::carray<int64_t>> codes;
        std::vector<int64_t> sizes;
        for (std::size_t k = 0; fits && k < keys.size(); ++k) {
            kv::carray<int64_t> kc;
            py::list ku;
            if (text_codes(keys[k], kc, ku)) {
                // Missing codes make one series of their own, like any other.
                const int64_t na = static_cast<int64_t>(py::len(ku));
                int64_t *d = kc.mutable_data();
                for (py::ssize_t i = 0; i < kc.size(); ++i)
                    if (d[i] < 0) d[i] = na;
                fits = static_cast<std::size_t>(kc.size()) == n;
                codes.push_back(kc);
                sizes.push_back(na + 1);
                continue;
            }
            py::tuple fc = pd.attr("factorize")(keys[k], py::arg("use_na_sentinel") = false);
            codes.emplace_back(fc[0].attr("astype")("int64"));
            sizes.push_back(static_cast<int64_t>(py::len(fc[1])));
            fits = codes_fit(codes.back(), n, 0, sizes.back());
        }
        if (fits) {
            py::object arr = values.attr("to_numpy")();
            if (dtype == "float32")
                diffs = native_diff<float>(arr, codes, sizes, std::move(*order), p, n);
            else
                diffs = native_diff<double>(arr, codes, sizes, std::move(*order), p, n);
        }
    }
    if (!diffs) diffs = pandas_diff(result, value_col, group_cols, periods, sort);

    // Let go of the column objects first: pandas takes a write into a table
    // whose values are still referenced elsewhere for chained assignment.
    col = py::none();
    values = py::none();
    keys.clear();
    kv::set_item(result, value_col, diffs);
    if (!truthy(keep_first)) {
        py::object keep = getitem(result, value_col).attr("notna")();
        result = getitem(result, keep).attr("copy")();
    }
    return result;
}

// ---------------------------------------------------------------------------
// normalised dates

py::object is_leap_year(py::object year) {
    auto rem_is = [&](long d, int op) { return kv::compared(remainder(year, py::int_(d)), py::int_(0), op); };
    py::object by4 = rem_is(4, Py_EQ);
    if (!truthy(by4)) return by4;
    py::object not100 = rem_is(100, Py_NE);
    if (truthy(not100)) return not100;
    return rem_is(400, Py_EQ);
}

// One row of the pandas route: `date` on `reference_year`.  A missing time
// has no month or day and gives a missing date.
py::object normalize_date(py::object reference_year, py::object date) {
    py::object nat = kv::global(MODULE, "pd").attr("NaT");
    if (date.is(nat)) return nat;
    py::object datetime = kv::global(MODULE, "datetime");
    py::object month = date.attr("month");
    if (compare(month, py::int_(2), Py_EQ) && compare(date.attr("day"), py::int_(29), Py_EQ) &&
        !truthy(kv::global(MODULE, "_is_leap_year")(reference_year)))
        return datetime(reference_year, 2, 28);
    try {
        return datetime(reference_year, date.attr("month"), date.attr("day"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return datetime(reference_year, date.attr("month"), 28);
}

// The per-row normaliser, bound to one call's reference year.
py::object make_normalize_date(py::object reference_year) {
    return kv::make_function(
        MODULE, "create_normalized_dates.<locals>.normalize_date", "date",
        kv::named([reference_year](py::object date) { return normalize_date(reference_year, std::move(date)); },
                  "date"),
        nullptr);
}

py::object create_normalized_dates(py::object df, py::object reference_year) {
    py::object pd = kv::global(MODULE, "pd");
    if (!py::isinstance(df.attr("index"), pd.attr("DatetimeIndex"))) {
        try {
            df.attr("index") = pd.attr("to_datetime")(df.attr("index"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return df;
        }
    }
    py::object index = df.attr("index");
    const std::size_t n = py::len(index);

    int64_t year = 0;
    std::string unit = kv::has_attr(index, "unit") ? kv::text_of(index.attr("unit")) : "";
    const bool native = n > 0 && unit == "ns" && exact_int(reference_year, 1678, 2261, year) &&
                        own_is_leap_year.is(kv::global(MODULE, "_is_leap_year")) &&
                        own_datetime.is(kv::global(MODULE, "datetime"));
    if (native) {
        // Month and day are read in the index's own zone: its wall-clock times.
        py::object wall = kv::is_naive_datetime(index) ? index : index.attr("tz_localize")(py::none());
        kv::carray<int64_t> t = kv::datetime_ns(wall);
        auto out = kv::carray<int64_t>(static_cast<py::ssize_t>(n));
        {
            py::gil_scoped_release nogil;
            normalise_dates(t.data(), n, year, out.mutable_data());
        }
        kv::set_item(df, "datetime_norm", out.attr("view")("datetime64[ns]"));
        return df;
    }
    py::object normalize_date = make_normalize_date(reference_year);
    py::object mapped = index.attr("map")(normalize_date);
    // Mapping a zoned index puts its zone back on the naive midnights it
    // gets; the normalised dates carry no zone.
    if (py::isinstance(mapped, pd.attr("DatetimeIndex")) && !mapped.attr("tz").is_none())
        mapped = mapped.attr("tz_localize")(py::none());
    kv::set_item(df, "datetime_norm", mapped);
    return df;
}

// ---------------------------------------------------------------------------
// grouped resampling

const char *AGG_NAMES[] = {"mean", "sum", "median", "max", "min"};
const char *KEY_COLS[] = {"STATIONID", "POINTID", "ITEMID"};

py::list key_list() {
    py::list keys;
    for (const char *k : KEY_COLS) keys.append(py::str(k));
    return keys;
}

// The reduction named by `agg_method`, compared as the interpreter compares.
Agg agg_of(py::handle agg_method) {
    for (int i = 0; i < 5; ++i)
        if (kv::equals(agg_method, AGG_NAMES[i])) return static_cast<Agg>(i);
    kv::raise(PyExc_ValueError, "不支持的聚合方法，请选择'mean', 'sum', 'median', 'max', 'min'之一");
}

py::object pandas_resample(py::object df, py::object freq, py::object agg_method) {
    py::object pd = kv::global(MODULE, "pd");
    py::object df_copy = df.attr("copy")();
    py::object starts = pd.attr("to_datetime")(getitem(df_copy, py::str("STARTDATE")));
    kv::set_item(df_copy, "STARTDATE", starts);
    df_copy.attr("set_index")("STARTDATE", py::arg("inplace") = true);
    py::list result_list;
    for (auto item : df_copy.attr("groupby")(key_list())) {
        // `(station, point, item), group = item`, as the interpreter unpacks.
        py::tuple pair = kv::unpack(item, 2);
        py::tuple key = kv::unpack(pair[0], 3);
        py::object group = pair[1];
        const char *how = AGG_NAMES[static_cast<int>(agg_of(agg_method))];
        py::object resampled = getitem(group, py::str("OBSVALUE")).attr("resample")(freq).attr(how)();
        resampled = resampled.attr("to_frame")();
        for (std::size_t i = 0; i < 3; ++i) kv::set_item(resampled, KEY_COLS[i], key[i]);
        result_list.append(resampled);
    }
    py::object result = pd.attr("concat")(result_list);
    result.attr("reset_index")(py::arg("inplace") = true);
    return result.attr("sort_values")(key_list());
}

// Whether `total` intervals for `rows` rows are laid out natively.  A
// frequency far finer than the spacing of the samples (a slip such as
// "1ms" for "1min") asks for more intervals than any memory holds, nearly
// all of them empty.  pandas allocates the whole interval range at once and
// fails straight away with its MemoryError; such calls go its way, and the
// caller gets its error, or its result where it can build one:
//  - up to 2^26 intervals (a result of a few GB) the native route runs,
//    whatever the number of rows;
//  - beyond 2^31 intervals (some 50 GB for the intervals' own columns, before
//    any table is built) it never runs;
//  - in between, it runs while there are at most 10,000 intervals per row.
//    Upsampling real series stays native (hourly data to seconds makes
//    3,600 intervals a row, daily data to minutes 1,440), slips of a unit
//    or more do not ("ms" for "min" on hourly data: 3.6 million a row).
bool native_interval_count(__int128 total, std::size_t rows) {
    constexpr __int128 small = __int128{1} << 26, huge = __int128{1} << 31, per_row = 10'000;
    if (total <= small) return true;
    if (total > huge) return false;
    return total <= per_row * static_cast<__int128>(rows);
}

// The columns of a native resampling, one entry per interval (all series
// one after the other), and a row of each series for its key columns.
struct Resampled {
    kv::carray<int64_t> labels;        // start of each interval (ns)
    py::array values;                  // its reduction
    kv::carray<int64_t> group_of_row;  // its series
    kv::carray<int64_t> reps;          // a row of each series
};

// The native resampling, or nothing when the intervals are to be left to
// pandas (see native_interval_count); they are counted before anything is
// laid out per interval, and the result columns are then allocated at their
// final size.
template <class T>
std::optional<Resampled> native_resample(kv::carray<int64_t> times, py::object values_obj, const int64_t *group,
                                         int64_t groups, int64_t freq_ns, Agg agg) {
    kv::carray<T> values(values_obj);
    const std::size_t n = static_cast<std::size_t>(times.size());
    if (static_cast<std::size_t>(values.size()) != n) return std::nullopt;
    std::vector<int64_t> work, starts;
    std::vector<Bins> bins;
    __int128 total = 0;
    bool laid_out;
    auto reps = kv::carray<int64_t>(static_cast<py::ssize_t>(groups));
    {
        py::gil_scoped_release nogil;
        std::vector<int64_t> order = time_positions(times.data(), n);
        group_runs(group, groups, order, work, starts);
        int64_t *r = reps.mutable_data();
        for (int64_t g = 0; g < groups; ++g) r[g] = work[starts[g]];
        laid_out =
            count_bins(times.data(), work, starts, freq_ns, bins, total) && native_interval_count(total, work.size());
    }
    if (!laid_out) return std::nullopt;
    const auto m = static_cast<py::ssize_t>(total);
    auto labels = kv::carray<int64_t>(m), group_of_row = kv::carray<int64_t>(m);
    auto out = kv::carray<T>(m);
    {
        py::gil_scoped_release nogil;
        resample_groups(times.data(), values.data(), work, starts, bins, freq_ns, agg, labels.mutable_data(),
                        out.mutable_data(), group_of_row.mutable_data());
    }
    return Resampled{labels, out, group_of_row, reps};
}

py::object resample_timeseries_data(py::object df, py::object freq, py::object agg_method) {
    py::object pd = kv::global(MODULE, "pd"), np = kv::global(MODULE, "np");
    py::object columns = df.attr("columns");
    for (const char *col : {"STARTDATE", "STATIONID", "POINTID", "ITEMID", "OBSVALUE"})
        if (!contains(columns, py::str(col))) kv::raise(PyExc_ValueError, std::string("缺少必要的列: ") + col);

    // The native route covers fixed-length frequencies over naive times
    // without gaps in the time column, float values and code columns of
    // texts or integers, and intervals that stay within the range of times
    // and in proportion to the rows; anything else goes the pandas way.
    auto fallback = [&]() { return pandas_resample(df, freq, agg_method); };
    for (const char *col : {"STARTDATE", "STATIONID", "POINTID", "ITEMID", "OBSVALUE"})
        if (!is_series(getitem(df, py::str(col)))) return fallback();
    py::object offset;
    try {
        offset = pd.attr("tseries").attr("frequencies").attr("to_offset")(freq);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return fallback();
    }
    if (!py::isinstance(offset, pd.attr("offsets").attr("Tick"))) return fallback();
    int64_t freq_ns = 0;
    if (!exact_int(offset.attr("nanos"), 1, INT64_MAX, freq_ns)) return fallback();

    py::object values = getitem(df, py::str("OBSVALUE"));
    std::string vtype = numpy_dtype(values);
    if (vtype != "float32" && vtype != "float64") return fallback();

    py::object times = pd.attr("to_datetime")(getitem(df, py::str("STARTDATE")));
    if (!kv::is_naive_datetime_ns(times) || truthy(times.attr("isna")().attr("any")())) return fallback();

    // Times, values and every code column give one entry per row (checked
    // as each is read), or the pandas way takes the table.
    const std::size_t n = py::len(df);
    std::vector<kv::carray<int64_t>> codes;
    std::vector<py::object> uniques;
    std::vector<int64_t> sizes;
    for (const char *col : KEY_COLS) {
        py::object key = getitem(df, py::str(col));
        std::string kt = numpy_dtype(key);
        kv::carray<int64_t> kc;
        py::list ku;
        if (text_codes(key, kc, ku)) {
            if (static_cast<std::size_t>(kc.size()) != n) return fallback();
            // Groups in ascending order of their texts, as the grouping sorts
            // them: a sorted copy of the distinct texts (exact str objects,
            // which list.sort compares without running any Python code).
            py::list sorted_u = kv::owned(PyList_GetSlice(ku.ptr(), 0, PY_SSIZE_T_MAX));
            if (PyList_Sort(sorted_u.ptr()) < 0) throw py::error_already_set();
            py::dict rank;
            for (std::size_t r = 0; r < sorted_u.size(); ++r) rank[sorted_u[r]] = py::int_(r);
            std::vector<int64_t> to_rank(sorted_u.size());
            for (std::size_t k = 0; k < ku.size(); ++k) to_rank[k] = rank[ku[k]].cast<int64_t>();
            int64_t *d = kc.mutable_data();
            for (py::ssize_t i = 0; i < kc.size(); ++i)
                if (d[i] >= 0) d[i] = to_rank[d[i]];
            codes.push_back(kc);
            uniques.push_back(np.attr("array")(sorted_u, py::arg("dtype") = "object"));
            sizes.push_back(static_cast<int64_t>(sorted_u.size()));
            continue;
        }
        py::tuple fc = pd.attr("factorize")(key, py::arg("sort") = true);
        py::object u = fc[1];
        if (kt == "object") {
            for (auto x : u)
                if (!PyUnicode_CheckExact(x.ptr())) return fallback();
        } else if (kt != "int64") {
            return fallback();
        }
        codes.emplace_back(fc[0].attr("astype")("int64"));
        uniques.push_back(u.attr("to_numpy")());
        sizes.push_back(static_cast<int64_t>(py::len(u)));
        if (!codes_fit(codes.back(), n, -1, sizes.back())) return fallback();
    }
    std::unique_ptr<int64_t[]> group(new int64_t[n]);  // filled by combine_codes
    std::vector<const int64_t *> cptr;
    for (auto &c : codes) cptr.push_back(c.data());
    int64_t groups;
    {
        py::gil_scoped_release nogil;
        groups = combine_codes(cptr, sizes, n, group.get());
    }
    if (groups == 0) return pd.attr("concat")(py::list());

    const Agg agg = agg_of(agg_method);

    kv::carray<int64_t> t = kv::datetime_ns(times);
    if (static_cast<std::size_t>(t.size()) != n) return fallback();
    py::object arr = values.attr("to_numpy")();
    // Medians are taken in double whatever the value type; float32 comes
    // back only for the series whose medians all survive the rounding.
    const bool median32 = vtype == "float32" && agg == Agg::median;
    std::optional<Resampled> laid_out = vtype == "float32" && !median32
                                            ? native_resample<float>(t, arr, group.get(), groups, freq_ns, agg)
                                            : native_resample<double>(t, arr, group.get(), groups, freq_ns, agg);
    if (!laid_out) return fallback();
    Resampled &r = *laid_out;
    py::object out = r.values;
    if (median32) {
        kv::carray<double> med = out;
        bool all_fit;
        {
            py::gil_scoped_release nogil;
            all_fit =
                medians_to_float32(med.mutable_data(), r.group_of_row.data(), static_cast<std::size_t>(med.size()));
        }
        if (all_fit) out = med.attr("astype")("float32");
    }

    py::dict data;
    data["STARTDATE"] = r.labels.attr("view")("datetime64[ns]");
    data["OBSVALUE"] = out;
    for (std::size_t c = 0; c < 3; ++c) {
        py::object level = codes[c].attr("take")(r.reps).attr("take")(r.group_of_row);
        data[KEY_COLS[c]] = uniques[c].attr("take")(level);
    }
    py::object result = pd.attr("DataFrame")(data);
    return result.attr("sort_values")(key_list());
}

// ---------------------------------------------------------------------------
// Hampel filter

py::object fast_mad(py::object x) {
    py::object np = kv::global(MODULE, "np");
    py::object med = np.attr("median")(x);
    py::object dev = np.attr("abs")(x - med);
    return np.attr("median")(dev) * py::float_(1.4826);
}

void pandas_hampel(py::object data, py::object window_size, py::object threshold_factor, py::object &rolling_median,
                   py::object &mask) {
    py::object np = kv::global(MODULE, "np");
    auto rolling = [&]() { return data.attr("rolling")(py::arg("window") = window_size, py::arg("center") = true); };
    rolling_median = rolling().attr("median")().attr("ffill")().attr("bfill")();
    py::object deviation = np.attr("abs")(data - rolling_median);
    py::object rolling_mad =
        rolling().attr("apply")(kv::global(MODULE, "fast_mad"), py::arg("raw") = true).attr("ffill")().attr("bfill")();
    py::object threshold = threshold_factor * rolling_mad;
    mask = kv::compared(deviation, threshold, Py_GT);
}

// The native rolling statistics, as Series aligned with `data`; false when
// the input is outside what the native route covers.
bool native_hampel(py::object data, py::object window_size, py::object threshold_factor, py::object &rolling_median,
                   py::object &mask) {
    if (!own_fast_mad.is(kv::global(MODULE, "fast_mad")) || !is_series(data)) return false;
    py::object dtype = data.attr("dtype");
    if (!py::isinstance(dtype, kv::numpy().attr("dtype"))) return false;
    // NumPy's own descriptor (checked above): its kind is read from it.
    const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') return false;
    int64_t w = 0;
    if (!exact_int(window_size, 1, INT64_MAX, w)) return false;
    double factor;
    if (!kv::exact_double(threshold_factor, &factor)) return false;

    kv::carray<double> x(data.attr("to_numpy")(py::arg("dtype") = "float64"));
    const std::size_t n = static_cast<std::size_t>(x.size());
    auto med = kv::carray<double>(static_cast<py::ssize_t>(n));
    auto mad = kv::carray<double>(static_cast<py::ssize_t>(n));
    auto out = kv::carray<bool>(static_cast<py::ssize_t>(n));
    bool any = false;
    {
        py::gil_scoped_release nogil;
        double *m = med.mutable_data(), *d = mad.mutable_data();
        bool *o = out.mutable_data();
        const double *v = x.data();
        rolling_median_mad(v, n, static_cast<std::size_t>(w), m, d);
        fill_gaps(m, n);
        fill_gaps(d, n);
        kv::in_blocks(0, static_cast<int64_t>(n), kv::CHECK_BLOCK, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i) {
                o[i] = std::fabs(v[i] - m[i]) > factor * d[i];
                any = any || o[i];
            }
        });
    }
    py::object pd = kv::global(MODULE, "pd");
    py::object index = data.attr("index");
    rolling_median = pd.attr("Series")(med, py::arg("index") = index, py::arg("name") = data.attr("name"));
    mask = any ? pd.attr("Series")(out, py::arg("index") = index, py::arg("name") = data.attr("name")) : py::none();
    return true;
}

py::object filter_with_fast_mad(py::object df, py::object window_size, py::object threshold_factor) {
    py::object pd = kv::global(MODULE, "pd");
    const bool is_df = py::isinstance(df, pd.attr("DataFrame"));
    py::object data = is_df ? getitem(df, py::str("OBSVALUE")) : df;

    py::object rolling_median, mask;
    if (!native_hampel(data, window_size, threshold_factor, rolling_median, mask))
        pandas_hampel(data, window_size, threshold_factor, rolling_median, mask);

    py::object data_filtered = data.attr("copy")();
    // The native route leaves `mask` as None when nothing is replaced.
    if (!mask.is_none()) kv::set_item(data_filtered, mask, getitem(rolling_median, mask));
    if (is_df) {
        py::object df_filtered = df.attr("copy")();
        kv::set_item(df_filtered, "OBSVALUE", data_filtered);
        return df_filtered;
    }
    return data_filtered;
}

}  // namespace

}  // namespace kv::postprocessing

KV_MODULE(postprocessing, m) {
    using namespace kv::postprocessing;
    m.attr("pd") = kv::pandas();
    m.attr("np") = kv::numpy();
    py::object datetime = kv::module("datetime").attr("datetime");
    m.attr("datetime") = datetime;
    own_datetime.keep(datetime);

    kv::def_function(
        m, "first_difference",
        "df, value_col='OBSVALUE', group_cols=None, periods=1, keep_first=False, "
        "sort=True, copy=True",
        kv::named(first_difference, "df", "value_col", "group_cols", "periods", "keep_first", "sort", "copy"),
        DOC_FIRST_DIFFERENCE);
    own_is_leap_year.keep(kv::def_function(m, "_is_leap_year", "year", kv::named(is_leap_year, "year"), DOC_IS_LEAP));
    kv::def_function(m, "create_normalized_dates", "df, reference_year=2024",
                     kv::named(create_normalized_dates, "df", "reference_year"), DOC_NORMALIZED);
    kv::def_function(m, "resample_timeseries_data", "df, freq, agg_method='mean'",
                     kv::named(resample_timeseries_data, "df", "freq", "agg_method"), DOC_RESAMPLE);
    own_fast_mad.keep(kv::def_function(m, "fast_mad", "x", kv::named(fast_mad, "x"), DOC_FAST_MAD));
    kv::def_function(m, "filter_with_fast_mad", "df, window_size=15, threshold_factor=5.0",
                     kv::named(filter_with_fast_mad, "df", "window_size", "threshold_factor"), DOC_HAMPEL);
}
