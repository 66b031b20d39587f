// dtype_state: the pickled state of a NumPy dtype, checked before NumPy
// applies it.
//
// numpy.dtype's __reduce__ rebuilds a dtype as numpy.dtype(code, align,
// True) and then hands it its state, (version, byte order, sub-array, names,
// fields, item size, alignment, flags[, date metadata]).  NumPy takes the
// state as it comes: its flags alone can make a number dtype read its
// scalar through a pointer in the data, or through a getitem that needs an
// array, and its item size can make a text dtype of a part of a code unit.
// A state is accepted only when it is one that a fresh dtype of the same
// code has, but for what a pickle legitimately varies: the byte order, the
// item size of a flexible kind (bytes, text in whole code units, void) and
// the unit of a date or time span, which NumPy checks itself.
#pragma once

#include "zv/zv.hpp"

#include <climits>
#include <string>

namespace dtype_state {

namespace py = pybind11;

namespace detail {

inline bool is_int(PyObject* o) { return PyLong_CheckExact(o); }

// `a` and `b` are both None, or ints (not booleans) of one value.
inline bool same(PyObject* a, PyObject* b) {
    if (b == Py_None) return a == Py_None;
    if (!is_int(a) || !is_int(b)) return false;
    const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) zv::throw_error();
    return eq == 1;
}

inline bool int_in(PyObject* o, long lo, long hi, long& value) {
    if (!is_int(o)) return false;
    int overflow = 0;
    value = PyLong_AsLongAndOverflow(o, &overflow);
    if (value == -1 && PyErr_Occurred()) zv::throw_error();
    return overflow == 0 && value >= lo && value <= hi;
}

}  // namespace detail

// Whether `state` (a tuple or list) may be given to `fresh`, a dtype just
// made by numpy.dtype(code, align, True): the fresh dtype's own state but
// for the byte order, the item size of a flexible kind and a date unit;
// flags only among those the fresh dtype has.
inline bool fresh_like(py::handle fresh, py::handle state) {
    using detail::same;
    if (!PyTuple_Check(state.ptr()) && !PyList_Check(state.ptr())) return false;
    py::object own_state = fresh.attr("__reduce__")()[py::int_(2)];
    PyObject* own = own_state.ptr();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(state.ptr());
    if (!PyTuple_Check(own) || PyTuple_GET_SIZE(own) != n || n < 8) return false;
    auto item = [&](Py_ssize_t i) { return PySequence_Fast_GET_ITEM(state.ptr(), i); };
    auto mine = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(own, i); };

    const std::string kind = fresh.attr("kind").cast<std::string>();
    PyObject* order = item(1);
    const char* order_text = PyUnicode_Check(order) ? PyUnicode_AsUTF8(order) : nullptr;
    if (!order_text) {
        if (PyErr_Occurred()) zv::throw_error();
        return false;
    }
    const std::string o = order_text;
    if (o != "<" && o != ">" && o != "|" && o != "=") return false;
    for (Py_ssize_t i : {0, 2, 3, 4, 6})
        if (!same(item(i), mine(i))) return false;

    // item size: fixed (-1) for every kind but bytes, text and void
    long size = 0, own_size = 0;
    if (!detail::int_in(mine(5), -1, INT_MAX, own_size)) return false;
    if (own_size == -1) {
        if (!same(item(5), mine(5))) return false;
    } else if (!detail::int_in(item(5), 0, INT_MAX, size) || (kind == "U" && size % 4 != 0)) {
        return false;
    }

    long flags = 0, own_flags = 0;
    if (!detail::int_in(item(7), 0, INT_MAX, flags) || !detail::int_in(mine(7), 0, INT_MAX, own_flags) ||
        (flags & ~own_flags) != 0)
        return false;

    // dates and time spans: (None, unit tuple), the unit left to NumPy
    if (n == 9) {
        PyObject* meta = item(8);
        if (!PyTuple_Check(meta) || PyTuple_GET_SIZE(meta) != 2 || PyTuple_GET_ITEM(meta, 0) != Py_None ||
            !PyTuple_Check(PyTuple_GET_ITEM(meta, 1)))
            return false;
    }
    return true;
}

}  // namespace dtype_state
