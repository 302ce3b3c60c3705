// Local Parquet copies of the QZDATA lookup tables, one folder per database
// namespace, so that codes and names resolve while the database is down.
//
// LookupStore is a plain class of class methods that reach each other
// through `cls` at call time: a subclass that replaces one operation (or
// the catalogue) changes it for every operation called through it.  Tables
// are small and handled whole by pandas; nothing here loops over samples.
#include <pybind11/pybind11.h>

#include <string>

#include "kv/errors.h"
#include "kv/files.h"
#include "kv/globals.h"
#include "kv/module.h"
#include "kv/pyfunc.h"
#include "kv/pyops.h"

namespace py = pybind11;

namespace kv::lookup_store {

namespace {

constexpr const char *MODULE = "kelvoreq.lookup_store";
constexpr const char *DOC_CLASS = R"(时间序列元数据的本地缓存仓库。)";

py::object os_mod() { return kv::global(MODULE, "os"); }
py::object os_path() { return os_mod().attr("path"); }

std::string type_name(py::handle value) { return kv::text_of(py::type::handle_of(value).attr("__name__")); }

// Exactly `str`: a subclass could carry its own __str__/__fspath__ into the
// paths, so it is refused like any other type.
void require_str(const char *param, py::handle value) {
    if (Py_IS_TYPE(value.ptr(), &PyUnicode_Type)) return;
    kv::raise(PyExc_TypeError, std::string(param) + " must be str, not " + type_name(value));
}

void require_str_or_none(const char *param, py::handle value) {
    if (value.is_none() || Py_IS_TYPE(value.ptr(), &PyUnicode_Type)) return;
    kv::raise(PyExc_TypeError, std::string(param) + " must be str or None, not " + type_name(value));
}

// The cache folder and namespace that most operations take.
void require_place(py::handle cache_dir, py::handle namespace_) {
    require_str_or_none("cache_dir", cache_dir);
    require_str_or_none("namespace", namespace_);
}

// getattr(obj, name, None): only a missing attribute counts as absent.
py::object attr_or_none(py::handle obj, const char *name) { return kv::optional_attr(obj, name).value_or(py::none()); }

// ---- cache layout and namespaces ----------------------------------------

py::object default_cache_dir(py::object /* cls */) {
    py::object home = os_path().attr("expanduser")("~");
    return os_path().attr("join")(home, ".kelvor", "lookup_store");
}

py::object safe_namespace(py::object /* cls */, py::object namespace_) {
    require_str_or_none("namespace", namespace_);
    if (namespace_.is_none()) return py::none();
    py::object stripped = namespace_.attr("strip")();
    py::object safe = kv::global(MODULE, "re").attr("sub")("[^0-9A-Za-z_.-]+", "_", stripped);
    // `re` is the module's to replace: its answer is read as a text only
    // once it is one, and by its characters (it need not have a UTF-8 form).
    if (!PyUnicode_Check(safe.ptr())) kv::raise(PyExc_TypeError, "safe namespace must be str, not " + type_name(safe));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(safe.ptr());
    if (length == 0) return py::none();
    // "." and ".." name the folder itself or its parent: a namespace made
    // only of dots would leave the cache root, so it becomes "_" like any
    // other unusable name.
    bool dots = true;
    for (Py_ssize_t i = 0; dots && i < length; ++i) dots = PyUnicode_READ_CHAR(safe.ptr(), i) == '.';
    if (dots) return py::str("_");
    return safe;
}

py::object infer_namespace(py::object cls, py::object conn) {
    if (conn.is_none()) return py::none();
    py::object info = attr_or_none(conn, "info");
    if (PyDict_Check(info.ptr())) {
        for (const char *key : {"kelvoreq_cache_namespace", "kelvoreq_db_alias"}) {
            py::object value = info.attr("get")(key);
            if (truthy(value)) return cls.attr("safe_namespace")(value);
        }
    }
    py::object own = attr_or_none(conn, "_kelvoreq_cache_namespace");
    if (truthy(own)) return cls.attr("safe_namespace")(own);
    return cls.attr("safe_namespace")(attr_or_none(conn, "_kelvoreq_db_alias"));
}

py::object resolve_cache_dir(py::object cls, py::object cache_dir, py::object namespace_) {
    require_place(cache_dir, namespace_);
    py::object chosen = truthy(cache_dir) ? cache_dir : cls.attr("default_cache_dir")();
    py::object root = os_path().attr("abspath")(chosen);
    py::object safe = cls.attr("safe_namespace")(namespace_);
    if (safe.is_none()) return root;
    return os_path().attr("join")(root, safe);
}

py::object cache_path(py::object cls, py::object table_name, py::object cache_dir, py::object namespace_) {
    require_str("table_name", table_name);
    require_place(cache_dir, namespace_);
    py::object specs = cls.attr("TABLE_SPECS");
    if (!specs.contains(table_name)) {
        // Built as a Python text: any str is a valid name to report, even
        // one that has no UTF-8 form (a file name read with surrogates).
        kv::raise(PyExc_KeyError, py::str("Unsupported metadata table: ") + table_name);
    }
    py::object folder = cls.attr("resolve_cache_dir")(cache_dir, namespace_);
    return os_path().attr("join")(folder, specs[table_name]["filename"]);
}

py::object ensure_cache_dir(py::object cls, py::object cache_dir, py::object namespace_) {
    require_place(cache_dir, namespace_);
    py::object resolved = cls.attr("resolve_cache_dir")(cache_dir, namespace_);
    os_mod().attr("makedirs")(resolved, py::arg("exist_ok") = true);
    return resolved;
}

// ---- storage, fetching and fallback -------------------------------------

py::object normalize_columns(py::object df) {
    py::object copy = df.attr("copy")();
    copy.attr("columns") = copy.attr("columns").attr("str").attr("upper")();
    py::object index = copy.attr("index");
    py::object name = index.attr("name");
    if (truthy(name)) index.attr("name") = name.attr("upper")();
    return copy;
}

// The stored copy is what serves while the database is down, so it is
// never truncated in place: it is replaced only once the new one is fully
// written.
void write_replacing(py::object frame, py::object path) {
    kv::write_replacing(path, [&](py::handle tmp) { frame.attr("to_parquet")(tmp, py::arg("index") = false); });
}

py::object save_table(py::object cls, py::object table_name, py::object df, py::object cache_dir,
                      py::object namespace_) {
    require_str("table_name", table_name);
    require_place(cache_dir, namespace_);
    cls.attr("ensure_cache_dir")(cache_dir, namespace_);
    py::object normalized = cls.attr("normalize_columns")(df);
    py::object path = cls.attr("cache_path")(table_name, cache_dir, namespace_);
    write_replacing(normalized, path);
    return path;
}

py::object load_table(py::object cls, py::object table_name, py::object cache_dir, py::object namespace_) {
    require_str("table_name", table_name);
    require_place(cache_dir, namespace_);
    py::object path = cls.attr("cache_path")(table_name, cache_dir, namespace_);
    if (!truthy(os_path().attr("exists")(path))) kv::raise(PyExc_FileNotFoundError, path);
    py::object frame = kv::global(MODULE, "pd").attr("read_parquet")(path);
    return cls.attr("normalize_columns")(frame);
}

py::object fetch_and_cache_table(py::object cls, py::object conn, py::object table_name, py::object cache_dir,
                                 py::object namespace_) {
    require_str("table_name", table_name);
    require_place(cache_dir, namespace_);
    py::object sql = cls.attr("TABLE_SPECS")[table_name]["sql"];
    py::object df = kv::global(MODULE, "pd").attr("read_sql")(sql, py::arg("con") = conn);
    if (!truthy(namespace_)) namespace_ = cls.attr("infer_namespace")(conn);
    cls.attr("save_table")(table_name, df, cache_dir, namespace_);
    return cls.attr("normalize_columns")(df);
}

py::object refresh_cache(py::object cls, py::object conn, py::object cache_dir, py::object tables,
                         py::object namespace_) {
    require_place(cache_dir, namespace_);
    // Always a list of our own: the caller's collection is read once, here,
    // and nothing done while fetching can change which tables are fetched.
    py::object source = truthy(tables) ? tables : cls.attr("TABLE_SPECS");
    py::list names = py::reinterpret_steal<py::list>(PySequence_List(source.ptr()));
    if (!names) throw py::error_already_set();
    if (!truthy(namespace_)) namespace_ = cls.attr("infer_namespace")(conn);
    py::dict result;
    for (py::handle name : names) result[name] = cls.attr("fetch_and_cache_table")(conn, name, cache_dir, namespace_);
    return result;
}

py::object get_table(py::object cls, py::object table_name, py::object conn, py::object cache_dir,
                     py::object refresh_flag, py::object namespace_) {
    require_str("table_name", table_name);
    require_place(cache_dir, namespace_);
    const bool refresh = truthy(refresh_flag);
    if (!truthy(namespace_)) namespace_ = cls.attr("infer_namespace")(conn);
    if (!conn.is_none()) {
        try {
            if (refresh) return cls.attr("fetch_and_cache_table")(conn, table_name, cache_dir, namespace_);
            py::object path = cls.attr("cache_path")(table_name, cache_dir, namespace_);
            if (!truthy(os_path().attr("exists")(path)))
                return cls.attr("fetch_and_cache_table")(conn, table_name, cache_dir, namespace_);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            kv::global(MODULE, "logger")
                .attr("warning")("lookup store refresh failed for %s: %s", table_name, e.value());
        }
    }
    return cls.attr("load_table")(table_name, cache_dir, namespace_);
}

py::object get_timeseries_info(py::object cls, py::object conn, py::object cache_dir, py::object refresh_flag,
                               py::object namespace_) {
    require_place(cache_dir, namespace_);
    py::bool_ refresh(truthy(refresh_flag));
    if (!truthy(namespace_)) namespace_ = cls.attr("infer_namespace")(conn);
    py::object get = cls.attr("get_table");
    py::object stations = get("stations", conn, cache_dir, refresh, namespace_);
    py::object points = get("points", conn, cache_dir, refresh, namespace_);
    py::object items = get("items", conn, cache_dir, refresh, namespace_);
    return py::make_tuple(stations, points, items);
}

py::dict table_specs() {
    const char *rows[][3] = {
        {"methods", "methods.parquet", "SELECT METHODID, METHODNAME FROM QZDATA.QZ_DICT_METHODS"},
        {"stations", "stations.parquet",
         "SELECT STATIONID, STATIONNAME, LONGITUDE, LATITUDE FROM QZDATA.QZ_DICT_STATIONS"},
        {"points", "points.parquet", "SELECT STATIONID, POINTID, POINTNAME FROM QZDATA.QZ_DICT_STATIONPOINTS"},
        {"items", "items.parquet", "SELECT ITEMID, ITEMNAME, UNIT FROM QZDATA.QZ_DICT_ITEMS"},
        {"stationitems", "stationitems.parquet", "SELECT STATIONID, ITEMID FROM QZDATA.QZ_DICT_STATIONITEMS"},
    };
    py::dict specs;
    for (auto &row : rows) {
        py::dict entry;
        entry["filename"] = row[1];
        entry["sql"] = row[2];
        specs[row[0]] = entry;
    }
    return specs;
}

}  // namespace

}  // namespace kv::lookup_store

KV_MODULE(lookup_store, m) {
    using namespace kv::lookup_store;
    auto typing = kv::module("typing");
    m.attr("os") = kv::module("os");
    m.attr("re") = kv::module("re");
    m.attr("logging") = kv::module("logging");
    m.attr("Iterable") = typing.attr("Iterable");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("pd") = kv::pandas();
    m.attr("logger") = m.attr("logging").attr("getLogger")("lookup_store");

    // The annotations are kept as texts; these names let typing resolve them.
    kv::Defaults names{{"Optional", m.attr("Optional")}, {"Iterable", m.attr("Iterable")}, {"pd", m.attr("pd")}};
    const std::string opt = "Optional[str]";
    const std::string cd = "cache_dir: '" + opt + "' = None";
    const std::string ns = "namespace: '" + opt + "' = None";

    py::object cls =
        kv::ClassBuilder(m, "LookupStore", DOC_CLASS)
            .attr("TABLE_SPECS", table_specs())
            .class_method("default_cache_dir", "cls", kv::named(default_cache_dir, "cls"), nullptr, names)
            .class_method("safe_namespace", "cls, " + ns, kv::named(safe_namespace, "cls", "namespace"), nullptr, names)
            .class_method("infer_namespace", "cls, conn=None", kv::named(infer_namespace, "cls", "conn"), nullptr,
                          names)
            .class_method("resolve_cache_dir", "cls, " + cd + ", " + ns,
                          kv::named(resolve_cache_dir, "cls", "cache_dir", "namespace"), nullptr, names)
            .class_method("cache_path", "cls, table_name: 'str', " + cd + ", " + ns,
                          kv::named(cache_path, "cls", "table_name", "cache_dir", "namespace"), nullptr, names)
            .class_method("ensure_cache_dir", "cls, " + cd + ", " + ns,
                          kv::named(ensure_cache_dir, "cls", "cache_dir", "namespace"), nullptr, names)
            .static_method("normalize_columns", "df: 'pd.DataFrame'", kv::named(normalize_columns, "df"), nullptr,
                           names)
            .class_method("save_table", "cls, table_name: 'str', df: 'pd.DataFrame', " + cd + ", " + ns,
                          kv::named(save_table, "cls", "table_name", "df", "cache_dir", "namespace"), nullptr, names)
            .class_method("load_table", "cls, table_name: 'str', " + cd + ", " + ns,
                          kv::named(load_table, "cls", "table_name", "cache_dir", "namespace"), nullptr, names)
            .class_method("fetch_and_cache_table", "cls, conn, table_name: 'str', " + cd + ", " + ns,
                          kv::named(fetch_and_cache_table, "cls", "conn", "table_name", "cache_dir", "namespace"),
                          nullptr, names)
            .class_method("refresh_cache", "cls, conn, " + cd + ", tables: 'Optional[Iterable[str]]' = None, " + ns,
                          kv::named(refresh_cache, "cls", "conn", "cache_dir", "tables", "namespace"), nullptr, names)
            .class_method("get_table", "cls, table_name: 'str', conn=None, " + cd + ", refresh: 'bool' = False, " + ns,
                          kv::named(get_table, "cls", "table_name", "conn", "cache_dir", "refresh", "namespace"),
                          nullptr, names)
            .class_method("get_timeseries_info", "cls, conn=None, " + cd + ", refresh: 'bool' = False, " + ns,
                          kv::named(get_timeseries_info, "cls", "conn", "cache_dir", "refresh", "namespace"), nullptr,
                          names)
            .finish();

    const char *returns[][2] = {
        {"default_cache_dir", "str"},
        {"safe_namespace", "Optional[str]"},
        {"infer_namespace", "Optional[str]"},
        {"resolve_cache_dir", "str"},
        {"cache_path", "str"},
        {"ensure_cache_dir", "str"},
        {"normalize_columns", "pd.DataFrame"},
        {"save_table", "str"},
        {"load_table", "pd.DataFrame"},
        {"fetch_and_cache_table", "pd.DataFrame"},
        {"refresh_cache", "dict"},
        {"get_table", "pd.DataFrame"},
    };
    py::object members = cls.attr("__dict__");
    for (auto &r : returns) members[py::str(r[0])].attr("__func__").attr("__annotations__")["return"] = r[1];
}
