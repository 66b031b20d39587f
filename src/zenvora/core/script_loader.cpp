// zenvora.core.script_loader: the strategy loaders (a source file, a source
// string, or functions that already exist).
#include "zv/context.hpp"
#include "zv/import_from.hpp"
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

// The name every source string is compiled under.
constexpr const char* kSourceName = "strategy.py";

// The module namespace, looked up at call time as a Python module body would.
zv::ModuleGlobals global;

void set_field(py::handle self, const char* name, py::handle value) {
    if (PyObject_SetAttrString(self.ptr(), name, value.ptr()) < 0) zv::throw_error();
}

// The text, or in safe mode the syntax tree the checker passed, compiled and
// run into scope under `name`.
py::object compile_source(py::handle text, py::handle name, py::handle scope,
                          py::handle safe_mode) {
    py::object source = py::reinterpret_borrow<py::object>(text);
    if (zv::truthy(safe_mode)) source = global("ast_parse")(text, safe_mode);
    return global("compile_strategy")(source, name, scope);
}

// The text without a leading byte-order mark, which editors write at the head
// of UTF-8 files and which the compiler refuses in decoded text.
py::object without_bom(py::object text) {
    if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > 0 &&
        PyUnicode_READ_CHAR(text.ptr(), 0) == 0xFEFF) {
        PyObject* rest = PyUnicode_Substring(text.ptr(), 1, PyUnicode_GET_LENGTH(text.ptr()));
        if (!rest) zv::throw_error();
        return py::reinterpret_steal<py::object>(rest);
    }
    return text;
}

py::object file_load(const zv::Call& c) {
    static auto k_read = zv::intern("read");
    py::handle self = c[0], scope = c[1], safe_mode = c[2];
    py::object path = self.attr("_strategy_file_path");
    py::dict kwargs;
    kwargs["encoding"] = "utf-8";
    py::object stream = global("codecs").attr("open")(path, **kwargs);
    // Read whole and closed before the checker or the compiler sees the text.
    py::object text = zv::with(stream, [](py::handle f) { return f.attr(k_read)(); });
    return compile_source(without_bom(text), path, scope, safe_mode);
}

py::object source_load(const zv::Call& c) {
    py::handle self = c[0], scope = c[1], safe_mode = c[2];
    return compile_source(self.attr("_code"), py::str(kSourceName), scope, safe_mode);
}

// Every function sees the entries of scope in its module's namespace.
py::object funcs_load(const zv::Call& c) {
    static auto k_globals = zv::intern("__globals__");
    static auto k_update = zv::intern("update");
    py::handle self = c[0], scope = c[1];
    py::object user_funcs = self.attr("_user_funcs");
    py::object values = global("six").attr("itervalues")(user_funcs);
    for (py::handle func : values) func.attr(k_globals).attr(k_update)(scope);
    return user_funcs;
}

py::object build_loader(py::module_& m, const char* name, const char* param, const char* field,
                        py::object (*load)(const zv::Call&)) {
    zv::ClassBuilder cls(m, name, py::make_tuple(global("AbstractScriptLoader")));
    cls.def("__init__", {zv::arg("self"), zv::arg(param)},
            [field](const zv::Call& c) {
                set_field(c[0], field, c[1]);
                return py::none();
            })
        .def("load", {zv::arg("self"), zv::arg("scope"), zv::arg("safe_mode", py::bool_(false))},
             load);
    return cls.build();
}

}  // namespace

PYBIND11_MODULE(script_loader, m) {
    zv::init();
    global.bind(m);
    zv::import_module(m, "six");
    zv::import_module(m, "codecs");
    zv::from_import(m, "zenvora.interface", {"AbstractScriptLoader"});
    zv::from_import(m, "zenvora.utils.loader_support", {"compile_strategy"});
    zv::from_import(m, "zenvora.utils.transformer", {"ast_parse"});

    build_loader(m, "FileScriptLoader", "strategy_file_path", "_strategy_file_path", file_load);
    build_loader(m, "SourceCodeScriptLoader", "code", "_code", source_load);
    build_loader(m, "UserFuncScriptLoader", "user_funcs", "_user_funcs", funcs_load);
}
