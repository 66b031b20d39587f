// zv ops: attribute access, calls, comparisons and iteration over the C API,
// each failing with the interpreter's own error (thrown as a C++ exception).
#pragma once

#include "zv/zv.hpp"

namespace zv {

// getattr(obj, name)
inline py::object get_attr(py::handle obj, py::handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }
inline py::object get_attr(py::handle obj, const char* name) { return get_attr(obj, intern(name)); }

// setattr(obj, name, value)
inline void set_attr(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw_error();
}
inline void set_attr(py::handle obj, const char* name, py::handle value) { set_attr(obj, intern(name), value); }

// obj.name(*args), the method looked up as attribute access does.  The
// offset flag lets the call reuse argv[0] (never argv[-1]) for a bound method.
template <class... Args>
py::object call_method(py::handle obj, py::handle name, Args... args) {
    PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name.ptr(), argv, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}
template <class... Args>
py::object call_method(py::handle obj, const char* name, Args... args) {
    return call_method(obj, intern(name), args...);
}

// fn(*args), through vectorcall.
template <class... Args>
py::object call(py::handle fn, Args... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(fn.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// key in container
inline bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

// `a op b` taken by truth, without the identity shortcut of
// PyObject_RichCompareBool (so NaN != NaN, and __eq__ always runs).
inline bool compare(py::handle a, py::handle b, int op) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

// Whether obj's class keeps object's own comparison: `obj == other` and
// `obj != other`, for an `other` whose class keeps it too, are then identity
// tests that run no code, whichever side answers.
inline bool compares_by_identity(py::handle obj) {
    return Py_TYPE(obj.ptr())->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// next(it): StopIteration when exhausted, TypeError for a non-iterator.
inline py::object next(py::handle it) {
    if (!PyIter_Check(it.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it.ptr())->tp_name);
        throw_error();
    }
    if (PyObject* value = PyIter_Next(it.ptr())) return steal(value);
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    throw_error();
}

// An id sequence held by a class in attribute `attr` (its own or inherited):
// the next value drawn from it.  When the draw fails with an Exception (no
// iterator yet, exhausted, not an iterator), a fresh iterator from
// make_iterator() is stored on `cls` itself and drawn from once; that second
// draw is unguarded.
template <class MakeIterator>
py::object next_class_id(py::handle cls, py::handle attr, MakeIterator&& make_iterator) {
    return try_except([&] { return zv::next(get_attr(cls, attr)); }, PyExc_Exception, [&](py::handle) {
        py::object fresh = make_iterator();
        set_attr(cls, attr, fresh);
        return zv::next(fresh);
    });
}

// The body of a class method `cls.<name>()` that answers the next id of the
// class's sequence in `attr`, as next_class_id draws it.
template <class MakeIterator>
Body class_id_body(const char* attr, MakeIterator make_iterator) {
    return [attr, make_iterator](const Call& c) { return next_class_id(c[0], intern(attr), make_iterator); };
}

// The keyword names of one call site, made once:
//     static const zv::KeywordNames<2> names({"skip", "orig"});
template <size_t K>
class KeywordNames {
public:
    explicit KeywordNames(const char* const (&names)[K]) : tuple_(steal(PyTuple_New(K))) {
        for (size_t i = 0; i < K; ++i) PyTuple_SET_ITEM(tuple_.ptr(), i, Py_NewRef(intern(names[i]).ptr()));
    }
    PyObject* ptr() const { return tuple_.ptr(); }

private:
    Global tuple_;
};

// obj.name(*positional, **dict(zip(names, values))), looked up and called
// as Method does (no bound method is made for the call).
template <size_t P, size_t K>
py::object call_method_kw(py::handle obj, py::handle name, const py::handle (&positional)[P],
                          const KeywordNames<K>& names, const py::handle (&values)[K]) {
    PyObject* argv[1 + P + K];
    argv[0] = nullptr;  // Method's scratch slot
    for (size_t i = 0; i < P; ++i) argv[1 + i] = positional[i].ptr();
    for (size_t i = 0; i < K; ++i) argv[1 + P + i] = values[i].ptr();
    return Method(obj, name)(argv, P + K, names.ptr());
}

}  // namespace zv
