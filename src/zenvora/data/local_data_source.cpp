// zenvora.data.local_data_source: the data source over a local data bundle.
//
// A bundle is a directory of daily-bar tables (one per instrument kind), the
// instrument list, the calendar, dividends, the yield curve, factors and day
// sets.  Each instrument's whole bar array is read once and memoised; bars and
// history windows are binary searches over its `datetime` column, done here on
// the array buffer.
#include "adjust/ex_cum.hpp"
#include "bundle/table.hpp"
#include "zv/fields.hpp"
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <pybind11/numpy.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using zv::truthy;

// The module namespace: members read the names they use from it at call time.
zv::ModuleGlobals global;

// `a == b` with the interpreter's comparison.
bool equals(py::handle a, const char* text) {
    int r = PyObject_RichCompareBool(a.ptr(), zv::intern(text).ptr(), Py_EQ);
    if (r < 0) zv::throw_error();
    return r != 0;
}

bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) zv::throw_error();
    return r != 0;
}

using zv::contains;

py::object getitem(py::handle obj, py::handle key) { return zv::steal(PyObject_GetItem(obj.ptr(), key.ptr())); }

py::object attr_of(py::handle obj, const char* name) { return obj.attr(zv::intern(name)); }

[[noreturn]] void not_implemented() { zv::raise(PyExc_NotImplementedError); }

// ---------------------------------------------------------------------------
// Kernels over one numeric column of a bar array: a pointer, a stride, a count.

struct Column {
    const char* data = nullptr;
    py::ssize_t stride = 0;
    py::ssize_t size = 0;
    char kind = 0;
    py::ssize_t itemsize = 0;
};

// The column `name` of an exact one-dimensional NumPy array of records, when its
// element type is a native integer or floating type the kernels know.  Read
// from the array's field table: no field view is made.
bool numeric_column(py::handle bars, py::handle name, Column& out) {
    zv::adjust::Column col;
    zv::adjust::Scalar type;
    if (!zv::adjust::record_field(bars, name, col, type)) return false;
    const char kind = type.kind;
    const py::ssize_t size = type.size;
    const bool known = ((kind == 'u' || kind == 'i') && (size == 1 || size == 2 || size == 4 || size == 8)) ||
                       (kind == 'f' && (size == 4 || size == 8));
    if (!known || !zv::adjust::native_order(type)) return false;
    out = Column{col.data, col.stride, col.size, kind, size};
    return true;
}

template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Calls f(T{}) with the C++ type of the column's elements.
template <class F>
void dispatch(const Column& c, F&& f) {
    switch (c.kind) {
        case 'u':
            switch (c.itemsize) {
                case 1: return f(std::uint8_t{});
                case 2: return f(std::uint16_t{});
                case 4: return f(std::uint32_t{});
                default: return f(std::uint64_t{});
            }
        case 'i':
            switch (c.itemsize) {
                case 1: return f(std::int8_t{});
                case 2: return f(std::int16_t{});
                case 4: return f(std::int32_t{});
                default: return f(std::int64_t{});
            }
        default:
            if (c.itemsize == 4) return f(float{});
            return f(double{});
    }
}

// Exact three-way order of a stored value against an unsigned stamp; NaN sorts
// last, as NumPy sorts it.
template <class T>
int order(T v, std::uint64_t stamp) {
    if constexpr (std::is_floating_point_v<T>) {
        if (v != v) return 1;
        const double d = static_cast<double>(v);
        const double s = static_cast<double>(stamp);
        return d < s ? -1 : (d > s ? 1 : 0);
    } else if constexpr (std::is_signed_v<T>) {
        if (v < 0) return -1;
        const auto u = static_cast<std::uint64_t>(v);
        return u < stamp ? -1 : (u > stamp ? 1 : 0);
    } else {
        const auto u = static_cast<std::uint64_t>(v);
        return u < stamp ? -1 : (u > stamp ? 1 : 0);
    }
}

// First row whose value is not below the stamp (right: first row above it).
py::ssize_t insertion_point(const Column& c, std::uint64_t stamp, bool right) {
    py::ssize_t lo = 0;
    py::ssize_t hi = c.size;
    dispatch(c, [&](auto tag) {
        using T = decltype(tag);
        while (lo < hi) {
            const py::ssize_t mid = lo + (hi - lo) / 2;
            const int o = order(load<T>(c.data + mid * c.stride), stamp);
            if (o < 0 || (right && o == 0))
                lo = mid + 1;
            else
                hi = mid;
        }
    });
    return lo;
}

bool equals_stamp(const Column& c, py::ssize_t row, std::uint64_t stamp) {
    bool same = false;
    dispatch(c, [&](auto tag) {
        using T = decltype(tag);
        same = order(load<T>(c.data + row * c.stride), stamp) == 0;
    });
    return same;
}

// Rows whose value is strictly greater than 0.
std::vector<py::ssize_t> positive_rows(const Column& c) {
    std::vector<py::ssize_t> rows;
    rows.reserve(static_cast<size_t>(c.size));
    dispatch(c, [&](auto tag) {
        using T = decltype(tag);
        for (py::ssize_t r = 0; r < c.size; ++r)
            if (load<T>(c.data + r * c.stride) > T(0)) rows.push_back(r);
    });
    return rows;
}

// ---------------------------------------------------------------------------
// Bar array helpers

// The day stamp of dt, YYYYMMDD000000, as an unsigned 64-bit integer.
zv::Global g_own_convert_date_to_int;  // zenvora.utils.time_convert.convert_date_to_int

std::uint64_t day_stamp(py::handle dt) {
    static py::handle k_convert_date_to_int = zv::intern("convert_date_to_int");
    py::object convert = global(k_convert_date_to_int);
    if (convert.is(g_own_convert_date_to_int.get())) {
        if (std::optional<std::uint64_t> stamp = zv::adjust::date_stamp(dt)) return *stamp;
    }
    py::object stamp = zv::call(convert, dt);
    py::object as_int = zv::steal(PyNumber_Index(stamp.ptr()));
    const unsigned long long v = PyLong_AsUnsignedLongLong(as_int.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) zv::throw_error();
    return static_cast<std::uint64_t>(v);
}

// Insertion point of stamp in bars["datetime"]: by buffer when the column
// allows it, else by NumPy.
py::ssize_t search_datetime(py::handle bars, std::uint64_t stamp, bool right) {
    static py::handle name = zv::intern("datetime");
    Column col;
    if (numeric_column(bars, name, col)) return insertion_point(col, stamp, right);
    py::object np_stamp = global("np").attr("uint64")(py::int_(stamp));
    py::object pos = getitem(bars, name).attr("searchsorted")(np_stamp, py::arg("side") = right ? "right" : "left");
    return py::cast<py::ssize_t>(zv::steal(PyNumber_Index(pos.ptr())));
}

bool datetime_equals(py::handle bars, py::ssize_t row, std::uint64_t stamp) {
    static py::handle name = zv::intern("datetime");
    Column col;
    if (numeric_column(bars, name, col)) return equals_stamp(col, row, stamp);
    py::object value = getitem(getitem(bars, name), py::int_(row));
    py::object np_stamp = global("np").attr("uint64")(py::int_(stamp));
    int r = PyObject_RichCompareBool(value.ptr(), np_stamp.ptr(), Py_EQ);
    if (r < 0) zv::throw_error();
    return r != 0;
}

// An array answer, made read-only.  A memoised array is shared by every
// caller, and unadjusted windows and bar records are views of it: a write
// through an answer fails instead of changing every later answer.  Adjusted
// copies are frozen too, so no history window behaves differently.
py::object frozen(py::object bars) {
    namespace npd = pybind11::detail;
    static py::handle k_setflags = zv::intern("setflags");
    static py::handle k_write = py::make_tuple(zv::intern("write")).release();  // kept for the process
    if (!py::isinstance<py::array>(bars) || !py::reinterpret_borrow<py::array>(bars).writeable()) return bars;
    if (Py_TYPE(bars.ptr()) == zv::adjust::numpy_api().PyArray_Type_) {
        // What ndarray.setflags(write=False) does: clear the writeable flag
        // and the warn-on-write flag.
        constexpr int kWarnOnWrite = static_cast<int>(1u << 31);
        npd::array_proxy(bars.ptr())->flags &= ~(npd::npy_api::NPY_ARRAY_WRITEABLE_ | kWarnOnWrite);
        return bars;
    }
    PyObject* args[] = {bars.ptr(), Py_False};
    zv::steal(PyObject_VectorcallMethod(k_setflags.ptr(), args, 1, k_write.ptr()));
    return bars;
}

// The rows of bars whose volume is greater than 0: a new array, or bars
// itself when every row has volume.
py::object rows_with_volume(py::handle bars) {
    static py::handle name = zv::intern("volume");
    Column vol;
    if (numeric_column(bars, name, vol)) {
        auto src = py::reinterpret_borrow<py::array>(bars);
        py::dtype dt = src.dtype();
        if (!truthy(attr_of(dt, "hasobject"))) {
            const std::vector<py::ssize_t> rows = positive_rows(vol);
            if (static_cast<py::ssize_t>(rows.size()) == vol.size) return py::reinterpret_borrow<py::object>(bars);
            py::array out(dt, std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size())});
            const py::ssize_t width = dt.itemsize();
            const auto* from = static_cast<const char*>(src.data());
            const py::ssize_t stride = src.strides(0);
            auto* to = static_cast<char*>(out.mutable_data());
            for (size_t k = 0; k < rows.size(); ++k)
                std::memcpy(to + static_cast<py::ssize_t>(k) * width, from + rows[k] * stride,
                            static_cast<size_t>(width));
            return std::move(out);
        }
    }
    py::object mask = zv::steal(PyObject_RichCompare(getitem(bars, name).ptr(), py::int_(0).ptr(), Py_GT));
    return getitem(bars, mask);
}

py::object slice_rows(py::handle bars, py::ssize_t start, py::ssize_t stop) {
    py::object s = zv::steal(PySlice_New(py::int_(start).ptr(), py::int_(stop).ptr(), nullptr));
    return getitem(bars, s);
}

// A bar count as a signed 64-bit value, clamped: any count beyond the range
// takes every row (or none, when negative).
long long bar_count_value(py::handle bar_count) {
    py::object n = zv::steal(PyNumber_Index(bar_count.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) zv::throw_error();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

bool fields_valid(py::handle fields, py::handle valid_fields) {
    if (fields.is_none()) return true;
    if (PyUnicode_Check(fields.ptr())) return contains(valid_fields, fields);
    for (py::handle name : py::iter(py::reinterpret_borrow<py::object>(fields)))
        if (!contains(valid_fields, name)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Instrument records

// Whether `lot` is a round lot orders can be rounded to: a whole number of
// at least 1, an integer or a float (NumPy's too), not a boolean.
bool whole_lot(PyObject* lot) {
    static zv::Lazy np_integer("numpy", "integer");
    static zv::Lazy np_floating("numpy", "floating");
    auto is = [](PyObject* o, const zv::Lazy<>& type) {
        const int r = PyObject_IsInstance(o, type.ptr());
        if (r < 0) zv::throw_error();
        return r == 1;
    };
    if (PyBool_Check(lot)) return false;
    const bool real = PyFloat_Check(lot);  // NumPy's float64 too
    if (!real && (PyLong_Check(lot) || is(lot, np_integer))) {
        py::object value = zv::steal(PyNumber_Index(lot));
        return zv::compare(value, py::int_(1), Py_GE);
    }
    if (!real && !is(lot, np_floating)) return false;
    const double v = PyFloat_AsDouble(lot);
    if (v == -1.0 && PyErr_Occurred()) zv::throw_error();
    return std::isfinite(v) && v >= 1.0 && v == std::floor(v);
}

// The type texts of instrument records.  "SF" has no daily-bar table: its
// instruments are listed, and a bar query on one fails as for any type the
// type map lacks.
constexpr const char* kRecordTypes[] = {"CS",     "INDX",   "Future",  "ETF",       "LOF",
                                        "SF",     "FenjiA", "FenjiB",  "FenjiMu",   "PublicFund"};

bool record_type(PyObject* type, py::handle types) {
    for (const char* known : kRecordTypes)
        if (PyUnicode_CompareWithASCIIString(type, known) == 0) return true;
    return contains(types, type);
}

// Refuses an instrument record of the file `file` that a run cannot use,
// naming the record: one without an id, a symbol or a type (the gateway
// maps every instrument by id and symbol, a bar query picks the table by
// type), of a type that is no instrument type (neither a record type nor
// one of the type map as `_index_of` reads it), or with a round lot (when
// it has one) that orders could not be rounded to.
void check_records(py::handle self, py::handle instruments, py::handle file) {
    static py::handle k_dict = zv::intern("__dict__");
    static py::handle keys[] = {zv::intern("order_book_id"), zv::intern("symbol"), zv::intern("type")};
    static py::handle k_type = zv::intern("type");
    static py::handle k_round_lot = zv::intern("round_lot");
    py::object types = attr_of(self, "INSTRUMENT_TYPE_MAP");
    size_t at = 0;
    for (py::handle instrument : py::iter(instruments)) {
        const size_t n = at++;
        auto record = [&] {
            return "cannot read instruments from " + zv::bundle::repr_of(file) + ": record " + std::to_string(n);
        };
        py::object fields = py::getattr(instrument, k_dict, py::none());
        if (!PyDict_Check(fields.ptr())) continue;
        auto field = [&](py::handle key) {
            PyObject* value = PyDict_GetItemWithError(fields.ptr(), key.ptr());
            if (!value && PyErr_Occurred()) zv::throw_error();
            return value;
        };
        for (py::handle key : keys) {
            if (!field(key)) zv::raise(PyExc_ValueError, record() + " has no " + py::str(key).cast<std::string>());
        }
        PyObject* type = field(k_type);
        if (!PyUnicode_Check(type))
            zv::raise(PyExc_ValueError, record() + " holds type of type " + Py_TYPE(type)->tp_name + ", not text");
        if (!record_type(type, types)) {
            std::string known;
            for (const char* name : kRecordTypes) known += (known.empty() ? "" : ", ") + std::string(name);
            zv::raise(PyExc_ValueError, record() + " holds type " + zv::bundle::repr_of(type) +
                                            ", not an instrument type (" + known + ")");
        }
        PyObject* lot = field(k_round_lot);
        if (lot && lot != Py_None && !whole_lot(lot))
            zv::raise(PyExc_ValueError, record() + " holds round_lot " + zv::bundle::repr_of(lot) +
                                            ", not a whole number of at least 1");
    }
}

// ---------------------------------------------------------------------------
// LocalDataSource

py::object init(const zv::Call& c) {
    py::handle self = c[0];
    py::object path = py::reinterpret_borrow<py::object>(c[1]);
    py::object os_path = global("os").attr("path");
    if (!truthy(os_path.attr("exists")(path))) {
        py::object where = os_path.attr("abspath")(path);
        zv::raise(PyExc_RuntimeError, py::str("bundle path {} not exist").format(where));
    }
    auto p = [&](const char* name) { return os_path.attr("join")(path, name); };
    // The columns of a table that this source and its gateway read, besides
    // those its store reads itself: refused when the store has opened it.
    auto reads = [&](const char* name, const py::tuple& columns) { zv::bundle::require_columns(p(name), columns); };
    // A column of such a table refused unless it holds numbers, one a row;
    // they read it as stored.
    auto holds_numbers = [&](const char* name, const char* column) {
        zv::bundle::check_stored(p(name), py::str(column), zv::bundle::kNumbers);
    };

    py::object daily_bars = global("DailyBars");
    py::list day_bars;
    day_bars.append(daily_bars(p("stocks.bcolz"), global("StockBarConverter")));
    reads("stocks.bcolz", py::make_tuple("volume"));  // a stock's days without trading are left out
    day_bars.append(daily_bars(p("indexes.bcolz"), global("IndexBarConverter")));
    day_bars.append(daily_bars(p("futures.bcolz"), global("FutureDayBarConverter")));
    reads("futures.bcolz", py::make_tuple("settlement"));
    day_bars.append(daily_bars(p("funds.bcolz"), global("FundDayBarConverter")));
    self.attr("_day_bars") = day_bars;

    py::object instruments = global("InstrumentTable")(p("instruments.pk"));
    check_records(self, instruments.attr("get_all_instruments")(), p("instruments.pk"));
    self.attr("_instruments") = instruments;
    self.attr("_dividends") = global("DividendTable")(p("original_dividends.bcolz"));
    self.attr("_trading_dates") = global("CalendarStore")(p("trading_dates.bcolz"));
    py::object curve = global("CurveTable")(p("yield_curve.bcolz"));
    self.attr("_yield_curve") = curve;
    self.attr("_split_factor") = global("FactorTable")(p("split_factor.bcolz"));
    reads("split_factor.bcolz", py::make_tuple("ex_date", "split_factor"));
    holds_numbers("split_factor.bcolz", "ex_date");  // YYYYMMDD000000
    holds_numbers("split_factor.bcolz", "split_factor");
    self.attr("_ex_cum_factor") = global("FactorTable")(p("ex_cum_factor.bcolz"));
    reads("ex_cum_factor.bcolz", py::make_tuple("start_date", "ex_cum_factor"));
    holds_numbers("ex_cum_factor.bcolz", "start_date");
    holds_numbers("ex_cum_factor.bcolz", "ex_cum_factor");
    self.attr("_st_stock_days") = global("DaySet")(p("st_stock_days.bcolz"));
    self.attr("_suspend_days") = global("DaySet")(p("suspended_days.bcolz"));

    self.attr("get_yield_curve") = curve.attr("get_yield_curve");
    self.attr("get_risk_free_rate") = curve.attr("get_risk_free_rate");

    if (truthy(os_path.attr("exists")(p("public_funds.bcolz")))) {
        day_bars.append(daily_bars(p("public_funds.bcolz"), global("PublicFundDayBarConverter")));
        self.attr("_public_fund_dividends") = global("DividendTable")(p("public_fund_dividends.bcolz"));
        self.attr("_non_subscribable_days") = global("DaySet")(p("non_subscribable_days.bcolz"));
        self.attr("_non_redeemable_days") = global("DaySet")(p("non_redeemable_days.bcolz"));
    }
    return py::none();
}

py::object get_dividend(const zv::Call& c) {
    const char* table = truthy(c[2]) ? "_public_fund_dividends" : "_dividends";
    return attr_of(c[0], table).attr("get_dividend")(c[1]);
}

py::object refuse(const zv::Call&) { not_implemented(); }

py::object get_trading_calendar(const zv::Call& c) {
    return attr_of(c[0], "_trading_dates").attr("get_trading_calendar")();
}

py::object get_all_instruments(const zv::Call& c) { return attr_of(c[0], "_instruments").attr("get_all_instruments")(); }

// A member answering `self.<store>.contains(order_book_id, dates)`.
zv::Body day_set_query(const char* store) {
    py::handle name = zv::intern(store);
    return [name](const zv::Call& c) -> py::object {
        static py::handle k_contains = zv::intern("contains");
        py::object days = zv::get_attr(c[0], name);
        PyObject* args[] = {days.ptr(), c[1].ptr(), c[2].ptr()};
        return zv::steal(PyObject_VectorcallMethod(k_contains.ptr(), args, 3, nullptr));
    };
}

py::object index_of(const zv::Call& c) {
    py::object table = attr_of(c[0], "INSTRUMENT_TYPE_MAP");
    return getitem(table, attr_of(c[1], "type"));
}

zv::Global g_own_all_day_bars_of;     // LocalDataSource._all_day_bars_of, the memoiser
zv::Global g_own_filtered_day_bars;  // LocalDataSource._filtered_day_bars, the memoiser

// self.<name>(arg); the class's own memoiser `own` is called with self and
// arg, as its bound method would be, without making the bound method.
py::object member_call(py::handle self, py::handle name, const zv::Global& own, py::handle arg) {
    if (zv::unshadowed_method(self, name).is(own.get())) {
        PyObject* args[] = {self.ptr(), arg.ptr()};
        return zv::steal(PyObject_Vectorcall(own.ptr(), args, 2, nullptr));
    }
    return zv::steal(PyObject_CallMethodOneArg(self.ptr(), name.ptr(), arg.ptr()));
}

py::object all_day_bars_of(const zv::Call& c) {
    py::handle self = c[0];
    py::handle instrument = c[1];
    py::object stores = attr_of(self, "_day_bars");
    py::object store = getitem(stores, attr_of(self, "_index_of")(instrument));
    py::object get_bars = attr_of(store, "get_bars");
    return frozen(get_bars(attr_of(instrument, "order_book_id"), py::arg("fields") = py::none()));
}

py::object filtered_day_bars(const zv::Call& c) {
    py::object bars = attr_of(c[0], "_all_day_bars_of")(c[1]);
    if (bars.is_none()) return bars;
    return frozen(rows_with_volume(bars));
}

// The bar of one day: a search of the datetime column, read once from the
// buffer when it allows, else through NumPy.
py::object get_bar(const zv::Call& c) {
    static py::handle k_1d = zv::intern("1d");
    static py::handle k_all_day_bars_of = zv::intern("_all_day_bars_of");
    static py::handle k_datetime = zv::intern("datetime");
    py::handle self = c[0];
    if (!equals(c[3], k_1d)) not_implemented();
    py::object bars = member_call(self, k_all_day_bars_of, g_own_all_day_bars_of, c[1]);
    if (bars.is_none()) return bars;
    const std::uint64_t stamp = day_stamp(c[2]);
    Column col;
    if (numeric_column(bars, k_datetime, col)) {
        const py::ssize_t pos = insertion_point(col, stamp, false);
        if (pos >= col.size || !equals_stamp(col, pos, stamp)) return py::none();
        return zv::steal(PySequence_GetItem(bars.ptr(), pos));
    }
    const py::ssize_t pos = search_datetime(bars, stamp, false);
    if (pos >= static_cast<py::ssize_t>(py::len(bars)) || !datetime_equals(bars, pos, stamp)) return py::none();
    return getitem(bars, py::int_(pos));
}

py::object get_settle_price(const zv::Call& c) {
    static py::handle settlement = zv::intern("settlement");
    py::object bar = attr_of(c[0], "get_bar")(c[1], c[2], "1d");
    if (bar.is_none()) return global("np").attr("nan");
    return getitem(bar, settlement);
}

py::object are_fields_valid(const zv::Call& c) { return py::bool_(fields_valid(c[0], c[1])); }

py::object get_ex_cum_factor(const zv::Call& c) {
    static py::handle table = zv::intern("_ex_cum_factor");
    static py::handle get_factors = zv::intern("get_factors");
    return zv::call_method(zv::get_attr(c[0], table), get_factors, c[1]);
}

py::object selection(py::handle bars, py::handle fields) {
    if (fields.is_none()) return py::reinterpret_borrow<py::object>(bars);
    return getitem(bars, fields);
}

// ---------------------------------------------------------------------------
// Adjustment of history windows

// An instrument's ex-cum factor rows as get_ex_cum_factor answers them, with
// their columns when they are of the layout read straight from the buffer.
struct ExCumRows {
    py::object rows;
    std::optional<zv::adjust::FactorRows> columns;

    explicit ExCumRows(py::object answer) : rows(std::move(answer)) {
        zv::adjust::FactorRows read;
        if (read.read(rows)) columns = read;
    }
};

zv::Global g_own_get_ex_cum_factor;  // LocalDataSource.get_ex_cum_factor
zv::Global g_own_get_factors;        // FactorTable.get_factors
zv::Global g_own_adjust_bars;        // zenvora.data.adjust.adjust_bars

// Whether obj.<name> is the bound method own(obj, ...).  False, with no error
// left, when the look-up fails.
bool own_method(py::handle obj, py::handle name, py::handle own) {
    if (zv::unshadowed_method(obj, name).is(own)) return true;
    PyObject* bound = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!bound) {
        PyErr_Clear();
        return false;
    }
    const bool same = PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == own.ptr() &&
                      PyMethod_GET_SELF(bound) == obj.ptr();
    Py_DECREF(bound);
    return same;
}

// Ex-cum factor rows, cached per factor store and instrument.  A store never
// changes once built, so an instrument's rows are asked of it once and then
// answered from the cache, as long as `get_ex_cum_factor` and the store's
// `get_factors` are the classes' own; a source or store that overrides either,
// or a source given another store, is asked at every call.  Entries go with
// their store.  Everything runs under the GIL, and no entry is held across a
// call that may run Python code.
class FactorRowsMemo {
public:
    // What self.get_ex_cum_factor(instrument.order_book_id) answers.
    ExCumRows rows(py::handle self, py::handle instrument) {
        static py::handle k_get_ex_cum_factor = zv::intern("get_ex_cum_factor");
        static py::handle k_table = zv::intern("_ex_cum_factor");
        static py::handle k_get_factors = zv::intern("get_factors");
        static py::handle k_order_book_id = zv::intern("order_book_id");

        py::object table;
        if (own_method(self, k_get_ex_cum_factor, g_own_get_ex_cum_factor.get())) {
            PyObject* t = PyObject_GetAttr(self.ptr(), k_table.ptr());
            if (t)
                table = zv::steal(t);
            else
                PyErr_Clear();  // the call below meets the error again
            if (table && !own_method(table, k_get_factors, g_own_get_factors.get())) table = py::object();
        }
        if (table) {
            auto store = stores_.find(table.ptr());
            if (store != stores_.end()) {
                auto entry = store->second.rows.find(instrument.ptr());
                if (entry != store->second.rows.end()) return entry->second.second;
            }
        }
        ExCumRows rows(zv::call_method(self, k_get_ex_cum_factor, zv::get_attr(instrument, k_order_book_id)));
        if (table) keep(table, instrument, rows);
        return rows;
    }

private:
    struct Store {
        py::object ref;  // weak reference to the store, whose callback drops this entry
        std::unordered_map<PyObject*, std::pair<py::object, ExCumRows>> rows;  // instrument -> (instrument, rows)
    };

    void keep(py::handle table, py::handle instrument, const ExCumRows& rows) {
        if (stores_.find(table.ptr()) == stores_.end()) {
            if (!forget_)
                forget_ = zv::function({"_forget_factor_store", "zenvora.data.local_data_source"}, {zv::arg("ref")},
                                       [this](const zv::Call& c) {
                                           drop(c[0]);
                                           return py::none();
                                       });
            PyObject* ref = PyWeakref_NewRef(table.ptr(), forget_.ptr());
            if (!ref) {
                PyErr_Clear();  // a store without weak references is not cached
                return;
            }
            stores_[table.ptr()].ref = zv::steal(ref);
        }
        auto entry = std::make_pair(py::reinterpret_borrow<py::object>(instrument), rows);
        stores_[table.ptr()].rows.insert_or_assign(instrument.ptr(), std::move(entry));
    }

    // The store behind `ref` is going: its entries are released once out of the map.
    void drop(py::handle ref) {
        for (auto it = stores_.begin(); it != stores_.end(); ++it) {
            if (it->second.ref.is(ref)) {
                Store gone = std::move(it->second);
                stores_.erase(it);
                return;
            }
        }
    }

    std::unordered_map<PyObject*, Store> stores_;
    py::object forget_;  // the weak references' callback
};

FactorRowsMemo& factor_rows() {
    static auto* memo = new FactorRowsMemo();  // never freed, as a zv::Global is not
    return *memo;
}

// bars[start:end][field], for a string naming a plain scalar field of a
// plain record array, made as the one view that NumPy's two subscripts end
// with: the field's descriptor, the rows' data (that of the array itself for
// no rows, as NumPy slices) and stride, the array's flags
// (NumPy then sets contiguity and alignment from the strides) and the array
// as base.  Nothing for any other array or field.
py::object field_window(py::handle bars, py::handle field, py::ssize_t start, py::ssize_t end) {
    namespace npd = pybind11::detail;
    if (!PyUnicode_CheckExact(field.ptr())) return py::object();
    PyObject* type;
    zv::adjust::Index offset;
    if (!zv::adjust::field_entry(bars, field, type, offset)) return py::object();
    const char kind = zv::adjust::scalar_of(type).kind;
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return py::object();
    const npd::npy_api& api = zv::adjust::numpy_api();
    const npd::PyArray_Proxy* a = npd::array_proxy(bars.ptr());
    Py_intptr_t dims[1] = {end - start};
    Py_intptr_t strides[1] = {a->strides[0]};
    const py::ssize_t first = end > start ? start : 0;  // an empty slice starts at the array's data
    Py_INCREF(type);  // the descriptor is stolen by the constructor
    py::object view = zv::steal(api.PyArray_NewFromDescr_(api.PyArray_Type_, type, 1, dims, strides,
                                                          a->data + offset + first * a->strides[0], a->flags,
                                                          nullptr));
    if (api.PyArray_SetBaseObject_(view.ptr(), py::handle(bars).inc_ref().ptr()) < 0) zv::throw_error();
    return view;
}

// The rows [start, end) of a bar array.  Of an exact record array they are
// viewed only when needed: a single field is viewed straight from the array,
// and the `datetime` stamps are read from its buffer.
class Window {
public:
    Window(py::handle bars, py::ssize_t start, py::ssize_t end) : bars_(bars), start_(start), end_(end) {
        if (!zv::adjust::record_names(bars)) rows_ = slice_rows(bars, start, end);
    }

    // Takes the rows' `datetime` stamps from the array's column, when it was
    // read from the buffer, and fetches the first into the cache at once: the
    // binary search that found the window's end seldom passed it.
    void read_stamps(const Column* column) {
        if (rows_ || !column) return;
        stamps_ = zv::adjust::Column{column->data + start_ * column->stride, column->stride, end_ - start_};
        type_ = zv::adjust::Scalar{column->kind, '=', column->itemsize};
        readable_ = true;
        if (stamps_.size > 0) __builtin_prefetch(stamps_.data);
    }

    // bars[start:end]
    py::handle rows() {
        if (!rows_) rows_ = slice_rows(bars_, start_, end_);
        return rows_;
    }

    // The rows, or their selection by `fields`.
    py::object select(py::handle fields) {
        if (!rows_) {
            py::object one = field_window(bars_, fields, start_, end_);
            if (one) return one;
        }
        return selection(rows(), fields);
    }

    // The rows' `datetime` column, when read_stamps was given it.
    bool stamps(zv::adjust::Column& out, zv::adjust::Scalar& type) const {
        out = stamps_;
        type = type_;
        return readable_;
    }

private:
    py::handle bars_;
    py::ssize_t start_, end_;
    py::object rows_;
    zv::adjust::Column stamps_{};
    zv::adjust::Scalar type_{};
    bool readable_ = false;
};

// Whether adjust_bars(window, rows, fields, adjust_type, origin) answers the
// window as it is, told from the buffers; nothing when they cannot tell, and
// adjust_bars decides.  Its rule: no factor rows, no bars, or first and last
// bars that carry the base factor.
std::optional<bool> window_needs_no_adjustment(const ExCumRows& factors, const Window& window, py::handle adjust_type,
                                    py::handle origin) {
    static py::handle k_pre = zv::intern("pre");

    if (factors.rows.is_none()) return true;
    zv::adjust::Column stamps;
    zv::adjust::Scalar type;
    if (!factors.columns || !window.stamps(stamps, type) || !PyUnicode_CheckExact(adjust_type.ptr()))
        return std::nullopt;
    if (stamps.size == 0) return true;
    const bool pre = adjust_type.is(k_pre) || PyUnicode_Compare(adjust_type.ptr(), k_pre.ptr()) == 0;
    std::optional<std::uint64_t> origin_stamp = pre ? zv::adjust::date_stamp(origin) : std::uint64_t{0};
    if (!origin_stamp) return std::nullopt;
    return zv::adjust::ends_carry_base(*factors.columns, stamps, type, pre, *origin_stamp);
}

// The window as history_bars answers it for an adjustment type other than
// "none": stored prices for futures, indexes and fields that are never
// adjusted, else adjust_bars over the instrument's ex-cum factor rows.  A
// window that adjust_bars would hand back as it is is answered here.
py::object adjusted_window(py::handle self, py::handle instrument, py::object type, Window& window,
                           py::handle fields, py::handle dt, py::handle adjust_type, py::handle adjust_orig) {
    static py::handle k_type = zv::intern("type");
    static py::handle k_future = zv::intern("Future");
    static py::handle k_index = zv::intern("INDX");
    static py::handle k_require_adjustment = zv::intern("FIELDS_REQUIRE_ADJUSTMENT");
    static py::handle k_adjust_bars = zv::intern("adjust_bars");

    if (!type) type = zv::get_attr(instrument, k_type);
    if (equals(type, k_future) || equals(type, k_index)) return frozen(window.select(fields));
    if (PyUnicode_Check(fields.ptr()) && !contains(global(k_require_adjustment), fields))
        return frozen(window.select(fields));

    // Without an origin, prices are expressed in the terms of the window's own day.
    py::handle origin = adjust_orig.is_none() ? dt : adjust_orig;
    ExCumRows factors = factor_rows().rows(self, instrument);
    py::object adjust = global(k_adjust_bars);
    if (adjust.is(g_own_adjust_bars.get())) {
        std::optional<bool> as_stored = window_needs_no_adjustment(factors, window, adjust_type, origin);
        if (as_stored && *as_stored) return frozen(window.select(fields));
    }
    return frozen(zv::call(adjust, window.rows(), factors.rows, fields, adjust_type, origin));
}

// bars.dtype.names, read from the descriptor of an exact record array.
py::object field_names(py::handle bars) {
    static py::handle k_dtype = zv::intern("dtype");
    static py::handle k_names = zv::intern("names");
    if (PyObject* names = zv::adjust::record_names(bars)) return zv::borrow(names);
    return zv::get_attr(zv::get_attr(bars, k_dtype), k_names);
}

py::object history_bars(const zv::Call& c) {
    static py::handle k_1d = zv::intern("1d");
    static py::handle k_cs = zv::intern("CS");
    static py::handle k_none = zv::intern("none");
    static py::handle k_type = zv::intern("type");
    static py::handle k_filtered = zv::intern("_filtered_day_bars");
    static py::handle k_all = zv::intern("_all_day_bars_of");
    static py::handle k_datetime = zv::intern("datetime");
    py::handle self = c[0], instrument = c[1], bar_count = c[2], frequency = c[3], fields = c[4], dt = c[5],
               skip_suspended = c[6], adjust_type = c[8], adjust_orig = c[9];
    if (!equals(frequency, k_1d)) not_implemented();

    // The instrument's type, read when first needed and then reused.
    py::object type;
    if (truthy(skip_suspended)) type = zv::get_attr(instrument, k_type);
    const bool filtered = type && equals(type, k_cs);
    py::object bars = filtered ? member_call(self, k_filtered, g_own_filtered_day_bars, instrument)
                               : member_call(self, k_all, g_own_all_day_bars_of, instrument);
    if (bars.is_none()) return bars;
    if (!fields_valid(fields, field_names(bars))) return py::none();

    const std::uint64_t stamp = day_stamp(dt);
    Column stamps;
    const bool readable = numeric_column(bars, k_datetime, stamps);
    const py::ssize_t end = readable ? insertion_point(stamps, stamp, true) : search_datetime(bars, stamp, true);
    const long long count = bar_count_value(bar_count);
    py::ssize_t start = 0;
    if (count < 0)
        start = end;  // an empty window
    else if (static_cast<unsigned long long>(end) >= static_cast<unsigned long long>(count))
        start = end - static_cast<py::ssize_t>(count);
    Window window(bars, start, end);

    if (equals(adjust_type, k_none)) return frozen(window.select(fields));
    window.read_stamps(readable ? &stamps : nullptr);
    return adjusted_window(self, instrument, std::move(type), window, fields, dt, adjust_type, adjust_orig);
}

py::object get_yield_curve(const zv::Call& c) {
    return attr_of(c[0], "_yield_curve").attr("get_yield_curve")(c[1], c[2], c[3]);
}

py::object get_risk_free_rate(const zv::Call& c) {
    return attr_of(c[0], "_yield_curve").attr("get_risk_free_rate")(c[1], c[2]);
}

py::object get_split(const zv::Call& c) { return attr_of(c[0], "_split_factor").attr("get_factors")(c[1]); }

py::object available_data_range(const zv::Call& c) {
    py::handle self = c[0];
    if (!equals(c[1], "tick") && !equals(c[1], "1d")) not_implemented();
    py::object stores = attr_of(self, "_day_bars");
    py::object position = getitem(attr_of(self, "INSTRUMENT_TYPE_MAP"), py::str("INDX"));
    py::object range = getitem(stores, position).attr("get_date_range")("000001.XSHG");
    auto [first, last] = zv::bundle::unpack_pair(range);
    py::object to_date = global("convert_int_to_date");
    py::object s = to_date(first).attr("date")();
    py::object e = to_date(last).attr("date")();
    return py::make_tuple(s, e);
}

py::object get_margin_info(const zv::Call& c) {
    py::dict info;
    info["margin_type"] = global("MARGIN_TYPE").attr("BY_MONEY");
    info["long_margin_ratio"] = attr_of(c[1], "margin_rate");
    info["short_margin_ratio"] = attr_of(c[1], "margin_rate");
    return std::move(info);
}

py::object get_commission_info(const zv::Call& c) {
    py::object group = getitem(global("CN_FUTURE_INFO"), attr_of(c[1], "underlying_symbol"));
    return getitem(group, py::str("speculation"));
}

py::object mutual_fund_fee(const zv::Call& c) {
    py::object entry = getitem(global("MUTUAL_FUND_FEE"), attr_of(c[1], "fund_type"));
    return getitem(entry, py::str(truthy(c[2]) ? "Buy" : "Sell"));
}

py::dict instrument_type_map() {
    struct Entry {
        const char* type;
        int position;
    };
    constexpr Entry kEntries[] = {{"CS", 0},     {"INDX", 1},   {"Future", 2},  {"ETF", 3},        {"LOF", 3},
                                  {"FenjiA", 3}, {"FenjiB", 3}, {"FenjiMu", 3}, {"PublicFund", 4}};
    py::dict table;
    for (const Entry& e : kEntries) table[py::str(e.type)] = py::int_(e.position);
    return table;
}

}  // namespace

PYBIND11_MODULE(local_data_source, m) {
    zv::init();
    zv::init_numpy();
    global.bind(m);

    zv::import_module(m, "os");
    zv::import_module(m, "six");
    zv::import_module(m, "numpy", "np");
    zv::from_import(m, "zenvora.interface", {"AbstractDataSource"});
    zv::from_import(m, "zenvora.const", {"MARGIN_TYPE"});
    zv::from_import(m, "zenvora.utils.compat", {"lru_cache"});
    zv::from_import(m, "zenvora.utils.time_convert", {"convert_date_to_int", "convert_int_to_date"});
    zv::from_import(m, "zenvora.utils.i18n", {{"gettext", "_"}});
    zv::from_import(m, "zenvora.data.contract_info_cn", {"CN_FUTURE_INFO"});
    zv::from_import(m, "zenvora.data.converter", {"StockBarConverter", "IndexBarConverter", "FutureDayBarConverter",
                                                  "FundDayBarConverter", "PublicFundDayBarConverter"});
    zv::from_import(m, "zenvora.data.daily_bars", {"DailyBars"});
    zv::from_import(m, "zenvora.data.day_set", {"DaySet"});
    zv::from_import(m, "zenvora.data.dividend_table", {"DividendTable"});
    zv::from_import(m, "zenvora.data.instrument_table", {"InstrumentTable"});
    zv::from_import(m, "zenvora.data.calendar_store", {"CalendarStore"});
    zv::from_import(m, "zenvora.data.curve_table", {"CurveTable"});
    zv::from_import(m, "zenvora.data.factor_table", {"FactorTable"});
    zv::from_import(m, "zenvora.data.adjust", {"adjust_bars", "FIELDS_REQUIRE_ADJUSTMENT"});
    zv::from_import(m, "zenvora.data.mutual_fund_fee", {"MUTUAL_FUND_FEE"});

    // @lru_cache(None), applied as each member is defined.
    auto memoise = [](py::object fn) { return global("lru_cache")(py::none())(fn); };
    auto self = zv::arg("self");
    auto instrument = zv::arg("instrument");
    auto order_book_id = zv::arg("order_book_id");

    zv::ClassBuilder cls(m, "LocalDataSource", py::make_tuple(m.attr("AbstractDataSource")));
    cls.def("__init__", {self, zv::arg("path")}, init)
        .def("get_dividend", {self, order_book_id, zv::arg("public_fund", py::bool_(false))}, get_dividend)
        .def("get_trading_minutes_for", {self, order_book_id, zv::arg("trading_dt")}, refuse)
        .def("get_trading_calendar", {self}, get_trading_calendar)
        .def("get_all_instruments", {self}, get_all_instruments)
        .def("is_suspended", {self, order_book_id, zv::arg("dates")}, day_set_query("_suspend_days"))
        .def("is_st_stock", {self, order_book_id, zv::arg("dates")}, day_set_query("_st_stock_days"))
        .attr("INSTRUMENT_TYPE_MAP", instrument_type_map())
        .def("_index_of", {self, instrument}, index_of);
    cls.attr("_all_day_bars_of", memoise(cls.method("_all_day_bars_of", {self, instrument}, all_day_bars_of)));
    cls.attr("_filtered_day_bars", memoise(cls.method("_filtered_day_bars", {self, instrument}, filtered_day_bars)));
    cls.def("get_bar", {self, instrument, zv::arg("dt"), zv::arg("frequency")}, get_bar)
        .def("get_settle_price", {self, instrument, zv::arg("date")}, get_settle_price)
        .staticmethod("_are_fields_valid", {zv::arg("fields"), zv::arg("valid_fields")}, are_fields_valid)
        .def("get_ex_cum_factor", {self, order_book_id}, get_ex_cum_factor)
        .def("history_bars",
             {self, instrument, zv::arg("bar_count"), zv::arg("frequency"), zv::arg("fields"), zv::arg("dt"),
              zv::arg("skip_suspended", py::bool_(true)), zv::arg("include_now", py::bool_(false)),
              zv::arg("adjust_type", py::str("pre")), zv::arg_none("adjust_orig")},
             history_bars)
        .def("get_yield_curve", {self, zv::arg("start_date"), zv::arg("end_date"), zv::arg_none("tenor")},
             get_yield_curve)
        .def("get_risk_free_rate", {self, zv::arg("start_date"), zv::arg("end_date")}, get_risk_free_rate)
        .def("current_snapshot", {self, instrument, zv::arg("frequency"), zv::arg("dt")}, refuse)
        .def("get_split", {self, order_book_id}, get_split)
        .def("available_data_range", {self, zv::arg("frequency")}, available_data_range)
        .def("get_margin_info", {self, instrument}, get_margin_info)
        .def("get_commission_info", {self, instrument}, get_commission_info)
        .def("get_ticks", {self, order_book_id, zv::arg("date")}, refuse)
        .def("mutual_fund_fee", {self, instrument, zv::arg("buy")}, mutual_fund_fee)
        .def("non_subscribable", {self, order_book_id, zv::arg("dates")}, day_set_query("_non_subscribable_days"))
        .def("non_redeemable", {self, order_book_id, zv::arg("dates")}, day_set_query("_non_redeemable_days"));
    cls.build();
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    g_own_adjust_bars = m.attr("adjust_bars");
    py::object own_members = m.attr("LocalDataSource").attr("__dict__");
    g_own_all_day_bars_of = own_members["_all_day_bars_of"];
    g_own_filtered_day_bars = own_members["_filtered_day_bars"];
    g_own_convert_date_to_int = m.attr("convert_date_to_int");
    g_own_get_ex_cum_factor = own_members["get_ex_cum_factor"];
    g_own_get_factors = global("FactorTable").attr("__dict__")["get_factors"];
}
