// zv::with: the `with` statement over any context manager.
#pragma once

#include "zv/zv.hpp"

#include <string>

namespace zv {

namespace detail {
// The special method `name` of obj, looked up on its type and bound to obj
// (any descriptor), as the interpreter looks them up; empty when absent.
inline py::object lookup_special(py::handle obj, const char* name) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    PyObject* attr = _PyType_Lookup(type, intern(name).ptr());
    if (!attr) return py::object();
    py::object hold = borrow(attr);
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    if (!get) return hold;
    return steal(get(attr, obj.ptr(), reinterpret_cast<PyObject*>(type)));
}
}  // namespace detail

// with manager as value: return body(value)
//
// __enter__ and __exit__ are looked up on the manager's type and bound to it,
// as the statement does.  When body raises, __exit__ runs while that
// exception is handled and gets its type, value and traceback; a true result
// suppresses it (and with() returns None), otherwise the exception goes on
// unchanged.  A normal exit calls __exit__(None, None, None).
template <class Body>
py::object with(py::handle manager, Body&& body) {
    const std::string protocol =
        std::string("'") + Py_TYPE(manager.ptr())->tp_name + "' object does not support the context manager protocol";
    py::object enter = detail::lookup_special(manager, "__enter__");
    if (!enter) raise(PyExc_TypeError, protocol);
    py::object exit = detail::lookup_special(manager, "__exit__");
    if (!exit) raise(PyExc_TypeError, protocol + " (missed __exit__ method)");
    py::object value = enter();
    // Any C++ exception of the body becomes the Python error it represents.
    PyObject* result = guarded([&]() -> PyObject* { return py::object(body(value)).release().ptr(); });
    if (result) {
        py::object kept = py::reinterpret_steal<py::object>(result);
        exit(py::none(), py::none(), py::none());
        return kept;
    }
    py::object exc = fetch_error();
    py::object suppress;
    {
        Handling scope(exc);
        py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(exc.ptr()));
        suppress = exit(py::type::handle_of(exc), exc, tb ? tb : py::none());
    }
    int suppressed = PyObject_IsTrue(suppress.ptr());
    if (suppressed < 0) throw_error();
    if (!suppressed) reraise(exc);
    return py::none();
}

}  // namespace zv
