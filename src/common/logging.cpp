/*
 * Forwards a message to a Python logger by calling the logger's method named after the level;
 * log_via uses the `logger` global of the named module.
 */
#include "kv/logging.h"

#include "kv/globals.h"

namespace kv {

namespace {

const char *method_of(Level level) {
    switch (level) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warning: return "warning";
        case Level::error: return "error";
    }
    // Reached only for a value outside the four enumerators, which is then logged at info.
    return "info";
}

}  // namespace

void log(py::handle logger, Level level, const std::string &message) {
    logger.attr(method_of(level))(py::str(message));
}

void log_via(const char *module_name, Level level, const std::string &message) {
    log(global(module_name, "logger"), level, message);
}

void log_via(const char *module_name, Level level, py::handle message) {
    global(module_name, "logger").attr(method_of(level))(message);
}

}  // namespace kv
