// QZAD tables: a pandas table as an Arrow table whose schema metadata names
// the format and carries the caller's metadata as JSON, written as Parquet
// (a QZAD file) or Feather.  Whole-table work only: the conversion and the
// writers of the Arrow library do every per-sample step.
#include <pybind11/pybind11.h>

#include <string>

#include "kv/errors.h"
#include "kv/files.h"
#include "kv/globals.h"
#include "kv/logging.h"
#include "kv/module.h"
#include "kv/pyfunc.h"
#include "kv/pyops.h"

namespace py = pybind11;

namespace kv::qzad_export {

namespace {

constexpr const char *MODULE = "kelvoreq.export";

constexpr const char *DOC_TO_QZAD = R"(将带有元数据的 Pandas DataFrame 转换为 QZAD (Voredazo Arrow Data) 格式。

Args:
    df (pd.DataFrame): 包含监测数据的 DataFrame。
    metadata (dict, optional): 附加的元数据字典。

Returns:
    pa.Table: 包含数据和元数据的 Arrow Table (QZAD 格式)。
)";

constexpr const char *DOC_EXPORT_QZAD = R"(将数据导出为 QZAD 格式 (基于 Parquet 存储)。

Args:
    df (pd.DataFrame): 数据。
    file_path (str): 保存路径。
    metadata (dict, optional): 元数据。
)";

constexpr const char *DOC_EXPORT_FEATHER = R"(将数据导出为 Feather 格式，包含元数据。)";

py::object build_qzad(py::object df, py::object metadata) {
    py::object pa = kv::global(MODULE, "pa");
    py::object json = kv::global(MODULE, "json");

    py::object table = pa.attr("Table").attr("from_pandas")(df);

    py::dict qzad_base_meta;
    qzad_base_meta["format_name"] = py::bytes("QZAD");
    qzad_base_meta["format_version"] = py::bytes("1.0.0");
    if (!metadata.is_none() && truthy(metadata)) {
        // Iterated as the caller's mapping iterates; a value the encoder
        // refuses stops the conversion with the encoder's own error.
        for (py::handle item : metadata.attr("items")()) {
            py::object key = kv::owned(PySequence_GetItem(item.ptr(), 0));
            py::object value = kv::owned(PySequence_GetItem(item.ptr(), 1));
            qzad_base_meta[key] = json.attr("dumps")(value).attr("encode")("utf-8");
        }
    }

    py::object existing = table.attr("schema").attr("metadata");
    py::dict merged = existing.is_none() ? py::dict() : py::dict(existing);
    for (auto [key, value] : qzad_base_meta) {
        // The conversion's own entries have byte-string keys; a caller key
        // spelled like one of them replaces it instead of leaving the table
        // with two entries of one name.
        if (PyUnicode_Check(key.ptr())) {
            py::object raw = py::reinterpret_borrow<py::object>(key).attr("encode")("utf-8");
            if (merged.contains(raw) && PyDict_DelItem(merged.ptr(), raw.ptr()) < 0) throw py::error_already_set();
        }
        merged[key] = value;
    }
    return table.attr("replace_schema_metadata")(merged);
}

py::object to_qzad(py::object df, py::object metadata) {
    try {
        return build_qzad(std::move(df), std::move(metadata));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        kv::log_via(MODULE, kv::Level::error, py::str("转换 Arrow Table 失败: {}").format(e.value()));
        throw;
    }
}

py::object export_qzad(py::object df, py::object file_path, py::object metadata) {
    py::object table = kv::global(MODULE, "to_qzad")(df, metadata);
    py::object pq = kv::global(MODULE, "pq");
    kv::write_replacing(file_path, [&](py::handle target) { pq.attr("write_table")(table, target); });
    kv::log_via(MODULE, kv::Level::info, py::str("数据已导出至 {} (QZAD 格式)").format(file_path));
    return py::none();
}

py::object export_to_feather(py::object df, py::object file_path, py::object metadata) {
    py::object table = kv::global(MODULE, "to_qzad")(df, metadata);
    py::object feather = kv::module("pyarrow.feather");
    kv::write_replacing(file_path, [&](py::handle target) { feather.attr("write_feather")(table, target); });
    kv::log_via(MODULE, kv::Level::info, py::str("数据已导出至 {}").format(file_path));
    return py::none();
}

py::object choose_logger() {
    py::object journal;
    try {
        journal = kv::module("kelvoreq.journal_setup");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return kv::module("logging").attr("getLogger")("export");
    }
    // A journal module without the name counts as a failed import too.
    if (!kv::has_attr(journal, "fetching_logger")) return kv::module("logging").attr("getLogger")("export");
    return journal.attr("fetching_logger");
}

}  // namespace

}  // namespace kv::qzad_export

KV_MODULE(export, m) {
    using namespace kv::qzad_export;
    m.attr("pd") = kv::pandas();
    m.attr("pa") = kv::module("pyarrow");
    m.attr("pq") = kv::module("pyarrow.parquet");
    m.attr("json") = kv::module("json");
    m.attr("logger") = choose_logger();

    kv::def_function(m, "to_qzad", "df, metadata=None", kv::named(to_qzad, "df", "metadata"), DOC_TO_QZAD);
    kv::def_function(m, "export_qzad", "df, file_path, metadata=None",
                     kv::named(export_qzad, "df", "file_path", "metadata"), DOC_EXPORT_QZAD);
    kv::def_function(m, "export_to_feather", "df, file_path, metadata=None",
                     kv::named(export_to_feather, "df", "file_path", "metadata"), DOC_EXPORT_FEATHER);
}
