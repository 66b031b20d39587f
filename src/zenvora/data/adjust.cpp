// zenvora.data.adjust: adjustment of bar arrays by cumulative ex-rights factors.
//
// The work is done by typed kernels over (pointer, stride, count) for the
// native integer and floating types of bundle columns.  Any other layout, and
// any step whose kernel raised a floating-point exception, is handed to NumPy
// itself, so results, warnings and errors are always those of NumPy.
#include "adjust/ex_cum.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <pybind11/numpy.h>

#include <cfenv>
#if defined(__x86_64__) && defined(__SSE2__)
#include <xmmintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

namespace py = pybind11;
using namespace zv::adjust;

constexpr const char* kPriceFields[] = {"open",       "close",         "high",          "low",
                                        "limit_up",   "limit_down",    "acc_net_value", "unit_net_value"};
constexpr const char* kVolume = "volume";

zv::Global g_bisect_right;
zv::Global g_numpy;
zv::Global g_ndarray;
zv::Global g_convert_date_to_int;
zv::Global g_globals;  // the module namespace: PRICE_FIELDS is read at each call

// ---------------------------------------------------------------------------
// Kernels

template <class T>
void store(char* base, Index stride, Index i, T v) {
    std::memcpy(base + i * stride, &v, sizeof v);
}

// out[i] = factor in force at stamps[i] / base.  Consecutive stamps usually
// ascend, so each search starts from the previous position.
template <class D, class K>
void bar_factors(const Column& dates, const Column& factors, const Column& stamps, double base, double* out) {
    Index pos = 0;
    K previous{};
    for (Index i = 0; i < stamps.size; ++i) {
        K key = load<K>(stamps.data, stamps.stride, i);
        if (i == 0 || less(key, previous))
            pos = upper_bound<D>(dates, 0, i == 0 ? dates.size : pos, key);
        else if (pos < dates.size && !less(key, load<D>(dates.data, dates.stride, pos)))
            pos = upper_bound<D>(dates, pos + 1, dates.size, key);
        previous = key;
        double f = pos == 0 ? 1.0 : load<double>(factors.data, factors.stride, pos - 1);
        out[i] = f / base;
    }
}

// out[i] = x[i] * q[i], or x[i] * (1 / q[i]) for the reciprocal.
template <class T, bool Reciprocal>
void multiply(const Column& x, const double* q, double* out) {
    for (Index i = 0; i < x.size; ++i) {
        double factor = Reciprocal ? 1.0 / q[i] : q[i];
        out[i] = static_cast<double>(load<T>(x.data, x.stride, i)) * factor;
    }
}

// The same product stored back in the field's own floating type.
template <class T, bool Reciprocal>
void multiply_to(const Column& x, const double* q, T* out) {
    for (Index i = 0; i < x.size; ++i) {
        double factor = Reciprocal ? 1.0 / q[i] : q[i];
        out[i] = static_cast<T>(static_cast<double>(load<T>(x.data, x.stride, i)) * factor);
    }
}

// Clears the floating-point exception flags; clean() tells whether the work
// since then raised one that NumPy would report.  On x86-64 the kernels'
// arithmetic is SSE, whose flags are read and cleared in MXCSR directly
// (the C library's functions also save and restore the x87 environment).
#if defined(__x86_64__) && defined(__SSE2__)
class FpWatch {
public:
    static constexpr unsigned kAll = 0x3F;  // invalid, denormal, divide-by-zero, overflow, underflow, inexact
    static constexpr unsigned kReported = 0x01 | 0x04 | 0x08 | 0x10;  // invalid, divide-by-zero, overflow, underflow
    FpWatch() { _mm_setcsr(_mm_getcsr() & ~kAll); }
    bool clean() const { return !(_mm_getcsr() & kReported); }
};
#else
class FpWatch {
public:
    FpWatch() { std::feclearexcept(FE_ALL_EXCEPT); }
    bool clean() const { return !std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID); }
};
#endif

// ---------------------------------------------------------------------------
// Dtype dispatch

Scalar scalar_of(const py::dtype& dt) { return zv::adjust::scalar_of(dt.ptr()); }

template <class F>
bool visit_integer(const py::dtype& dt, F&& f) {
    return zv::adjust::visit_integer(scalar_of(dt), f);
}

bool is_float(const py::dtype& dt, Index size) { return zv::adjust::is_float(scalar_of(dt), size); }

// Calls f(Tag<T>{}) for a native float32 or float64 dtype.
template <class F>
bool visit_float(const py::dtype& dt, F&& f) {
    Scalar s = scalar_of(dt);
    if (zv::adjust::is_float(s, 8)) {
        f(Tag<double>{});
        return true;
    }
    if (zv::adjust::is_float(s, 4) && sizeof(float) == 4) {
        f(Tag<float>{});
        return true;
    }
    return false;
}

// Calls f(Tag<T>{}) for every dtype whose product with float64 is float64 and
// whose values convert to double as NumPy converts them.
template <class F>
bool visit_real(const py::dtype& dt, F&& f) {
    Scalar s = scalar_of(dt);
    if (s.kind == 'b' && s.size == 1) {
        f(Tag<std::uint8_t>{});  // NumPy bools are stored as 0 and 1
        return true;
    }
    return zv::adjust::visit_integer(s, f) || visit_float(dt, f);
}

// ---------------------------------------------------------------------------
// Arrays

// `obj` as a one-dimensional ndarray (exactly, no subclass) of `size`
// elements, or nothing.
bool plain_vector(py::handle obj, py::array& out, Index size = -1) {
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(g_ndarray.ptr())) return false;
    out = py::reinterpret_borrow<py::array>(obj);
    return out.ndim() == 1 && (size < 0 || out.shape(0) == size);
}

Column column_of(const py::array& a) {
    return Column{static_cast<const char*>(a.data()), a.strides(0), a.shape(0)};
}

// A new C-contiguous float64 vector of n elements, as np.empty(n) makes it.
py::array new_doubles(Index n) {
    const npd::npy_api& api = numpy_api();
    Py_intptr_t dims[1] = {n};
    PyObject* out = api.PyArray_NewFromDescr_(api.PyArray_Type_, api.PyArray_DescrFromType_(npd::npy_api::NPY_DOUBLE_),
                                              1, dims, nullptr, nullptr, 0, nullptr);
    if (!out) zv::throw_error();
    return py::reinterpret_steal<py::array>(out);
}

double* doubles_of(py::array& a) { return reinterpret_cast<double*>(npd::array_proxy(a.ptr())->data); }

py::object getitem(py::handle obj, py::handle key) {
    PyObject* r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) zv::throw_error();
    return py::reinterpret_steal<py::object>(r);
}

bool truth(PyObject* r) {
    if (!r) zv::throw_error();
    py::object owned = py::reinterpret_steal<py::object>(r);
    int t = PyObject_IsTrue(owned.ptr());
    if (t < 0) zv::throw_error();
    return t != 0;
}

// `a == b`, `a < b` and `a > b` as an `if` statement tests them.
bool equals(py::handle a, py::handle b) { return truth(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }
bool less_than(py::handle a, py::handle b) { return truth(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT)); }
bool greater_than(py::handle a, py::handle b) { return truth(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT)); }

py::object binary(PyObject* r) {
    if (!r) zv::throw_error();
    return py::reinterpret_steal<py::object>(r);
}

bool is_price_field(py::handle price_fields, py::handle name) {
    int r = PySequence_Contains(price_fields.ptr(), name.ptr());
    if (r < 0) zv::throw_error();
    return r != 0;
}

// ---------------------------------------------------------------------------
// The factor in force at a date, through the sequence protocol

py::object factor_for_date(py::handle dates, py::handle factors, py::handle d) {
    if (less_than(d, getitem(dates, py::int_(0)))) return py::int_(1);
    if (greater_than(d, getitem(dates, py::int_(-1)))) return getitem(factors, py::int_(-1));
    py::object pos = g_bisect_right.get()(dates, d);
    return getitem(factors, binary(PyNumber_Subtract(pos.ptr(), py::int_(1).ptr())));
}

py::object factor_for_date_fn(const zv::Call& c) { return factor_for_date(c[0], c[1], c[2]); }

// ---------------------------------------------------------------------------
// adjust_bars

// The factor table as columns the kernels read: an integer start_date column
// and a float64 ex_cum_factor column of one length, at least one row.
struct FactorTable {
    py::array dates_array, factors_array;
    Column dates{}, factors{};

    bool bind(py::handle dates_obj, py::handle factors_obj) {
        if (!plain_vector(dates_obj, dates_array) || dates_array.shape(0) == 0) return false;
        if (!plain_vector(factors_obj, factors_array, dates_array.shape(0))) return false;
        if (!is_float(factors_array.dtype(), 8)) return false;
        if (!visit_integer(dates_array.dtype(), [](auto) {})) return false;
        dates = column_of(dates_array);
        factors = column_of(factors_array);
        return true;
    }

    template <class K>
    double factor_at(K key) const {
        double f = 1.0;
        visit_integer(dates_array.dtype(), [&](auto tag) {
            using D = typename decltype(tag)::type;
            f = factor_in_force<D>(dates, factors, key);
        });
        return f;
    }
};

py::object unadjusted(py::handle bars, py::handle fields) {
    if (fields.is_none()) return py::reinterpret_borrow<py::object>(bars);
    return getitem(bars, fields);
}

// ---------------------------------------------------------------------------
// Windows of plain record arrays: most carry the base factor at both ends.
// That is decided straight from the record buffers (three binary searches, no
// field views, no NumPy scalars), so such a window costs little more than an
// unadjusted one; the others get their per-bar factors from the same buffers.

// The origin's day stamp as convert_date_to_int gives it, when that is an int
// of the unsigned 64-bit range; nothing otherwise (the general path then
// converts it as NumPy does, errors included).
std::optional<std::uint64_t> origin_stamp(py::handle adjust_orig) {
    if (std::optional<std::uint64_t> stamp = date_stamp(adjust_orig)) return stamp;
    py::object stamp = zv::call(g_convert_date_to_int.get(), adjust_orig);
    if (!PyLong_CheckExact(stamp.ptr())) return std::nullopt;
    unsigned long long v = PyLong_AsUnsignedLongLong(stamp.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
}

// factors = where(searchsorted(dates, stamps, "right") - 1 == -1, 1, ex_cum_factors[...]) / base, by NumPy.
py::object numpy_factors(py::handle dates, py::handle ex_cum_factors, py::handle stamps, py::handle base) {
    py::object np = *g_numpy;
    py::object idx = np.attr("searchsorted")(dates, stamps, py::arg("side") = "right") - py::int_(1);
    py::object before_first = binary(PyObject_RichCompare(idx.ptr(), py::int_(-1).ptr(), Py_EQ));
    py::object gathered = np.attr("where")(before_first, 1, getitem(ex_cum_factors, idx));
    return binary(PyNumber_TrueDivide(gathered.ptr(), base.ptr()));
}

// The per-bar factors and, when they are a contiguous float64 vector, their
// values for the kernels (null otherwise: NumPy does every product).
struct Factors {
    py::object array;
    const double* values = nullptr;

    explicit Factors(py::object a) : array(std::move(a)) {
        py::array v;
        if (plain_vector(array, v) && is_float(v.dtype(), 8) && (v.flags() & py::array::c_style))
            values = static_cast<const double*>(v.data());
    }
    Index size() const { return PyObject_Length(array.ptr()); }

    // factors, or 1 / factors as a new array.
    py::object operand(bool reciprocal) const {
        if (!reciprocal) return array;
        return binary(PyNumber_TrueDivide(py::int_(1).ptr(), array.ptr()));
    }
};

// col * factors (or col * (1 / factors)) as a new array.
py::object scaled_column(py::handle col, const Factors& factors, bool reciprocal) {
    py::array x;
    if (factors.values && plain_vector(col, x, factors.size())) {
        py::array out = new_doubles(x.shape(0));
        bool done = false;
        visit_real(x.dtype(), [&](auto tag) {
            using T = typename decltype(tag)::type;
            FpWatch watch;
            if (reciprocal)
                multiply<T, true>(column_of(x), factors.values, doubles_of(out));
            else
                multiply<T, false>(column_of(x), factors.values, doubles_of(out));
            done = watch.clean();
        });
        if (done) return std::move(out);
    }
    py::object operand = factors.operand(reciprocal);
    return binary(PyNumber_Multiply(col.ptr(), operand.ptr()));
}

// result[name] *= factors (or 1 / factors), each product stored in the field's own type.
void scale_field_in_place(py::handle result, py::handle name, const Factors& factors, bool reciprocal) {
    py::object col = getitem(result, name);
    py::array x;
    if (factors.values && plain_vector(col, x, factors.size()) && x.writeable()) {
        bool done = false;
        visit_float(x.dtype(), [&](auto tag) {
            using T = typename decltype(tag)::type;
            Index m = x.shape(0);
            std::vector<T> products(static_cast<size_t>(m));
            FpWatch watch;
            if (reciprocal)
                multiply_to<T, true>(column_of(x), factors.values, products.data());
            else
                multiply_to<T, false>(column_of(x), factors.values, products.data());
            if (!watch.clean()) return;  // left untouched for NumPy to redo and report
            char* data = static_cast<char*>(x.mutable_data());
            for (Index i = 0; i < m; ++i) store<T>(data, x.strides(0), i, products[static_cast<size_t>(i)]);
            done = true;
        });
        if (done) return;
    }
    py::object operand = factors.operand(reciprocal);
    py::object product = binary(PyNumber_InPlaceMultiply(col.ptr(), operand.ptr()));
    if (PyObject_SetItem(result.ptr(), name.ptr(), product.ptr()) < 0) zv::throw_error();
}

py::object adjusted(py::handle bars, py::handle fields, const Factors& factors) {
    static py::handle k_price_fields = zv::intern("PRICE_FIELDS");
    static py::handle k_volume = zv::intern(kVolume);
    static py::handle k_copy = zv::intern("copy");
    static py::handle k_dtype = zv::intern("dtype");
    static py::handle k_names = zv::intern("names");

    py::object price_fields = zv::lookup_global(g_globals.get(), k_price_fields);
    if (PyUnicode_Check(fields.ptr())) {
        if (is_price_field(price_fields, fields)) return scaled_column(getitem(bars, fields), factors, false);
        if (equals(fields, k_volume)) return scaled_column(getitem(bars, fields), factors, true);
        return getitem(bars, fields);
    }
    py::object result = unadjusted(bars, fields).attr(k_copy)();
    for (py::handle name : result.attr(k_dtype).attr(k_names)) {
        if (is_price_field(price_fields, name))
            scale_field_in_place(result, name, factors, false);
        else if (equals(name, k_volume))
            scale_field_in_place(result, name, factors, true);
    }
    return result;
}

// The per-bar factors by the kernels; nothing when the window's first and last
// bars carry the base factor.
template <class K>
py::object kernel_factors(const FactorTable& table, const Column& stamps, double base, py::handle dates,
                          py::handle ex_cum_factors, py::handle stamps_obj) {
    if (table.factor_at(load<K>(stamps.data, stamps.stride, 0)) == base &&
        table.factor_at(load<K>(stamps.data, stamps.stride, stamps.size - 1)) == base)
        return py::object();
    py::array out = new_doubles(stamps.size);
    FpWatch watch;
    visit_integer(table.dates_array.dtype(), [&](auto tag) {
        using D = typename decltype(tag)::type;
        bar_factors<D, K>(table.dates, table.factors, stamps, base, doubles_of(out));
    });
    if (watch.clean()) return std::move(out);
    return numpy_factors(dates, ex_cum_factors, stamps_obj, py::float_(base));
}

// The window adjusted straight from the record buffers of the bars and the
// factor rows: no field views of either, one search of the factor dates per
// bar.  A window whose first and last bars carry the base factor is answered
// as it is.  Nothing when the buffers cannot tell (bars, factor rows or
// adjustment type of another layout or kind) or a floating-point exception
// was raised: the general path then decides, with NumPy's own warnings.
std::optional<py::object> buffered(py::handle bars, py::handle ex_factors, py::handle fields, py::handle adjust_type,
                                   py::handle adjust_orig) {
    static py::handle k_datetime = zv::intern("datetime");
    static py::handle k_pre = zv::intern("pre");

    FactorRows rows;
    Column stamps;
    Scalar stamp_type;
    if (!rows.read(ex_factors) || !record_field(bars, k_datetime, stamps, stamp_type)) return std::nullopt;
    if (!PyUnicode_CheckExact(adjust_type.ptr()) || stamps.size == 0) return std::nullopt;
    const bool pre = adjust_type.is(k_pre) || PyUnicode_Compare(adjust_type.ptr(), k_pre.ptr()) == 0;
    std::uint64_t origin = 0;
    if (pre) {
        std::optional<std::uint64_t> stamp = origin_stamp(adjust_orig);
        if (!stamp) return std::nullopt;
        origin = *stamp;
    }
    const double base = pre ? rows.factor_at(origin) : 1.0;

    std::optional<py::object> answer;
    visit_integer(stamp_type, [&](auto tag) {
        using K = typename decltype(tag)::type;
        if (rows.factor_at(load<K>(stamps.data, stamps.stride, 0)) == base &&
            rows.factor_at(load<K>(stamps.data, stamps.stride, stamps.size - 1)) == base) {
            answer = unadjusted(bars, fields);
            return;
        }
        py::array out = new_doubles(stamps.size);
        FpWatch watch;
        visit_integer(rows.date_type, [&](auto date_tag) {
            using D = typename decltype(date_tag)::type;
            bar_factors<D, K>(rows.dates, rows.factors, stamps, base, doubles_of(out));
        });
        if (watch.clean()) answer = adjusted(bars, fields, Factors(std::move(out)));
    });
    return answer;
}

py::object adjust_bars(const zv::Call& c) {
    static py::handle k_start_date = zv::intern("start_date");
    static py::handle k_ex_cum_factor = zv::intern("ex_cum_factor");
    static py::handle k_datetime = zv::intern("datetime");
    static py::handle k_pre = zv::intern("pre");

    py::handle bars = c[0], ex_factors = c[1], fields = c[2], adjust_type = c[3], adjust_orig = c[4];

    if (ex_factors.is_none()) return unadjusted(bars, fields);
    Py_ssize_t n_bars = PyObject_Length(bars.ptr());
    if (n_bars < 0) zv::throw_error();
    if (n_bars == 0) return unadjusted(bars, fields);
    if (std::optional<py::object> answer = buffered(bars, ex_factors, fields, adjust_type, adjust_orig))
        return std::move(*answer);

    // A factor entry without rows means the same as no entry at all.
    py::object dates = getitem(ex_factors, k_start_date);
    Py_ssize_t n_factors = PyObject_Length(dates.ptr());
    if (n_factors < 0) zv::throw_error();
    if (n_factors == 0) return unadjusted(bars, fields);
    py::object ex_cum_factors = getitem(ex_factors, k_ex_cum_factor);
    FactorTable table;
    const bool fast_table = table.bind(dates, ex_cum_factors);

    // The base factor: a double while the kernels serve the table, else the
    // object the generic search returns.
    double base = 1.0;
    py::object base_obj;
    if (equals(adjust_type, k_pre)) {
        py::object orig = g_numpy.get().attr("uint64")(g_convert_date_to_int.get()(adjust_orig));
        if (fast_table) {
            py::object key = binary(PyNumber_Index(orig.ptr()));
            unsigned long long value = PyLong_AsUnsignedLongLong(key.ptr());
            if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) zv::throw_error();
            base = table.factor_at(static_cast<std::uint64_t>(value));
        } else {
            base_obj = factor_for_date(dates, ex_cum_factors, orig);
        }
    }

    py::object stamps_obj = getitem(bars, k_datetime);
    py::array stamps;
    if (fast_table && plain_vector(stamps_obj, stamps) && stamps.shape(0) > 0) {
        py::object factors;
        bool served = visit_integer(stamps.dtype(), [&](auto tag) {
            using K = typename decltype(tag)::type;
            factors = kernel_factors<K>(table, column_of(stamps), base, dates, ex_cum_factors, stamps_obj);
        });
        if (served) {
            if (!factors) return unadjusted(bars, fields);
            return adjusted(bars, fields, Factors(factors));
        }
    }

    if (!base_obj) base_obj = py::float_(base);
    py::object first = getitem(stamps_obj, py::int_(0));
    py::object last = getitem(stamps_obj, py::int_(-1));
    if (equals(factor_for_date(dates, ex_cum_factors, first), base_obj) &&
        equals(factor_for_date(dates, ex_cum_factors, last), base_obj))
        return unadjusted(bars, fields);
    return adjusted(bars, fields, Factors(numpy_factors(dates, ex_cum_factors, stamps_obj, base_obj)));
}

}  // namespace

PYBIND11_MODULE(adjust, m) {
    zv::init();
    zv::init_numpy();
    g_globals = m.attr("__dict__");
    g_bisect_right = zv::import("bisect", "bisect_right");
    m.attr("bisect_right") = *g_bisect_right;
    g_numpy = zv::import("numpy");
    m.attr("np") = *g_numpy;
    g_ndarray = g_numpy.get().attr("ndarray");
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    g_convert_date_to_int = zv::import("zenvora.utils.time_convert", "convert_date_to_int");
    m.attr("convert_date_to_int") = *g_convert_date_to_int;

    py::set price_fields;
    for (const char* name : kPriceFields) price_fields.add(py::str(name));
    m.attr("PRICE_FIELDS") = price_fields;
    py::list require_adjustment(price_fields);  // the price fields, then the volume
    require_adjustment.append(py::str(kVolume));
    m.attr("FIELDS_REQUIRE_ADJUSTMENT") = py::set(require_adjustment);

    zv::def(m, "_factor_for_date", {zv::arg("dates"), zv::arg("factors"), zv::arg("d")}, factor_for_date_fn);
    zv::def(m, "adjust_bars",
            {zv::arg("bars"), zv::arg("ex_factors"), zv::arg("fields"), zv::arg("adjust_type"),
             zv::arg("adjust_orig")},
            adjust_bars);
}
