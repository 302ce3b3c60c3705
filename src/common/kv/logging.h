// Records of the package's loggers.  Each module logs through its global
// `logger` (a logger of journal_setup), read at call time, with one finished
// text per record: the texts come from Python's str of the values they
// name, never from C++ formatting.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kv {

namespace py = pybind11;

enum class Level { debug, info, warning, error };

// One record through the logger object given.
void log(py::handle logger, Level level, const std::string &message);

// Logs through the `logger` global of module `module_name`, read now.
void log_via(const char *module_name, Level level, const std::string &message);
// The same for a text made by Python (a str of its values).
void log_via(const char *module_name, Level level, py::handle message);

}  // namespace kv
