// zenvora.api.core_api: the core of the strategy API.
//
// The module body binds what the API bodies use, the list `__all__` of the
// names that reach strategy code, the functions that publish and classify
// (export_as_api, decorate_api_exc ...) and the argument normalisers, then
// builds each API function as
//     export_as_api(PhaseContext.enforce_phase(*phases)(apply_rules(*rules)(body)))
// Bodies look their collaborators up in the module namespace at call time, as
// module globals are, and take the environment afresh on every call.  The
// history body reuses what its call has already read while that is still
// current (api/fast_path.hpp); all_instruments makes its frame with
// api/instrument_frame.hpp.
#include "api/fast_path.hpp"
#include "api/instrument_frame.hpp"
#include "zv/fields.hpp"
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

namespace py = pybind11;

// A module global by name, looked up at the time of the call.
zv::ModuleGlobals global;

using zv::compare;
using zv::get_attr;

// ---------------------------------------------------------------------------
// Small helpers over the C API

// getattr(obj, name, default): only an AttributeError counts as absence.
py::object get_or(py::handle obj, py::handle name, py::handle dflt) {
    // PyObject_GetAttr returns a new reference on success, so the result is stolen rather than
    // borrowed, with no extra incref.
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    // Any error other than AttributeError is not treated as absence. This covers an error raised
    // inside a property or __getattr__, and it propagates as a C++ exception.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) zv::throw_error();
    // The pending AttributeError must be cleared before returning the default. Otherwise the next
    // C API check would see it and report a failure that was already handled.
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}

// Interning the name lets repeated look-ups of the same literal reuse one str object.
py::object get_or(py::handle obj, const char* name, py::handle dflt) { return get_or(obj, zv::intern(name), dflt); }

bool is_instance(py::handle obj, py::handle cls) {
    // PyObject_IsInstance returns -1 when __instancecheck__ or the class test raises, 1 for true
    // and 0 for false. Only the negative case becomes an exception.
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) zv::throw_error();
    return r != 0;
}

// Whether two exact str objects hold the same text: unequal lengths, kinds
// or known hashes settle it before the characters are compared.
bool same_text(PyObject* a, PyObject* b) {
    // Identical objects are equal at once. This is common for interned names.
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    // CPython stores each str in the narrowest kind that fits every character, so equal texts
    // always share both length and kind. A mismatch in either settles inequality.
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    // A cached hash of -1 means it has not been computed yet. Only when both hashes are known and
    // differ do they prove the texts unequal.
    Py_hash_t ha = reinterpret_cast<PyASCIIObject*>(a)->hash, hb = reinterpret_cast<PyASCIIObject*>(b)->hash;
    if (ha != -1 && hb != -1 && ha != hb) return false;
    // Both buffers are compared over length times bytes-per-character. For example, three
    // characters of kind 2 compare six bytes.
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// `a == b`; two exact str objects compare by text directly.
bool equal(py::handle a, py::handle b) {
    // Only exact str objects take the byte path. A str subclass may override __eq__, so it goes
    // through the rich comparison.
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) return same_text(a.ptr(), b.ptr());
    return compare(a, b, Py_EQ);
}

bool is_str(py::handle obj) { return PyUnicode_Check(obj.ptr()); }

void append(py::handle list, py::handle value) {
    // An exact list is appended to directly. A list subclass or other container goes through its
    // own append method, so any override still runs.
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), value.ptr()) < 0) zv::throw_error();
    } else {
        zv::call_method(list, "append", value);
    }
}

void set_global(py::handle name, py::handle value) {
    // Writing into the module dict is the same as assigning a module global. Later global(...)
    // look-ups see the new value.
    if (PyDict_SetItem(global.dict().ptr(), name.ptr(), value.ptr()) < 0) zv::throw_error();
}

// f(*args, **kwargs) with the call's own packs.
py::object call_with(py::handle func, const zv::Call& c) {
    // A NULL kwargs is passed when there are no keyword arguments, which PyObject_Call accepts.
    // The result is a new reference.
    py::dict kwargs = c.kwargs();
    return zv::steal(PyObject_Call(func.ptr(), c.varargs().ptr(), kwargs.empty() ? nullptr : kwargs.ptr()));
}

// Environment.get_instance(), the class looked up in the namespace.
py::object environment() {
    // The attribute name is interned once and kept in a static for every later call.
    static py::handle get_instance = zv::intern("get_instance");
    // The class is looked up in the module namespace on each call. Rebinding Environment there
    // changes which class get_instance is called on.
    return zv::call_classmethod(global("Environment"), get_instance);
}

// `_` is gettext, bound under that name when the module imports its collaborators.
py::object translate(const char* text) { return global("_")(py::str(text)); }

// This function never returns: it builds ZVInvalidArgument from the message and raises it.
[[noreturn]] void invalid_argument(py::handle message) { zv::raise(global("ZVInvalidArgument")(message)); }

// `template.format(*args)`, the interpreter's str.format.
template <class... Args>
py::object format(py::handle templ, Args&&... args) {
    // The format method is fetched from the template object itself, so a str subclass's own format
    // would be used.
    return get_attr(templ, "format")(std::forward<Args>(args)...);
}

// year * 10000 + month * 100 + day of a date.
py::object ymd(py::handle date) {
    // The date is packed into one integer using Python arithmetic. For example, 2016-07-06 gives
    // 2016*10000 + 7*100 + 6 = 20160706.
    py::object y = get_attr(date, "year"), m = get_attr(date, "month"), d = get_attr(date, "day");
    return y * py::int_(10000) + m * py::int_(100) + d;
}

// What a history request reads of the module namespace (and of six's, for
// string_types) and of the run, cached while it is unchanged.
struct CachedReads {
    // Each CachedGlobal reads one module global by name and reuses the value while the namespace
    // entry is unchanged.
    zv::api::CachedGlobal Environment{"Environment"}, PhaseContext{"PhaseContext"};
    zv::api::CachedGlobal EXECUTION_PHASE{"EXECUTION_PHASE"}, Instrument{"Instrument"};
    // string_types is read from the six module's namespace, not from this module's.
    zv::api::CachedModuleField string_types{"six", "string_types"};
    zv::api::EnvironmentCache environment;
    zv::api::GatewayCache gateway;
};

// The reads are created on the first history request or order-book-id check and shared by all
// later calls.
CachedReads& cached() {
    // Leaking the object keeps its destructor, which would release Python references, from running
    // at process exit.
    static auto* reads = new CachedReads();  // never freed, as a zv::Global is not
    return *reads;
}

// Environment.get_instance(), the class looked up in the namespace, cached.
py::object cached_environment() {
    // The environment cache is keyed on the Environment class currently bound, so it follows a
    // rebinding of that global.
    CachedReads& reads = cached();
    return reads.environment.get(reads.Environment.get(global.dict()));
}

// ---------------------------------------------------------------------------
// Publishing and exception classification

py::object export_as_api(py::handle func) {
    // The name goes into __all__ before any wrapping. It comes from the object as passed, which is
    // also the name the wrapper copies.
    append(global("__all__"), get_attr(func, "__name__"));
    py::object published = py::reinterpret_borrow<py::object>(func);
    // Only FunctionType instances are wrapped by the classifier. Any other callable, such as a
    // builtin, is published as it is.
    if (is_instance(published, global("FunctionType"))) published = global("decorate_api_exc")(published);
    // The published object is stored under its own __name__. With wraps, this is the same name
    // that was added to __all__.
    set_global(get_attr(published, "__name__"), published);
    return published;
}

// This differs from export_as_api in three ways: the name is given explicitly, the object is never
// wrapped, and the call returns None.
py::object register_api(py::handle name, py::handle func) {
    set_global(name, func);
    append(global("__all__"), name);
    return py::none();
}

py::object decorate_api_exc(py::handle func) {
    // False is the default for the marker look-up, so a link without the attribute counts as
    // unmarked.
    static zv::Global absent(py::bool_(false));
    // A __wrapped__ chain that turns back on itself ends where it loops.  The
    // links walked are held, so a fresh link cannot take the address of one
    // already seen.
    std::unordered_set<PyObject*> seen;
    std::vector<py::object> walked;
    py::object f = py::reinterpret_borrow<py::object>(func);
    // The walk stops at None, meaning a link has no __wrapped__, or when insert reports an object
    // already seen.
    while (!f.is_none() && seen.insert(f.ptr()).second) {
        walked.push_back(f);
        // If any link in the chain carries a truthy _zv_exception_checked, func has already been
        // classified. The original func is returned unchanged instead of being wrapped a second
        // time.
        if (zv::truthy(get_or(f, "_zv_exception_checked", absent.get()))) return py::reinterpret_borrow<py::object>(func);
        f = get_or(f, "__wrapped__", py::none());
    }
    // When no link is marked, the classifier wrapper is built through the module-level
    // api_exc_patch, looked up at call time.
    return global("api_exc_patch")(func);
}

// The classifier: the body of the wrapper that api_exc_patch makes.
py::object classify_call(py::handle func, const zv::Call& c) {
    try {
        // The wrapped function is called with exactly the positional and keyword packs the wrapper
        // received.
        return call_with(func, c);
    } catch (py::error_already_set& e) {
        // ZVInvalidArgument propagates untouched. So does anything outside Exception, such as
        // KeyboardInterrupt or SystemExit, so these are never marked.
        if (e.matches(global("ZVInvalidArgument")) || !e.matches(PyExc_Exception)) throw;
        py::object exc = e.value();
        zv::Handling handling(exc);
        // A TypeError may come from arguments that do not fit the function's signature. That case
        // is tested by binding the same arguments with inspect.getcallargs.
        if (e.matches(PyExc_TypeError)) {
            py::object tb = get_attr(exc, "__traceback__");
            zv::try_except(
                [&] {
                    // unwrapper yields the function whose signature is bound, so the check is made
                    // against the innermost body rather than the generic wrapper.
                    py::object inner = global("unwrapper")(func);
                    py::object getcallargs = get_attr(global("inspect"), "getcallargs");
                    py::tuple args = py::make_tuple(inner) + c.varargs();
                    py::dict kwargs = c.kwargs();
                    // The bound-arguments dict is discarded. Only whether binding raises TypeError
                    // matters.
                    zv::steal(PyObject_Call(getcallargs.ptr(), args.ptr(), kwargs.empty() ? nullptr : kwargs.ptr()));
                    return 0;
                },
                PyExc_TypeError,
                [&](py::handle) -> int {
                    // The call did not fit the signature: the strategy's error.
                    zv::raise(global("patch_user_exc")(zv::call_method(exc, "with_traceback", tb)));
                });
        }
        // The marker attribute named by EXC_EXT_NAME defaults to EXC_TYPE.NOTSET. Only exceptions
        // still unmarked are passed to patch_system_exc, so a mark set earlier is kept.
        py::object notset = get_attr(global("EXC_TYPE"), "NOTSET");
        py::object mark = get_or(exc, global("EXC_EXT_NAME"), notset);
        if (compare(mark, notset, Py_EQ)) global("patch_system_exc")(exc);
        // The same exception object is raised again after classification, with any mark it
        // received.
        zv::reraise(exc);
    }
}

py::object api_exc_patch(py::handle func) {
    // Objects that are not FunctionType instances are returned unwrapped, matching the check in
    // export_as_api.
    if (!is_instance(func, global("FunctionType"))) return py::reinterpret_borrow<py::object>(func);
    // named after the module as it is called now, as a nested function is
    zv::FunctionInfo info{"api_exc_patch.<locals>.deco", py::str(global("__name__")), nullptr};
    // The wrapper accepts any arguments and keeps func as its first capture, which classify_call
    // receives as the function to call.
    py::object deco = zv::function(info, {zv::varargs("args"), zv::kwargs("kwargs")},
                                   zv::Body({func}, [](const zv::Call& c) { return classify_call(c.capture(0), c); }));
    // functools.wraps copies func's name, doc and attribute dict onto the wrapper and sets
    // __wrapped__, which the walk in decorate_api_exc follows.
    return global("wraps")(func)(deco);
}

// ---------------------------------------------------------------------------
// Argument normalisation

// assure_order_book_id(id_or_ins); `passed`: what the wrappers of the call
// pass on, which may hold the instrument its rule found.
py::object assure_order_book_id(py::handle id_or_ins, const zv::WrapperReads* passed) {
    // The attribute name is interned once; own_attr reads it off the instrument or off the
    // looked-up result.
    static py::handle order_book_id = zv::intern("order_book_id");
    CachedReads& reads = cached();
    py::handle g = global.dict();
    // The Instrument class is read from the module namespace through the cache, so a rebound
    // Instrument is honoured.
    py::object instrument_class = reads.Instrument.get(g);
    bool exact_text = PyUnicode_CheckExact(id_or_ins.ptr());
    // An exact str is an instance of a class of metaclass `type` only through its own type.
    bool instrument = exact_text && Py_IS_TYPE(instrument_class.ptr(), &PyType_Type)
                          ? PyType_IsSubtype(&PyUnicode_Type, reinterpret_cast<PyTypeObject*>(instrument_class.ptr()))
                          : is_instance(id_or_ins, instrument_class);
    // For an instrument, its order_book_id is returned directly, with no gateway look-up.
    if (instrument) return zv::own_attr(id_or_ins, order_book_id);
    // string_types comes from six's namespace, through the cache.
    py::object text_types = reads.string_types.get(g);
    // isinstance(text, (str, ...)) is settled by its first item for an exact str
    bool text = exact_text && PyTuple_CheckExact(text_types.ptr()) && PyTuple_GET_SIZE(text_types.ptr()) > 0 &&
                PyTuple_GET_ITEM(text_types.ptr(), 0) == reinterpret_cast<PyObject*>(&PyUnicode_Type);
    // The fast test applies only when str is the first entry of an exact tuple. Anything else
    // falls back to isinstance with the whole string_types value.
    if (text || is_instance(id_or_ins, text_types)) {
        py::object gateway = reads.gateway.get(cached_environment());
        // An instrument that this call's validation rule already resolved for the same text is
        // reused first, when the wrappers passed one.
        py::object found = zv::api::instrument_from_rule(passed, id_or_ins, gateway);
        // An empty result from the rule means the id is resolved through the gateway cache
        // instead.
        if (!found) found = zv::api::look_up(reads.gateway, gateway, id_or_ins);
        return zv::own_attr(found, order_book_id);
    }
    // Values that are neither instruments nor text are rejected with a translated
    // ZVInvalidArgument.
    invalid_argument(translate("unsupported order_book_id type"));
}

// Callers outside the wrapped API, and the module-level function, pass no wrapper reads, so the
// gateway look-up path is used whenever given text.
py::object assure_order_book_id(py::handle id_or_ins) { return assure_order_book_id(id_or_ins, nullptr); }

// If both price and style are None, the result is a market order.
py::object cal_style(py::handle price, py::handle style) {
    if (price.is_none() && style.is_none()) return global("MarketOrder")();
    py::object OrderStyle = global("OrderStyle");
    // A style, when given, takes precedence over price. It must be an OrderStyle, or a bare
    // RuntimeError is raised even if price is valid.
    if (!style.is_none()) {
        if (is_instance(style, OrderStyle)) return py::reinterpret_borrow<py::object>(style);
        zv::raise(PyExc_RuntimeError);
    }
    // A price that is already an OrderStyle is passed through. Otherwise the price becomes a limit
    // order, so cal_style(10.0, None) gives LimitOrder(10.0).
    if (is_instance(price, OrderStyle)) return py::reinterpret_borrow<py::object>(price);
    return global("LimitOrder")(price);
}

py::object to_date(py::handle date) {
    // Text is parsed by dateutil and cut to its date part. For example, "20160705" becomes
    // date(2016, 7, 5).
    if (is_instance(date, get_attr(global("six"), "string_types"))) return zv::call_method(global("parse")(date), "date");
    // A datetime is also a date, so it reaches this branch and is cut with its date() method.
    if (is_instance(date, get_attr(global("datetime"), "date"))) {
        // A date has no date(); it is its own date part.
        return zv::try_except([&] { return zv::call_method(date, "date"); }, PyExc_AttributeError,
                              [&](py::handle) { return py::reinterpret_borrow<py::object>(date); });
    }
    // Any other type, for example an int, is rejected. The message is a plain format with no
    // translation.
    zv::raise(global("ZVInvalidArgument")(format(py::str("unknown date value: {}"), date)));
}

// ---------------------------------------------------------------------------
// Order queries and cancellation

py::object cancel_order(py::handle order) {
    // A None order is reported as a KeyError and marked as the strategy's own error through
    // patch_user_exc.
    if (order.is_none()) {
        py::object error = py::handle(PyExc_KeyError)(translate("Cancel order fail: invalid order id"));
        zv::raise(global("patch_user_exc")(error));
    }
    py::object env = environment();
    // The broker is asked to cancel only when the environment permits it. Either way the order is
    // returned, so a refused cancel raises nothing.
    if (zv::truthy(zv::call_method(env, "can_cancel_order", order))) zv::call_method(get_attr(env, "broker"), "cancel_order", order);
    return py::reinterpret_borrow<py::object>(order);
}

// ---------------------------------------------------------------------------
// Universe and plots

py::object verify(const char* name) { return global("verify_that")(py::str(name)); }

py::object update_universe(py::handle id_or_symbols) {
    py::object items = py::reinterpret_borrow<py::object>(id_or_symbols);
    // A single str or Instrument is wrapped in a one-element tuple. Otherwise a str would be
    // iterated character by character.
    if (is_str(items) || is_instance(items, global("Instrument"))) items = py::make_tuple(items);
    py::set universe;
    py::object it = zv::steal(PyObject_GetIter(items.ptr()));
    // PyIter_Next returns NULL both at the end and on error, which is why the error indicator is
    // checked after the loop.
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object element = py::reinterpret_steal<py::object>(next);
        // The set drops duplicates. For example, an id and an instrument for the same
        // order_book_id count once.
        universe.add(assure_order_book_id(element));
    }
    if (PyErr_Occurred()) zv::throw_error();
    // The environment's universe is replaced only when the new set differs from the current one.
    // Passing the same ids again is a no-op.
    if (compare(universe, zv::call_method(environment(), "get_universe"), Py_NE))
        zv::call_method(environment(), "update_universe", universe);
    return py::none();
}

// subscribe (add true) and unsubscribe (add false).
py::object change_universe(py::handle id_or_symbols, bool add) {
    // The value get_universe returns is changed in place with add or discard and handed back to
    // the caller, which stores it.
    py::object working = zv::call_method(environment(), "get_universe");
    // discard is used for removal, so unsubscribing an id that is not in the universe raises
    // nothing.
    auto apply = [&](py::handle order_book_id) { zv::call_method(working, add ? "add" : "discard", order_book_id); };
    if (is_str(id_or_symbols)) {
        // A str goes through instruments() and takes its order_book_id, rather than through
        // assure_order_book_id as iterable elements do.
        apply(get_attr(global("instruments")(id_or_symbols), "order_book_id"));
    } else if (is_instance(id_or_symbols, global("Instrument"))) {
        apply(get_attr(id_or_symbols, "order_book_id"));
    } else if (is_instance(id_or_symbols, global("Iterable"))) {
        // Ids first, so a bad element leaves the universe untouched.
        std::vector<py::object> ids;
        py::object it = zv::steal(PyObject_GetIter(id_or_symbols.ptr()));
        while (PyObject* next = PyIter_Next(it.ptr())) {
            py::object element = py::reinterpret_steal<py::object>(next);
            ids.push_back(assure_order_book_id(element));
        }
        if (PyErr_Occurred()) zv::throw_error();
        for (const py::object& id : ids) apply(id);
    } else {
        // Any other value is rejected before the universe is touched.
        invalid_argument(translate("unsupported order_book_id type"));
    }
    // subscribe re-checks the argument as given; a failure leaves the universe as it was.
    if (add) get_attr(verify("id_or_symbols"), "_are_valid_instruments")(py::str("subscribe"), id_or_symbols);
    return working;
}

// The updated set is pushed back to the environment only after change_universe has completed,
// including its re-check.
py::object subscribe(py::handle id_or_symbols) {
    py::object working = change_universe(id_or_symbols, true);
    zv::call_method(environment(), "update_universe", working);
    return py::none();
}

// The set is pushed back even when nothing was removed.
py::object unsubscribe(py::handle id_or_symbols) {
    py::object working = change_universe(id_or_symbols, false);
    zv::call_method(environment(), "update_universe", working);
    return py::none();
}

py::object plot(py::handle series_name, py::handle value) {
    // The environment's add_plot receives the series name and value unchanged.
    get_attr(environment(), "add_plot")(series_name, value);
    return py::none();
}

// ---------------------------------------------------------------------------
// Reference data

py::object gateway_of() { return get_attr(environment(), "data_gateway"); }

py::object sector(py::handle code) {
    // Text is mapped through to_sector_name. A SectorCodeItem contributes its name attribute.
    py::object name = is_str(code) ? global("to_sector_name")(code) : get_attr(code, "name");
    return zv::call_method(gateway_of(), "sector", name);
}

py::object industry(py::handle code) {
    // Text is mapped through to_industry_code. An IndustryCodeItem contributes its code attribute,
    // not its name.
    py::object name = is_str(code) ? global("to_industry_code")(code) : get_attr(code, "code");
    return zv::call_method(gateway_of(), "industry", name);
}

// ---------------------------------------------------------------------------
// Bar history

// The parameters of history_bars, by position.
enum HistoryArg { hOrderBookId, hBarCount, hFrequency, hFields, hSkipSuspended, hIncludeNow, hAdjustType };

// The attribute names and literal strings used by history_bars are interned once and held for the
// life of the process.
struct HistoryNames {
    py::handle calendar_dt = zv::intern("calendar_dt"), trading_dt = zv::intern("trading_dt");
    py::handle config = zv::intern("config"), base = zv::intern("base"), frequency = zv::intern("frequency");
    py::handle phase = zv::intern("phase");
    py::handle get_previous_trading_date = zv::intern("get_previous_trading_date"), date = zv::intern("date");
    py::handle BEFORE_TRADING = zv::intern("BEFORE_TRADING");
    py::handle minute = zv::intern("m"), day = zv::intern("1d"), one_minute = zv::intern("1m"), tick = zv::intern("tick");
    // These three are the only adjust_type values history_bars accepts.
    py::handle adjust_types[3] = {zv::intern("pre"), zv::intern("post"), zv::intern("none")};
    py::handle default_fields[6] = {zv::intern("datetime"), zv::intern("open"), zv::intern("high"),
                                    zv::intern("low"), zv::intern("close"), zv::intern("volume")};
    // The index -1, held as a Python int, is used to read frequency[-1] on the slow path.
    zv::Global last{py::int_(-1)};
};

const HistoryNames& history_names() {
    // The object is allocated once and never freed, like the cached reads.
    static const HistoryNames* names = new HistoryNames();
    return *names;
}

// env.config.base.frequency, each read as the look-up reads an instance's own field.
py::object base_frequency(const HistoryNames& k, py::handle env) {
    // own_attr reads each level through the instance's own field, the same way the look-up reads
    // it.
    return zv::own_attr(zv::own_attr(zv::own_attr(env, k.config), k.base), k.frequency);
}

// frequency[-1] == "m"
bool minute_frequency(const HistoryNames& k, py::handle frequency) {
    // For a non-empty exact str, only the last character is read. For example, "5m" is a minute
    // frequency and "1d" is not.
    if (PyUnicode_CheckExact(frequency.ptr()) && PyUnicode_GET_LENGTH(frequency.ptr()) > 0)
        return PyUnicode_READ_CHAR(frequency.ptr(), PyUnicode_GET_LENGTH(frequency.ptr()) - 1) == 'm';
    // Other objects, and the empty string, go through subscripting. An empty str raises IndexError
    // there.
    py::object last_char = zv::steal(PyObject_GetItem(frequency.ptr(), k.last.ptr()));
    return equal(last_char, k.minute);
}

// The enumeration of phases the module body bound, and its member
// BEFORE_TRADING: an enumeration's members cannot be rebound.
zv::Global* phase_enumeration = nullptr;
// Both pointers are set once at module import and are never released.
zv::Global* before_trading_member = nullptr;

// PhaseContext.phase(), the class looked up in the namespace; the phase the
// call's guard read is used while it is current.
py::object current_phase(const HistoryNames& k, const zv::WrapperReads* passed) {
    // PhaseContext is read from the module namespace through the cache.
    py::object cls = cached().PhaseContext.get(global.dict());
    // The phase the phase guard already read for this call is reused when it is still current,
    // saving a second classmethod call.
    if (py::object phase = zv::api::phase_from_guard(passed, cls)) return phase;
    return zv::call_classmethod(cls, k.phase);
}

// phase == EXECUTION_PHASE.BEFORE_TRADING, the enumeration looked up in the
// namespace.
bool before_trading(const HistoryNames& k, py::handle phase) {
    py::object enumeration = cached().EXECUTION_PHASE.get(global.dict());
    // If EXECUTION_PHASE is still the enumeration bound at import, the member stored then is used.
    // A rebound enumeration is asked for its own BEFORE_TRADING.
    py::object wanted = enumeration.ptr() == phase_enumeration->ptr() ? **before_trading_member
                                                                      : get_attr(enumeration, k.BEFORE_TRADING);
    // When both values compare by identity, a pointer comparison decides. Otherwise the comparison
    // goes through ==.
    if (zv::compares_by_identity(phase) && zv::compares_by_identity(wanted)) return phase.ptr() == wanted.ptr();
    return compare(phase, wanted, Py_EQ);
}

py::object history_bars(const zv::Call& c) {
    // The reads are taken once, at the start. Both assure_order_book_id and current_phase consult
    // them later in this call.
    const zv::WrapperReads* passed = zv::take_wrapper_reads();  // what the guard and the rules of this call read
    const HistoryNames& k = history_names();
    CachedReads& reads = cached();
    // Resolving the id first lets it reuse the instrument the order_book_id rule found.
    py::object order_book_id = assure_order_book_id(c[hOrderBookId], passed);
    py::handle frequency = c[hFrequency], adjust_type = c[hAdjustType];
    // include_now is held as an owned object so the branches below can replace it with False.
    py::object include_now = zv::borrow(c[hIncludeNow].ptr());

    py::object env = cached_environment();
    // calendar_dt is the default end of the history. It is replaced only when the daily-bar logic
    // below moves it to the previous trading day.
    py::object dt = zv::own_attr(env, k.calendar_dt);

    // Minute history is refused in a run whose base frequency is "1d". For example, frequency "1m"
    // in a daily backtest raises ZVInvalidArgument.
    if (minute_frequency(k, frequency) && equal(base_frequency(k, env), k.day))
        invalid_argument(py::str("can not get minute history in day back test"));

    bool known_adjust = false;
    // Every accepted kind is compared in turn. The value passes if any one of "pre", "post" or
    // "none" is equal to it.
    for (py::handle kind : k.adjust_types) known_adjust = known_adjust || equal(adjust_type, kind);
    // This is a RuntimeError, separate from the ZVInvalidArgument the adjust_type rule raises for
    // the same values.
    if (!known_adjust) zv::raise(PyExc_RuntimeError, "invalid adjust_type");

    // For daily bars, the code decides whether the last bar is today's or the previous trading
    // day's, following the tables in the help text.
    if (equal(frequency, k.day)) {
        py::object sys_frequency = base_frequency(k, cached_environment());
        bool minute_run = equal(sys_frequency, k.one_minute) || equal(sys_frequency, k.tick);
        // The phase is read only when the run and include_now leave it open.
        bool previous_day = minute_run && !zv::truthy(include_now);
        // Otherwise the phase decides. For example, in a daily run during ON_BAR the end stays at
        // calendar_dt, while during BEFORE_TRADING it moves back a day.
        if (!previous_day) previous_day = before_trading(k, current_phase(k, passed));
        if (previous_day) {
            // The previous trading date is computed from the date of trading_dt, not of
            // calendar_dt, through the gateway.
            py::object trading_date = zv::call_method(zv::own_attr(env, k.trading_dt), k.date);
            dt = zv::call_method(reads.gateway.get(env), k.get_previous_trading_date, trading_date);
            // A history that ends on the previous day never includes a forming bar.
            include_now = py::bool_(false);
        }
        // In a daily run, the current daily bar is never included, whatever was passed.
        if (equal(sys_frequency, k.day)) include_now = py::bool_(false);
    }

    py::object fields = zv::borrow(c[hFields].ptr());
    // When fields is None, a fresh list of the six default names is built on every call, so no
    // list is shared between calls.
    if (fields.is_none()) {
        py::list defaults(6);
        // PyList_SET_ITEM steals a reference, hence the new reference for each interned name.
        for (size_t i = 0; i < 6; ++i) PyList_SET_ITEM(defaults.ptr(), i, Py_NewRef(k.default_fields[i].ptr()));
        fields = defaults;
    }
    py::object gateway = reads.gateway.get(env);
    // trading_dt is passed as the reference time for price adjustment, while dt bounds the bars
    // returned.
    py::object adjust_orig = zv::own_attr(env, k.trading_dt);
    // The request goes through the gateway cache, which may reuse what this call has already read.
    return zv::api::request_history(reads.gateway, gateway, {order_book_id, c[hBarCount], frequency, fields, dt},
                                    {c[hSkipSuspended], include_now, adjust_type, adjust_orig});
}

// ---------------------------------------------------------------------------
// Market data

py::object get_yield_curve(py::handle date_arg, py::handle tenor) {
    py::object env = environment();
    // The default date and the upper bound are both the trading day before the current trading
    // date.
    py::object trading_date = zv::call_method(get_attr(env, "trading_dt"), "date");
    py::object gateway = get_attr(env, "data_gateway");
    py::object yesterday = zv::call_method(gateway, "get_previous_trading_date", trading_date);
    py::object date = py::reinterpret_borrow<py::object>(date_arg);
    if (date.is_none()) {
        date = yesterday;
    } else {
        // A given date is normalised with pandas.Timestamp before being compared with the previous
        // trading day.
        date = get_attr(global("pd"), "Timestamp")(date);
        // Only dates after the previous trading day are rejected. The previous trading day itself
        // is allowed.
        if (compare(date, yesterday, Py_GT))
            invalid_argument(format(py::str("get_yield_curve: {} >= now({})"), date, yesterday));
    }
    // Start and end are the same date, so the gateway is asked for a single day's curve.
    return get_attr(gateway, "get_yield_curve")(py::arg("start_date") = date, py::arg("end_date") = date,
                                          py::arg("tenor") = tenor);
}

py::object current_snapshot(py::handle id_or_symbol) {
    py::object env = environment();
    // The run's base frequency is passed so the gateway can build the snapshot for the kind of
    // run.
    py::object frequency = get_attr(get_attr(get_attr(env, "config"), "base"), "frequency");
    py::object order_book_id = assure_order_book_id(id_or_symbol);
    // The snapshot is taken at calendar_dt, the current moment of the run.
    return get_attr(get_attr(env, "data_gateway"), "current_snapshot")(order_book_id, frequency, get_attr(env, "calendar_dt"));
}

// These are the instrument types that the type "Fund" expands to.
constexpr const char* kFundTypes[] = {"ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu"};
// These are the columns of the summary frame returned when the query is not for exactly one type.
constexpr const char* kSummaryColumns[] = {"order_book_id", "symbol", "type", "listed_date", "de_listed_date"};

py::object all_instruments(py::handle type, py::handle date) {
    py::object env = environment();
    py::object trading_dt = get_attr(env, "trading_dt");
    py::object dt = trading_dt;
    // A given date is used only if it is not after trading_dt. For example, a date a year ahead is
    // reset to trading_dt.
    if (!date.is_none()) {
        dt = zv::call_method(get_attr(global("pd"), "Timestamp")(date), "to_pydatetime");
        if (compare(trading_dt, dt, Py_LT)) dt = trading_dt;
    }

    py::object types = py::none();
    if (!type.is_none()) {
        // A single str becomes a one-element tuple. Any other value is iterated as a collection of
        // types.
        py::object given = is_str(type) ? py::object(py::make_tuple(type)) : py::reinterpret_borrow<py::object>(type);
        py::set expanded;
        py::str stock("Stock"), fund("Fund");
        for (py::handle t : given) {
            // "Stock" maps to "CS" and "Fund" to all six fund types. Other names are kept as
            // given, so ("Stock", "INDX") becomes {"CS", "INDX"}.
            if (compare(t, stock, Py_EQ)) {
                expanded.add(py::str("CS"));
            } else if (compare(t, fund, Py_EQ)) {
                for (const char* f : kFundTypes) expanded.add(py::str(f));
            } else {
                expanded.add(t);
            }
        }
        types = expanded;
    }

    static py::handle all_instruments = zv::intern("all_instruments"), is_suspended = zv::intern("is_suspended");
    static py::handle type_name = zv::intern("type"), order_book_id = zv::intern("order_book_id");
    static py::handle attributes = zv::intern("__dict__"), cs = zv::intern("CS");
    py::object gateway = get_attr(env, "data_gateway");
    // A types value of None asks the gateway for instruments of every type listed at dt.
    py::object listed = zv::call_method(gateway, all_instruments, types, dt);
    py::list result;
    for (py::handle ins : listed) {
        // Only common stocks are checked for suspension, and those suspended on dt are dropped.
        // Other types are kept without the check.
        if (compare(get_attr(ins, type_name), cs, Py_EQ) &&
            zv::truthy(zv::call_method(gateway, is_suspended, get_attr(ins, order_book_id), dt)))
            continue;
        result.append(ins);
    }

    py::object pd = global("pd");
    py::object DataFrame = get_attr(pd, "DataFrame");
    const Py_ssize_t listed_count = PyList_GET_SIZE(result.ptr());
    // Exactly one type after expansion gives a frame with every attribute of each instrument.
    // "Fund" expands to six types, so it falls through to the summary.
    if (!types.is_none() && py::len(types) == 1) {
        py::list records(listed_count);
        for (Py_ssize_t i = 0; i < listed_count; ++i)
            PyList_SET_ITEM(records.ptr(), i, get_attr(PyList_GET_ITEM(result.ptr(), i), attributes).release().ptr());
        // The fast frame is attempted only with rows present. An empty result from it falls back
        // to pandas building the frame from the records.
        py::object frame = listed_count > 0 ? zv::api::frame_of_records(DataFrame, pd, records) : py::object();
        return frame ? frame : zv::call(DataFrame, records);
    }
    // The column names are interned and packed into a tuple on first use, then reused.
    static zv::Lazy summary_names([] {
        py::tuple names(std::size(kSummaryColumns));
        for (size_t i = 0; i < std::size(kSummaryColumns); ++i) names[i] = zv::intern(kSummaryColumns[i]);
        return py::object(names);
    });
    const Py_ssize_t width = PyTuple_GET_SIZE(summary_names.ptr());
    // A fresh columns list is built per call and passed to pandas.
    py::list columns(width);
    for (Py_ssize_t j = 0; j < width; ++j)
        PyList_SET_ITEM(columns.ptr(), j, Py_NewRef(PyTuple_GET_ITEM(summary_names.ptr(), j)));
    // An empty result still gives a frame with the five summary columns.
    if (listed_count == 0) return DataFrame(py::list(), py::arg("columns") = columns);
    // read row by row, as the rows of the frame were
    std::vector<std::vector<py::object>> cells(static_cast<size_t>(width),
                                               std::vector<py::object>(static_cast<size_t>(listed_count)));
    for (Py_ssize_t i = 0; i < listed_count; ++i) {
        py::handle ins = PyList_GET_ITEM(result.ptr(), i);
        for (Py_ssize_t j = 0; j < width; ++j) cells[j][i] = get_attr(ins, PyTuple_GET_ITEM(summary_names.ptr(), j));
    }
    // The frame is assembled from whole columns. Its row count is passed explicitly.
    return zv::api::frame_of_columns(DataFrame, pd, columns, cells, listed_count);
}

py::object get_dividend(py::handle order_book_id_arg, py::handle start_date_arg) {
    py::object env = environment();
    py::object one_day = get_attr(global("datetime"), "timedelta")(py::arg("days") = 1);
    // The bound is one calendar day before the current trading date, not the previous trading day.
    py::object dt = zv::call_method(get_attr(env, "trading_dt"), "date") - one_day;
    py::object start_date = to_date(start_date_arg);
    // A start date after that bound is rejected with a translated message.
    if (compare(start_date, dt, Py_GT))
        invalid_argument(format(translate("in get_dividend, start_date {} is later than the previous test day {}"),
                                start_date, dt));
    py::object order_book_id = assure_order_book_id(order_book_id_arg);
    py::object records = zv::call_method(get_attr(env, "data_gateway"), "get_dividend", order_book_id);
    // A None result from the gateway, meaning no dividend data, is returned as it is.
    if (records.is_none()) return records;

    // Both bounds are packed as integers to match announcement_date. For example, 2016-01-01
    // becomes 20160101.
    py::object sd = ymd(start_date), ed = ymd(dt);
    py::object announced = zv::steal(PyObject_GetItem(records.ptr(), py::str("announcement_date").ptr()));
    py::object from = zv::steal(PyObject_RichCompare(announced.ptr(), sd.ptr(), Py_GE));
    py::object upto = zv::steal(PyObject_RichCompare(announced.ptr(), ed.ptr(), Py_LE));
    // The two element-wise comparisons are combined with &, keeping records announced between the
    // two bounds inclusive.
    py::object mask = zv::steal(PyNumber_And(from.ptr(), upto.ptr()));
    // Indexing the records with the boolean mask returns only the matching rows.
    return zv::steal(PyObject_GetItem(records.ptr(), mask.ptr()));
}

// ---------------------------------------------------------------------------
// Help texts

constexpr const char* kGetOpenOrdersDoc = R"(
    获取当日未成交订单数据。

    :return: List[:class:`~Order` object]

    :example:

    .. code-block:: python

        open_orders = get_open_orders()
    )";

// Each help text becomes the __doc__ of its published function through the FunctionInfo that
// Publisher builds.
constexpr const char* kCancelOrderDoc = R"(
    撤单。

    :param order: 需要撤销的订单对象
    :type order: :class:`~Order` object

    :example:

    .. code-block:: python

        order = order_shares('000001.XSHE', 100, 10.0)
        cancel_order(order)
    )";

constexpr const char* kUpdateUniverseDoc = R"(
    更新关注的证券池（股票池）。股票池的变化在下一次 bar 事件触发时生效。
    本函数会覆盖原有的股票池，而不是在原有基础上追加：股票池原为 "000001.XSHE" 与
    "000024.XSHE" 时，以 "000030.XSHE" 调用后只关注 "000030.XSHE"。

    :param id_or_symbols: 标的物
    :type id_or_symbols: :class:`~Instrument` object | `str` | List[:class:`~Instrument`] | List[`str`]

    :example:

    .. code-block:: python

        update_universe(['000001.XSHE', '000024.XSHE'])
    )";

constexpr const char* kSubscribeDoc = R"(
    订阅合约行情。订阅会扩大股票池，从而改变 handle_bar 中处理的 bar 数量。
    新建策略在使用 handle_bar 前必须先订阅，否则 handle_bar 不会被触发。

    :param id_or_symbols: 标的物
    :type id_or_symbols: :class:`~Instrument` object | `str` | List[:class:`~Instrument`] | List[`str`]

    :example:

    .. code-block:: python

        subscribe(['IF1707', 'RB1710'])
    )";

constexpr const char* kUnsubscribeDoc = R"(
    取消订阅合约行情，股票池随之缩小；股票池为空时策略结束。

    :param id_or_symbols: 标的物
    :type id_or_symbols: :class:`~Instrument` object | `str` | List[:class:`~Instrument`] | List[`str`]

    :example:

    .. code-block:: python

        unsubscribe('IF1707')
    )";

constexpr const char* kGetYieldCurveDoc = R"(
    获取某个国家市场指定日期的收益率曲线水平。数据为 2002 年至今的中债国债收益率曲线。

    :param date: 查询日期，默认为策略当前日期前一天
    :type date: `str` | `date` | `datetime` | `pandas.Timestamp`

    :param str tenor: 标准期限，'0S' - 隔夜，'1M' - 1 个月，'1Y' - 1 年，默认为全部期限

    :return: `pandas.DataFrame` - 查询时间段内无风险收益率曲线，每个期限一列

    :example:

    .. code-block:: python

        get_yield_curve('20130104')
        #                0S      1M      2M      3M      6M      9M      1Y      2Y      3Y      4Y  ...     10Y
        # 2013-01-04  0.0196  0.0253  0.0288  0.0279  0.0280  0.0283  0.0292  0.0310  0.0314  0.0318  ...  0.0355
    )";

// The tables below describe the branch in history_bars: a minute run with the default include_now,
// or the BEFORE_TRADING phase, ends daily bars on the previous trading day.
constexpr const char* kHistoryBarsDoc = R"(
    获取指定合约的历史行情，同时支持日线与分钟线。不能在 init 中调用；停牌期间的 bar 会被跳过。
    日回测中不支持获取分钟线历史数据。

    日回测获取日线（T 为当前交易日）：

    =================  ===========================
    调用时点             返回的最后一根 bar
    =================  ===========================
    before_trading     T-1 日日线
    handle_bar         T 日日线
    =================  ===========================

    分钟回测获取日线：

    =================  ===========================
    调用时点             返回的最后一根 bar
    =================  ===========================
    before_trading     T-1 日日线
    handle_bar         T-1 日日线
    =================  ===========================

    分钟回测获取分钟线：

    =================  ===========================
    调用时点             返回的最后一根 bar
    =================  ===========================
    before_trading     T-1 日最后一根分钟线
    handle_bar         T 日当前分钟线
    =================  ===========================

    :param order_book_id: 合约代码
    :type order_book_id: `str`

    :param int bar_count: 获取的历史数据数量，必填项
    :param str frequency: 获取数据什么样的频率进行，'1d' 或 '1m'，必填项
    :param fields: 返回数据字段，一个字段名或字段名列表，默认为 datetime、open、high、low、close、volume。见下方列表。
    :type fields: `str` | List[`str`]

    =========================   ===================================================
    fields                      字段名
    =========================   ===================================================
    datetime                    时间戳
    open                        开盘价
    high                        最高价
    low                         最低价
    close                       收盘价
    volume                      成交量
    total_turnover              成交额
    open_interest               持仓量（期货专用）
    basis_spread                期现差（股指期货专用）
    settlement                  结算价（期货日线专用）
    prev_settlement             昨日结算价（期货日线专用）
    =========================   ===================================================

    :param bool skip_suspended: 是否跳过停牌数据
    :param bool include_now: 是否包含当前正在形成的 bar
    :param str adjust_type: 复权类型，默认为前复权 'pre'；可选 'pre'、'none'、'post'

    :return: `ndarray`，方便直接与 talib 等计算库对接，效率较 history 返回的 DataFrame 更高。

    :example:

    获取最近 5 天的日线收盘价序列（策略当前日期为 20160706）：

    .. code-block:: python

        [In]
        logger.info(history_bars('000002.XSHE', 5, '1d', 'close'))
        [Out]
        [ 8.69  8.7   8.71  8.81  8.81]
    )";

constexpr const char* kAllInstrumentsDoc = R"(
    获取某个国家市场的所有合约信息。使用者可以通过这一方法很快地对合约信息有一个快速了解，
    目前仅支持中国市场。

    :param str type: 需要查询合约类型，例如：type='CS' 代表股票。默认是所有类型
    :param date: 查询时间点
    :type date: `str` | `datetime` | `date`

    其中 type 参数传入的合约类型和对应的解释如下：

    =========================   ===================================================
    合约类型                      说明
    =========================   ===================================================
    CS                          Common Stock, 即股票
    ETF                         Exchange Traded Fund, 即交易所交易基金
    LOF                         Listed Open-Ended Fund，即上市型开放式基金
    FenjiMu                     Fenji Mu Fund, 即分级母基金
    FenjiA                      Fenji A Fund, 即分级 A 类基金
    FenjiB                      Fenji B Funds, 即分级 B 类基金
    INDX                        Index, 即指数
    Future                      Futures，即期货，包含股指、国债和商品期货
    =========================   ===================================================

    :return: `pandas.DataFrame` 所有合约的基本信息。

    :example:

    .. code-block:: python

        all_instruments('FenjiA')
    )";

constexpr const char* kInstrumentsDoc = R"(
    获取某个国家市场内一个或多个合约的详细信息。目前仅支持中国市场。

    :param id_or_symbols: 合约代码或者合约代码列表
    :type id_or_symbols: `str` | List[`str`]

    :return: :class:`~Instrument` object | List[:class:`~Instrument`]

    一次调用中不可混用不同国家市场的合约代码。

    :example:

    .. code-block:: python

        instruments('000001.XSHE').days_from_listed()
        instruments(['000001.XSHE', '000024.XSHE'])
        instruments('IF1701').days_to_expire()
    )";

constexpr const char* kGetTradingDatesDoc = R"(
    获取某个国家市场的交易日列表（起止日期加入判断）。目前仅支持中国市场。

    :param start_date: 开始日期
    :type start_date: `str` | `date` | `datetime` | `pandas.Timestamp`

    :param end_date: 结束日期
    :type end_date: `str` | `date` | `datetime` | `pandas.Timestamp`

    :return: list[`datetime.date`]

    :example:

    .. code-block:: python

        [In] get_trading_dates(start_date='2016-05-05', end_date='20160505')
        [Out]
        [datetime.date(2016, 5, 5)]
    )";

constexpr const char* kGetPreviousTradingDateDoc = R"(
    获取指定日期的之前的第 n 个交易日。

    :param date: 指定日期
    :type date: `str` | `date` | `datetime` | `pandas.Timestamp`

    :param int n: 之前的第几个交易日，默认为 1

    :return: `datetime.date`

    :example:

    .. code-block:: python

        [In]get_previous_trading_date(date='2016-05-02')
        [Out]
        [datetime.date(2016, 4, 29)]
    )";

constexpr const char* kGetNextTradingDateDoc = R"(
    获取指定日期之后的第 n 个交易日。

    :param date: 指定日期
    :type date: `str` | `date` | `datetime` | `pandas.Timestamp`

    :param int n: 之后的第几个交易日，默认为 1

    :return: `datetime.date`

    :example:

    .. code-block:: python

        [In]get_next_trading_date(date='2016-05-01')
        [Out]
        [datetime.date(2016, 5, 3)]
    )";

constexpr const char* kPlotDoc = R"(
    Add a point to custom series.

    :param str series_name: the name of custom series
    :param float value: the value of the series in this time
    :return: None
    )";

constexpr const char* kCurrentSnapshotDoc = R"(
    获得当前市场快照数据。只能在日内交易阶段调用，获取当日调用时点的市场快照数据。
    市场快照数据记录了每日从开盘到当前的数据信息，可以理解为一个动态的 day bar 数据。
    在分钟回测中，快照数据由当日所有分钟线累积而成，最后一分钟的快照与当日日线一致；
    在模拟交易中，同一 handle_bar 中两次调用的结果可能不同。
    当日尚未成交时，close、high、low、last 均为 0。

    :param str id_or_symbol: 合约代码或简称

    :return: :class:`~Snapshot`

    :example:

    在 handle_bar 中调用：

    .. code-block:: python

        logger.info(current_snapshot('000001.XSHE'))
        # Snapshot(order_book_id: '000001.XSHE', datetime: datetime.datetime(2016, 1, 4, 9, 33),
        #          open: 10.0, high: 10.025, low: 9.9667, last: 9.9917, volume: 2050320,
        #          total_turnover: 20485195, prev_close: 9.99)
    )";
// ---------------------------------------------------------------------------
// The API table

constexpr std::initializer_list<const char*> kDayPhases = {"BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR",
                                                          "ON_TICK",        "AFTER_TRADING", "SCHEDULED"};
// The same phases as kDayPhases plus ON_INIT, so these functions can also be called during
// initialisation.
constexpr std::initializer_list<const char*> kInitDayPhases = {"ON_INIT", "BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR",
                                                              "ON_TICK", "AFTER_TRADING",  "SCHEDULED"};
// Cancelling is allowed in GLOBAL but not in ON_INIT.
constexpr std::initializer_list<const char*> kCancelPhases = {"BEFORE_TRADING", "OPEN_AUCTION",  "ON_BAR", "ON_TICK",
                                                             "AFTER_TRADING",  "SCHEDULED",     "GLOBAL"};
// Plot points can be added only while bars, ticks or scheduled functions run.
constexpr std::initializer_list<const char*> kPlotPhases = {"ON_BAR", "ON_TICK", "SCHEDULED"};

// A rule is built when its function is published: verify_that(name) with the
// checks chained on it.
using Rule = std::function<py::object()>;

class Publisher {
public:
    // The module's name is captured once as text and becomes the module of every function this
    // publisher builds.
    explicit Publisher(py::module_& m) : m_(m), modname_(py::str(m.attr("__name__"))) {}

    // export_as_api(PhaseContext.enforce_phase(*phases)(apply_rules(*rules)(body)))
    void operator()(const char* name, std::initializer_list<const char*> phases, std::initializer_list<Rule> rules,
                    zv::Params params, zv::Body body, const char* doc) {
        // export_as_api and the other decorator sources are looked up in the namespace, so the
        // module-level bindings are used.
        py::object export_api = global("export_as_api");
        py::object EXECUTION_PHASE = global("EXECUTION_PHASE");
        py::tuple phase_args(phases.size());
        size_t i = 0;
        // Each phase name is resolved to a member of EXECUTION_PHASE. An unknown name fails with
        // the attribute look-up when publishing.
        for (const char* p : phases) phase_args[i++] = get_attr(EXECUTION_PHASE, p);
        py::object phase_deco = get_attr(global("PhaseContext"), "enforce_phase")(*phase_args);

        py::object rule_deco;
        // Functions with no rules get no rule wrapper at all, only the phase guard.
        if (rules.size() > 0) {
            py::tuple rule_args(rules.size());
            i = 0;
            // Each Rule is called now to build its verify_that chain, once per published function.
            for (const Rule& r : rules) rule_args[i++] = r();
            // the phase guard hides this wrapper, so it may be a compiled one
            static zv::Lazy inner("zenvora.utils.arg_checker", "apply_rules_inner");
            // The rule wrapper comes from arg_checker's inner form, imported lazily on first use.
            rule_deco = inner.get()(*rule_args);
        }

        // The body is wrapped as a function that carries the given name, the captured module name
        // and the help text.
        py::object fn = zv::function(zv::FunctionInfo{name, modname_, doc}, std::move(params), std::move(body));
        // Rules sit innermost and the phase guard wraps them, so the phase is checked before any
        // argument rule runs.
        if (rule_deco) fn = rule_deco(fn);
        fn = phase_deco(fn);
        // Exporting last puts the exception classifier outermost and records the name in __all__.
        fn = export_api(fn);
        // The module attribute is set to the fully wrapped function, the same object export_as_api
        // stored.
        m_.attr(name) = fn;
    }

    // A module function, not published.
    void unpublished(const char* name, zv::Params params, zv::Body body) { zv::def(m_, name, std::move(params), std::move(body)); }

private:
    py::module_& m_;
    std::string modname_;
};

// Every import here becomes a module global. The global(...) look-ups elsewhere in this file
// depend on these bindings, so they must run before anything is published.
void bind_imports(py::module_& m) {
    zv::import_module(m, "datetime");
    zv::import_module(m, "inspect");
    zv::import_module(m, "sys");
    zv::from_import(m, "collections.abc", {"Iterable"});
    zv::from_import(m, "functools", {"wraps"});
    zv::from_import(m, "types", {"FunctionType"});
    zv::import_module(m, "pandas", "pd");
    zv::import_module(m, "six");
    zv::from_import(m, "dateutil.parser", {"parse"});
    zv::from_import(m, "zenvora.api", {"names"});
    zv::from_import(m, "zenvora.environment", {"Environment"});
    zv::from_import(m, "zenvora.phase_context", {"PhaseContext"});
    zv::from_import(m, "zenvora.utils", {"to_industry_code", "to_sector_name", "unwrapper"});
    zv::from_import(m, "zenvora.utils.exception", {"patch_user_exc", "patch_system_exc", "EXC_EXT_NAME", "ZVInvalidArgument"});
    // gettext is bound as `_`, the name translate calls.
    zv::from_import(m, "zenvora.utils.i18n", {{"gettext", "_"}});
    zv::from_import(m, "zenvora.utils.logger", {{"user_log", "logger"}});
    zv::from_import(m, "zenvora.model.instrument", {"SectorCodeItem", "IndustryCodeItem"});
    zv::from_import(m, "zenvora.utils.arg_checker", {"apply_rules", "verify_that"});
    // This second import from the instrument module binds Instrument and the two code tables under
    // the lower-case names that are re-exported through __all__.
    zv::from_import(m, "zenvora.model.instrument",
                    {"Instrument", {"SectorCode", "sector_code"}, {"IndustryCode", "industry_code"}});
    zv::from_import(m, "zenvora.const", {"EXECUTION_PHASE", "EXC_TYPE", "ORDER_STATUS", "SIDE", "POSITION_EFFECT",
                                         "ORDER_TYPE", "MATCHING_TYPE", "RUN_TYPE"});
    zv::from_import(m, "zenvora.model.order", {"Order", "MarketOrder", "LimitOrder", "OrderStyle"});
    zv::from_import(m, "zenvora.events", {"EVENT"});
}

// These are defined as plain module functions. They are not published, so they neither go into
// __all__ nor receive phase or rule wrappers.
void def_module_functions(py::module_& m) {
    zv::def(m, "decorate_api_exc", {zv::arg("func")}, [](const zv::Call& c) { return decorate_api_exc(c[0]); });
    zv::def(m, "api_exc_patch", {zv::arg("func")}, [](const zv::Call& c) { return api_exc_patch(c[0]); });
    zv::def(m, "register_api", {zv::arg("name"), zv::arg("func")}, [](const zv::Call& c) { return register_api(c[0], c[1]); });
    zv::def(m, "export_as_api", {zv::arg("func")}, [](const zv::Call& c) { return export_as_api(c[0]); });
    zv::def(m, "assure_order_book_id", {zv::arg("id_or_ins")}, [](const zv::Call& c) { return assure_order_book_id(c[0]); });
    zv::def(m, "cal_style", {zv::arg("price"), zv::arg("style")}, [](const zv::Call& c) { return cal_style(c[0], c[1]); });
}

// Functions are published in order, so __all__ lists them after the re-exported names in the order
// below.
void publish_api(py::module_& m) {
    Publisher publish(m);
    // The types are computed when the rule is built, so a tuple that includes a module global
    // reads that global at publish time.
    auto instance_of = [](const char* param, std::function<py::object()> types) -> Rule {
        return [param, types] { return verify(param).attr("is_instance_of")(types()); };
    };
    auto builtin = [](PyObject* type) { return [type] { return py::reinterpret_borrow<py::object>(type); }; };
    auto valid_date = [](const char* param, bool ignore_none) -> Rule {
        return [param, ignore_none] { return verify(param).attr("is_valid_date")(py::arg("ignore_none") = ignore_none); };
    };
    auto valid_instrument = [](const char* param) -> Rule {
        return [param] { return verify(param).attr("is_valid_instrument")(); };
    };
    // The rule always names id_or_symbols, the parameter of each function that uses it.
    auto valid_instruments = [] { return verify("id_or_symbols").attr("are_valid_instruments")(); };
    // n must be an int no smaller than 1.
    auto count_from_one = [] {
        return verify("n").attr("is_instance_of")(py::handle((PyObject*)&PyLong_Type)).attr("is_greater_or_equal_than")(1);
    };

    // 1-3: orders
    publish("get_order", kDayPhases, {}, {zv::arg("order")},
            [](const zv::Call& c) { return py::reinterpret_borrow<py::object>(c[0]); }, nullptr);
    publish("get_open_orders", kDayPhases, {}, {},
            [](const zv::Call&) { return zv::call_method(get_attr(environment(), "broker"), "get_open_orders"); },
            kGetOpenOrdersDoc);
    publish("cancel_order", kCancelPhases, {}, {zv::arg("order")}, [](const zv::Call& c) { return cancel_order(c[0]); },
            kCancelOrderDoc);

    // 4-6: universe
    publish("update_universe", kInitDayPhases, {valid_instruments}, {zv::arg("id_or_symbols")},
            [](const zv::Call& c) { return update_universe(c[0]); }, kUpdateUniverseDoc);
    publish("subscribe", kInitDayPhases, {valid_instruments}, {zv::arg("id_or_symbols")},
            [](const zv::Call& c) { return subscribe(c[0]); }, kSubscribeDoc);
    publish("unsubscribe", kInitDayPhases, {valid_instruments}, {zv::arg("id_or_symbols")},
            [](const zv::Call& c) { return unsubscribe(c[0]); }, kUnsubscribeDoc);

    // 7: yield curve
    publish("get_yield_curve", kInitDayPhases,
            {valid_date("date", true),
             [] { return verify("tenor").attr("is_in")(get_attr(global("names"), "VALID_TENORS"), py::arg("ignore_none") = true); }},
            {zv::arg_none("date"), zv::arg_none("tenor")},
            [](const zv::Call& c) { return get_yield_curve(c[0], c[1]); }, kGetYieldCurveDoc);

    // 8: bar history
    publish("history_bars", kDayPhases,
            {valid_instrument("order_book_id"),
             [] { return verify("bar_count").attr("is_instance_of")(py::handle((PyObject*)&PyLong_Type)).attr("is_greater_than")(0); },
             [] { return verify("frequency").attr("is_valid_frequency")(); },
             [] {
                 // Fields must come from names.VALID_HISTORY_FIELDS. None is allowed and selects
                 // the six defaults in history_bars.
                 return verify("fields").attr("are_valid_fields")(get_attr(global("names"), "VALID_HISTORY_FIELDS"),
                                                                  py::arg("ignore_none") = true);
             },
             instance_of("skip_suspended", builtin((PyObject*)&PyBool_Type)),
             instance_of("include_now", builtin((PyObject*)&PyBool_Type)),
             [] {
                 // The permitted values are built as a set and frozen before being handed to the
                 // rule.
                 py::set kinds;
                 for (const char* k : {"pre", "none", "post"}) kinds.add(py::str(k));
                 // frozen: nothing can change which types pass, so the default is checked once
                 return verify("adjust_type").attr("is_in")(zv::steal(PyFrozenSet_New(kinds.ptr())));
             }},
            {zv::arg("order_book_id"), zv::arg("bar_count"), zv::arg("frequency"), zv::arg_none("fields"),
             zv::arg("skip_suspended", py::bool_(true)), zv::arg("include_now", py::bool_(false)),
             zv::arg("adjust_type", zv::borrow(zv::intern("pre").ptr()))},
            [](const zv::Call& c) { return history_bars(c); }, kHistoryBarsDoc);

    // 9-12: instruments, sectors, industries
    publish("all_instruments", kInitDayPhases,
            {[] {
                 return verify("type").attr("are_valid_fields")(get_attr(global("names"), "VALID_INSTRUMENT_TYPES"),
                                                                py::arg("ignore_none") = true);
             },
             valid_date("date", true)},
            {zv::arg_none("type"), zv::arg_none("date")},
            [](const zv::Call& c) { return all_instruments(c[0], c[1]); }, kAllInstrumentsDoc);
    // The argument may be a str or any Iterable. The gateway's instruments() receives it as given.
    publish("instruments", kInitDayPhases,
            {instance_of("id_or_symbols",
                         [] { return py::object(py::make_tuple(py::handle((PyObject*)&PyUnicode_Type), global("Iterable"))); })},
            {zv::arg("id_or_symbols")}, [](const zv::Call& c) { return zv::call_method(gateway_of(), "instruments", c[0]); },
            kInstrumentsDoc);
    // A sector code may be text or a SectorCodeItem, which are the two forms sector() handles.
    publish("sector", kInitDayPhases,
            {instance_of("code",
                         [] { return py::object(py::make_tuple(py::handle((PyObject*)&PyUnicode_Type), global("SectorCodeItem"))); })},
            {zv::arg("code")}, [](const zv::Call& c) { return sector(c[0]); }, nullptr);
    // An industry code may be text or an IndustryCodeItem, which are the two forms industry()
    // handles.
    publish("industry", kInitDayPhases,
            {instance_of("code",
                         [] { return py::object(py::make_tuple(py::handle((PyObject*)&PyUnicode_Type), global("IndustryCodeItem"))); })},
            {zv::arg("code")}, [](const zv::Call& c) { return industry(c[0]); }, nullptr);

    // 13-15: trading calendar
    publish("get_trading_dates", kInitDayPhases, {valid_date("start_date", false), valid_date("end_date", false)},
            {zv::arg("start_date"), zv::arg("end_date")},
            [](const zv::Call& c) { return get_attr(gateway_of(), "get_trading_dates")(c[0], c[1]); }, kGetTradingDatesDoc);
    // n defaults to 1, and its rule rejects zero and negative counts.
    publish("get_previous_trading_date", kInitDayPhases, {valid_date("date", false), count_from_one},
            {zv::arg("date"), zv::arg("n", py::int_(1))},
            [](const zv::Call& c) { return get_attr(gateway_of(), "get_previous_trading_date")(c[0], c[1]); },
            kGetPreviousTradingDateDoc);
    publish("get_next_trading_date", kInitDayPhases, {valid_date("date", false), count_from_one},
            {zv::arg("date"), zv::arg("n", py::int_(1))},
            [](const zv::Call& c) { return get_attr(gateway_of(), "get_next_trading_date")(c[0], c[1]); },
            kGetNextTradingDateDoc);

    // to_date becomes a module function without being published, so it is not in __all__.
    publish.unpublished("to_date", {zv::arg("date")}, [](const zv::Call& c) { return to_date(c[0]); });

    // 16-18: dividends, plots, snapshots
    publish("get_dividend", kInitDayPhases, {valid_instrument("order_book_id"), valid_date("start_date", false)},
            {zv::arg("order_book_id"), zv::arg("start_date"), zv::varargs("args"), zv::kwargs("kwargs")},
            [](const zv::Call& c) { return get_dividend(c[0], c[1]); }, nullptr);
    // The series name must be a str.
    publish("plot", kPlotPhases,
            {instance_of("series_name", builtin((PyObject*)&PyUnicode_Type)),
             // a NaN is a gap in the series, and is stored
             [] { return verify("value").attr("is_number")(py::arg("allow_nan") = true); }},
            {zv::arg("series_name"), zv::arg("value")}, [](const zv::Call& c) { return plot(c[0], c[1]); }, kPlotDoc);
    // The id is resolved inside current_snapshot without the wrapper reads, so text goes through
    // the gateway look-up.
    publish("current_snapshot", kDayPhases, {valid_instrument("id_or_symbol")}, {zv::arg("id_or_symbol")},
            [](const zv::Call& c) { return current_snapshot(c[0]); }, kCurrentSnapshotDoc);
}

}  // namespace

PYBIND11_MODULE(core_api, m) {
    // zv::init runs before anything else touches the helper layer.
    zv::init();
    // global must be bound to this module before any global(...) look-up, including those made
    // during publishing.
    global.bind(m);
    bind_imports(m);
    // The enumeration and its BEFORE_TRADING member are stored once, after the imports that bind
    // them. before_trading compares against these stored values.
    phase_enumeration = new zv::Global(m.attr("EXECUTION_PHASE"));
    before_trading_member = new zv::Global(phase_enumeration->get().attr("BEFORE_TRADING"));

    // __all__ starts with the re-exported names. export_as_api then appends each published
    // function name to this list.
    py::list all;
    for (const char* name : {"logger", "sector_code", "industry_code", "LimitOrder", "MarketOrder", "ORDER_STATUS", "SIDE",
                             "POSITION_EFFECT", "ORDER_TYPE", "RUN_TYPE", "MATCHING_TYPE", "EVENT"})
        all.append(py::str(name));
    m.attr("__all__") = all;

    // The module functions must exist first, because publishing looks up export_as_api, and
    // through it decorate_api_exc and api_exc_patch, in the namespace.
    def_module_functions(m);
    publish_api(m);
    // the registry's and the phase stack's own class methods, found as the module body imported them
    zv::api::registry();
    zv::api::own_phase();
}
