#include "kv/logging.h"

#include "kv/globals.h"
#include "kv/pyops.h"

namespace kv {

namespace {

const char *method_of(Level level) {
    switch (level) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warning: return "warning";
        case Level::error: return "error";
    }
    return "info";
}

int number_of(Level level) {
    switch (level) {
        case Level::debug: return 10;
        case Level::info: return 20;
        case Level::warning: return 30;
        case Level::error: return 40;
    }
    return 20;
}

}  // namespace

void log(py::handle logger, Level level, const std::string &message) {
    logger.attr(method_of(level))(py::str(message));
}

void log_via(const char *module_name, Level level, const std::string &message) {
    log(global(module_name, "logger"), level, message);
}

bool enabled(const char *module_name, Level level) {
    // The answer's truth as `if` takes it: an error of its __bool__ is raised as it is.
    return truthy(global(module_name, "logger").attr("isEnabledFor")(number_of(level)));
}

}  // namespace kv
