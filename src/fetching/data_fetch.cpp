// DataFetcher and the module's entry points.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "day_unpack.h"
#include "fetching_road.h"
#include "kv/dayseries.h"
#include "kv/errors.h"
#include "kv/files.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/pandas.h"
#include "kv/parallel.h"
#include "kv/pyfunc.h"
#include "kv/pyops.h"

namespace py = pybind11;
using namespace py::literals;

namespace kv::fetching {

namespace {

// split_natively reads this module's globals and logs through it, so the native split uses the
// same pd and log channel as the split_lines it replaces.
constexpr const char *CLEANING = "kelvoreq.cleaning";

constexpr const char *DOC_TO_QZAD = R"(
将获取到的 DataFrame 自动关联元数据并转换为 QZAD (Voredazo Arrow Data) 格式。
)";
constexpr const char *DOC_EXPORT_QZAD = R"(
一键导出函数：自动从数据库抓取元数据，打包并导出为 QZAD 文件。
)";

// split_lines of cleaning as loaded with this module: while `tsc` still
// offers it, the day rows are split natively here; a replaced split_lines
// (or cleaning module) is called as it is.
kv::OwnFunction own_split_lines;

// The class is looked up in the module's globals on every call, so a MetadataFetcher rebound on
// the module after import is the one used.
py::object metadata_fetcher() { return kv::global(MODULE, "MetadataFetcher"); }

// Only the exact text "全部" counts. For it, the callers pass None instead of looking up ids.
bool not_all(py::handle name) { return !equals(name, "全部"); }

// Requested rate, or the one the first row's SAMPLERATE code names.
py::object effective_rate(py::handle df, py::handle requested) {
    // Without a SAMPLERATE column, or when the first value is missing, the requested rate stands.
    if (!kv::contains(df.attr("columns"), py::str("SAMPLERATE"))) return py::reinterpret_borrow<py::object>(requested);
    py::object value = df["SAMPLERATE"].attr("iloc")[py::int_(0)];
    if (truthy(kv::global(MODULE, "pd").attr("isna")(value))) return py::reinterpret_borrow<py::object>(requested);
    // The first row's code is normalised before the lookup: 1.0 becomes "1.0", then "1", then
    // "01"; " 12 " becomes "12".
    py::object sample_id = py::str(value).attr("strip")().attr("split")(".")[py::int_(0)].attr("zfill")(2);
    py::object rate = kv::global(MODULE, "SampleRateType").attr("get_rate_by_id")(sample_id);
    // A falsy result, such as None or 0, is logged and the requested rate is used.
    if (!truthy(rate)) {
        kv::log_via(MODULE, kv::Level::warning, py::str("无法识别数据库中的采样率ID: {}, 采用请求配置值").format(sample_id));
        return py::reinterpret_borrow<py::object>(requested);
    }
    return rate;
}

// Reads the OBSVALUE cells (a list of our own, dayseries::day_values) into
// unpack rows, which point into the cells (or into the encodings added to
// `keep` of texts with lone surrogates): `cells` and `keep` have to keep
// them alive while the kernel runs without the GIL.
std::vector<DayRow> read_rows(const py::list &cells, bool gzip, std::vector<py::object> &keep) {
    // Row i always describes cells[i]. split_natively relies on that to go back to the cell of a
    // deferred row.
    std::vector<DayRow> rows(cells.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyObject *c = PyList_GET_ITEM(cells.ptr(), static_cast<Py_ssize_t>(i));
        auto &r = rows[i];
        if (gzip) {
            // In gzip mode None becomes an empty row, exact bytes are read in place, and anything
            // else, a bytes subclass or str included, is deferred to the interpreter.
            if (c == Py_None) {
                r.from = DayRow::From::empty;
            } else if (PyBytes_CheckExact(c)) {
                r.from = DayRow::From::gzip;
                r.data = PyBytes_AS_STRING(c);
                r.size = static_cast<std::size_t>(PyBytes_GET_SIZE(c));
            } else {
                r.from = DayRow::From::deferred;
            }
        } else if (PyUnicode_Check(c)) {
            r.from = DayRow::From::text;
            r.data = dayseries::text_bytes(c, r.size, keep);
        }
    }
    return rows;
}

// The interpreter's own unpacking of one value (for values the native
// inflater leaves alone): raises exactly what those steps raise.
py::object python_unpack(py::handle value) {
    // bytes.decode() with no arguments is strict UTF-8, so bad data raises UnicodeDecodeError
    // here.
    return kv::global(MODULE, "gzip").attr("decompress")(value).attr("decode")();
}

// Unpacked OBSVALUE texts as a list of str (the table keeps day rows).
py::list unpacked_texts(const py::list &cells) {
    std::vector<py::object> keep;  // stays empty: only compressed values are read
    auto rows = read_rows(cells, true, keep);
    {
        // Only inflated: "NULLALL" is replaced afterwards on the whole
        // table, as for every other column.
        py::gil_scoped_release nogil;
        // The loop runs without the GIL and calls kv::checkpoint() once per row, so a stop request
        // can end it early.
        for (auto &r : rows) {
            kv::checkpoint();
            if (r.from == DayRow::From::gzip) inflate_row(r);
        }
    }
    py::list out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto &r = rows[i];
        py::object text;
        switch (r.from) {
            // A None cell gives an empty text, matching the empty row read_rows made for it.
            case DayRow::From::empty: text = py::str(""); break;
            case DayRow::From::gzip:
                // A nullptr errors argument means strict decoding, so inflated bytes that are not
                // valid UTF-8 fail with UnicodeDecodeError.
                text = kv::owned(
                    PyUnicode_DecodeUTF8(r.inflated.data(), static_cast<Py_ssize_t>(r.inflated.size()), nullptr));
                break;
            // Deferred cells are unpacked by the interpreter here, one by one in row order.
            default: text = python_unpack(cells[i]); break;
        }
        // Each inflated buffer is freed as soon as its text exists, so the buffers do not all stay
        // alive until the end.
        r.inflated = std::string();
        out[i] = text;
    }
    return out;
}

// Unpacking, gap filling and splitting in one native pass over the day
// rows; gives what split_lines gives on the unpacked, filled rows.
py::object split_natively(py::object df, bool unpack_gzip, py::handle sampling_rate, int64_t null_count,
                          py::handle null_text) {
    // pd comes from the cleaning module's globals, as split_lines would use it.
    py::object pd = kv::global(CLEANING, "pd");
    py::object obs = df["OBSVALUE"];
    py::list cells = dayseries::day_values(obs);

    // The other columns are split off first, and NULLALL in them is replaced in place, as the
    // Python route does over the whole table.
    py::object rest = df.attr("drop")("columns"_a = "OBSVALUE");
    rest.attr("replace")("NULLALL", null_text, "inplace"_a = true, "regex"_a = true);

    std::vector<py::object> keep;
    // rows point into cells and keep, both locals that outlive the GIL-free kernel below.
    auto rows = read_rows(cells, unpack_gzip, keep);
    std::vector<daysplit::Day> days;
    {
        py::gil_scoped_release nogil;
        // The GIL is released for the whole preparation; the worker count is passed in.
        prepare_days(rows, days, null_count, kv::worker_threads());
    }
    // Values the native inflater left alone, in row order: the first bad
    // one raises the interpreter's own error.
    std::vector<py::object> resolved;
    resolved.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].from != DayRow::From::deferred) continue;
        // With gzip off the cell itself is the text; with gzip on it is unpacked by the
        // interpreter.
        py::object text = unpack_gzip ? python_unpack(cells[i]) : py::object(cells[i]);
        std::size_t size = 0;
        const char *data = dayseries::text_bytes(text, size, keep);
        // resolved holds each text, so the bytes that data points into stay alive through
        // finish_text and until the table is built.
        resolved.push_back(text);
        finish_text(rows[i], days[i], data, size, null_count);
    }

    kv::log_via(CLEANING, kv::Level::debug, "Splitting data...");
    if (!unpack_gzip) dayseries::check_texts(pd, obs);
    dayseries::check_no_overlap(pd, rest);
    py::object starts = rest["STARTDATE"];
    // The table is built from the remaining columns, their STARTDATE column and one prepared day
    // per row.
    return dayseries::series_table(pd, std::move(rest), std::move(starts), days, sampling_rate);
}

py::object fetch_data(py::object conn, py::object start_date, py::object end_date, py::object method_name,
                      py::object station_name, py::object data_type, py::object base_type, py::object item_name,
                      py::object gzip_flag, py::object split, py::object point_id) {
    kv::log_via(MODULE, kv::Level::debug, "开始获取数据...");
    py::object mf = metadata_fetcher();
    // Method ids are looked up before the data type and base type are checked, so that lookup runs
    // even when the call then returns None.
    py::object method_ids = mf.attr("get_method_ids")(conn, method_name);

    py::object config = kv::global(MODULE, "SampleRateType").attr("get_config")(data_type);
    if (!truthy(config)) {
        kv::log_via(MODULE, kv::Level::error, "未选择数据类型!");
        return py::none();
    }
    py::object sample_rate_id = config["id"];
    py::object base_type_id = kv::global(MODULE, "DatabaseType").attr("get_id")(base_type);
    if (!truthy(base_type_id)) {
        kv::log_via(MODULE, kv::Level::error, "未选择数据库类型!");
        return py::none();
    }
    py::object table_names = mf.attr("get_table_names")(conn, method_ids, base_type_id, sample_rate_id);
    // None or an empty frame of table names also gives None, logged only at debug level.
    if (table_names.is_none() || truthy(table_names.attr("empty"))) {
        kv::log_via(MODULE, kv::Level::debug, "未找到匹配的表名!");
        return py::none();
    }
    // Station and item ids are looked up only for names other than "全部"; otherwise None goes to
    // the query builder.
    py::object station_ids = not_all(station_name) ? mf.attr("get_station_ids")(conn, station_name) : py::none();
    py::object item_ids = not_all(item_name) ? mf.attr("get_item_ids")(conn, item_name) : py::none();

    py::object builder = kv::global(MODULE, "QueryBuilder");
    py::object query =
        builder.attr("build_data_query")(table_names, start_date, end_date, station_ids, item_ids, point_id);
    if (query.is_none()) {
        kv::log_via(MODULE, kv::Level::error, "未生成SQL查询!");
        return py::none();
    }
    // build_data_query returns a pair: the SQL text at 0 and its parameters at 1.
    py::object df = read_sql(query[py::int_(0)], conn, query[py::int_(1)]);
    // Column names are upper-cased so the fixed names below, such as STATIONID, match whatever
    // case the database returns.
    columns_upper(df);
    // An empty result is returned as the empty frame, not None, so callers can tell "no rows" from
    // "no query".
    if (truthy(df.attr("empty"))) {
        kv::log_via(MODULE, kv::Level::debug, "查询结果为空!");
        return df;
    }
    // The id columns are cast to text, so sorting compares text: "10" comes before "9".
    for (const char *col : {"STATIONID", "ITEMID", "POINTID"})
        kv::set_item(df, py::str(col), df[col].attr("astype")("str"));
    py::list order;
    for (const char *col : {"ITEMID", "STATIONID", "POINTID", "STARTDATE"}) order.append(col);
    // The sort groups rows by item, station and point, each in STARTDATE order, before any split.
    df.attr("sort_values")("by"_a = order, "inplace"_a = true);

    py::object sampling_rate = effective_rate(df, config["rate"]);
    py::object zero = py::int_(0);
    // The number of NULL tokens a fully missing day gets: rate 60 gives 86400 // 60 = 1440; a rate
    // of 0 or below gives 0.
    py::object null_count = sampling_rate > zero ? kv::floor_divided(py::int_(86400), sampling_rate) : zero;
    // null_count 3 gives "NULL NULL NULL " and then "NULL NULL NULL"; a count of 0 gives an empty
    // text.
    py::object null_text = (py::str("NULL ") * null_count).attr("rstrip")(" ");
    // Cells are unpacked only when the flag is set and the rate is at most 60. At rate 3600 the
    // cells are left as fetched even with the flag on.
    const bool unpack_gzip = truthy(gzip_flag) && sampling_rate <= py::int_(60);

    const bool splitting = truthy(split);
    // The native split takes exact ints only (a rate from a replaced rate
    // table may be any object, or an int beyond int64): anything else goes
    // to split_lines as it stands.
    int64_t rate = 0, nulls = 0;
    // The native route needs all three: a rate within 1..3600, a NULL count within 0..86400, and
    // tsc.split_lines still being the function kept when the class was defined.
    if (splitting && kv::exact_int(sampling_rate, 1, 3600, rate) && kv::exact_int(null_count, 0, 86400, nulls) &&
        own_split_lines.is(kv::global(MODULE, "tsc").attr("split_lines"))) {
        df = split_natively(df, unpack_gzip, sampling_rate, nulls, null_text);
    } else {
        // The Python route unpacks first, then replaces NULLALL across every column, OBSVALUE
        // included, and splits last.
        if (unpack_gzip) {
            py::list cells = dayseries::day_values(df["OBSVALUE"]);
            kv::set_item(df, py::str("OBSVALUE"), unpacked_texts(cells));
        }
        df.attr("replace")("NULLALL", null_text, "inplace"_a = true, "regex"_a = true);
        // split_lines is not called on an empty table.
        if (splitting && truthy(df.attr("__len__")()))
            df = kv::global(MODULE, "tsc").attr("split_lines")(df, sampling_rate);
    }
    // The columns and the index name are upper-cased again whichever route made the table, since
    // the split builds a new frame.
    columns_upper(df);
    py::object index = df.attr("index");
    py::object name = index.attr("name");
    if (truthy(name)) index.attr("name") = name.attr("upper")();
    kv::log_via(MODULE, kv::Level::debug, "数据获取完成...");
    return df;
}

// The two bind variables are matched as substrings, so a table is found when its name contains
// both the base type id and the method id.
const char *const SQL_LOG_TABLES =
    "\n"
    "                SELECT TABLE_NAME \n"
    "                FROM ALL_TABLES \n"
    "                WHERE TABLE_NAME LIKE '%' || :base_type_id || '%'\n"
    "                AND TABLE_NAME LIKE '%' || :method_id || '%'\n"
    "            ";

py::object fetch_dialog(py::object conn, py::object start_date, py::object end_date, py::object method_name,
                        py::object station_name, py::object item_name, py::object log_type) {
    py::object mf = metadata_fetcher();
    py::object method_ids = mf.attr("get_method_ids")(conn, method_name);
    py::object station_ids = not_all(station_name) ? mf.attr("get_station_ids")(conn, station_name) : py::none();
    py::object item_ids = not_all(item_name) ? mf.attr("get_item_ids")(conn, item_name) : py::none();

    py::list found;
    // One lookup per method id; the results are gathered and concatenated once below.
    for (auto method_id : method_ids["methodid"]) {
        py::dict params;
        // The base type id is always "DLG" here, whatever base type the data path would use.
        params["base_type_id"] = "DLG";
        params["method_id"] = method_id;
        py::object part = read_sql(py::str(SQL_LOG_TABLES), conn, params);
        columns_lower(part);
        found.append(part);
    }
    if (found.empty()) {
        kv::log_via(MODULE, kv::Level::warning, "未找到匹配的表名!");
        return py::none();
    }
    py::object table_names = without_dev_tables(kv::global(MODULE, "pd").attr("concat")(found));
    if (truthy(table_names.attr("empty"))) {
        kv::log_via(MODULE, kv::Level::warning, "未找到匹配的表名!");
        return py::none();
    }
    py::object builder = kv::global(MODULE, "QueryBuilder");
    py::object query =
        builder.attr("build_dialog_query")(table_names, start_date, end_date, log_type, station_ids, item_ids);
    if (query.is_none()) {
        kv::log_via(MODULE, kv::Level::error, "未生成SQL查询!");
        return py::none();
    }
    // The builder's parameters are copied, and evt_id is set from log_type, replacing any evt_id
    // the builder gave.
    py::dict params(query[py::int_(1)]);
    params["evt_id"] = log_type;
    py::object df = read_sql(query[py::int_(0)], conn, params);
    columns_lower(df);
    return df;
}

py::object to_qzad(py::object conn, py::object df, py::object sampling_rate) {
    // None or an empty frame gives None, which export_qzad reports as a failure.
    if (df.is_none() || truthy(df.attr("empty"))) return py::none();
    // Only the first and third parts of the returned triple are used: stations and items.
    py::object triple = metadata_fetcher().attr("get_timeseries_info")(conn);
    py::object stations = triple[py::int_(0)], items = triple[py::int_(2)];
    py::object station_codes = df["STATIONID"].attr("unique")();
    py::object item_codes = df["ITEMID"].attr("unique")();
    // Only stations and items present in df are kept, each as a list of per-row dicts.
    py::object station_info =
        stations[stations["STATIONID"].attr("isin")(station_codes)].attr("to_dict")("orient"_a = "records");
    py::object item_info = items[items["ITEMID"].attr("isin")(item_codes)].attr("to_dict")("orient"_a = "records");
    py::dict meta;
    meta["station_info"] = station_info;
    meta["item_info"] = item_info;
    meta["sampling_rate"] = sampling_rate;
    // export_time is the local time now in ISO form, taken at conversion time.
    meta["export_time"] = kv::global(MODULE, "dt").attr("datetime").attr("now")().attr("isoformat")();
    // The Arrow conversion itself is left to the tse module's to_qzad, which gets this metadata as
    // a keyword.
    return kv::global(MODULE, "tse").attr("to_qzad")(df, "metadata"_a = meta);
}

py::object export_qzad(py::object conn, py::object df, py::object file_path, py::object sampling_rate) {
    // The call goes through DataFetcher in the module's globals, so a rebound to_qzad is the one
    // used.
    py::object table = kv::global(MODULE, "DataFetcher").attr("to_qzad")(conn, df, sampling_rate);
    // A None table, from an empty or missing frame, writes nothing and logs an error instead of
    // raising.
    if (truthy(table)) {
        py::object pq = kv::module("pyarrow.parquet");
        kv::write_replacing(file_path, [&](py::handle target) { pq.attr("write_table")(table, target); });
        kv::log_via(MODULE, kv::Level::info, py::str("数据已自动关联元数据并导出至: {}").format(file_path));
    } else {
        kv::log_via(MODULE, kv::Level::error, "导出失败：无法生成 QZAD Table");
    }
    return py::none();
}

// Today's date (local) as an eight-digit day text, `days` days away.
py::object day_text(py::handle days) {
    // days None means today; days -7 means the date a week earlier. The time of day does not
    // matter to the "%Y%m%d" result.
    py::object dt = kv::global(MODULE, "dt");
    py::object now = dt.attr("datetime").attr("today")();
    if (!days.is_none()) now = now + dt.attr("timedelta")(days);
    return now.attr("strftime")("%Y%m%d");
}

py::object load_daily(py::object conn, py::object period, py::object is_preprocessed, py::object item,
                      py::object datatype, py::object gzip_flag) {
    // The period is negated with Python's own negation, so any numeric period works: 30 gives -30,
    // a start 30 days back.
    py::object minus = kv::owned(PyNumber_Negative(period.ptr()));
    py::object start = day_text(minus);
    py::object end = day_text(py::none());
    // Every station is requested, and is_preprocessed is passed on as the base type.
    return kv::global(MODULE, "fetching_data")(conn, start, end, item, "全部", datatype, is_preprocessed,
                                               "gzip_flag"_a = gzip_flag);
}

py::object load_resistivity_year(py::object conn, py::object date_0) {
    py::object end = day_text(py::none());
    py::object df =
        kv::global(MODULE, "fetching_data")(conn, date_0, end, "直流单装置地电阻率", "全部", "小时值", "预处理库");
    if (df.is_none()) return df;  // the fetch has logged why
    py::object item = df["ITEMID"];
    // Only station "370082" rows with item "3211" or "3212" and OBSVALUE below 8 are chosen; other
    // rows keep their values.
    py::object at_station = kv::compared(df["STATIONID"], py::str("370082"), Py_EQ);
    py::object item_3211 = kv::compared(item, py::str("3211"), Py_EQ);
    py::object item_3212 = kv::compared(item, py::str("3212"), Py_EQ);
    py::object chosen = kv::both(at_station, kv::either(item_3211, item_3212));
    py::object mask = kv::both(chosen, kv::compared(df["OBSVALUE"], py::int_(8), Py_LT));
    // Setting through loc with a (mask, column) pair changes only the masked OBSVALUE cells, to
    // NaN.
    kv::set_item(df.attr("loc"), py::make_tuple(mask, "OBSVALUE"), kv::global(MODULE, "np").attr("nan"));
    return df;
}

py::object load_water_year(py::object conn) {
    py::object end = day_text(py::none());
    py::object df = kv::global(MODULE, "fetching_data")(conn, "20090101", end, "水位", "郯城", "日均值", "预处理库");
    if (df.is_none()) return df;  // the fetch has logged why
    // The regex replace works on every column, so each occurrence of "37005h" becomes "37005H".
    df.attr("replace")("37005h", "37005H", "inplace"_a = true, "regex"_a = true);
    kv::set_item(df, py::str("OBSVALUE"), df["OBSVALUE"].attr("astype")("float32"));
    py::object index = df.attr("index");
    // The daily range covers every day from the earliest to the latest index value. Reindexing
    // adds the missing days, and bfill gives each one the next day's values, so days 1 and 3 fill
    // day 2 from day 3.
    py::object days =
        kv::global(MODULE, "pd").attr("date_range")("start"_a = index.attr("min")(), "end"_a = index.attr("max")());
    return df.attr("reindex")(days).attr("bfill")();
}

// The compatibility entry points, forwarding to the classes as bound now.
py::object timeseries_info(py::object conn, py::object cache_dir, py::object refresh_cache) {
    // Each compatibility entry point looks its class up again at call time, so rebinding on the
    // module takes effect.
    return metadata_fetcher().attr("get_timeseries_info")(conn, "cache_dir"_a = cache_dir,
                                                          "refresh_cache"_a = refresh_cache);
}

py::object refresh_lookup_store(py::object conn, py::object cache_dir, py::object tables) {
    return kv::global(MODULE, "LookupStore")
        .attr("refresh_cache")("conn"_a = conn, "cache_dir"_a = cache_dir, "tables"_a = tables);
}

py::object fetching_data(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                         py::object stationname, py::object data_type, py::object base_type, py::object itemname,
                         py::object gzip_flag, py::object my_split_lines, py::object pointid) {
    // The old parameter names map onto the new keyword names, so itemname becomes item_name and
    // pointid becomes point_id.
    return kv::global(MODULE, "DataFetcher")
        .attr("fetch_data")(conn, startdate, enddate, methodname, stationname, data_type, base_type,
                            "item_name"_a = itemname, "gzip_flag"_a = gzip_flag, "my_split_lines"_a = my_split_lines,
                            "point_id"_a = pointid);
}

py::object fetching_dialog(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                           py::object stationname, py::object itemname, py::object log_type) {
    return kv::global(MODULE, "DataFetcher")
        .attr("fetch_dialog")(conn, startdate, enddate, methodname, stationname, itemname, log_type);
}

}  // namespace

void define_data_fetcher(py::module_ &m) {
    // The split_lines kept here is the one fetch_data later compares against tsc.split_lines.
    // Importing cleaning at this point makes that comparison possible.
    own_split_lines.keep(kv::module(CLEANING).attr("split_lines"));
    // Each body is named, so its parameter names must match the signature text exactly or the
    // class fails when the module imports.
    kv::ClassBuilder(m, "DataFetcher", "数据获取类")
        .static_method("fetch_data",
                       "conn, start_date, end_date, method_name, station_name, data_type, base_type, "
                       "item_name='全部', gzip_flag=False, my_split_lines=True, point_id=''",
                       kv::named(fetch_data, "conn", "start_date", "end_date", "method_name", "station_name",
                                 "data_type", "base_type", "item_name", "gzip_flag", "my_split_lines", "point_id"),
                       "获取数据的主函数")
        .static_method("fetch_dialog",
                       "conn, start_date, end_date, method_name='全部', station_name='全部', item_name='全部', "
                       "log_type='313'",
                       kv::named(fetch_dialog, "conn", "start_date", "end_date", "method_name", "station_name",
                                 "item_name", "log_type"),
                       "获取日志数据")
        .static_method("to_qzad", "conn, df, sampling_rate", kv::named(to_qzad, "conn", "df", "sampling_rate"),
                       DOC_TO_QZAD)
        .static_method("export_qzad", "conn, df, file_path, sampling_rate",
                       kv::named(export_qzad, "conn", "df", "file_path", "sampling_rate"), DOC_EXPORT_QZAD)
        .finish();
}

void define_entry_points(py::module_ &m) {
    kv::def_function(m, "timeseries_info", "conn=None, cache_dir=None, refresh_cache=False",
                     kv::named(timeseries_info, "conn", "cache_dir", "refresh_cache"), "获取时间序列信息");
    kv::def_function(m, "refresh_lookup_store", "conn, cache_dir=None, tables=None",
                     kv::named(refresh_lookup_store, "conn", "cache_dir", "tables"), "刷新本地元数据缓存。");
    kv::def_function(m, "load_Oracle_data_daily", "conn, period, is_preprocessed, item, datatype, gzip_flag=False",
                     kv::named(load_daily, "conn", "period", "is_preprocessed", "item", "datatype", "gzip_flag"),
                     "加载每日Oracle数据");
    kv::def_function(m, "load_Oracle_data_resistivity_year", "conn, date_0='20090101'",
                     kv::named(load_resistivity_year, "conn", "date_0"), "加载年度电阻率数据");
    kv::def_function(m, "load_Oracle_data_water_year", "conn", kv::named(load_water_year, "conn"), "加载年度水位数据");
    kv::def_function(m, "fetching_data",
                     "conn, startdate, enddate, methodname, stationname, data_type, base_type, itemname='全部', "
                     "gzip_flag=False, my_split_lines=True, pointid=''",
                     kv::named(fetching_data, "conn", "startdate", "enddate", "methodname", "stationname", "data_type",
                               "base_type", "itemname", "gzip_flag", "my_split_lines", "pointid"),
                     "获取数据的兼容接口");
    // The default dates are taken once, now, and show in the signature.
    py::object dt = kv::module("datetime");
    // start is exactly one day before end, both datetime objects taken at definition time, one
    // after the other.
    py::object start = dt.attr("datetime").attr("today")() + dt.attr("timedelta")("days"_a = -1);
    py::object end = dt.attr("datetime").attr("today")();
    // _d0 and _d1 are put into the def's namespace through Defaults, which is how the signature
    // text can name them as default values.
    kv::def_function(
        m, "fetching_dialog",
        "conn, startdate=_d0, enddate=_d1, methodname='全部', stationname='全部', itemname='全部', "
        "log_type='313'",
        kv::named(fetching_dialog, "conn", "startdate", "enddate", "methodname", "stationname", "itemname", "log_type"),
        "获取日志数据的兼容接口", kv::Defaults{{"_d0", start}, {"_d1", end}});
}

}  // namespace kv::fetching
