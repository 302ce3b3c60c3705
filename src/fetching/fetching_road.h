// Helpers shared by the sources of the fetching module.
#pragma once

#include <pybind11/pybind11.h>

namespace kv::fetching {

namespace py = pybind11;

inline constexpr const char *MODULE = "kelvoreq.fetching";

// pandas read_sql through the caller's connection; `params` None: none sent.
py::object read_sql(py::handle sql, py::handle conn, py::handle params);
void columns_lower(py::handle df);
void columns_upper(py::handle df);
// The rows of a table listing whose "table_name" is not a device table.
py::object without_dev_tables(py::object frame);

// DataFetcher (data fetch, log fetch, QZAD export of fetched data).
void define_data_fetcher(py::module_ &m);
// The compatibility entry points, the cache forwarders and the presets
// (after conn_to_Oracle, in this order).
void define_entry_points(py::module_ &m);

}  // namespace kv::fetching
