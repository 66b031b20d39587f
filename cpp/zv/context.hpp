// zv::with: the `with` statement over any context manager.
#pragma once

#include "zv/zv.hpp"

#include <string>

namespace zv {

// with manager as value: return body(value)
//
// __enter__ and __exit__ are looked up on the manager's type, as the statement
// does.  When body raises, __exit__ runs while that exception is handled and
// gets its type, value and traceback; a true result suppresses it (and with()
// returns None), otherwise the exception goes on unchanged.  A normal exit
// calls __exit__(None, None, None).
template <class Body>
py::object with(py::handle manager, Body&& body) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr()));
    py::object enter = py::reinterpret_steal<py::object>(PyObject_GetAttrString(type.ptr(), "__enter__"));
    py::object exit = enter ? py::reinterpret_steal<py::object>(PyObject_GetAttrString(type.ptr(), "__exit__"))
                            : py::object();
    if (!enter || !exit) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("'") + Py_TYPE(manager.ptr())->tp_name +
                                   "' object does not support the context manager protocol");
    }
    py::object value = enter(manager);
    // Any C++ exception of the body becomes the Python error it stands for.
    PyObject* result = guarded([&]() -> PyObject* { return py::object(body(value)).release().ptr(); });
    if (result) {
        py::object kept = py::reinterpret_steal<py::object>(result);
        exit(manager, py::none(), py::none(), py::none());
        return kept;
    }
    py::object exc = fetch_error();
    py::object suppress;
    {
        Handling scope(exc);
        py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(exc.ptr()));
        suppress = exit(manager, py::type::handle_of(exc), exc, tb ? tb : py::none());
    }
    int suppressed = PyObject_IsTrue(suppress.ptr());
    if (suppressed < 0) throw_error();
    if (!suppressed) reraise(exc);
    return py::none();
}

}  // namespace zv
