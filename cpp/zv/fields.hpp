// zv fields: reading objects the way Python source does where the C API has
// no single call for it: an instance's own field, and unpacking a pair.
#pragma once

#include "zv/zv.hpp"

#include <array>

#include <string>
#include <utility>

namespace zv {

namespace detail {
// The entry `name` of obj's instance dict, borrowed, or null.
inline py::handle dict_item(py::handle obj, py::handle name) {
    py::handle v = instance_dict_get(obj, name);
    if (!v && PyErr_Occurred()) throw_error();
    return v;
}
}  // namespace detail

// obj.name where the standard attribute look-up takes it from the instance
// dict: the class's look-up is the standard one (a __getattr__ hook is asked
// only when it misses), no data descriptor of that name is on the class (the
// look-up asks those first) and the dict holds the name.  Borrowed from the
// dict; null where only the full look-up can answer.  Read afresh: a value
// cached takes watched_dict_answer.
inline py::handle dict_answer(py::handle obj, py::handle name) {
    if (detail::dict_entry(Py_TYPE(obj.ptr()), name.ptr()) == detail::DictEntry::passed_over) return py::handle();
    return detail::dict_item(obj, name);
}

// dict_answer for a value cached under `stamp`, which it names obj's class
// (watch_class) and obj (watch_instance) in before it reads them.  Taken
// only where those two alone decide that the dict answers first: no class
// of obj's mro has the name, or what it has is of an immutable class, no
// module and no data descriptor.  An attribute of a mutable class would make
// the answer depend on that class too (it may gain __set__, or the attribute
// be given another class by assigning its __class__, as a module may be),
// which nothing watches: the interpreter's inline attribute caches decline
// such an attribute too.  The class and the dict are taken only as the
// stamp takes them (an mro of the class's own bases, keys that are all
// exact str).  Null where the value must not be cached; the caller then
// reads it afresh.
inline py::handle watched_dict_answer(Stamp& stamp, py::handle obj, py::handle name) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (!stamp.watch_class(reinterpret_cast<PyObject*>(type)) || !stamp.watch_instance(obj) ||
        detail::dict_entry(type, name.ptr()) != detail::DictEntry::decided_by_class)
        return py::handle();
    return detail::dict_item(obj, name);
}

// self.name for a field the instance keeps in its own __dict__: taken from
// the dict where the look-up would take it from there (dict_answer), without
// raising on a hit; otherwise the full attribute look-up, which also raises
// the interpreter's AttributeError.
inline py::object own_attr(py::handle self, py::handle name) {
    if (py::handle v = dict_answer(self, name)) return borrow(v.ptr());
    return steal(PyObject_GetAttr(self.ptr(), name.ptr()));
}

// cls.name for a class attribute that is not a descriptor, on a
// class whose metaclass is `type`: read from the class and its bases, as the
// look-up on the class finds it.  A name that `type` itself has, a descriptor
// or another metaclass take the full attribute look-up.
inline py::object class_field(py::handle cls, py::handle name) {
    if (Py_IS_TYPE(cls.ptr(), &PyType_Type) && PyUnicode_CheckExact(name.ptr())) {
        PyObject* v = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());  // borrowed
        if (v && !Py_TYPE(v)->tp_descr_get && type_lacks(name)) return borrow(v);
    }
    return steal(PyObject_GetAttr(cls.ptr(), name.ptr()));
}

// module.name for a module (not a subclass of the module type) that binds
// `name` and a name that the module type has no attribute of: the module
// dict's entry.  Otherwise the full attribute look-up.
inline py::object module_field(py::handle module, py::handle name) {
    if (PyModule_CheckExact(module.ptr()) && PyUnicode_CheckExact(name.ptr())) {
        PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name.ptr());  // borrowed
        if (v && !_PyType_Lookup(&PyModule_Type, name.ptr())) return borrow(v);
        if (PyErr_Occurred()) throw_error();
    }
    return steal(PyObject_GetAttr(module.ptr(), name.ptr()));
}

// Whether an instance of `cls` may be made without running its __init__:
// `cls` is exactly `expected`, sets attributes the generic way and still holds
// `own_init` as its own __init__.  The caller then sets every field __init__
// would, in __init__'s order, so the instance dict comes out the same.
inline bool keeps_own_init(py::handle cls, py::handle expected, py::handle own_init) {
    static py::handle k_init = intern("__init__");
    if (cls.ptr() != expected.ptr()) return false;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (type->tp_setattro != PyObject_GenericSetAttr) return false;
    PyObject* init = PyDict_GetItemWithError(type->tp_dict, k_init.ptr());
    if (!init && PyErr_Occurred()) throw_error();
    return init == own_init.ptr();
}

// The __init__(self) of a record class: every field of `names` (a table
// that lives for the process) set to None, in order.
template <size_t N>
Body none_fields_init(const char* const (&names)[N]) {
    std::array<py::handle, N> interned;  // interned strings live for the process
    for (size_t i = 0; i < N; ++i) interned[i] = intern(names[i]);
    return [interned](const Call& c) {
        for (py::handle name : interned)
            if (PyObject_SetAttr(c[0].ptr(), name.ptr(), Py_None) < 0) throw_error();
        return py::none();
    };
}

// `first, second = item`, failing as the unpacking statement does.
inline std::pair<py::object, py::object> unpack_pair(py::handle item) {
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return {borrow(PyTuple_GET_ITEM(item.ptr(), 0)), borrow(PyTuple_GET_ITEM(item.ptr(), 1))};
    PyObject* it = PyObject_GetIter(item.ptr());
    if (!it) {
        // Only a type that is not iterable at all gets the statement's message.
        PyTypeObject* type = Py_TYPE(item.ptr());
        if (!PyErr_ExceptionMatches(PyExc_TypeError) || type->tp_iter || PySequence_Check(item.ptr())) throw_error();
        PyErr_Clear();
        raise(PyExc_TypeError,
              std::string("cannot unpack non-iterable ") + Py_TYPE(item.ptr())->tp_name + " object");
    }
    py::object iter = steal(it);
    py::object values[3];
    int got = 0;
    for (; got < 3; ++got) {
        PyObject* v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw_error();
            break;
        }
        values[got] = steal(v);
    }
    if (got < 2)
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    if (got > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {std::move(values[0]), std::move(values[1])};
}

}  // namespace zv
