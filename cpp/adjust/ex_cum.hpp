// adjust/ex_cum: ex-cum factor rows and bar stamps read straight from NumPy
// record buffers, and the test for a window that needs no adjustment.
//
//   * Column, load, less             a typed column: pointer, stride, count
//   * Scalar, visit_integer          a field's scalar layout and its C++ type
//   * record_names, field_entry,     a field of a plain 1-d record array, read
//     record_field                   through the array's own field table
//   * factor_in_force                the factor of the last row not after a stamp
//   * date_stamp                     YYYYMMDD000000 of a plain date or datetime
//   * FactorRows, ends_carry_base    the rows' two columns; whether a window's
//                                    first and last bars carry the base factor
//
// Everything here reads buffers and descriptors only; it calls no Python code
// and may run wherever the GIL is held.
#pragma once

#include <pybind11/numpy.h>

#include <datetime.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "zv/zv.hpp"

namespace zv::adjust {

namespace py = pybind11;
namespace npd = pybind11::detail;

using Index = py::ssize_t;

// a < b, exact for any pair of integer types (no conversion through a common type).
template <class A, class B>
constexpr bool less(A a, B b) {
    if constexpr (std::is_signed_v<A> == std::is_signed_v<B>) {
        return a < b;
    } else if constexpr (std::is_signed_v<A>) {
        return a < 0 || static_cast<std::make_unsigned_t<A>>(a) < b;
    } else {
        return b >= 0 && a < static_cast<std::make_unsigned_t<B>>(b);
    }
}

// Element access that tolerates the unaligned fields of packed records.
template <class T>
T load(const char* base, Index stride, Index i) {
    T v;
    std::memcpy(&v, base + i * stride, sizeof v);
    return v;
}

struct Column {
    const char* data;
    Index stride;
    Index size;
};

template <class T>
struct Tag {
    using type = T;
};

// The layout of a dtype's scalars, read from its descriptor.
struct Scalar {
    char kind;
    char byteorder;
    Index size;
};

// NumPy's C API table, held once per module (pybind11's getter checks its
// one-time initialisation at every call).
inline const npd::npy_api& numpy_api() {
    static const npd::npy_api& api = npd::npy_api::get();
    return api;
}

inline bool legacy_descr() {
    static const bool legacy = npd::npy_api::get().PyArray_RUNTIME_VERSION_ < 0x12;  // NumPy 1 layout
    return legacy;
}

inline Scalar scalar_of(PyObject* descr) {
    Index size = legacy_descr() ? npd::array_descriptor1_proxy(descr)->elsize
                                : npd::array_descriptor2_proxy(descr)->elsize;
    const npd::PyArrayDescr_Proxy* d = npd::array_descriptor_proxy(descr);
    return Scalar{d->kind, d->byteorder, size};
}

inline bool native_order(const Scalar& s) {
    constexpr char kNative = (PY_LITTLE_ENDIAN ? '<' : '>');
    return s.byteorder == '=' || s.byteorder == '|' || s.byteorder == kNative;
}

inline bool is_float(const Scalar& s, Index size) { return native_order(s) && s.kind == 'f' && s.size == size; }

// Calls f(Tag<T>{}) for a native integer layout; false for any other.
template <class F>
bool visit_integer(const Scalar& s, F&& f) {
    if (!native_order(s)) return false;
    if (s.kind == 'i') {
        switch (s.size) {
            case 1: f(Tag<std::int8_t>{}); return true;
            case 2: f(Tag<std::int16_t>{}); return true;
            case 4: f(Tag<std::int32_t>{}); return true;
            case 8: f(Tag<std::int64_t>{}); return true;
        }
    } else if (s.kind == 'u') {
        switch (s.size) {
            case 1: f(Tag<std::uint8_t>{}); return true;
            case 2: f(Tag<std::uint16_t>{}); return true;
            case 4: f(Tag<std::uint32_t>{}); return true;
            case 8: f(Tag<std::uint64_t>{}); return true;
        }
    }
    return false;
}

// The names tuple of a plain one-dimensional record array (exactly an
// ndarray), as `arr.dtype.names` gives it; null for any other array.
inline PyObject* record_names(py::handle arr) {
    const npd::npy_api& api = numpy_api();
    if (Py_TYPE(arr.ptr()) != api.PyArray_Type_) return nullptr;
    const npd::PyArray_Proxy* a = npd::array_proxy(arr.ptr());
    if (a->nd != 1) return nullptr;
    if (legacy_descr()) return npd::array_descriptor1_proxy(a->descr)->names;
    const auto* d = npd::array_descriptor2_proxy(a->descr);
    return d->type_num >= 0 && d->type_num < 2056 ? d->names : nullptr;
}

// The field table and the names tuple of a record descriptor (null when it
// has none).
inline PyObject* descr_fields(PyObject* descr) {
    return legacy_descr() ? npd::array_descriptor1_proxy(descr)->fields : npd::array_descriptor2_proxy(descr)->fields;
}

inline PyObject* descr_names(PyObject* descr) {
    return legacy_descr() ? npd::array_descriptor1_proxy(descr)->names : npd::array_descriptor2_proxy(descr)->names;
}

// The entry of field `name` in a record descriptor's field table, the mapping
// that indexing by name reads: the field's descriptor (borrowed) and byte
// offset.  False for a descriptor without a plain table, a missing field or
// an entry of another shape; an error only when the look-up itself fails.
inline bool descr_field(PyObject* descr, PyObject* name, PyObject*& field_type, Index& offset) {
    PyObject* fields = descr_fields(descr);
    if (!fields || !PyDict_CheckExact(fields)) return false;
    PyObject* entry = PyDict_GetItemWithError(fields, name);
    if (!entry) {
        if (PyErr_Occurred()) throw_error();
        return false;
    }
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2) return false;
    PyObject* type = PyTuple_GET_ITEM(entry, 0);
    PyObject* at = PyTuple_GET_ITEM(entry, 1);
    if (!PyObject_TypeCheck(type, numpy_api().PyArrayDescr_Type_) || !PyLong_CheckExact(at)) return false;
    offset = PyLong_AsSsize_t(at);
    if (offset < 0) {
        PyErr_Clear();
        return false;
    }
    field_type = type;
    return true;
}

// The entry of field `name` of a plain one-dimensional record array (exactly
// an ndarray), read through the array's own field table (see descr_field).
inline bool field_entry(py::handle arr, py::handle name, PyObject*& field_type, Index& offset) {
    if (!record_names(arr)) return false;
    return descr_field(npd::array_proxy(arr.ptr())->descr, name.ptr(), field_type, offset);
}

// The descriptor of a structured NumPy scalar (exactly np.void) that holds
// its record's bytes, and those bytes; null for any other object.
inline PyObject* record_scalar(PyObject* record, const char*& bytes) {
    constexpr int kVoid = 20;  // NPY_VOID
    if (Py_TYPE(record) != numpy_api().PyVoidArrType_Type_) return nullptr;
    const auto* scalar = reinterpret_cast<const npd::PyVoidScalarObject_Proxy*>(record);
    PyObject* descr = reinterpret_cast<PyObject*>(scalar->descr);
    if (!scalar->obval || !descr || npd::array_descriptor_proxy(descr)->type_num != kVoid) return nullptr;
    bytes = scalar->obval;
    return descr;
}

// The field `name` of a plain one-dimensional record array: its column and
// scalar layout (see field_entry).
inline bool record_field(py::handle arr, py::handle name, Column& col, Scalar& type) {
    PyObject* field_type;
    Index at;
    if (!field_entry(arr, name, field_type, at)) return false;
    const npd::PyArray_Proxy* a = npd::array_proxy(arr.ptr());
    type = scalar_of(field_type);
    col = Column{a->data + at, a->strides[0], a->dimensions[0]};
    return true;
}

// Number of dates not after `key` within [lo, hi) of an ascending column.
template <class D, class K>
Index upper_bound(const Column& dates, Index lo, Index hi, K key) {
    while (lo < hi) {
        Index mid = lo + (hi - lo) / 2;
        if (less(key, load<D>(dates.data, dates.stride, mid)))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// The factor in force at `key`: 1 before the first date, else that of the last
// date not after `key`.
template <class D, class K>
double factor_in_force(const Column& dates, const Column& factors, K key) {
    Index pos = upper_bound<D>(dates, 0, dates.size, key);
    return pos == 0 ? 1.0 : load<double>(factors.data, factors.stride, pos - 1);
}

// YYYYMMDD000000 of a plain date or datetime, as convert_date_to_int gives
// it; nothing for any other object.  The module must have run
// PyDateTime_IMPORT.
inline std::optional<std::uint64_t> date_stamp(py::handle obj) {
    PyObject* d = obj.ptr();
    if (!PyDate_CheckExact(d) && !PyDateTime_CheckExact(d)) return std::nullopt;
    std::uint64_t ymd = PyDateTime_GET_YEAR(d) * 10000ULL + PyDateTime_GET_MONTH(d) * 100ULL + PyDateTime_GET_DAY(d);
    return ymd * 1000000ULL;
}

// The `start_date` and `ex_cum_factor` columns of ex-cum factor rows, when
// they are of the layout read here: integer dates and float64 factors, at
// least one row.
struct FactorRows {
    Column dates{}, factors{};
    Scalar date_type{};

    bool read(py::handle rows) {
        static py::handle k_start_date = intern("start_date");
        static py::handle k_ex_cum_factor = intern("ex_cum_factor");
        Scalar factor_type;
        if (!record_field(rows, k_start_date, dates, date_type) || dates.size == 0) return false;
        if (!visit_integer(date_type, [](auto) {})) return false;
        return record_field(rows, k_ex_cum_factor, factors, factor_type) && is_float(factor_type, 8);
    }

    template <class K>
    double factor_at(K key) const {
        double f = 1.0;
        visit_integer(date_type, [&](auto tag) {
            using D = typename decltype(tag)::type;
            f = factor_in_force<D>(dates, factors, key);
        });
        return f;
    }
};

// Whether the first and last of the stamps carry the base factor: that in
// force at `origin` for "pre", else 1.  Nothing when the stamps are not of an
// integer layout or there are none.  The bars between are not looked at.
inline std::optional<bool> ends_carry_base(const FactorRows& rows, const Column& stamps, const Scalar& stamp_type,
                                           bool pre, std::uint64_t origin) {
    if (stamps.size == 0) return std::nullopt;
    std::optional<bool> carry;
    const double base = pre ? rows.factor_at(origin) : 1.0;
    visit_integer(stamp_type, [&](auto tag) {
        using K = typename decltype(tag)::type;
        carry = rows.factor_at(load<K>(stamps.data, stamps.stride, 0)) == base &&
                rows.factor_at(load<K>(stamps.data, stamps.stride, stamps.size - 1)) == base;
    });
    return carry;
}

}  // namespace zv::adjust
