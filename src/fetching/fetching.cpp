// Database fetching: configuration and connection, display names to codes,
// table listing, SQL building, the data and log fetches, the QZAD export of
// fetched data and the compatibility entry points.
//
// Every module global that callers may replace (the driver module, the
// thick-mode flag, the engine factory, the cache class, the sibling modules,
// the logger, the classes themselves) is read back at call time.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fetching_road.h"
#include "kv/errors.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/module.h"
#include "kv/pyfunc.h"
#include "kv/pyops.h"

namespace py = pybind11;
using namespace py::literals;

namespace kv::fetching {

// Params go to pandas only when given, so None leaves the call without any bind parameters.
py::object read_sql(py::handle sql, py::handle conn, py::handle params) {
    if (params.is_none()) return kv::global(MODULE, "pd").attr("read_sql")(sql, "con"_a = conn);
    return kv::global(MODULE, "pd").attr("read_sql")(sql, "con"_a = conn, "params"_a = params);
}

// Assigning the new Index relabels the frame's columns in place.
void columns_lower(py::handle df) { df.attr("columns") = df.attr("columns").attr("str").attr("lower")(); }

void columns_upper(py::handle df) { df.attr("columns") = df.attr("columns").attr("str").attr("upper")(); }

// Keeps the rows whose table_name does not contain "_DEV_"; __invert__ is the ~ of the boolean
// mask.
py::object without_dev_tables(py::object frame) {
    py::object dev = frame["table_name"].attr("str").attr("contains")("_DEV_");
    return frame[dev.attr("__invert__")()];
}

namespace {

// Matching Exception lets BaseException-only errors such as KeyboardInterrupt and SystemExit pass
// through every catch below that rethrows on false.
bool is_exception(py::error_already_set &e) { return e.matches(PyExc_Exception); }

py::object str_type_obj() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type)); }

// ---------------------------------------------------------------------------
// Configuration and connection

constexpr const char *MISSING_CONFIG = "数据库配置文件缺失或不完整，请检查default.conf";

// User name and password are percent-escaped so that "@", ":", "/", "%" and
// the like stay inside their own URL field; the URL parser unescapes them.
py::object url_escape(py::handle value) { return kv::module("urllib.parse").attr("quote")(value, "safe"_a = ""); }

// A caught error's text, with the password taken out wherever it shows.
py::object without_secret(py::object text, const std::vector<py::object> &secrets) {
    // Empty secrets are skipped, because replacing an empty string would put "***" between every
    // character.
    for (const py::object &secret : secrets)
        if (truthy(secret)) text = text.attr("replace")(secret, "***");
    return text;
}

// configparser quotes every line it cannot read in its ParsingError, in the
// text and, for the first entry of a file before any section, in the
// arguments.  A password line ("PASSWORD s3cret" without its "=") would show
// the password there: its value is replaced by "***", and so is every line
// that may continue it.  configparser takes a line indented deeper than an
// entry's for a continuation of that entry, counting any Unicode whitespace
// as indentation and reading on across blank and comment lines, which it
// does not report; so every reported line deeper than the password line is
// hidden, up to the first that is not.  The error keeps its type, its file,
// its line numbers and every other line as it stands.

// The encoding configparser reads the files in: the platform's default.
py::object read_encoding() {
    // io.text_encoding(None) gives "locale" unless UTF-8 mode is on, and locale.getencoding turns
    // that into the actual encoding name.
    py::object encoding = kv::module("io").attr("text_encoding")(py::none());
    if (kv::equals(encoding, "locale")) encoding = kv::module("locale").attr("getencoding")();
    return encoding;
}

// A line split into a byte-order mark at its start (as the file's encoding
// read it: one character in UTF-8, others in other encodings) and the rest.
std::pair<py::object, py::object> without_mark(py::handle line) {
    py::object encoding = read_encoding();
    // Encoding with "replace" never fails on characters the encoding lacks; the mark is then cut
    // at the byte level and both parts are decoded back.
    py::object data = line.attr("encode")(encoding, "replace");
    py::object mark = kv::module("codecs").attr("BOM_UTF8");
    if (!kv::truthy(data.attr("startswith")(mark))) return {py::str(""), py::reinterpret_borrow<py::object>(line)};
    const py::ssize_t n = py::len(mark);
    return {data[py::slice(0, n, 1)].attr("decode")(encoding, "replace"),
            data[py::slice(n, py::len(data), 1)].attr("decode")(encoding, "replace")};
}

bool names_password(py::handle line) {
    // Matches when, after any mark and leading whitespace, the line starts with password in any
    // case, so "  Password s3cret" and "PASSWORDS x" both count.
    return kv::truthy(kv::module("re").attr("match")(R"((?i)\s*password)", without_mark(line).second));
}

py::object password_hidden(py::handle line) {
    auto [mark, rest] = without_mark(line);
    // Keeps the indentation and the word, replaces the rest of the line with " ***" and puts the
    // mark back in front. "PASSWORD s3cret" becomes "PASSWORD ***", and a bare "password" is left
    // as is.
    return mark + kv::module("re").attr("sub")(R"((?i)^(\s*password)[^\r\n]+)", R"(\1 ***)", rest, "count"_a = 1);
}

py::object continuation_hidden(py::handle line) {
    // Replaces everything from the first non-blank character to the line's end, keeping the
    // indentation: "    more" becomes "    ***".
    return kv::module("re").attr("sub")(R"(\S[^\r\n]*)", "***", line, "count"_a = 1);
}

// Where configparser takes a line's entry to start (its indentation level).
int64_t indent_of(py::handle line) {
    py::object first = kv::module("re").attr("search")(R"(\S)", line);
    // \S in a str pattern is Unicode-aware, so any Unicode whitespace counts as indentation; "\t
    // x" gives 3 and a blank line gives 0.
    return first.is_none() ? 0 : kv::as_int64(first.attr("start")());
}

void hide_password_lines(py::handle error, py::handle configparser) {
    py::object lines_error = configparser.attr("MissingSectionHeaderError");
    // An exact type test: this subclass of ParsingError holds one line, not a list of entries.
    if (py::type::handle_of(error).is(lines_error)) {
        py::object line = error.attr("line");
        // A line that names no password leaves the error untouched.
        if (!names_password(line)) return;
        // A new error built from the hidden line yields a matching message and args, which are
        // copied onto the caught error so its type and traceback stay.
        py::object told = lines_error(error.attr("source"), error.attr("lineno"), password_hidden(line));
        for (const char *name : {"line", "message", "args"}) error.attr(name) = told.attr(name);
        return;
    }
    std::optional<py::object> errors = kv::optional_attr(error, "errors");
    if (!errors) return;
    // A fresh ParsingError for the same source collects the entries, building its message from the
    // hidden lines as they are appended.
    py::object told = configparser.attr("ParsingError")(error.attr("source"));
    bool hidden = false;
    std::optional<int64_t> password_indent;  // of the password line whose continuation may follow
    for (py::handle entry : py::list(*errors)) {
        py::object lineno = kv::getitem(entry, py::int_(0)), line = kv::getitem(entry, py::int_(1));
        const int64_t indent = indent_of(line);
        // For example, a password line at indent 0, then "  more" at indent 2 (hidden), then "x"
        // at indent 0, which resets the tracking unless it names a password itself.
        if (password_indent && indent > *password_indent) {
            line = continuation_hidden(line);
        } else if (names_password(line)) {
            password_indent = indent;
            line = password_hidden(line);
        } else {
            password_indent.reset();
        }
        // Once any password line has been seen, the error is rewritten; with none, the caught
        // error keeps its original content.
        hidden = hidden || password_indent;
        told.attr("append")(lineno, line);
    }
    if (!hidden) return;
    for (const char *name : {"errors", "message", "args"}) error.attr(name) = told.attr(name);
}

// A file that is not text in the platform's encoding: the decoding error
// carries the bytes read so far (the whole of a small file, password
// included).  They are left out; the encoding, the position and the reason
// stay.
void hide_file_bytes(py::handle error) {
    // UnicodeDecodeError holds the bytes both in its object attribute and in args, so both are
    // replaced, with args rebuilt in its five-field order.
    py::bytes none("");
    py::object encoding = error.attr("encoding"), start = error.attr("start"), end = error.attr("end"),
               reason = error.attr("reason");
    error.attr("object") = none;
    error.attr("args") = py::make_tuple(encoding, none, start, end, reason);
}

py::object connect_to_oracle(py::object db) {
    py::object configparser = kv::global(MODULE, "configparser");
    py::object config = configparser.attr("ConfigParser")();
    py::object os = kv::global(MODULE, "os");
    py::object home_conf =
        os.attr("path").attr("join")(os.attr("path").attr("expanduser")("~"), ".kelvor", "default.conf");
    // The local file is read first, so values in the home file, read later, override it;
    // configparser.read skips files that do not exist.
    py::list paths;
    paths.append("default.conf");
    paths.append(home_conf);
    try {
        config.attr("read")(paths);
    } catch (py::error_already_set &e) {
        // The caught error is scrubbed in place and rethrown as the same object.
        if (e.matches(configparser.attr("ParsingError")))
            hide_password_lines(e.value(), configparser);
        else if (e.matches(PyExc_UnicodeDecodeError))
            hide_file_bytes(e.value());
        throw;
    }

    // No sections means neither file supplied one; like a missing section for db, this is logged
    // and gives None.
    if (!truthy(config.attr("sections")())) {
        kv::log_via(MODULE, kv::Level::error, MISSING_CONFIG);
        return py::none();
    }
    if (!kv::contains(config, db)) {
        kv::log_via(MODULE, kv::Level::error, MISSING_CONFIG);
        return py::none();
    }

    bool reading_password = false;
    std::vector<py::object> secrets;
    try {
        py::object get = config.attr("get");
        py::object host = get(db, "HOST");
        py::object port = get(db, "PORT");
        py::object user = get(db, "USERNAME");
        // The flag marks the one get whose interpolation error would quote the password.
        reading_password = true;
        py::object password = get(db, "PASSWORD");
        reading_password = false;
        // Both the raw and the URL-escaped password are scrubbed from any later error text, since
        // the URL carries the escaped form.
        secrets.push_back(py::str(password));
        py::object escaped_password = url_escape(password);
        secrets.push_back(py::str(escaped_password));
        py::object tns = get(db, "TNSNAME");

        // Thick mode is set up before any engine is created.
        kv::global(MODULE, "DatabaseConnector").attr("_init_oracle_thick_mode")(config, db);

        // Only user and password are escaped, so user "a@b" goes in as "a%40b"; host, port and TNS
        // name are inserted as read.
        py::str url =
            py::str("oracle+oracledb://{}:{}@{}:{}/{}").format(url_escape(user), escaped_password, host, port, tns);
        py::object engine = kv::global(MODULE, "create_engine")(url, "echo"_a = false);
        py::object conn = engine.attr("connect")();
        py::object info = conn.attr("info");
        info["kelvoreq_cache_namespace"] = host;
        info["kelvoreq_db_alias"] = db;
        kv::log_via(MODULE, kv::Level::debug, py::str(host) + py::str(" 已连接..."));
        return conn;
    } catch (py::error_already_set &e) {
        // Only Exception subclasses become a log entry and None; other errors propagate.
        if (!is_exception(e)) throw;
        py::object text;
        // This message names only the error type and the section.
        if (reading_password && e.matches(kv::global(MODULE, "configparser").attr("InterpolationError"))) {
            // The reader quotes the raw value in these texts.
            text = py::str("{}: malformed interpolation in option 'password' of section {!r} (value not shown)")
                       .format(py::type::handle_of(e.value()).attr("__name__"), db);
        } else {
            // An error raised before the password was read finds no secrets and is logged as it
            // stands.
            text = without_secret(py::str(e.value()), secrets);
        }
        kv::log_via(MODULE, kv::Level::error, py::str("数据库连接错误: ") + text);
        return py::none();
    }
}

py::object init_oracle_thick_mode(py::object config, py::object db) {
    // The module flag is set only after init_oracle_client returns, so a failed call is tried
    // again on the next connection.
    if (truthy(kv::global(MODULE, "_ORACLE_THICK_MODE_READY"))) return py::none();
    py::object driver = kv::global(MODULE, "oracledb");
    if (driver.is_none()) kv::raise(PyExc_ImportError, "oracledb is not installed");
    py::object get = config.attr("get");
    // Blank or absent options are left out of kwargs, leaving the driver's own defaults in place.
    py::object lib_dir = get(db, "ORACLE_CLIENT_LIB_DIR", "fallback"_a = "").attr("strip")();
    py::object config_dir = get(db, "ORACLE_CONFIG_DIR", "fallback"_a = "").attr("strip")();
    py::dict kwargs;
    if (truthy(lib_dir)) kwargs["lib_dir"] = lib_dir;
    if (truthy(config_dir)) kwargs["config_dir"] = config_dir;
    driver.attr("init_oracle_client")(**kwargs);
    kv::module(MODULE).attr("_ORACLE_THICK_MODE_READY") = true;
    kv::log_via(MODULE, kv::Level::debug, "python-oracledb Thick mode initialized.");
    return py::none();
}

// ---------------------------------------------------------------------------
// Database kinds and sampling rates

py::object database_type_id(py::object db_type) {
    // The keys are the class's current constants; any value not equal to one of them gives None.
    py::object cls = kv::global(MODULE, "DatabaseType");
    py::dict table;
    table[cls.attr("RAW")] = "DYS";
    table[cls.attr("PREPROCESSED")] = "DYU";
    table[cls.attr("PRODUCT")] = "CP";
    return table.attr("get")(db_type);
}

py::dict rate_record(const char *id, long rate, long null_count) {
    py::dict r;
    r["id"] = id;
    r["rate"] = rate;
    r["null_count"] = null_count;
    return r;
}

// null_count equals 86400 / rate. For example, "分值" maps to MINUTE, giving id "01", rate 60 and
// null_count 1440.
py::object sample_rate_config(py::object rate_type) {
    py::object cls = kv::global(MODULE, "SampleRateType");
    py::dict table;
    table[cls.attr("SECOND")] = rate_record("02", 1, 86400);
    table[cls.attr("MINUTE")] = rate_record("01", 60, 1440);
    table[cls.attr("HOUR")] = rate_record("60", 3600, 24);
    table[cls.attr("DAY")] = rate_record("90", 86400, 1);
    py::dict aliases;
    aliases["秒值"] = cls.attr("SECOND");
    aliases["分值"] = cls.attr("MINUTE");
    aliases["整点值"] = cls.attr("HOUR");
    aliases["日值"] = cls.attr("DAY");
    // An alias is swapped for its constant; anything that is neither an alias nor a constant gives
    // None.
    if (kv::contains(aliases, rate_type)) rate_type = aliases[rate_type];
    return table.attr("get")(rate_type);
}

py::object rate_by_id(py::object rate_id) {
    // Non-text ids go through str(), so the integer 60 finds 3600, while 1 becomes "1" and finds
    // nothing; ids with a leading zero need the text form.
    py::object text =
        PyUnicode_Check(rate_id.ptr()) ? py::reinterpret_borrow<py::object>(rate_id) : py::object(py::str(rate_id));
    py::dict table;
    table["02"] = 1;
    table["01"] = 60;
    table["60"] = 3600;
    table["90"] = 86400;
    return table.attr("get")(text);
}

// ---------------------------------------------------------------------------
// Method, station and item codes

const char *const SQL_METHOD_BY_NAME = R"(
            SELECT METHODID AS methodid
            FROM QZDATA.QZ_DICT_METHODS
            WHERE METHODNAME LIKE '%' || :methodname || '%'
            )";
// The method id is the first three characters of ITEMID; the discipline variants below also filter
// on its first character.
const char *const SQL_METHOD_ALL = R"(
            SELECT SUBSTR(ITEMID, 1, 3) AS methodid
            FROM QZDATA.QZ_DICT_STATIONITEMS
            )";
const char *const SQL_METHOD_DISCIPLINE[] = {
    R"(
            SELECT SUBSTR(ITEMID, 1, 3) AS methodid
            FROM QZDATA.QZ_DICT_STATIONITEMS
            WHERE SUBSTR(ITEMID, 1, 1) = '2'
            )",
    R"(
            SELECT SUBSTR(ITEMID, 1, 3) AS methodid
            FROM QZDATA.QZ_DICT_STATIONITEMS
            WHERE SUBSTR(ITEMID, 1, 1) = '3'
            )",
    R"(
            SELECT SUBSTR(ITEMID, 1, 3) AS methodid
            FROM QZDATA.QZ_DICT_STATIONITEMS
            WHERE SUBSTR(ITEMID, 1, 1) = '4'
            )",
};
const char *const SQL_STATION_BY_NAME = R"(
            SELECT STATIONID
            FROM QZDATA.QZ_DICT_STATIONS
            WHERE STATIONNAME LIKE '%' || :stationname || '%'
            )";
const char *const SQL_ITEM_BY_NAME = R"(
            SELECT ITEMID
            FROM QZDATA.QZ_DICT_ITEMS
            WHERE ITEMNAME LIKE '%' || :itemname || '%'
            )";

// DISCIPLINES, DISCIPLINE_DIGITS and SQL_METHOD_DISCIPLINE share one index: entry i names a
// discipline, its leading ITEMID digit and its query.
const char *const DISCIPLINES[] = {"形变", "电磁", "流体"};
const char *const DISCIPLINE_DIGITS[] = {"2", "3", "4"};

int discipline_of(py::handle name) {
    for (int i = 0; i < 3; ++i)
        if (equals(name, DISCIPLINES[i])) return i;
    return -1;
}

// Tables come from LookupStore, looked up in the module at call time.
py::object lookup_table(const char *name, py::handle conn, py::handle cache_dir) {
    return kv::global(MODULE, "LookupStore").attr("get_table")(name, "conn"_a = conn, "cache_dir"_a = cache_dir);
}

// Rows of `table` whose column `name_col`, as text, contains `pattern`
// (a regular expression), reduced to the one column `code_col`.
py::object rows_containing(py::object table, const char *name_col, py::handle pattern, const char *code_col) {
    // astype(str) lets non-text names be searched, and na=False counts missing ones as no match.
    // The pattern is a regular expression, so characters such as "(" or "." keep their regex
    // meaning.
    py::object mask =
        table[name_col].attr("astype")(str_type_obj()).attr("str").attr("contains")(pattern, "na"_a = false);
    py::list cols;
    cols.append(code_col);
    return table[mask][cols];
}

py::object get_method_ids(py::object conn, py::object method_name, py::object cache_dir) {
    py::object df;
    bool from_db = false;
    try {
        // Discipline names and "全部" query the whole station-item table. Any other name runs the
        // LIKE search and returns its rows at once, skipping the deduplication and filtering
        // below.
        int d = discipline_of(method_name);
        const char *sql = nullptr;
        if (d >= 0) {
            sql = SQL_METHOD_DISCIPLINE[d];
        } else if (equals(method_name, "全部")) {
            sql = SQL_METHOD_ALL;
        } else {
            py::dict params;
            params["methodname"] = method_name;
            py::object found = read_sql(py::str(SQL_METHOD_BY_NAME), conn, params);
            columns_lower(found);
            return found;
        }
        df = read_sql(py::str(sql), conn, py::none());
        columns_lower(df);
        from_db = true;
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
    if (!from_db) {
        py::object stationitems = lookup_table("stationitems", conn, cache_dir);
        py::object methods_table = lookup_table("methods", conn, cache_dir);
        py::object str_type = str_type_obj();
        int d = discipline_of(method_name);
        // The fallback mirrors the SQL: the first character of ITEMID selects the discipline, and
        // the first three characters become methodid.
        if (d >= 0 || equals(method_name, "全部")) {
            py::object ids = stationitems["ITEMID"].attr("astype")(str_type);
            if (d >= 0) ids = ids[ids.attr("str").attr("startswith")(DISCIPLINE_DIGITS[d], "na"_a = false)];
            py::dict cols;
            cols["methodid"] = ids.attr("str")[py::slice(py::none(), py::int_(3), py::none())];
            df = kv::global(MODULE, "pd").attr("DataFrame")(cols);
        } else {
            py::dict rename;
            rename["METHODID"] = "methodid";
            df = rows_containing(methods_table, "METHODNAME", method_name, "METHODID")
                     .attr("rename")("columns"_a = rename);
        }
    }
    // Duplicates keep their first row, and rows equal to "417" or holding missing values are then
    // dropped.
    df.attr("drop_duplicates")("subset"_a = "methodid", "keep"_a = "first", "inplace"_a = true);
    df = df[kv::compared(df["methodid"], py::str("417"), Py_NE)].attr("dropna")();
    py::dict as_text;
    as_text["methodid"] = str_type_obj();
    return df.attr("astype")(as_text);
}

py::object get_station_ids(py::object conn, py::object station_name, py::object cache_dir) {
    // "全部" gives None, which build_query takes as no station filter.
    if (equals(station_name, "全部")) return py::none();
    try {
        py::dict params;
        params["stationname"] = station_name;
        py::object df = read_sql(py::str(SQL_STATION_BY_NAME), conn, params);
        columns_lower(df);
        return df;
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
    // On any database error, the cached station names are searched by regular-expression
    // containment.
    py::object stations = lookup_table("stations", conn, cache_dir);
    py::object df = rows_containing(stations, "STATIONNAME", station_name, "STATIONID");
    columns_lower(df);
    return df;
}

py::object get_item_ids(py::object conn, py::object item_name, py::object cache_dir) {
    if (equals(item_name, "全部")) return py::none();
    // The type is checked before any query, so anything but a str or a list raises TypeError even
    // with no database at hand.
    const bool is_text = PyUnicode_Check(item_name.ptr());
    const bool is_list = PyList_Check(item_name.ptr());
    if (!is_text && !is_list)
        kv::raise(PyExc_TypeError,
                  std::string("item_name must be a str or a list of str, not ") + Py_TYPE(item_name.ptr())->tp_name);
    try {
        py::object df;
        if (is_text) {
            py::dict params;
            params["itemname"] = item_name;
            df = read_sql(py::str(SQL_ITEM_BY_NAME), conn, params);
        } else {
            py::list names = py::reinterpret_borrow<py::list>(item_name);
            // An empty list, or one holding a non-str name, is never sent; df stays unset and the
            // cache answers instead.
            bool sendable = py::len(names) > 0;
            for (auto n : names) sendable = sendable && PyUnicode_Check(n.ptr());
            if (sendable) {
                std::string sql =
                    "\n            SELECT ITEMID\n            FROM QZDATA.QZ_DICT_ITEMS\n"
                    "            WHERE ITEMNAME IN (";
                py::dict params;
                // One bind per name, so ["a", "b"] gives "IN (:itemname_0, :itemname_1)".
                for (std::size_t i = 0; i < names.size(); ++i) {
                    std::string bind = "itemname_" + std::to_string(i);
                    sql += (i ? ", :" : ":") + bind;
                    params[py::str(bind)] = names[i];
                }
                sql += ")\n            ";
                df = read_sql(py::str(sql), conn, params);
            }
        }
        if (df) {
            columns_lower(df);
            return df;
        }
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
    py::object items = lookup_table("items", conn, cache_dir);
    py::object df;
    if (is_text) {
        df = rows_containing(items, "ITEMNAME", item_name, "ITEMID");
    } else {
        py::list cols;
        cols.append("ITEMID");
        // A list matches names exactly with isin, while a single text is a regular-expression
        // containment search.
        df = items[items["ITEMNAME"].attr("isin")(item_name)][cols];
    }
    columns_lower(df);
    return df;
}

// ---------------------------------------------------------------------------
// Table names and the lookup triple

const char *const SQL_TABLE_LISTING =
    "\n"
    "                SELECT TABLE_NAME \n"
    "                FROM ALL_TABLES \n"
    "                WHERE TABLE_NAME LIKE '%' || :base_type_id || '%' \n"
    "                AND TABLE_NAME LIKE '%' || :sample_rate_id || '%' \n"
    "                AND TABLE_NAME LIKE '%' || :methodid || '%'\n"
    "            ";

py::object get_table_names(py::object conn, py::object method_ids, py::object base_type_id, py::object sample_rate_id) {
    py::list parts;
    // One listing query runs per method id; for the product base ("CP"), names must also contain
    // AVG or INS.
    for (auto method_id : method_ids["methodid"]) {
        std::string sql = SQL_TABLE_LISTING;
        py::dict params;
        params["base_type_id"] = base_type_id;
        params["sample_rate_id"] = sample_rate_id;
        params["methodid"] = method_id;
        if (PyUnicode_Check(base_type_id.ptr()) && equals(base_type_id, "CP")) {
            sql += " AND (TABLE_NAME LIKE '%' || :kw1 || '%' OR TABLE_NAME LIKE '%' || :kw2 || '%')";
            params["kw1"] = "AVG";
            params["kw2"] = "INS";
        }
        parts.append(read_sql(py::str(sql), conn, params));
    }
    // No method ids gives None rather than an empty frame.
    if (parts.empty()) return py::none();
    // The listings are stacked with a fresh index, lower-cased, and then stripped of dev tables.
    py::object df = kv::global(MODULE, "pd").attr("concat")(parts, "ignore_index"_a = true);
    columns_lower(df);
    return without_dev_tables(df);
}

py::object get_timeseries_info(py::object conn, py::object cache_dir, py::object refresh) {
    py::object store = kv::global(MODULE, "LookupStore");
    try {
        return store.attr("get_timeseries_info")("conn"_a = conn, "cache_dir"_a = cache_dir, "refresh"_a = refresh);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        // A missing local cache becomes a RuntimeError naming the folder that was searched, passed
        // with the original error to kv::raise_from.
        py::object folder = store.attr("resolve_cache_dir")(cache_dir, store.attr("infer_namespace")(conn));
        py::object text = py::str("未找到本地元数据缓存，请先联网执行 refresh_lookup_store()。缓存目录: {}").format(folder);
        kv::raise_from(e, PyExc_RuntimeError, text);
    }
}

py::object normalize_dataframe_columns(py::object dataframes) {
    // Works in place on each frame and returns None; a columns name that is falsy is left as is.
    for (auto df : py::iter(dataframes)) {
        columns_upper(df);
        py::object cols = df.attr("columns");
        py::object name = cols.attr("name");
        if (truthy(name)) cols.attr("name") = name.attr("upper")();
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// SQL building

// Table names are the one thing written into the statement text: only plain
// identifiers (as ALL_TABLES lists them) are accepted.  The name's text is
// checked character by character before anything is encoded, so any name
// that is not plain (one without a UTF-8 form too) gets the same error.
std::string table_identifier(py::handle name) {
    py::object text = kv::owned(PyObject_Str(name.ptr()));  // a str: PyObject_Str checks what __str__ gives
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    std::string out;
    out.reserve(static_cast<std::size_t>(length));
    bool ok = length > 0;
    for (Py_ssize_t i = 0; ok && i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        const bool digit = c >= '0' && c <= '9';
        // Letters, "_", "$" and "#" are allowed anywhere, digits only after the first character:
        // "QZ_01" passes, while "1ABC", "QZ.X" and "" fail.
        ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' || c == '#' || (digit && i > 0);
        // Non-ASCII characters are narrowed here, but any of them makes ok false, so the name is
        // rejected before out is used.
        out.push_back(static_cast<char>(c));
    }
    // Built as a Python text: a name's repr need not have a UTF-8 form.
    if (!ok) kv::raise(PyExc_ValueError, py::str("not a plain table name: {!r}").format(name));
    return out;
}

// A station code goes to the database as an integer when it is a whole
// number (optional sign, ASCII digits, blanks around), else as the text.
py::object station_bind_value(py::handle code) {
    // bool is an int subclass, so it is sent to the generic conversion below instead of being
    // passed through.
    if (PyLong_Check(code.ptr()) && !PyBool_Check(code.ptr())) return py::reinterpret_borrow<py::object>(code);
    if (PyUnicode_Check(code.ptr())) {
        // A text with a lone surrogate holds no number: it goes as it is.
        std::optional<std::string_view> utf8 = kv::utf8_if_any(code);
        if (!utf8) return py::reinterpret_borrow<py::object>(code);
        std::string s(*utf8);
        // Surrounding blanks are trimmed and one sign is allowed: " +042 " becomes the int 42,
        // while "-", "12a" and an all-blank text stay text.
        std::size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
        if (b != std::string::npos) {
            std::string t = s.substr(b, e - b + 1);
            std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
            bool digits = i < t.size();
            for (std::size_t k = i; k < t.size(); ++k) digits = digits && t[k] >= '0' && t[k] <= '9';
            // Python's int parses the digits, so a number of any length is kept exactly.
            if (digits) return kv::builtin("int")(py::str(t));
        }
        return py::reinterpret_borrow<py::object>(code);
    }
    // Other numbers (a NumPy integer, a float holding a whole number).
    try {
        // A NumPy integer 5 or the float 5.0 becomes the int 5; 5.5 fails the equality and, like
        // anything int() rejects, is bound as its str().
        py::object as_int = kv::builtin("int")(code);
        if (equals(as_int, code)) return as_int;
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
    return py::str(code);
}

// One condition group "AND (COL = :b0 OR COL = :b1 ...)"; a frame without
// rows selects nothing.
std::string code_group(py::handle frame, const char *column, const char *db_column, const char *prefix, bool as_station,
                       py::dict &params) {
    std::string group = " AND (";
    std::size_t n = 0;
    // For example, two stations give " AND (STATIONID = :station_0 OR STATIONID = :station_1)";
    // items are bound as text, stations through station_bind_value.
    for (auto code : frame[column]) {
        std::string bind = prefix + std::to_string(n);
        if (n) group += " OR ";
        group += std::string(db_column) + " = :" + bind;
        params[py::str(bind)] = as_station ? station_bind_value(code)
                                           : (PyUnicode_Check(code.ptr()) ? py::reinterpret_borrow<py::object>(code)
                                                                          : py::object(py::str(code)));
        ++n;
    }
    // An empty frame gives " AND (1 = 0)", so it selects no rows instead of dropping the filter.
    if (!n) group += "1 = 0";
    return group + ")";
}

py::object build_query(py::handle table_names, py::handle start_date, py::handle end_date, py::handle station_ids,
                       py::handle item_ids, py::handle point_id, bool dialog) {
    // An empty name frame is logged and gives None before any date is parsed.
    if (truthy(table_names.attr("empty"))) {
        kv::log_via(MODULE, kv::Level::error, "没有找到匹配的表名!");
        return py::none();
    }
    py::object pd = kv::global(MODULE, "pd");
    py::dict params;
    // Both dates are normalised through pandas to yyyymmdd text, bound as start_day and end_day.
    params["start_day"] = pd.attr("to_datetime")(start_date).attr("strftime")("%Y%m%d");
    params["end_day"] = pd.attr("to_datetime")(end_date).attr("strftime")("%Y%m%d");

    std::string stations, items, point;
    if (!station_ids.is_none()) stations = code_group(station_ids, "stationid", "STATIONID", "station_", true, params);
    // Only data queries with a truthy point take a point filter, bound as format(point_id, "").
    if (!dialog && truthy(point_id)) {
        point = " AND (POINTID = :point_code)";
        params["point_code"] = kv::builtin("format")(point_id, "");
    }
    if (!item_ids.is_none()) items = code_group(item_ids, "itemid", "ITEMID", "item_", false, params);

    std::string conditions =
        " WHERE STARTDATE >= TO_DATE(:start_day, 'yyyymmdd')"
        " AND STARTDATE < TO_DATE(:end_day, 'yyyymmdd') + 1";
    if (dialog) conditions += " AND EVTID IN (:evt_id)";
    // The same condition text, and so the same binds, follows every table's SELECT.
    conditions += stations + items + point;

    std::string sql;
    bool first = true;
    // One SELECT per listed table, joined with UNION ALL.
    for (auto name : table_names["table_name"]) {
        if (!first) sql += " UNION ALL ";
        first = false;
        sql += "SELECT * FROM QZDATA." + table_identifier(name) + conditions;
    }
    return py::make_tuple(py::str(sql), params);
}

py::object build_data_query(py::object table_names, py::object start_date, py::object end_date, py::object station_ids,
                            py::object item_ids, py::object point_id) {
    return build_query(table_names, start_date, end_date, station_ids, item_ids, point_id, false);
}

// The log type is bound by the caller of the statement (as "evt_id"), not
// written into it.
py::object build_dialog_query(py::object table_names, py::object start_date, py::object end_date,
                              py::object /* log_type */, py::object station_ids, py::object item_ids) {
    return build_query(table_names, start_date, end_date, station_ids, item_ids, py::none(), true);
}

py::object conn_to_oracle(py::object db) {
    // Goes through the module's DatabaseConnector, looked up at call time.
    return kv::global(MODULE, "DatabaseConnector").attr("connect_to_oracle")(db);
}

}  // namespace

}  // namespace kv::fetching

KV_MODULE(fetching, m) {
    using namespace kv::fetching;
    m.attr("configparser") = kv::module("configparser");
    m.attr("dt") = kv::module("datetime");
    m.attr("gzip") = kv::module("gzip");
    m.attr("os") = kv::module("os");
    m.attr("np") = kv::numpy();
    m.attr("pd") = kv::pandas();
    m.attr("create_engine") = kv::module("sqlalchemy").attr("create_engine");

    m.attr("logger") = kv::module("kelvoreq.journal_setup").attr("fetching_logger");
    m.attr("LookupStore") = kv::module("kelvoreq.lookup_store").attr("LookupStore");
    m.attr("tsc") = kv::module("kelvoreq.cleaning");
    m.attr("tse") = kv::module("kelvoreq.export");
    // oracledb is optional: without it the global is None, and init_oracle_thick_mode raises
    // ImportError.
    try {
        m.attr("oracledb") = kv::module("oracledb");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("oracledb") = py::none();
    }
    // Thick mode starts uninitialised on each module load.
    m.attr("_ORACLE_THICK_MODE_READY") = false;

    // The constants are display names, and get_id maps each to its table code, for example RAW to
    // "DYS".
    kv::ClassBuilder(m, "DatabaseType")
        .attr("RAW", py::str("原始库"))
        .attr("PREPROCESSED", py::str("预处理库"))
        .attr("PRODUCT", py::str("产品库"))
        .static_method("get_id", "db_type", kv::named(database_type_id, "db_type"))
        .finish();

    kv::ClassBuilder(m, "SampleRateType")
        .attr("SECOND", py::str("秒钟值"))
        .attr("MINUTE", py::str("分钟值"))
        .attr("HOUR", py::str("小时值"))
        .attr("DAY", py::str("日均值"))
        .static_method("get_config", "rate_type", kv::named(sample_rate_config, "rate_type"))
        .static_method("get_rate_by_id", "rate_id", kv::named(rate_by_id, "rate_id"), "根据采样率ID获取对应的秒数")
        .finish();

    kv::ClassBuilder(m, "DatabaseConnector", "数据库连接管理类")
        .static_method("_init_oracle_thick_mode", "config, db", kv::named(init_oracle_thick_mode, "config", "db"),
                       "Initialize python-oracledb in Thick mode for legacy Oracle compatibility.")
        .static_method("connect_to_oracle", "db", kv::named(connect_to_oracle, "db"), "连接到Oracle数据库")
        .finish();

    kv::ClassBuilder(m, "MetadataFetcher", "元数据获取类")
        .static_method("get_method_ids", "conn, method_name='全部', cache_dir=None",
                       kv::named(get_method_ids, "conn", "method_name", "cache_dir"),
                       "获取方法ID列表，数据库不可用时回退到本地缓存。")
        .static_method("get_station_ids", "conn, station_name='全部', cache_dir=None",
                       kv::named(get_station_ids, "conn", "station_name", "cache_dir"),
                       "获取站点ID列表，数据库不可用时回退到本地缓存。")
        .static_method("get_item_ids", "conn, item_name='全部', cache_dir=None",
                       kv::named(get_item_ids, "conn", "item_name", "cache_dir"),
                       "获取监测项ID列表，数据库不可用时回退到本地缓存。")
        .static_method("get_table_names", "conn, method_ids, base_type_id, sample_rate_id",
                       kv::named(get_table_names, "conn", "method_ids", "base_type_id", "sample_rate_id"),
                       "获取表名列表")
        .static_method("get_timeseries_info", "conn=None, cache_dir=None, refresh_cache=False",
                       kv::named(get_timeseries_info, "conn", "cache_dir", "refresh_cache"), "获取时间序列元数据信息")
        .static_method("_normalize_dataframe_columns", "dataframes",
                       kv::named(normalize_dataframe_columns, "dataframes"), "将DataFrame的列名标准化为大写")
        .finish();

    kv::ClassBuilder(m, "QueryBuilder", "SQL查询构建类")
        .static_method(
            "build_data_query", "table_names, start_date, end_date, station_ids=None, item_ids=None, point_id=''",
            kv::named(build_data_query, "table_names", "start_date", "end_date", "station_ids", "item_ids", "point_id"),
            "构建数据查询SQL")
        .static_method("build_dialog_query",
                       "table_names, start_date, end_date, log_type, station_ids=None, item_ids=None",
                       kv::named(build_dialog_query, "table_names", "start_date", "end_date", "log_type", "station_ids",
                                 "item_ids"),
                       "构建日志查询SQL")
        .finish();

    define_data_fetcher(m);

    // A module-level function under the older name that forwards to
    // DatabaseConnector.connect_to_oracle.
    kv::def_function(m, "conn_to_Oracle", "db", kv::named(conn_to_oracle, "db"), "连接到Oracle数据库");
    define_entry_points(m);
}
