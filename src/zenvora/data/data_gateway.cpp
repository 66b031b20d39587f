// zenvora.data.data_gateway: the facade through which the system reads market
// data.  It resolves ids to instruments, asks the wrapped data source, memoises
// previous closes and settlements and shapes the answers.
#include "adjust/ex_cum.hpp"
#include "bundle/table.hpp"
#include "zv/fields.hpp"
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <array>

namespace {

namespace py = pybind11;
using zv::steal;
using zv::truthy;

// The module namespace: names bound by the module body are read at call time.
zv::ModuleGlobals global;

using zv::compare;

// Attribute read through zv::get_attr; both overloads accept a C string or an already-interned
// name.
py::object attr(py::handle o, const char* name) { return zv::get_attr(o, name); }

py::object attr(py::handle o, py::handle name) { return zv::get_attr(o, name); }

// o[key]; a failing lookup leaves the Python error for steal to turn into an exception.
py::object item(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

py::object item(py::handle o, const char* key) { return item(o, zv::intern(key)); }

// len(o), turning the C API's negative return into the pending Python exception.
Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) zv::throw_error();
    return n;
}

// A tuple of interned keyword names, built once.
template <size_t N>
py::handle kwnames(const std::array<const char*, N>& names) {
    // The tuple is released, not owned, so the handle stays valid for the process; call sites keep
    // it in a function-local static.
    py::tuple t(N);
    for (size_t i = 0; i < N; ++i) t[i] = zv::intern(names[i]);
    return t.release();  // kept for the process
}

// receiver.name(*args), the last len(names) of args given by keyword.  Hot
// paths pass the name as an interned str held by the call site.
py::object call_method(py::handle receiver, py::handle name, std::initializer_list<py::handle> args,
                       py::handle names = py::handle()) {
    // One slot for the receiver plus every argument; call sites pass at most eight arguments.
    std::array<PyObject*, 12> stack{};
    size_t n = 0;
    stack[n++] = receiver.ptr();
    for (py::handle a : args) stack[n++] = a.ptr();
    // Keyword values are the trailing entries of the stack; the positional count excludes them,
    // and for the method form it includes the receiver. With names ("hour", "minute", "second")
    // and three zeros, n is 4 and the positional count 1, so dt.replace(hour=0, minute=0,
    // second=0).
    size_t nkw = names ? static_cast<size_t>(PyTuple_GET_SIZE(names.ptr())) : 0;
    return steal(PyObject_VectorcallMethod(name.ptr(), stack.data(), n - nkw, names.ptr()));
}

py::object call_method(py::handle receiver, const char* name, std::initializer_list<py::handle> args,
                       py::handle names = py::handle()) {
    return call_method(receiver, zv::intern(name), args, names);
}

// fn(*args), the last len(names) of args given by keyword.
py::object call(py::handle fn, std::initializer_list<py::handle> args, py::handle names = py::handle()) {
    // Same layout as call_method without a receiver slot.
    std::array<PyObject*, 12> stack{};
    size_t n = 0;
    for (py::handle a : args) stack[n++] = a.ptr();
    size_t nkw = names ? static_cast<size_t>(PyTuple_GET_SIZE(names.ptr())) : 0;
    return steal(PyObject_Vectorcall(fn.ptr(), stack.data(), n - nkw, names.ptr()));
}

// The wrapped source; read from the instance dict, as every method needs it.
py::object source(py::handle self) {
    // The instance dict is read first; a miss falls back to generic lookup, which raises
    // AttributeError when the source was never set.
    static py::handle key = zv::intern("_data_source");
    py::handle v = zv::instance_dict_get(self, key);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) zv::throw_error();
    // Not through __getattr__, which would ask for the source again.
    return steal(PyObject_GenericGetAttr(self.ptr(), key.ptr()));
}

// self.instruments(order_book_id); the class's own method is called without a
// bound method, which the class's __getattr__ hook would otherwise cost.
py::object resolve(py::handle self, py::handle order_book_id) {
    // Goes through zv::Method with the interned name "instruments", so no bound method is created
    // for the call.
    static py::handle k_instruments = zv::intern("instruments");
    PyObject* args[] = {nullptr, order_book_id.ptr()};
    return zv::Method(self, k_instruments)(args, 1);
}

// np is read from the module globals on each call, not cached here.
py::object nan() {
    static py::handle k_np = zv::intern("np");
    static py::handle k_nan = zv::intern("nan");
    return attr(global(k_np), k_nan);
}

py::handle false_() { return Py_False; }

// Zeroes hour, minute and second only; microseconds are kept as given.
py::object midnight(py::handle dt) {
    static py::handle k_replace = zv::intern("replace");
    static py::handle names = kwnames<3>({"hour", "minute", "second"});
    py::int_ zero(0);
    return call_method(dt, k_replace, {zero, zero, zero}, names);
}

// --- construction and forwarding ------------------------------------------

py::object init(const zv::Call& c) {
    // The source is stored first because every later step and __getattr__ read it.
    py::handle self = c[0];
    py::handle ds = c[1];
    if (PyObject_SetAttr(self.ptr(), zv::intern("_data_source").ptr(), ds.ptr()) < 0) zv::throw_error();
    // When the source has get_risk_free_rate, the bound method is stored on the instance and
    // shadows this class's get_risk_free_rate; a source without it keeps the class method, and the
    // AttributeError is swallowed.
    zv::try_except(
        [&]() -> py::object {
            py::object rate = attr(ds, "get_risk_free_rate");
            if (PyObject_SetAttr(self.ptr(), zv::intern("get_risk_free_rate").ptr(), rate.ptr()) < 0)
                zv::throw_error();
            return py::none();
        },
        PyExc_AttributeError, [](py::handle) { return py::none(); });

    // The base initialisers are called explicitly, lookup first with every instrument of the
    // source, then the mixin with the source's trading calendar.
    py::object lookup_init = attr(global("InstrumentLookup"), "__init__");
    py::object instruments = call_method(ds, "get_all_instruments", {});
    call(lookup_init, {self, instruments});

    py::object calendar_init = attr(global("TradingDatesMixin"), "__init__");
    py::object calendar = call_method(ds, "get_trading_calendar", {});
    call(calendar_init, {self, calendar});
    return py::none();
}

// Called by Python only after normal lookup fails, so any attribute the gateway lacks is read from
// the source.
py::object getattr_(const zv::Call& c) { return steal(PyObject_GetAttr(source(c[0]).ptr(), c[1].ptr())); }

// --- day flags and forwarded queries --------------------------------------

py::object get_trading_minutes_for(const zv::Call& c) {
    py::object instrument = resolve(c[0], c[1]);
    py::object minutes = call_method(source(c[0]), "get_trading_minutes_for", {instrument, c[2]});
    // A None from the source becomes an empty list, so callers can always iterate.
    if (minutes.is_none()) return py::list();
    return minutes;
}

py::object get_account_type(const zv::Call& c) { return call(global("get_account_type"), {c[1]}); }

// --- yield curve and risk-free rate ---------------------------------------

py::object get_yield_curve(const zv::Call& c) {
    // A single tenor string becomes a one-item list, so "3M" is asked as ["3M"] and the source
    // answers with a frame rather than one column.
    py::object tenor = py::reinterpret_borrow<py::object>(c[3]);
    if (PyUnicode_Check(tenor.ptr())) {
        py::list one;
        one.append(tenor);
        tenor = std::move(one);
    }
    return call_method(source(c[0]), "get_yield_curve", {c[1], c[2], tenor});
}

// Asks the curve for the one day start_date at the tenor chosen for the period; no curve, an empty
// frame or a NaN value all give the integer 0. Used only when init did not copy the source's own
// method onto the instance.
py::object get_risk_free_rate(const zv::Call& c) {
    py::handle start = c[1];
    py::object tenor = call_method(global("tenor_lookup"), "get_tenor_for", {start, c[2]});
    py::list tenors;
    tenors.append(tenor);
    py::object curve = call_method(source(c[0]), "get_yield_curve", {start, start, tenors});
    if (curve.is_none() || truthy(attr(curve, "empty"))) return py::int_(0);
    py::object value = item(attr(curve, "values"), py::make_tuple(0, 0));
    if (truthy(call_method(global("np"), "isnan", {value}))) return py::int_(0);
    return value;
}

// --- dividends and splits -------------------------------------------------

// The source keys its rows by order_book_id: a symbol is asked as the id of
// its instrument.  Text that names no instrument is passed on unchanged.
py::object source_id(py::handle self, py::handle order_book_id) {
    // Non-text ids and text that resolves to no instrument pass through unchanged.
    static py::handle k_order_book_id = zv::intern("order_book_id");
    if (!PyUnicode_Check(order_book_id.ptr())) return py::reinterpret_borrow<py::object>(order_book_id);
    py::object instrument = resolve(self, order_book_id);
    if (instrument.is_none()) return py::reinterpret_borrow<py::object>(order_book_id);
    return attr(instrument, k_order_book_id);
}

py::object dividend_rows(py::handle self, py::handle order_book_id) {
    static py::handle k_type = zv::intern("type");
    static py::handle k_order_book_id = zv::intern("order_book_id");
    static py::handle k_public_fund = zv::intern("PublicFund");
    static py::handle k_get_dividend = zv::intern("get_dividend");
    py::object instrument = resolve(self, order_book_id);
    py::object type = attr(instrument, k_type);
    py::object id = attr(instrument, k_order_book_id);
    py::object ds = source(self);
    // Public funds are asked with public_fund=True; every other type with the id alone.
    if (compare(type, k_public_fund, Py_EQ)) {
        static py::handle names = kwnames<1>({"public_fund"});
        return call_method(ds, k_get_dividend, {id, Py_True}, names);
    }
    return call_method(ds, k_get_dividend, {id});
}

py::object get_dividend(const zv::Call& c) { return dividend_rows(c[0], c[1]); }

py::object get_split(const zv::Call& c) { return call_method(source(c[0]), "get_split", {source_id(c[0], c[1])}); }

// Position of the first `key` in the sorted column, or -1 when it is absent.
Py_ssize_t find_sorted(py::handle column, py::handle key, Py_ssize_t rows) {
    // searchsorted gives the leftmost insertion point. For column [20200101, 20200301] and key
    // 20200201, pos is 1 and item 20200301 differs, so -1; a key above every value gives pos ==
    // rows, also -1.
    py::object found = call_method(column, "searchsorted", {key});
    Py_ssize_t pos = PyNumber_AsSsize_t(found.ptr(), PyExc_OverflowError);
    if (pos == -1 && PyErr_Occurred()) zv::throw_error();
    if (pos == rows) return -1;
    if (compare(item(column, py::int_(pos)), key, Py_NE)) return -1;
    return pos;
}

// Dates are matched on book_closure_date as a YYYYMMDD key from zv::bundle::ymd; the whole
// matching row is returned, None when none matches.
py::object get_dividend_by_book_date(const zv::Call& c) {
    py::object rows = dividend_rows(c[0], c[1]);
    if (rows.is_none()) return py::none();
    Py_ssize_t n = length(rows);
    if (n == 0) return py::none();
    Py_ssize_t pos = find_sorted(item(rows, "book_closure_date"), zv::bundle::ymd(c[2]), n);
    if (pos < 0) return py::none();
    return item(rows, py::int_(pos));
}

py::object get_split_by_ex_date(const zv::Call& c) {
    // Goes through the gateway's own get_split, so a symbol is mapped to its order_book_id before
    // the source is asked.
    py::object rows = call_method(c[0], "get_split", {c[1]});
    if (rows.is_none()) return py::none();
    Py_ssize_t n = length(rows);
    if (n == 0) return py::none();
    py::object stamp = call(global("convert_date_to_int"), {c[2]});
    Py_ssize_t pos = find_sorted(item(rows, "ex_date"), stamp, n);
    if (pos < 0) return py::none();
    // Only the split_factor of the matching row is returned.
    return item(item(rows, "split_factor"), py::int_(pos));
}

// --- previous close and settlement ----------------------------------------

// The first value of a one-bar window, or NaN for no window or no row.
py::object first_or_nan(py::handle bar) {
    // NaN stands for no value when the source returns None or zero rows.
    if (bar.is_none() || length(bar) == 0) return nan();
    return item(bar, py::int_(0));
}

py::object get_prev_close_worker(const zv::Call& c) {
    py::handle self = c[0];
    py::handle dt = c[2];
    py::object instrument = resolve(self, c[1]);
    static py::handle k_previous = zv::intern("get_previous_trading_date");
    static py::handle k_history_bars = zv::intern("history_bars");
    static py::handle k_1d = zv::intern("1d");
    static py::handle k_close = zv::intern("close");
    // One daily close bar ending at the previous trading date, with suspended days kept,
    // include_now False and adjust_orig set to dt.
    py::object prev = call_method(self, k_previous, {dt});
    static py::handle names = kwnames<3>({"skip_suspended", "include_now", "adjust_orig"});
    py::object bar = call_method(source(self), k_history_bars,
                                 {instrument, py::int_(1), k_1d, k_close, prev, false_(), false_(), dt}, names);
    return first_or_nan(bar);
}

// Goes through the memoised _get_prev_close with dt moved to midnight, so calls in one day that
// differ only in hour, minute or second share one cache entry.
py::object get_prev_close(const zv::Call& c) {
    static py::handle k_get_prev_close = zv::intern("_get_prev_close");
    return call_method(c[0], k_get_prev_close, {c[1], midnight(c[2])});
}

// c[1] is already an instrument, resolved by get_prev_settlement; this worker passes no
// include_now, so the source's default applies.
py::object get_prev_settlement_worker(const zv::Call& c) {
    py::handle self = c[0];
    py::handle dt = c[2];
    static py::handle k_previous = zv::intern("get_previous_trading_date");
    static py::handle k_history_bars = zv::intern("history_bars");
    static py::handle k_1d = zv::intern("1d");
    static py::handle k_settlement = zv::intern("settlement");
    py::object prev = call_method(self, k_previous, {dt});
    static py::handle names = kwnames<2>({"skip_suspended", "adjust_orig"});
    py::object bar = call_method(source(self), k_history_bars, {c[1], py::int_(1), k_1d, k_settlement, prev, false_(), dt},
                                 names);
    return first_or_nan(bar);
}

bool is_future(py::handle instrument) {
    static py::handle k_type = zv::intern("type");
    static py::handle k_future = zv::intern("Future");
    return compare(attr(instrument, k_type), k_future, Py_EQ);
}

// Non-futures get NaN without asking the source or touching the cache.
py::object get_prev_settlement(const zv::Call& c) {
    py::object instrument = resolve(c[0], c[1]);
    if (!is_future(instrument)) return nan();
    static py::handle k_get_prev_settlement = zv::intern("_get_prev_settlement");
    return call_method(c[0], k_get_prev_settlement, {instrument, c[2]});
}

py::object get_settle_price(const zv::Call& c) {
    py::object instrument = resolve(c[0], c[1]);
    if (!is_future(instrument)) return nan();
    static py::handle k_get_settle_price = zv::intern("get_settle_price");
    return call_method(source(c[0]), k_get_settle_price, {instrument, c[2]});
}

// --- bars and history -----------------------------------------------------

// bool(bar) of the source's answer.  A structured NumPy scalar is true when
// any of its fields is non-zero: a native integer field with a non-zero byte
// answers at once, anything else is asked of the scalar itself.
bool found(py::handle bar) {
    namespace adjust = zv::adjust;
    const char* bytes = nullptr;
    PyObject* descr = adjust::record_scalar(bar.ptr(), bytes);
    PyObject* names = descr ? adjust::descr_names(descr) : nullptr;
    if (!names || !PyTuple_Check(names)) return truthy(bar);
    const adjust::Index size = adjust::scalar_of(descr).size;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* type = nullptr;
        adjust::Index offset = 0;
        if (!adjust::descr_field(descr, PyTuple_GET_ITEM(names, i), type, offset)) break;
        const adjust::Scalar field = adjust::scalar_of(type);
        if ((field.kind != 'i' && field.kind != 'u') || !adjust::native_order(field) || field.size > 8) continue;
        // A field reaching past the scalar's size stops the scan, and the answer falls back to
        // bool(bar).
        if (offset > size - field.size) break;
        for (adjust::Index b = 0; b < field.size; ++b)
            if (bytes[offset + b]) return true;
    }
    return truthy(bar);
}

py::object get_bar(const zv::Call& c) {
    static py::handle k_get_bar = zv::intern("get_bar");
    static py::handle k_BarObject = zv::intern("BarObject");
    py::object instrument = resolve(c[0], c[1]);
    py::object ds = source(c[0]);
    // Positional source.get_bar(instrument, dt, frequency).
    PyObject* args[] = {ds.ptr(), instrument.ptr(), c[2].ptr(), c[3].ptr()};
    py::object bar = steal(PyObject_VectorcallMethod(k_get_bar.ptr(), args, 4, nullptr));
    if (!found(bar)) return py::none();
    PyObject* init_args[] = {nullptr, instrument.ptr(), bar.ptr()};
    // The flag and the +1 offset let the callee reuse the slot before the arguments; the result is
    // BarObject(instrument, bar), or None when found says no bar.
    return steal(PyObject_Vectorcall(global(k_BarObject).ptr(), init_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object history(const zv::Call& c) {
    py::handle self = c[0];
    py::handle field = c[4];
    py::handle dt = c[5];
    py::list fields;
    fields.append(zv::intern("datetime"));
    fields.append(field);
    static py::handle names = kwnames<2>({"skip_suspended", "adjust_orig"});
    // Uses the gateway's own history_bars, so the id is resolved and adjust_orig is dt;
    // include_now and adjust_type take that method's defaults, False and "pre".
    py::object data = call_method(self, "history_bars", {c[1], c[2], c[3], fields, dt, false_(), dt}, names);
    if (data.is_none()) return py::none();

    py::object to_datetime = global("convert_int_to_datetime");
    py::list index;
    // Each stored datetime stamp is converted for the Series index, one call per bar.
    for (py::handle stamp : item(data, "datetime")) index.append(call(to_datetime, {stamp}));
    static py::handle index_name = kwnames<1>({"index"});
    return call(attr(global("pd"), "Series"), {item(data, field), index}, index_name);
}

py::object fast_history(const zv::Call& c) {
    static py::handle k_history_bars = zv::intern("history_bars");
    static py::handle k_pre = zv::intern("pre");
    py::handle dt = c[5];
    static py::handle names = kwnames<3>({"skip_suspended", "adjust_type", "adjust_orig"});
    // Like history but returns the raw array: field is passed as given, with skip_suspended False,
    // adjust_type "pre" and adjust_orig dt.
    return call_method(c[0], k_history_bars, {c[1], c[2], c[3], c[4], dt, false_(), k_pre, dt}, names);
}

// LocalDataSource.history_bars once its module is loaded (this module does
// not import it); null before.
py::object find_local_history_bars() {
    static py::handle k_module = zv::intern("zenvora.data.local_data_source");
    static py::handle k_class = zv::intern("LocalDataSource");
    static py::handle k_history_bars = zv::intern("history_bars");
    // Looks only in sys.modules and never imports, so an empty object is returned until some other
    // code has loaded the module.
    PyObject* module = PyImport_GetModule(k_module.ptr());
    if (!module) {
        if (PyErr_Occurred()) zv::throw_error();
        return py::object();
    }
    py::object held = steal(module);
    PyObject* cls = PyObject_GetAttr(module, k_class.ptr());
    if (!cls || !PyType_Check(cls)) {
        Py_XDECREF(cls);
        PyErr_Clear();  // a module still being loaded
        return py::object();
    }
    const py::object owned = steal(cls);
    // Looked up through the class's MRO dict, so the plain function is found, not a bound method.
    PyObject* fn = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), k_history_bars.ptr());  // borrowed
    return fn ? py::reinterpret_borrow<py::object>(fn) : py::object();
}

py::handle local_history_bars() {
    // The lookup result is held by a function-local zv::Lazy.
    static zv::Lazy own(find_local_history_bars);
    return own.get();
}

py::object history_bars(const zv::Call& c) {
    static py::handle k_history_bars = zv::intern("history_bars");
    py::object instrument = resolve(c[0], c[1]);
    py::handle dt = c[5];
    // A None adjust_orig means dt.
    py::handle adjust_orig = c[9].is_none() ? dt : c[9];
    py::object ds = source(c[0]);
    py::handle own = local_history_bars();
    // When the source's history_bars is LocalDataSource's own, unshadowed, the function is called
    // directly with all ten arguments by position, ds first, avoiding keyword binding.
    if (own && zv::unshadowed_method(ds, k_history_bars).is(own)) {
        // The local source's own member binds its arguments by position as it
        // binds them by keyword.
        PyObject* args[] = {ds.ptr(), instrument.ptr(), c[2].ptr(), c[3].ptr(), c[4].ptr(),
                            dt.ptr(),  c[6].ptr(),       c[7].ptr(), c[8].ptr(), adjust_orig.ptr()};
        return steal(PyObject_Vectorcall(own.ptr(), args, 10, nullptr));
    }
    // Otherwise the last four arguments go by keyword, so a source with a different parameter
    // order still binds them by name.
    static py::handle names = kwnames<4>({"skip_suspended", "include_now", "adjust_type", "adjust_orig"});
    return call_method(ds, k_history_bars, {instrument, c[2], c[3], c[4], dt, c[6], c[7], c[8], adjust_orig}, names);
}

// --- current snapshot -----------------------------------------------------

py::object current_snapshot(const zv::Call& c) {
    py::handle self = c[0];
    py::handle order_book_id = c[1];
    py::handle frequency = c[2];
    py::handle dt = c[3];
    py::object instrument = resolve(self, order_book_id);
    py::object ds = source(self);
    // Only "1d" is built here; other frequencies are answered by the source.
    if (!compare(frequency, zv::intern("1d"), Py_EQ))
        return call_method(ds, "current_snapshot", {instrument, frequency, dt});

    py::object bar = call_method(ds, "get_bar", {instrument, dt, zv::intern("1d")});
    py::object snapshot = global("SnapshotObject");
    // No bar for the day gives SnapshotObject(instrument, None, dt).
    if (!truthy(bar)) return call(snapshot, {instrument, Py_None, dt});

    // Only the snapshot fields the bar's dtype holds are copied; last is always the bar's close.
    py::object wanted = call_method(snapshot, "fields_for_", {instrument});
    py::object present = attr(attr(bar, "dtype"), "names");
    py::dict data;
    for (py::handle name : wanted) {
        int has = PySequence_Contains(present.ptr(), name.ptr());
        if (has < 0) zv::throw_error();
        if (has) data[name] = item(bar, name);
    }
    data[zv::intern("last")] = item(bar, "close");
    // Calls the memoised worker with dt as given, not through midnight, so its cache key is the
    // full dt.
    data[zv::intern("prev_close")] = call_method(self, "_get_prev_close", {order_book_id, dt});
    return call(snapshot, {instrument, data});
}

// --- forwarded queries ----------------------------------------------------

py::object available_data_range(const zv::Call& c) {
    return call_method(source(c[0]), "available_data_range", {c[1]});
}

py::object get_margin_info(const zv::Call& c) {
    py::object instrument = resolve(c[0], c[1]);
    return call_method(source(c[0]), "get_margin_info", {instrument});
}

py::object get_commission_info(const zv::Call& c) {
    py::object instrument = resolve(c[0], c[1]);
    return call_method(source(c[0]), "get_commission_info", {instrument});
}

py::object get_ticks(const zv::Call& c) {
    py::object instrument = resolve(c[0], c[1]);
    return call_method(source(c[0]), "get_ticks", {instrument, c[2]});
}

py::object get_merge_ticks(const zv::Call& c) {
    return call_method(source(c[0]), "get_merge_ticks", {c[1], c[2], c[3]});
}

// One flag for the day of dt when count == 1, else one per trading date
// of the `count` ending at dt.
py::object day_flag(const zv::Call& c, py::handle name) {
    // With count 1 the source is asked for [dt] and only its first flag is returned; otherwise the
    // source's whole answer for the count trading dates up to dt is returned.
    static py::handle k_until = zv::intern("get_n_trading_dates_until");
    py::handle self = c[0];
    py::handle count = c[3];
    if (compare(count, py::int_(1), Py_EQ)) {
        py::list days;
        days.append(c[2]);
        py::object flags = call_method(source(self), name, {source_id(self, c[1]), days});
        return item(flags, py::int_(0));
    }
    py::object dates = call_method(self, k_until, {c[2], count});
    return call_method(source(self), name, {source_id(self, c[1]), dates});
}

py::object is_suspended(const zv::Call& c) {
    static py::handle name = zv::intern("is_suspended");
    return day_flag(c, name);
}

py::object is_st_stock(const zv::Call& c) {
    static py::handle name = zv::intern("is_st_stock");
    return day_flag(c, name);
}

py::object non_subscribable(const zv::Call& c) {
    static py::handle name = zv::intern("non_subscribable");
    return day_flag(c, name);
}

py::object non_redeemable(const zv::Call& c) {
    static py::handle name = zv::intern("non_redeemable");
    return day_flag(c, name);
}

py::object mutual_fund_fee(const zv::Call& c) {
    py::object instrument = resolve(c[0], c[1]);
    return call_method(source(c[0]), "mutual_fund_fee", {instrument, c[2]});
}

}  // namespace

PYBIND11_MODULE(data_gateway, m) {
    zv::init();
    zv::init_numpy();
    // Binding the globals lets the methods read names such as np and BarObject from the module at
    // call time.
    global.bind(m);

    zv::import_module(m, "six");
    zv::import_module(m, "numpy", "np");
    zv::import_module(m, "pandas", "pd");
    zv::import_module(m, "zenvora.data.tenor_lookup", "tenor_lookup");
    zv::from_import(m, "zenvora.data.instrument_lookup", {"InstrumentLookup"});
    zv::from_import(m, "zenvora.data.trading_dates_mixin", {"TradingDatesMixin"});
    zv::from_import(m, "zenvora.model.bar", {"BarObject"});
    zv::from_import(m, "zenvora.model.snapshot", {"SnapshotObject"});
    zv::from_import(m, "zenvora.utils.compat", {"lru_cache"});
    zv::from_import(m, "zenvora.utils", {"get_account_type"});
    zv::from_import(m, "zenvora.utils.time_convert", {"convert_int_to_datetime", "convert_date_to_int"});

    using zv::arg;
    // InstrumentLookup comes before TradingDatesMixin in the bases, and init calls both
    // initialisers.
    zv::ClassBuilder cls(m, "DataGateway", py::make_tuple(m.attr("InstrumentLookup"), m.attr("TradingDatesMixin")));
    // One decorator with a limit of 10240 wraps both memoised workers below.
    py::object memo = m.attr("lru_cache")(10240);
    cls.def("__init__", {arg("self"), arg("data_source")}, init)
        .def("__getattr__", {arg("self"), arg("item")}, getattr_)
        .def("get_trading_minutes_for", {arg("self"), arg("order_book_id"), arg("dt")}, get_trading_minutes_for)
        .def("get_account_type", {arg("self"), arg("order_book_id")}, get_account_type)
        .def("get_yield_curve", {arg("self"), arg("start_date"), arg("end_date"), zv::arg_none("tenor")},
             get_yield_curve)
        .def("get_risk_free_rate", {arg("self"), arg("start_date"), arg("end_date")}, get_risk_free_rate)
        .def("get_dividend", {arg("self"), arg("order_book_id")}, get_dividend)
        .def("get_split", {arg("self"), arg("order_book_id")}, get_split)
        .def("get_dividend_by_book_date", {arg("self"), arg("order_book_id"), arg("date")}, get_dividend_by_book_date)
        .def("get_split_by_ex_date", {arg("self"), arg("order_book_id"), arg("date")}, get_split_by_ex_date);
    // _get_prev_close is a class attribute wrapping the worker; current_snapshot and
    // get_prev_close call it through the instance.
    cls.attr("_get_prev_close",
             memo(cls.method("_get_prev_close", {arg("self"), arg("order_book_id"), arg("dt")}, get_prev_close_worker)));
    cls.def("get_prev_close", {arg("self"), arg("order_book_id"), arg("dt")}, get_prev_close);
    cls.attr("_get_prev_settlement",
             memo(cls.method("_get_prev_settlement", {arg("self"), arg("instrument"), arg("dt")},
                             get_prev_settlement_worker)));
    // get_prev_settlement passes the resolved instrument, not the id, to the memoised worker.
    cls.def("get_prev_settlement", {arg("self"), arg("order_book_id"), arg("dt")}, get_prev_settlement)
        .def("get_settle_price", {arg("self"), arg("order_book_id"), arg("date")}, get_settle_price)
        .def("get_bar", {arg("self"), arg("order_book_id"), arg("dt"), arg("frequency", py::str("1d"))}, get_bar)
        .def("history",
             {arg("self"), arg("order_book_id"), arg("bar_count"), arg("frequency"), arg("field"), arg("dt")}, history)
        .def("fast_history",
             {arg("self"), arg("order_book_id"), arg("bar_count"), arg("frequency"), arg("field"), arg("dt")},
             fast_history)
        .def("history_bars",
             {arg("self"), arg("order_book_id"), arg("bar_count"), arg("frequency"), arg("field"), arg("dt"),
              arg("skip_suspended", py::bool_(true)), arg("include_now", py::bool_(false)),
              arg("adjust_type", py::str("pre")), zv::arg_none("adjust_orig")},
             history_bars)
        .def("current_snapshot", {arg("self"), arg("order_book_id"), arg("frequency"), arg("dt")}, current_snapshot)
        .def("available_data_range", {arg("self"), arg("frequency")}, available_data_range)
        .def("get_margin_info", {arg("self"), arg("order_book_id")}, get_margin_info)
        .def("get_commission_info", {arg("self"), arg("order_book_id")}, get_commission_info)
        .def("get_ticks", {arg("self"), arg("order_book_id"), arg("date")}, get_ticks)
        .def("get_merge_ticks",
             {arg("self"), arg("order_book_id_list"), arg("trading_date"), zv::arg_none("last_dt")}, get_merge_ticks)
        .def("is_suspended", {arg("self"), arg("order_book_id"), arg("dt"), arg("count", py::int_(1))}, is_suspended)
        .def("is_st_stock", {arg("self"), arg("order_book_id"), arg("dt"), arg("count", py::int_(1))}, is_st_stock)
        .def("non_subscribable", {arg("self"), arg("order_book_id"), arg("dt"), arg("count", py::int_(1))},
             non_subscribable)
        .def("non_redeemable", {arg("self"), arg("order_book_id"), arg("dt"), arg("count", py::int_(1))},
             non_redeemable)
        .def("mutual_fund_fee", {arg("self"), arg("order_book_id"), arg("buy")}, mutual_fund_fee);
    // The class is assembled only after every method and memoised attribute is added.
    cls.build();
}
