// zv::import_from: `from module import name`, failing as the interpreter does.
#pragma once

#include "zv/zv.hpp"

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

}  // namespace zv
