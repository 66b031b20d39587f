// zenvora.utils.import_tools: import a module by name, logging a failure
// before it goes on to the caller.
#include "zv/import_from.hpp"
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

// Printed on the line above and the line below each failure message, so the message stands out in
// the log.
constexpr const char* kRule = "******************************";
constexpr const char* kTemplate = "Mod Import Error: {}, error: {}";

zv::ModuleGlobals global;

// Imports the module named by the first argument through importlib.import_module. On any Exception
// it writes three error lines to system_log and then re-raises the same exception, so the caller
// still sees the failure.
py::object import_mod(const zv::Call& c) {
    py::handle mod_name = c[0];
    return zv::try_except(
        [&]() -> py::object { return zv::import("importlib", "import_module")(mod_name); }, PyExc_Exception,
        [&](py::handle exc) -> py::object {
            static auto k_error = zv::intern("error");
            py::object error = global("system_log").attr(k_error);
            error(kRule);
            error(kTemplate, mod_name, exc);
            error(kRule);
            zv::reraise(exc);
        });
}

}  // namespace

PYBIND11_MODULE(import_tools, m) {
    zv::init();
    global.bind(m);
    zv::from_import(m, "zenvora.utils.logger", {"system_log"});
    zv::def(m, "import_mod", {zv::arg("mod_name")}, import_mod);
}
