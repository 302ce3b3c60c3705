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

// Whether that logger would emit a record of `level`: a caller checks it
// before building a costly DEBUG text.
bool enabled(const char *module_name, Level level);

}  // namespace kv
