// zenvora.api.core_api: the core of the strategy API.
//
// The module body binds what the API bodies use, the list `__all__` of the
// names that reach strategy code, the functions that publish and classify
// (export_as_api, decorate_api_exc ...) and the argument normalisers, then
// builds each API function as
//     export_as_api(PhaseContext.enforce_phase(*phases)(apply_rules(*rules)(body)))
// Bodies look their collaborators up in the module namespace at call time, as
// module globals are, and take the environment afresh on every call.
#include "api/instrument_frame.hpp"
#include "zv/fields.hpp"
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

namespace py = pybind11;

using Globals = std::shared_ptr<const py::dict>;

// ---------------------------------------------------------------------------
// Small helpers over the C API

// A module global by name, looked up at the time of the call.
py::object global(const py::dict& globals, const char* name) { return zv::lookup_global(globals, name); }

using zv::compare;
using zv::get_attr;

// getattr(obj, name, default): only an AttributeError counts as absence.
py::object get_or(py::handle obj, py::handle name, py::handle dflt) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) zv::throw_error();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}

py::object get_or(py::handle obj, const char* name, py::handle dflt) { return get_or(obj, zv::intern(name), dflt); }

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) zv::throw_error();
    return r != 0;
}

// Whether two exact str objects hold the same text: unequal lengths, kinds
// or known hashes settle it before the characters are compared.
bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    Py_hash_t ha = reinterpret_cast<PyASCIIObject*>(a)->hash, hb = reinterpret_cast<PyASCIIObject*>(b)->hash;
    if (ha != -1 && hb != -1 && ha != hb) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// `a == b`; two str objects (not subclasses) compare by text directly.
bool equal(py::handle a, py::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) return same_text(a.ptr(), b.ptr());
    return compare(a, b, Py_EQ);
}

bool is_str(py::handle obj) { return PyUnicode_Check(obj.ptr()); }

void append(py::handle list, py::handle value) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), value.ptr()) < 0) zv::throw_error();
    } else {
        zv::call_method(list, "append", value);
    }
}

void set_global(const py::dict& globals, py::handle name, py::handle value) {
    if (PyDict_SetItem(globals.ptr(), name.ptr(), value.ptr()) < 0) zv::throw_error();
}

// f(*args, **kwargs) with the call's own packs.
py::object call_with(py::handle func, const zv::Call& c) {
    py::dict kwargs = c.kwargs();
    return zv::steal(PyObject_Call(func.ptr(), c.varargs().ptr(), kwargs.empty() ? nullptr : kwargs.ptr()));
}

// ---------------------------------------------------------------------------
// Module globals on the road of a history request
//
// The bindings that a request looks up in the module namespace, and six's
// string_types, are kept with the count of changes of the watched
// namespaces when they were read.  While that count stands, no watched dict
// has changed, so the kept binding is what a look-up would find.

std::uint64_t namespace_changes = 0;
bool namespaces_watched = false;  // false: nothing is kept

int count_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++namespace_changes;
    return 0;
}

// Counts the changes of the module namespace and of six's from now on; with
// no watcher to be had, every look-up goes to the dicts.
void watch_namespaces(py::handle globals, py::handle six_dict) {
    int watcher = PyDict_AddWatcher(count_change);
    if (watcher < 0) {
        PyErr_Clear();
        return;
    }
    if (PyDict_Watch(watcher, globals.ptr()) < 0 || PyDict_Watch(watcher, six_dict.ptr()) < 0) {
        PyErr_Clear();
        PyDict_ClearWatcher(watcher);
        return;
    }
    namespaces_watched = true;
}

struct KeptGlobal {
    py::handle name;
    py::object value;
    std::uint64_t at = 0;
    bool kept = false;
};

// name's binding in the namespace, as lookup_global finds it.
py::object kept_global(const py::dict& g, KeptGlobal& slot) {
    if (slot.kept && slot.at == namespace_changes) return slot.value;
    std::uint64_t before = namespace_changes;
    py::object value = zv::lookup_global(g, slot.name);
    py::object old = std::move(slot.value);  // released last: its release may run code
    slot.value = value;
    slot.at = before;
    slot.kept = namespaces_watched && namespace_changes == before;
    return value;
}

// The kept bindings, made by the module body (never released).
struct KeptGlobals {
    KeptGlobal Environment{zv::intern("Environment")}, PhaseContext{zv::intern("PhaseContext")};
    KeptGlobal EXECUTION_PHASE{zv::intern("EXECUTION_PHASE")}, Instrument{zv::intern("Instrument")};
    KeptGlobal six{zv::intern("six")};
    py::object watched_six;  // the module whose dict is watched, held so its address stays its own
    py::object string_types;
    std::uint64_t string_types_at = 0;
    bool string_types_kept = false;
};
KeptGlobals* kept = nullptr;

// six.string_types of the module bound as `six`, as module_field reads it.
py::object text_types(const py::dict& g) {
    static py::handle name = zv::intern("string_types");
    py::object six = kept_global(g, kept->six);
    if (!six.is(kept->watched_six)) return zv::module_field(six, name);
    if (kept->string_types_kept && kept->string_types_at == namespace_changes) return kept->string_types;
    std::uint64_t before = namespace_changes;
    py::object value = zv::module_field(six, name);
    py::object old = std::move(kept->string_types);
    kept->string_types = value;
    kept->string_types_at = before;
    kept->string_types_kept = namespaces_watched && namespace_changes == before;
    return value;
}

// PhaseContext.phase(), the class looked up in the namespace.
py::object current_phase(const py::dict& g) {
    static py::handle phase = zv::intern("phase");
    return zv::call_classmethod(kept_global(g, kept->PhaseContext), phase);
}

// Environment.get_instance(), the class looked up in the namespace.
py::object environment(const py::dict& g) {
    static py::handle Environment = zv::intern("Environment"), get_instance = zv::intern("get_instance");
    return zv::call_classmethod(zv::lookup_global(g, Environment), get_instance);
}

// The registry's own class and its get_instance, as the module body bound
// them: while the namespace still gives those, get_instance only reads the
// class's fields, and runs no code.
zv::Global* registry_class = nullptr;
zv::Global* registry_get_instance = nullptr;

// Environment.get_instance() as environment(g) asks it; `pure` tells whether
// that was the registry's own, so that a second call, with no code run in
// between, would give the same instance.
py::object environment(const py::dict& g, bool& pure) {
    static py::handle get_instance = zv::intern("get_instance");
    py::object cls = kept_global(g, kept->Environment);
    pure = cls.ptr() == registry_class->ptr() && Py_IS_TYPE(cls.ptr(), &PyType_Type) &&
           _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), get_instance.ptr()) == registry_get_instance->ptr();
    return zv::call_classmethod(cls, get_instance);
}

// The environment of one call of an API body, asked for as often as the body
// asks: a read is answered by the last one when that came from the
// registry's own get_instance and no code that could change the registry has
// run since (the caller says when code may have run).
class EnvironmentReads {
public:
    // `notes`: those of the call, whose environment, asked for by its rules
    // from the registry's own get_instance, answers the first read while no
    // code has run.
    explicit EnvironmentReads(const py::dict& g, const zv::Notes* notes = nullptr) : g_(g), notes_(notes) {}

    py::object get() {
        if (!env_ && notes_ && quiet_ && take_from_notes()) return env_;
        if (!env_ || !pure_ || code_ran_) {
            env_ = environment(g_, pure_);
            code_ran_ = false;
            quiet_ = quiet_ && pure_;
        }
        return env_;
    }
    void code_may_have_run() { code_ran_ = true, quiet_ = false; }
    // Code that cannot change the registry ran (such as a configuration's getter).
    void other_code_may_have_run() { quiet_ = false; }
    // Whether no code at all has run in the body so far.
    bool quiet() const { return quiet_; }

private:
    bool take_from_notes() {
        static py::handle note = zv::intern("environment"), get_instance = zv::intern("get_instance");
        const zv::Notes::Note* known = notes_->find(note);
        if (!known) return false;
        py::object cls = kept_global(g_, kept->Environment);
        if (cls.ptr() != known->values[0].ptr() || cls.ptr() != registry_class->ptr() || !Py_IS_TYPE(cls.ptr(), &PyType_Type) ||
            _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), get_instance.ptr()) != registry_get_instance->ptr() ||
            !zv::type_lacks(get_instance))
            return false;
        env_ = known->values[1];
        pure_ = true;
        from_notes_ = true;
        return true;
    }

    const py::dict& g_;
    const zv::Notes* notes_;
    py::object env_;
    bool pure_ = false, code_ran_ = false, quiet_ = true, from_notes_ = false;

public:
    // Whether the environment read last is the one the call's rules read.
    bool from_notes() const { return from_notes_ && !code_ran_; }
};

// zv::own_attr(env, name), telling the reads when the field was not in the
// instance's dict and the full look-up may have run code.
py::object own_field(py::handle env, py::handle name, EnvironmentReads& reads) {
    if (PyObject* v = zv::instance_dict_get(env, name).ptr()) return zv::borrow(v);
    if (PyErr_Occurred()) zv::throw_error();
    reads.other_code_may_have_run();
    return zv::steal(PyObject_GetAttr(env.ptr(), name.ptr()));
}

py::object translate(const py::dict& g, const char* text) { return global(g, "_")(py::str(text)); }

[[noreturn]] void invalid_argument(const py::dict& g, py::handle message) { zv::raise(global(g, "ZVInvalidArgument")(message)); }

// `template.format(*args)`, the interpreter's str.format.
template <class... Args>
py::object format(py::handle templ, Args&&... args) {
    return get_attr(templ, "format")(std::forward<Args>(args)...);
}

// year * 10000 + month * 100 + day of a date.
py::object ymd(py::handle date) {
    py::object y = get_attr(date, "year"), m = get_attr(date, "month"), d = get_attr(date, "day");
    return y * py::int_(10000) + m * py::int_(100) + d;
}

// ---------------------------------------------------------------------------
// Publishing and exception classification

py::object export_as_api(const py::dict& g, const zv::Call& c) {
    py::object func = py::reinterpret_borrow<py::object>(c[0]);
    append(global(g, "__all__"), get_attr(func, "__name__"));
    if (is_instance(func, global(g, "FunctionType"))) func = global(g, "decorate_api_exc")(func);
    set_global(g, get_attr(func, "__name__"), func);
    return func;
}

py::object register_api(const py::dict& g, const zv::Call& c) {
    set_global(g, c[0], c[1]);
    append(global(g, "__all__"), c[0]);
    return py::none();
}

py::object decorate_api_exc(const py::dict& g, const zv::Call& c) {
    py::handle func = c[0];
    static zv::Global absent(py::bool_(false));
    // A __wrapped__ chain that turns back on itself ends where it loops.  The
    // links walked are kept alive, so a fresh link cannot take the address of
    // one already seen.
    std::unordered_set<PyObject*> seen;
    std::vector<py::object> walked;
    py::object f = py::reinterpret_borrow<py::object>(func);
    while (!f.is_none() && seen.insert(f.ptr()).second) {
        walked.push_back(f);
        if (zv::truthy(get_or(f, "_zv_exception_checked", absent.get()))) return py::reinterpret_borrow<py::object>(func);
        f = get_or(f, "__wrapped__", py::none());
    }
    return global(g, "api_exc_patch")(func);
}

// The classifier: the body of the wrapper that api_exc_patch makes.
py::object classify_call(const py::dict& g, py::handle func, const zv::Call& c) {
    try {
        return call_with(func, c);
    } catch (py::error_already_set& e) {
        if (e.matches(global(g, "ZVInvalidArgument")) || !e.matches(PyExc_Exception)) throw;
        py::object exc = e.value();
        zv::Handling handling(exc);
        if (e.matches(PyExc_TypeError)) {
            py::object tb = get_attr(exc, "__traceback__");
            zv::try_except(
                [&] {
                    py::object inner = global(g, "unwrapper")(func);
                    py::object getcallargs = get_attr(global(g, "inspect"), "getcallargs");
                    py::tuple args = py::make_tuple(inner) + c.varargs();
                    py::dict kwargs = c.kwargs();
                    zv::steal(PyObject_Call(getcallargs.ptr(), args.ptr(), kwargs.empty() ? nullptr : kwargs.ptr()));
                    return 0;
                },
                PyExc_TypeError,
                [&](py::handle) -> int {
                    // The call did not fit the signature: the strategy's error.
                    zv::raise(global(g, "patch_user_exc")(zv::call_method(exc, "with_traceback", tb)));
                });
        }
        py::object notset = get_attr(global(g, "EXC_TYPE"), "NOTSET");
        py::object mark = get_or(exc, global(g, "EXC_EXT_NAME"), notset);
        if (compare(mark, notset, Py_EQ)) global(g, "patch_system_exc")(exc);
        zv::reraise(exc);
    }
}

py::object api_exc_patch(const Globals& g, const std::string& modname, const zv::Call& c) {
    py::object func = py::reinterpret_borrow<py::object>(c[0]);
    if (!is_instance(func, global(*g, "FunctionType"))) return func;
    zv::FunctionInfo info{"api_exc_patch.<locals>.deco", modname, nullptr};
    py::object deco = zv::function(info, {zv::varargs("args"), zv::kwargs("kwargs")},
                                   [g, func](const zv::Call& call) { return classify_call(*g, func, call); });
    return global(*g, "wraps")(func)(deco);
}

// ---------------------------------------------------------------------------
// Argument normalisation

// The built-in data gateway class and the methods the API bodies call on it
// most, as the class was made: a compiled `instruments` that only looks the
// text up, and `history_bars`, whose parameters after self are those the
// body passes, in the order it passes them (it is called with them all by
// position).  Taken once the class is loaded,
// from its module; the methods are kept only when they are still the
// layer's own functions of that class.
struct BuiltinGateway {
    zv::Global cls, instruments, history_bars;
};

// The type of the layer's functions, which is that of every function of this
// module; set by the module body.
PyTypeObject* layer_function = nullptr;

// The built-in class and its two methods, taken from the class's module (an
// error there leaves the built-in road closed).
const BuiltinGateway* find_builtin_gateway(py::handle module) {
    py::object cls = zv::steal(PyObject_GetAttrString(module.ptr(), "DataGateway"));
    if (!PyType_Check(cls.ptr())) return nullptr;
    auto own = [&](const char* name, const char* signature) -> py::object {
        PyObject* f = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), zv::intern(name).ptr());
        if (!f || Py_TYPE(f) != layer_function) return py::object();
        if (!signature) return zv::borrow(f);
        py::object text = py::str(zv::import("inspect", "signature")(zv::borrow(f)));
        if (text.cast<std::string>() != signature) return py::object();
        return zv::borrow(f);
    };
    py::object instruments = own("instruments", nullptr);  // called with the text by position
    py::object history = own("history_bars",
                             "(self, order_book_id, bar_count, frequency, field, dt, skip_suspended=True, "
                             "include_now=False, adjust_type='pre', adjust_orig=None)");
    if (!instruments || !history) return nullptr;
    auto* gateway = new BuiltinGateway();
    gateway->cls = cls;
    gateway->instruments = instruments;
    gateway->history_bars = history;
    return gateway;
}

const BuiltinGateway* builtin_gateway() {
    static const BuiltinGateway* found = nullptr;
    static bool tried = false;
    if (tried) return found;
    PyObject* module = PyImport_GetModule(zv::intern("zenvora.data.data_gateway").ptr());
    if (!module) {
        if (PyErr_Occurred()) zv::throw_error();
        return nullptr;  // not loaded yet: asked again next time
    }
    tried = true;  // once: a thread that finds it taken meanwhile goes the general road
    py::object held = zv::steal(module);
    try {
        found = find_builtin_gateway(held);
    } catch (py::error_already_set&) {
        found = nullptr;  // the error is dropped with the exception object
    }
    return found;
}

// The built-in method `original` of the gateway under `name`, when the
// gateway is of the built-in class, the class still holds that method and
// the instance does not hide it; otherwise null.
PyObject* builtin_method(py::handle gateway, py::handle name, const zv::Global BuiltinGateway::*method) {
    const BuiltinGateway* builtin = builtin_gateway();
    if (!builtin) return nullptr;
    PyTypeObject* type = Py_TYPE(gateway.ptr());
    PyObject* original = (builtin->*method).ptr();
    if (reinterpret_cast<PyObject*>(type) != builtin->cls.ptr() || _PyType_Lookup(type, name.ptr()) != original)
        return nullptr;
    if (zv::instance_dict_get(gateway, name)) return nullptr;
    if (PyErr_Occurred()) zv::throw_error();
    return original;
}

// assure_order_book_id with the environment of the call, which it asks only
// for a text.
// `gateway_read`, when given, gets the environment's data gateway the look-up used.
py::object assure_order_book_id(const py::dict& g, py::handle id_or_ins, EnvironmentReads& env,
                                const zv::Notes* notes = nullptr, py::object* gateway_read = nullptr) {
    static py::handle order_book_id = zv::intern("order_book_id"), instrument_note = zv::intern("instrument");
    static py::handle data_gateway = zv::intern("data_gateway"), instruments = zv::intern("instruments");
    // the id as a field of the instance's own dict reads without running code
    auto id_of = [&](py::handle instrument) {
        if (PyObject* v = zv::instance_dict_get(instrument, order_book_id).ptr()) return zv::borrow(v);
        if (PyErr_Occurred()) zv::throw_error();
        env.code_may_have_run();
        return zv::steal(PyObject_GetAttr(instrument.ptr(), order_book_id.ptr()));
    };
    py::object instrument_class = kept_global(g, kept->Instrument);
    bool exact_text = PyUnicode_CheckExact(id_or_ins.ptr());
    if (!exact_text) env.code_may_have_run();  // instance tests may ask a metaclass
    // An exact str is an instance of a class of metaclass `type` only through its own type.
    bool instrument = exact_text && Py_IS_TYPE(instrument_class.ptr(), &PyType_Type)
                          ? PyType_IsSubtype(&PyUnicode_Type, reinterpret_cast<PyTypeObject*>(instrument_class.ptr()))
                          : is_instance(id_or_ins, instrument_class);
    if (instrument) return id_of(id_or_ins);
    if (!kept_global(g, kept->six).is(kept->watched_six)) env.other_code_may_have_run();  // any object's getter
    py::object text_types = ::text_types(g);
    // isinstance(text, (str, ...)) is settled by its first item for an exact str
    bool text = exact_text && PyTuple_CheckExact(text_types.ptr()) && PyTuple_GET_SIZE(text_types.ptr()) > 0 &&
                PyTuple_GET_ITEM(text_types.ptr(), 0) == reinterpret_cast<PyObject*>(&PyUnicode_Type);
    if (text || is_instance(id_or_ins, text_types)) {
        py::object current = env.get();
        const zv::Notes::Note* known = notes && env.quiet() ? notes->find(instrument_note) : nullptr;
        // the rule read the gateway from the instance dict of this environment, with nothing run since
        py::object gateway = known && env.from_notes() ? known->values[1] : own_field(current, data_gateway, env);
        if (gateway_read) *gateway_read = gateway;
        // The same look-up made by the call's rule, with nothing run since,
        // gave this: the rule found the method on the class, not hidden by
        // the instance; here it must be the built-in one.
        if (known && known->values[0].ptr() == id_or_ins.ptr() && known->values[1].ptr() == gateway.ptr()) {
            const BuiltinGateway* builtin = builtin_gateway();
            PyTypeObject* type = Py_TYPE(gateway.ptr());
            if (builtin && reinterpret_cast<PyObject*>(type) == builtin->cls.ptr() &&
                _PyType_Lookup(type, instruments.ptr()) == builtin->instruments.ptr())
                return id_of(known->values[2]);
        }
        // the built-in look-up runs no code, so the environment read stands
        if (PyObject* lookup = builtin_method(gateway, instruments, &BuiltinGateway::instruments)) {
            PyObject* args[] = {gateway.ptr(), id_or_ins.ptr()};
            return id_of(zv::steal(PyObject_Vectorcall(lookup, args, 2, nullptr)));
        }
        env.code_may_have_run();
        PyObject* args[] = {nullptr, id_or_ins.ptr()};
        return id_of(zv::Method(gateway, instruments)(args, 1));
    }
    invalid_argument(g, translate(g, "unsupported order_book_id type"));
}

py::object assure_order_book_id(const py::dict& g, py::handle id_or_ins) {
    EnvironmentReads env(g);
    return assure_order_book_id(g, id_or_ins, env);
}

py::object cal_style(const py::dict& g, py::handle price, py::handle style) {
    if (price.is_none() && style.is_none()) return global(g, "MarketOrder")();
    py::object OrderStyle = global(g, "OrderStyle");
    if (!style.is_none()) {
        if (is_instance(style, OrderStyle)) return py::reinterpret_borrow<py::object>(style);
        zv::raise(PyExc_RuntimeError);
    }
    if (is_instance(price, OrderStyle)) return py::reinterpret_borrow<py::object>(price);
    return global(g, "LimitOrder")(price);
}

py::object to_date(const py::dict& g, py::handle date) {
    if (is_instance(date, get_attr(global(g, "six"), "string_types"))) return zv::call_method(global(g, "parse")(date), "date");
    if (is_instance(date, get_attr(global(g, "datetime"), "date"))) {
        // A plain date has no date(); it is its own date part.
        return zv::try_except([&] { return zv::call_method(date, "date"); }, PyExc_AttributeError,
                              [&](py::handle) { return py::reinterpret_borrow<py::object>(date); });
    }
    zv::raise(global(g, "ZVInvalidArgument")(format(py::str("unknown date value: {}"), date)));
}

// ---------------------------------------------------------------------------
// Order queries and cancellation

py::object cancel_order(const py::dict& g, py::handle order) {
    if (order.is_none()) {
        py::object error = py::handle(PyExc_KeyError)(translate(g, "Cancel order fail: invalid order id"));
        zv::raise(global(g, "patch_user_exc")(error));
    }
    py::object env = environment(g);
    if (zv::truthy(zv::call_method(env, "can_cancel_order", order))) zv::call_method(get_attr(env, "broker"), "cancel_order", order);
    return py::reinterpret_borrow<py::object>(order);
}

// ---------------------------------------------------------------------------
// Universe and plots

py::object verify(const py::dict& g, const char* name) { return global(g, "verify_that")(py::str(name)); }

py::object update_universe(const py::dict& g, py::handle id_or_symbols) {
    py::object items = py::reinterpret_borrow<py::object>(id_or_symbols);
    if (is_str(items) || is_instance(items, global(g, "Instrument"))) items = py::make_tuple(items);
    py::set universe;
    py::object it = zv::steal(PyObject_GetIter(items.ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object element = py::reinterpret_steal<py::object>(next);
        universe.add(assure_order_book_id(g, element));
    }
    if (PyErr_Occurred()) zv::throw_error();
    if (compare(universe, zv::call_method(environment(g), "get_universe"), Py_NE))
        zv::call_method(environment(g), "update_universe", universe);
    return py::none();
}

// subscribe (add true) and unsubscribe (add false).
py::object change_universe(const py::dict& g, py::handle id_or_symbols, bool add) {
    py::object working = zv::call_method(environment(g), "get_universe");
    auto apply = [&](py::handle order_book_id) { zv::call_method(working, add ? "add" : "discard", order_book_id); };
    if (is_str(id_or_symbols)) {
        apply(get_attr(global(g, "instruments")(id_or_symbols), "order_book_id"));
    } else if (is_instance(id_or_symbols, global(g, "Instrument"))) {
        apply(get_attr(id_or_symbols, "order_book_id"));
    } else if (is_instance(id_or_symbols, global(g, "Iterable"))) {
        // Ids first, so a bad element leaves the universe untouched.
        std::vector<py::object> ids;
        py::object it = zv::steal(PyObject_GetIter(id_or_symbols.ptr()));
        while (PyObject* next = PyIter_Next(it.ptr())) {
            py::object element = py::reinterpret_steal<py::object>(next);
            ids.push_back(assure_order_book_id(g, element));
        }
        if (PyErr_Occurred()) zv::throw_error();
        for (const py::object& id : ids) apply(id);
    } else {
        invalid_argument(g, translate(g, "unsupported order_book_id type"));
    }
    // subscribe re-checks the argument as given; a failure leaves the universe as it was.
    if (add) get_attr(verify(g, "id_or_symbols"), "_are_valid_instruments")(py::str("subscribe"), id_or_symbols);
    return working;
}

py::object subscribe(const py::dict& g, py::handle id_or_symbols) {
    py::object working = change_universe(g, id_or_symbols, true);
    zv::call_method(environment(g), "update_universe", working);
    return py::none();
}

py::object unsubscribe(const py::dict& g, py::handle id_or_symbols) {
    py::object working = change_universe(g, id_or_symbols, false);
    zv::call_method(environment(g), "update_universe", working);
    return py::none();
}

py::object plot(const py::dict& g, py::handle series_name, py::handle value) {
    get_attr(environment(g), "add_plot")(series_name, value);
    return py::none();
}

// ---------------------------------------------------------------------------
// Reference data

py::object gateway_of(const py::dict& g) { return get_attr(environment(g), "data_gateway"); }

py::object sector(const py::dict& g, py::handle code) {
    py::object name = is_str(code) ? global(g, "to_sector_name")(code) : get_attr(code, "name");
    return zv::call_method(gateway_of(g), "sector", name);
}

py::object industry(const py::dict& g, py::handle code) {
    py::object name = is_str(code) ? global(g, "to_industry_code")(code) : get_attr(code, "code");
    return zv::call_method(gateway_of(g), "industry", name);
}

// ---------------------------------------------------------------------------
// Bar history

// The parameters of history_bars, by position.
enum HistoryArg { hOrderBookId, hBarCount, hFrequency, hFields, hSkipSuspended, hIncludeNow, hAdjustType };

// The names and texts on the road of a history request, interned once.
struct HistoryNames {
    py::handle calendar_dt = zv::intern("calendar_dt"), trading_dt = zv::intern("trading_dt");
    py::handle config = zv::intern("config"), base = zv::intern("base"), frequency = zv::intern("frequency");
    py::handle data_gateway = zv::intern("data_gateway"), history_bars = zv::intern("history_bars");
    py::handle get_previous_trading_date = zv::intern("get_previous_trading_date"), date = zv::intern("date");
    py::handle EXECUTION_PHASE = zv::intern("EXECUTION_PHASE"), BEFORE_TRADING = zv::intern("BEFORE_TRADING");
    py::handle minute = zv::intern("m"), day = zv::intern("1d"), one_minute = zv::intern("1m"), tick = zv::intern("tick");
    py::handle adjust_types[3] = {zv::intern("pre"), zv::intern("post"), zv::intern("none")};
    py::handle default_fields[6] = {zv::intern("datetime"), zv::intern("open"), zv::intern("high"),
                                    zv::intern("low"), zv::intern("close"), zv::intern("volume")};
    zv::Global last{py::int_(-1)};
    zv::KeywordNames<4> gateway_keywords{{"skip_suspended", "include_now", "adjust_type", "adjust_orig"}};
};

const HistoryNames& history_names() {
    static const HistoryNames* names = new HistoryNames();
    return *names;
}

// The environment's fields are its own attributes; the run's configuration
// is any object.
py::object base_frequency(const HistoryNames& k, py::handle env) {
    return get_attr(get_attr(zv::own_attr(env, k.config), k.base), k.frequency);
}

// obj.name, telling the reads when it may have run code: a plain instance
// field (no class attribute of that name, the standard look-up) runs none.
py::object field(py::handle obj, py::handle name, EnvironmentReads& reads) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (type->tp_getattro == PyObject_GenericGetAttr && !_PyType_Lookup(type, name.ptr())) {
        if (PyObject* v = zv::instance_dict_get(obj, name).ptr()) return zv::borrow(v);
        if (PyErr_Occurred()) zv::throw_error();
    }
    reads.other_code_may_have_run();
    return get_attr(obj, name);
}

// base_frequency, telling the reads when it may have run code.
py::object base_frequency(const HistoryNames& k, py::handle env, EnvironmentReads& reads) {
    py::object config;
    if (PyObject* v = zv::instance_dict_get(env, k.config).ptr()) {
        config = zv::borrow(v);
    } else {
        if (PyErr_Occurred()) zv::throw_error();
        reads.other_code_may_have_run();
        config = get_attr(env, k.config);
    }
    return field(field(config, k.base, reads), k.frequency, reads);
}

// `a == b` of the body's comparisons; one that may run code is told to the
// environment reads.
bool equal(py::handle a, py::handle b, EnvironmentReads& env) {
    if (!PyUnicode_CheckExact(a.ptr()) || !PyUnicode_CheckExact(b.ptr())) env.code_may_have_run();
    return equal(a, b);
}

// Whether `frequency` ends with "m": frequency[-1] == "m".
bool minute_frequency(const HistoryNames& k, py::handle frequency, EnvironmentReads& env) {
    if (PyUnicode_CheckExact(frequency.ptr()) && PyUnicode_GET_LENGTH(frequency.ptr()) > 0)
        return PyUnicode_READ_CHAR(frequency.ptr(), PyUnicode_GET_LENGTH(frequency.ptr()) - 1) == 'm';
    env.code_may_have_run();
    py::object last_char = zv::steal(PyObject_GetItem(frequency.ptr(), k.last.ptr()));
    return equal(last_char, k.minute, env);
}

// The enumeration of phases the module body bound, and its member
// BEFORE_TRADING: an enumeration's members cannot be rebound.
zv::Global* phase_enumeration = nullptr;
zv::Global* before_trading_member = nullptr;

// PhaseContext's own `phase`, a class method over a layer function, as the
// module body found it (null when it was no such method).
zv::Global* own_phase_method = nullptr;

// PhaseContext.phase() as current_phase(g) asks it; the phase the call's
// guard read is the answer when the class is the guard's, its `phase` is its
// own and no code has run since the guard read it.
py::object phase_of_call(const py::dict& g, const zv::Notes* notes, EnvironmentReads& reads) {
    static py::handle phase = zv::intern("phase");
    const zv::Notes::Note* known = notes && reads.quiet() ? notes->find(phase) : nullptr;
    if (known && own_phase_method) {
        py::object cls = kept_global(g, kept->PhaseContext);
        if (cls.ptr() == known->values[0].ptr() && Py_IS_TYPE(cls.ptr(), &PyType_Type) && zv::type_lacks(phase) &&
            _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), phase.ptr()) == own_phase_method->ptr())
            return known->values[1];
    }
    reads.other_code_may_have_run();  // the class's `phase`, whatever it is
    return current_phase(g);
}

// phase == EXECUTION_PHASE.BEFORE_TRADING, the enumeration looked up in the
// namespace.
bool before_trading(const py::dict& g, const HistoryNames& k, py::handle phase) {
    py::object enumeration = kept_global(g, kept->EXECUTION_PHASE);
    py::object wanted = enumeration.ptr() == phase_enumeration->ptr() ? **before_trading_member
                                                                      : get_attr(enumeration, k.BEFORE_TRADING);
    // object's own == is identity, whichever side answers
    auto plain = [](py::handle o) { return Py_TYPE(o.ptr())->tp_richcompare == PyBaseObject_Type.tp_richcompare; };
    if (plain(phase) && plain(wanted)) return phase.ptr() == wanted.ptr();
    return compare(phase, wanted, Py_EQ);
}

py::object history_bars(const py::dict& g, const zv::Call& c) {
    const zv::Notes* notes = zv::take_notes();  // what the guard and the rules of this call found
    const HistoryNames& k = history_names();
    EnvironmentReads reads(g, notes);
    py::object gateway_read;  // the data gateway of `env` as the look-up read it
    py::object order_book_id = assure_order_book_id(g, c[hOrderBookId], reads, notes, &gateway_read);
    py::handle frequency = c[hFrequency], adjust_type = c[hAdjustType];
    py::object include_now = zv::borrow(c[hIncludeNow].ptr());

    py::object env = reads.get();
    py::object dt = own_field(env, k.calendar_dt, reads);

    if (minute_frequency(k, frequency, reads)) {
        reads.code_may_have_run();  // the configuration is any object
        if (equal(base_frequency(k, env), k.day, reads))
            invalid_argument(g, py::str("can not get minute history in day back test"));
    }

    bool known_adjust = false;
    for (py::handle kind : k.adjust_types) known_adjust = known_adjust || equal(adjust_type, kind, reads);
    if (!known_adjust) zv::raise(PyExc_RuntimeError, "invalid adjust_type");

    if (equal(frequency, k.day, reads)) {
        py::object sys_frequency = base_frequency(k, reads.get(), reads);
        if (!PyUnicode_CheckExact(sys_frequency.ptr())) reads.other_code_may_have_run();  // its comparisons
        bool minute_run = equal(sys_frequency, k.one_minute) || equal(sys_frequency, k.tick);
        // The phase is read only when the run and include_now leave it open.
        if (minute_run && !PyBool_Check(include_now.ptr())) reads.other_code_may_have_run();
        bool previous_day = minute_run && !zv::truthy(include_now);
        if (!previous_day) {
            py::object phase = phase_of_call(g, notes, reads);
            // another enumeration, or a phase of its own ==, may run code
            if (kept_global(g, kept->EXECUTION_PHASE).ptr() != phase_enumeration->ptr() ||
                Py_TYPE(phase.ptr())->tp_richcompare != PyBaseObject_Type.tp_richcompare)
                reads.other_code_may_have_run();
            previous_day = before_trading(g, k, phase);
        }
        if (previous_day) {
            reads.other_code_may_have_run();
            py::object trading_date = zv::call_method(zv::own_attr(env, k.trading_dt), k.date);
            dt = zv::call_method(zv::own_attr(env, k.data_gateway), k.get_previous_trading_date, trading_date);
            include_now = py::bool_(false);
        }
        if (equal(sys_frequency, k.day)) include_now = py::bool_(false);
    }

    py::object fields = zv::borrow(c[hFields].ptr());
    if (fields.is_none()) {
        reads.other_code_may_have_run();  // a collection the new list sets off may run finalizers
        py::list defaults(6);
        for (size_t i = 0; i < 6; ++i) PyList_SET_ITEM(defaults.ptr(), i, Py_NewRef(k.default_fields[i].ptr()));
        fields = defaults;
    }
    // the gateway read from this environment, with nothing run since
    py::object gateway = gateway_read && reads.quiet() ? gateway_read : zv::own_attr(env, k.data_gateway);
    py::object adjust_orig = zv::own_attr(env, k.trading_dt);
    // The built-in method takes the four by position as it would by keyword.
    if (PyObject* method = builtin_method(gateway, k.history_bars, &BuiltinGateway::history_bars)) {
        PyObject* args[] = {gateway.ptr(), order_book_id.ptr(), c[hBarCount].ptr(), frequency.ptr(), fields.ptr(), dt.ptr(),
                            c[hSkipSuspended].ptr(), include_now.ptr(), adjust_type.ptr(), adjust_orig.ptr()};
        return zv::steal(PyObject_Vectorcall(method, args, std::size(args), nullptr));
    }
    return zv::call_method_kw(gateway, k.history_bars, {order_book_id, c[hBarCount], frequency, fields, dt},
                              k.gateway_keywords, {c[hSkipSuspended], include_now, adjust_type, adjust_orig});
}

// ---------------------------------------------------------------------------
// Market data

py::object get_yield_curve(const py::dict& g, py::handle date_arg, py::handle tenor) {
    py::object env = environment(g);
    py::object trading_date = zv::call_method(get_attr(env, "trading_dt"), "date");
    py::object gateway = get_attr(env, "data_gateway");
    py::object yesterday = zv::call_method(gateway, "get_previous_trading_date", trading_date);
    py::object date = py::reinterpret_borrow<py::object>(date_arg);
    if (date.is_none()) {
        date = yesterday;
    } else {
        date = get_attr(global(g, "pd"), "Timestamp")(date);
        if (compare(date, yesterday, Py_GT))
            invalid_argument(g, format(py::str("get_yield_curve: {} >= now({})"), date, yesterday));
    }
    return get_attr(gateway, "get_yield_curve")(py::arg("start_date") = date, py::arg("end_date") = date,
                                          py::arg("tenor") = tenor);
}

py::object current_snapshot(const py::dict& g, py::handle id_or_symbol) {
    py::object env = environment(g);
    py::object frequency = get_attr(get_attr(get_attr(env, "config"), "base"), "frequency");
    py::object order_book_id = assure_order_book_id(g, id_or_symbol);
    return get_attr(get_attr(env, "data_gateway"), "current_snapshot")(order_book_id, frequency, get_attr(env, "calendar_dt"));
}

constexpr const char* kFundTypes[] = {"ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu"};
constexpr const char* kSummaryColumns[] = {"order_book_id", "symbol", "type", "listed_date", "de_listed_date"};

py::object all_instruments(const py::dict& g, py::handle type, py::handle date) {
    py::object env = environment(g);
    py::object trading_dt = get_attr(env, "trading_dt");
    py::object dt = trading_dt;
    if (!date.is_none()) {
        dt = zv::call_method(get_attr(global(g, "pd"), "Timestamp")(date), "to_pydatetime");
        if (compare(trading_dt, dt, Py_LT)) dt = trading_dt;
    }

    py::object types = py::none();
    if (!type.is_none()) {
        py::object given = is_str(type) ? py::object(py::make_tuple(type)) : py::reinterpret_borrow<py::object>(type);
        py::set expanded;
        py::str stock("Stock"), fund("Fund");
        for (py::handle t : given) {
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
    py::object listed = zv::call_method(gateway, all_instruments, types, dt);
    py::list result;
    for (py::handle ins : listed) {
        if (compare(get_attr(ins, type_name), cs, Py_EQ) &&
            zv::truthy(zv::call_method(gateway, is_suspended, get_attr(ins, order_book_id), dt)))
            continue;
        result.append(ins);
    }

    py::object pd = global(g, "pd");
    py::object DataFrame = get_attr(pd, "DataFrame");
    const Py_ssize_t kept = PyList_GET_SIZE(result.ptr());
    if (!types.is_none() && py::len(types) == 1) {
        py::list records(kept);
        for (Py_ssize_t i = 0; i < kept; ++i)
            PyList_SET_ITEM(records.ptr(), i, get_attr(PyList_GET_ITEM(result.ptr(), i), attributes).release().ptr());
        py::object frame = kept > 0 ? zv::api::frame_of_records(DataFrame, pd, records) : py::object();
        return frame ? frame : zv::call(DataFrame, records);
    }
    static zv::Global summary_names([] {
        py::tuple names(std::size(kSummaryColumns));
        for (size_t i = 0; i < std::size(kSummaryColumns); ++i) names[i] = zv::intern(kSummaryColumns[i]);
        return py::object(names);
    }());
    const Py_ssize_t width = PyTuple_GET_SIZE(summary_names.ptr());
    py::list columns(width);
    for (Py_ssize_t j = 0; j < width; ++j)
        PyList_SET_ITEM(columns.ptr(), j, Py_NewRef(PyTuple_GET_ITEM(summary_names.ptr(), j)));
    if (kept == 0) return DataFrame(py::list(), py::arg("columns") = columns);
    // read row by row, as the rows of the frame were
    std::vector<std::vector<py::object>> cells(static_cast<size_t>(width),
                                               std::vector<py::object>(static_cast<size_t>(kept)));
    for (Py_ssize_t i = 0; i < kept; ++i) {
        py::handle ins = PyList_GET_ITEM(result.ptr(), i);
        for (Py_ssize_t j = 0; j < width; ++j) cells[j][i] = get_attr(ins, PyTuple_GET_ITEM(summary_names.ptr(), j));
    }
    return zv::api::frame_of_columns(DataFrame, pd, columns, cells, kept);
}

py::object get_dividend(const py::dict& g, py::handle order_book_id_arg, py::handle start_date_arg) {
    py::object env = environment(g);
    py::object one_day = get_attr(global(g, "datetime"), "timedelta")(py::arg("days") = 1);
    py::object dt = zv::call_method(get_attr(env, "trading_dt"), "date") - one_day;
    py::object start_date = to_date(g, start_date_arg);
    if (compare(start_date, dt, Py_GT))
        invalid_argument(g, format(translate(g, "in get_dividend, start_date {} is later than the previous test day {}"),
                                   start_date, dt));
    py::object order_book_id = assure_order_book_id(g, order_book_id_arg);
    py::object records = zv::call_method(get_attr(env, "data_gateway"), "get_dividend", order_book_id);
    if (records.is_none()) return records;

    py::object sd = ymd(start_date), ed = ymd(dt);
    py::object announced = zv::steal(PyObject_GetItem(records.ptr(), py::str("announcement_date").ptr()));
    py::object from = zv::steal(PyObject_RichCompare(announced.ptr(), sd.ptr(), Py_GE));
    py::object upto = zv::steal(PyObject_RichCompare(announced.ptr(), ed.ptr(), Py_LE));
    py::object mask = zv::steal(PyNumber_And(from.ptr(), upto.ptr()));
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
constexpr std::initializer_list<const char*> kInitDayPhases = {"ON_INIT", "BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR",
                                                              "ON_TICK", "AFTER_TRADING",  "SCHEDULED"};
constexpr std::initializer_list<const char*> kCancelPhases = {"BEFORE_TRADING", "OPEN_AUCTION",  "ON_BAR", "ON_TICK",
                                                             "AFTER_TRADING",  "SCHEDULED",     "GLOBAL"};
constexpr std::initializer_list<const char*> kPlotPhases = {"ON_BAR", "ON_TICK", "SCHEDULED"};

// A rule is built when its function is published: verify_that(name) with the
// checks chained on it.
using Rule = std::function<py::object(const py::dict&)>;


class Publisher {
public:
    Publisher(py::module_& m, Globals g) : m_(m), g_(std::move(g)), modname_(py::str(m.attr("__name__"))) {}

    const Globals& globals() const { return g_; }

    // export_as_api(PhaseContext.enforce_phase(*phases)(apply_rules(*rules)(body)))
    void operator()(const char* name, std::initializer_list<const char*> phases, std::initializer_list<Rule> rules,
                    zv::Params params, zv::Body body, const char* doc) {
        const py::dict& g = *g_;
        py::object export_api = global(g, "export_as_api");
        py::object EXECUTION_PHASE = global(g, "EXECUTION_PHASE");
        py::tuple phase_args(phases.size());
        size_t i = 0;
        for (const char* p : phases) phase_args[i++] = get_attr(EXECUTION_PHASE, p);
        py::object phase_deco = get_attr(global(g, "PhaseContext"), "enforce_phase")(*phase_args);

        py::object rule_deco;
        if (rules.size() > 0) {
            py::tuple rule_args(rules.size());
            i = 0;
            for (const Rule& r : rules) rule_args[i++] = r(g);
            // the phase guard hides this wrapper, so it may be a compiled one
            static zv::Global inner(zv::import("zenvora.utils.arg_checker", "apply_rules_inner"));
            rule_deco = inner.get()(*rule_args);
        }

        py::object fn = zv::function(zv::FunctionInfo{name, modname_, doc}, std::move(params), std::move(body));
        if (rule_deco) fn = rule_deco(fn);
        fn = phase_deco(fn);
        fn = export_api(fn);
        m_.attr(name) = fn;
    }

    // A plain module function, not published.
    void plain(const char* name, zv::Params params, zv::Body body) { zv::def(m_, name, std::move(params), std::move(body)); }

private:
    py::module_& m_;
    Globals g_;
    std::string modname_;
};

void bind_imports(py::module_& m) {
    m.attr("datetime") = zv::import("datetime");
    m.attr("inspect") = zv::import("inspect");
    m.attr("sys") = zv::import("sys");
    m.attr("Iterable") = zv::import_from("collections.abc", "Iterable");
    m.attr("wraps") = zv::import_from("functools", "wraps");
    m.attr("FunctionType") = zv::import_from("types", "FunctionType");
    m.attr("pd") = zv::import("pandas");
    m.attr("six") = zv::import("six");
    m.attr("parse") = zv::import_from("dateutil.parser", "parse");
    m.attr("names") = zv::import_from("zenvora.api", "names");
    m.attr("Environment") = zv::import_from("zenvora.environment", "Environment");
    registry_class = new zv::Global(m.attr("Environment"));
    registry_get_instance = new zv::Global(zv::borrow(
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(registry_class->ptr()), zv::intern("get_instance").ptr())));
    m.attr("PhaseContext") = zv::import_from("zenvora.phase_context", "PhaseContext");
    for (const char* name : {"to_industry_code", "to_sector_name", "unwrapper"})
        m.attr(name) = zv::import_from("zenvora.utils", name);
    for (const char* name : {"patch_user_exc", "patch_system_exc", "EXC_EXT_NAME", "ZVInvalidArgument"})
        m.attr(name) = zv::import_from("zenvora.utils.exception", name);
    m.attr("_") = zv::import_from("zenvora.utils.i18n", "gettext");
    m.attr("logger") = zv::import_from("zenvora.utils.logger", "user_log");
    m.attr("SectorCodeItem") = zv::import_from("zenvora.model.instrument", "SectorCodeItem");
    m.attr("IndustryCodeItem") = zv::import_from("zenvora.model.instrument", "IndustryCodeItem");
    m.attr("apply_rules") = zv::import_from("zenvora.utils.arg_checker", "apply_rules");
    m.attr("verify_that") = zv::import_from("zenvora.utils.arg_checker", "verify_that");
    m.attr("Instrument") = zv::import_from("zenvora.model.instrument", "Instrument");
    m.attr("sector_code") = zv::import_from("zenvora.model.instrument", "SectorCode");
    m.attr("industry_code") = zv::import_from("zenvora.model.instrument", "IndustryCode");
    for (const char* name : {"EXECUTION_PHASE", "EXC_TYPE", "ORDER_STATUS", "SIDE", "POSITION_EFFECT", "ORDER_TYPE",
                             "MATCHING_TYPE", "RUN_TYPE"})
        m.attr(name) = zv::import_from("zenvora.const", name);
    phase_enumeration = new zv::Global(m.attr("EXECUTION_PHASE"));
    before_trading_member = new zv::Global(phase_enumeration->get().attr("BEFORE_TRADING"));
    for (const char* name : {"Order", "MarketOrder", "LimitOrder", "OrderStyle"})
        m.attr(name) = zv::import_from("zenvora.model.order", name);
    m.attr("EVENT") = zv::import_from("zenvora.events", "EVENT");
}

void def_module_functions(py::module_& m, const Globals& g) {
    const std::string modname = py::str(m.attr("__name__"));
    zv::def(m, "decorate_api_exc", {zv::arg("func")}, [g](const zv::Call& c) { return decorate_api_exc(*g, c); });
    zv::def(m, "api_exc_patch", {zv::arg("func")}, [g, modname](const zv::Call& c) { return api_exc_patch(g, modname, c); });
    zv::def(m, "register_api", {zv::arg("name"), zv::arg("func")}, [g](const zv::Call& c) { return register_api(*g, c); });
    zv::def(m, "export_as_api", {zv::arg("func")}, [g](const zv::Call& c) { return export_as_api(*g, c); });
    zv::def(m, "assure_order_book_id", {zv::arg("id_or_ins")},
            [g](const zv::Call& c) { return assure_order_book_id(*g, c[0]); });
    zv::def(m, "cal_style", {zv::arg("price"), zv::arg("style")}, [g](const zv::Call& c) { return cal_style(*g, c[0], c[1]); });
}

void publish_api(py::module_& m, const Globals& gp) {
    Publisher publish(m, gp);
    auto g = gp;
    auto instance_of = [](const char* param, std::function<py::object(const py::dict&)> types) -> Rule {
        return [param, types](const py::dict& d) { return verify(d, param).attr("is_instance_of")(types(d)); };
    };
    auto builtin = [](PyObject* type) { return [type](const py::dict&) { return py::reinterpret_borrow<py::object>(type); }; };
    auto valid_date = [](const char* param, bool ignore_none) -> Rule {
        return [param, ignore_none](const py::dict& d) {
            return verify(d, param).attr("is_valid_date")(py::arg("ignore_none") = ignore_none);
        };
    };
    auto valid_instrument = [](const char* param) -> Rule {
        return [param](const py::dict& d) { return verify(d, param).attr("is_valid_instrument")(); };
    };
    auto valid_instruments = [](const py::dict& d) { return verify(d, "id_or_symbols").attr("are_valid_instruments")(); };
    auto count_from_one = [](const py::dict& d) {
        return verify(d, "n").attr("is_instance_of")(py::handle((PyObject*)&PyLong_Type)).attr("is_greater_or_equal_than")(1);
    };

    // 1-3: orders
    publish("get_order", kDayPhases, {}, {zv::arg("order")},
            [](const zv::Call& c) { return py::reinterpret_borrow<py::object>(c[0]); }, nullptr);
    publish("get_open_orders", kDayPhases, {}, {},
            [g](const zv::Call&) { return zv::call_method(get_attr(environment(*g), "broker"), "get_open_orders"); }, kGetOpenOrdersDoc);
    publish("cancel_order", kCancelPhases, {}, {zv::arg("order")}, [g](const zv::Call& c) { return cancel_order(*g, c[0]); },
            kCancelOrderDoc);

    // 4-6: universe
    publish("update_universe", kInitDayPhases, {valid_instruments}, {zv::arg("id_or_symbols")},
            [g](const zv::Call& c) { return update_universe(*g, c[0]); }, kUpdateUniverseDoc);
    publish("subscribe", kInitDayPhases, {valid_instruments}, {zv::arg("id_or_symbols")},
            [g](const zv::Call& c) { return subscribe(*g, c[0]); }, kSubscribeDoc);
    publish("unsubscribe", kInitDayPhases, {valid_instruments}, {zv::arg("id_or_symbols")},
            [g](const zv::Call& c) { return unsubscribe(*g, c[0]); }, kUnsubscribeDoc);

    // 7: yield curve
    publish("get_yield_curve", kInitDayPhases,
            {valid_date("date", true),
             [](const py::dict& d) {
                 return verify(d, "tenor").attr("is_in")(get_attr(global(d, "names"), "VALID_TENORS"), py::arg("ignore_none") = true);
             }},
            {zv::arg_none("date"), zv::arg_none("tenor")},
            [g](const zv::Call& c) { return get_yield_curve(*g, c[0], c[1]); }, kGetYieldCurveDoc);

    // 8: bar history
    publish("history_bars", kDayPhases,
            {valid_instrument("order_book_id"),
             [](const py::dict& d) {
                 return verify(d, "bar_count").attr("is_instance_of")(py::handle((PyObject*)&PyLong_Type)).attr("is_greater_than")(0);
             },
             [](const py::dict& d) { return verify(d, "frequency").attr("is_valid_frequency")(); },
             [](const py::dict& d) {
                 return verify(d, "fields").attr("are_valid_fields")(get_attr(global(d, "names"), "VALID_HISTORY_FIELDS"),
                                                                      py::arg("ignore_none") = true);
             },
             instance_of("skip_suspended", builtin((PyObject*)&PyBool_Type)),
             instance_of("include_now", builtin((PyObject*)&PyBool_Type)),
             [](const py::dict& d) {
                 py::set kinds;
                 for (const char* k : {"pre", "none", "post"}) kinds.add(py::str(k));
                 // frozen: nothing can change which types pass, so the default is checked once
                 return verify(d, "adjust_type").attr("is_in")(zv::steal(PyFrozenSet_New(kinds.ptr())));
             }},
            {zv::arg("order_book_id"), zv::arg("bar_count"), zv::arg("frequency"), zv::arg_none("fields"),
             zv::arg("skip_suspended", py::bool_(true)), zv::arg("include_now", py::bool_(false)),
             zv::arg("adjust_type", zv::borrow(zv::intern("pre").ptr()))},
            [g](const zv::Call& c) { return history_bars(*g, c); }, kHistoryBarsDoc);

    // 9-12: instruments, sectors, industries
    publish("all_instruments", kInitDayPhases,
            {[](const py::dict& d) {
                 return verify(d, "type").attr("are_valid_fields")(get_attr(global(d, "names"), "VALID_INSTRUMENT_TYPES"),
                                                                   py::arg("ignore_none") = true);
             },
             valid_date("date", true)},
            {zv::arg_none("type"), zv::arg_none("date")},
            [g](const zv::Call& c) { return all_instruments(*g, c[0], c[1]); }, kAllInstrumentsDoc);
    publish("instruments", kInitDayPhases,
            {instance_of("id_or_symbols",
                         [](const py::dict& d) {
                             return py::object(py::make_tuple(py::handle((PyObject*)&PyUnicode_Type), global(d, "Iterable")));
                         })},
            {zv::arg("id_or_symbols")}, [g](const zv::Call& c) { return zv::call_method(gateway_of(*g), "instruments", c[0]); },
            kInstrumentsDoc);
    publish("sector", kInitDayPhases,
            {instance_of("code",
                         [](const py::dict& d) {
                             return py::object(py::make_tuple(py::handle((PyObject*)&PyUnicode_Type), global(d, "SectorCodeItem")));
                         })},
            {zv::arg("code")}, [g](const zv::Call& c) { return sector(*g, c[0]); }, nullptr);
    publish("industry", kInitDayPhases,
            {instance_of("code",
                         [](const py::dict& d) {
                             return py::object(
                                 py::make_tuple(py::handle((PyObject*)&PyUnicode_Type), global(d, "IndustryCodeItem")));
                         })},
            {zv::arg("code")}, [g](const zv::Call& c) { return industry(*g, c[0]); }, nullptr);

    // 13-15: trading calendar
    publish("get_trading_dates", kInitDayPhases, {valid_date("start_date", false), valid_date("end_date", false)},
            {zv::arg("start_date"), zv::arg("end_date")},
            [g](const zv::Call& c) { return get_attr(gateway_of(*g), "get_trading_dates")(c[0], c[1]); }, kGetTradingDatesDoc);
    publish("get_previous_trading_date", kInitDayPhases, {valid_date("date", false), count_from_one},
            {zv::arg("date"), zv::arg("n", py::int_(1))},
            [g](const zv::Call& c) { return get_attr(gateway_of(*g), "get_previous_trading_date")(c[0], c[1]); },
            kGetPreviousTradingDateDoc);
    publish("get_next_trading_date", kInitDayPhases, {valid_date("date", false), count_from_one},
            {zv::arg("date"), zv::arg("n", py::int_(1))},
            [g](const zv::Call& c) { return get_attr(gateway_of(*g), "get_next_trading_date")(c[0], c[1]); },
            kGetNextTradingDateDoc);

    publish.plain("to_date", {zv::arg("date")}, [g](const zv::Call& c) { return to_date(*g, c[0]); });

    // 16-18: dividends, plots, snapshots
    publish("get_dividend", kInitDayPhases, {valid_instrument("order_book_id"), valid_date("start_date", false)},
            {zv::arg("order_book_id"), zv::arg("start_date"), zv::varargs("args"), zv::kwargs("kwargs")},
            [g](const zv::Call& c) { return get_dividend(*g, c[0], c[1]); }, nullptr);
    publish("plot", kPlotPhases,
            {instance_of("series_name", builtin((PyObject*)&PyUnicode_Type)),
             // a NaN is a gap in the series, and is kept
             [](const py::dict& d) { return verify(d, "value").attr("is_number")(py::arg("allow_nan") = true); }},
            {zv::arg("series_name"), zv::arg("value")}, [g](const zv::Call& c) { return plot(*g, c[0], c[1]); }, kPlotDoc);
    publish("current_snapshot", kDayPhases, {valid_instrument("id_or_symbol")}, {zv::arg("id_or_symbol")},
            [g](const zv::Call& c) { return current_snapshot(*g, c[0]); }, kCurrentSnapshotDoc);
}

}  // namespace

PYBIND11_MODULE(core_api, m) {
    zv::init();
    bind_imports(m);

    py::list all;
    for (const char* name : {"logger", "sector_code", "industry_code", "LimitOrder", "MarketOrder", "ORDER_STATUS", "SIDE",
                             "POSITION_EFFECT", "ORDER_TYPE", "RUN_TYPE", "MATCHING_TYPE", "EVENT"})
        all.append(py::str(name));
    m.attr("__all__") = all;

    auto globals = std::make_shared<const py::dict>(m.attr("__dict__"));
    def_module_functions(m, globals);
    layer_function = Py_TYPE(m.attr("export_as_api").ptr());
    PyObject* context = m.attr("PhaseContext").ptr();
    PyObject* phase = PyType_Check(context) ? _PyType_Lookup(reinterpret_cast<PyTypeObject*>(context), zv::intern("phase").ptr())
                                            : nullptr;
    if (phase && Py_IS_TYPE(phase, &PyClassMethod_Type) && Py_TYPE(get_attr(phase, "__func__").ptr()) == layer_function)
        own_phase_method = new zv::Global(zv::borrow(phase));
    publish_api(m, globals);

    kept = new KeptGlobals();
    kept->watched_six = m.attr("six");
    if (PyModule_CheckExact(kept->watched_six.ptr())) watch_namespaces(*globals, PyModule_GetDict(kept->watched_six.ptr()));
}
