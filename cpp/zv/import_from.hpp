// zv::import_from: `from module import name`, failing as the interpreter
// does; import_module and from_import: the import statements of a module
// body, binding what they import in the module.
#pragma once

#include "zv/zv.hpp"

#include <initializer_list>
#include <string>

namespace zv {

// Imports `module` and returns its attribute `name`, or the submodule
// `module.name` already in sys.modules.  A missing name raises ImportError
// "cannot import name ..." (not AttributeError), as the statement does.
inline py::object import_from(const char* module, const char* name) {
    py::object mod = import(module);
    if (PyObject* value = PyObject_GetAttrString(mod.ptr(), name)) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();

    py::str full(std::string(module) + "." + name);
    if (PyObject* sub = PyImport_GetModule(full.ptr())) return py::reinterpret_steal<py::object>(sub);
    if (PyErr_Occurred()) throw_error();

    py::str pkg(module);
    py::str attr(name);
    py::object path = py::reinterpret_steal<py::object>(PyObject_GetAttrString(mod.ptr(), "__file__"));
    if (!path) PyErr_Clear();
    bool located = path && PyUnicode_Check(path.ptr());
    py::object msg = py::reinterpret_steal<py::object>(
        located ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", attr.ptr(), pkg.ptr(), path.ptr())
                : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", attr.ptr(), pkg.ptr()));
    if (!msg) throw_error();
    PyErr_SetImportError(msg.ptr(), pkg.ptr(), located ? path.ptr() : nullptr);
    throw_error();
}

// A name a module body imports, and the name it binds: "name", or
// {"name", "alias"} for `name as alias`.
struct ImportedName {
    ImportedName(const char* name) : name(name), as(name) {}
    ImportedName(const char* name, const char* as) : name(name), as(as) {}
    const char* name;
    const char* as;
};

// `import module as as` (module alone for a name without dots): m.as is the
// module itself, also for a dotted name.
inline void import_module(py::module_& m, const char* module, const char* as = nullptr) {
    py::object mod = import(module);
    if (PyObject_SetAttrString(m.ptr(), as ? as : module, mod.ptr()) < 0) throw_error();
}

// `from module import a, b as c, ...` in the body of m: each name bound in
// order, a failed one raising the statement's ImportError.
inline void from_import(py::module_& m, const char* module, std::initializer_list<ImportedName> names) {
    for (const ImportedName& n : names)
        if (PyObject_SetAttrString(m.ptr(), n.as, import_from(module, n.name).ptr()) < 0) throw_error();
}

}  // namespace zv
