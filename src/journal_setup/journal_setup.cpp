// Logging set-up of the package, run once when the module is first imported:
// the per-user log folder, the root logger (console and "app.log") unless the
// host configured logging first, and the three package loggers at INFO.
#include <pybind11/pybind11.h>

#include "kv/globals.h"
#include "kv/module.h"
#include "kv/pyops.h"

namespace py = pybind11;

namespace kv::journal_setup {

namespace {

constexpr const char *RECORD_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s";
constexpr const char *DATE_FORMAT = "%Y-%m-%d %H:%M:%S";

}  // namespace

}  // namespace kv::journal_setup

KV_MODULE(journal_setup, m) {
    using namespace kv::journal_setup;
    auto logging = kv::module("logging");
    auto pathlib = kv::module("pathlib");
    auto os = kv::module("os");
    auto Path = pathlib.attr("Path");

    py::object log_dir;
    // os.name == "nt", as the interpreter compares: a replaced os.name of
    // any type is compared, never taken for a text.
    if (kv::equals(os.attr("name"), "nt")) {
        // The default is built first in every case; an empty LOCALAPPDATA
        // is used as it stands (a folder relative to the working directory).
        py::object fallback = Path.attr("home")().attr("joinpath")("AppData/Local");
        py::object base = os.attr("getenv")("LOCALAPPDATA", fallback);
        log_dir = Path(base).attr("joinpath")("kelvoreq", "logs");
    } else {
        log_dir = Path.attr("home")().attr("joinpath")(".local", "share", "kelvoreq", "logs");
    }
    log_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object log_file = log_dir.attr("joinpath")("app.log");

    py::object file_handler = logging.attr("FileHandler")(log_file);
    py::object console_handler = logging.attr("StreamHandler")();
    py::list handlers;
    handlers.append(file_handler);
    handlers.append(console_handler);
    // Not forced: a host that configured the root logger first keeps it.
    logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"), py::arg("format") = RECORD_FORMAT,
                                py::arg("datefmt") = DATE_FORMAT, py::arg("handlers") = handlers);
    // "app.log" exists either way; an unattached handler keeps nothing open.
    py::list root_handlers = logging.attr("getLogger")().attr("handlers");
    if (!root_handlers.contains(file_handler)) file_handler.attr("close")();

    m.attr("logging") = logging;
    m.attr("Path") = Path;
    m.attr("os") = os;
    m.attr("log_dir") = log_dir;
    m.attr("log_file") = log_file;
    for (const char *name : {"plotting", "fetching", "cleaning"}) {
        py::object logger = logging.attr("getLogger")(name);
        logger.attr("setLevel")(logging.attr("INFO"));
        m.attr((std::string(name) + "_logger").c_str()) = logger;
    }
}
