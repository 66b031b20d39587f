// Raising and catching Python exceptions from C++ with the interpreter's rules.
#include "zv/zv.hpp"

#include <cstring>
#include <new>
#include <unordered_map>

namespace zv {

py::handle intern(const char* s) {
    // The map holds a reference to each string it keeps (never released),
    // so a cached name stays alive whether or not interned strings are
    // immortal.  It is keyed by address, so a hit is checked against the
    // text: the address of a freed buffer may come back holding another name.
    static auto* cache = new std::unordered_map<const char*, PyObject*>();
    auto it = cache->find(s);
    if (it != cache->end()) {
        const char* text = PyUnicode_AsUTF8(it->second);
        if (text && std::strcmp(text, s) == 0) return it->second;
        PyErr_Clear();
    }
    PyObject* str = PyUnicode_InternFromString(s);
    if (!str) throw_error();
    (*cache)[s] = str;  // a replaced entry keeps its reference: callers may hold it
    return str;
}

py::object import(const char* module, const char* name) {
    py::object mod = py::reinterpret_steal<py::object>(PyImport_ImportModule(module));
    if (!mod) throw_error();
    if (!name) return mod;
    return mod.attr(name);
}

void throw_error() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw py::error_already_set();
}

void raise(py::handle exc_type, const std::string& message) {
    py::str text(message);
    PyErr_SetObject(exc_type.ptr(), text.ptr());
    throw py::error_already_set();
}

void raise(py::handle exc) {
    if (PyExceptionClass_Check(exc.ptr())) {
        PyErr_SetNone(exc.ptr());
    } else if (PyExceptionInstance_Check(exc.ptr())) {
        // PyErr_SetObject chains the handled exception and keeps exc.__traceback__.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw py::error_already_set();
}

namespace {

void require_exception(py::handle exc) {
    if (!PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw py::error_already_set();
    }
}

}  // namespace

void reraise(py::handle exc) {
    require_exception(exc);
    PyErr_SetRaisedException(py::reinterpret_borrow<py::object>(exc).release().ptr());
    throw py::error_already_set();
}

// The scope saves and restores the innermost handled-exception entry itself
// (that of a running generator, say), not the first set one below it, as
// entering and leaving an `except` block does.
Handling::Handling(py::handle exc) : previous_(nullptr) {
    if (!exc.is_none()) require_exception(exc);
    previous_ = Py_XNewRef(PyThreadState_Get()->exc_info->exc_value);
    PyErr_SetHandledException(exc.ptr());
}

Handling::~Handling() { Py_XSETREF(PyThreadState_Get()->exc_info->exc_value, previous_); }

void set_error_from_cpp_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        // A C++ failure the module did not turn into a Python error: a bug.
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

py::object fetch_error() { return py::reinterpret_steal<py::object>(PyErr_GetRaisedException()); }

py::object lookup_global(py::handle globals, py::handle name) {
    PyObject* value = PyDict_GetItemWithError(globals.ptr(), name.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw_error();
}

}  // namespace zv
