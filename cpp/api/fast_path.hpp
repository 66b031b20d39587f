// api/fast_path: what the strategy API's calls read of the run, cached while
// nothing it was read from has changed, and the data gateway's history
// request made by position where that binds alike.
//
// A history request through the published function reads the phase (the
// phase guard), the environment, its data gateway and the instrument (the
// instrument rule); the body then asks for the environment up to three
// times, and for the gateway, the instrument and the phase again.  Each
// module caches its reads of the environment and the gateway, and the phase
// guard its read of the phase (zenvora.phase_context), each with the stamp
// of the read (zv::Stamp); the guard and the rule pass the phase and the
// instrument to the body in the call's zv::WrapperReads.  Only reads through
// the built-in classes' own methods are cached, since only their
// dependencies are known:
//   the environment  Environment.get_instance(), the registry's own class
//                    method, answers the class's `_env` while that instance
//                    is process-wide: the answer depends on the class's
//                    attributes and on the instance's class and dict
//                    (`thread_sington`);
//   the gateway      the environment's field `data_gateway`: the
//                    environment's class and dict; and of the gateway, its
//                    class and dict, and the maps `_instruments` and
//                    `_sym_id_map` that the built-in look-up,
//                    InstrumentLookup.instruments, answers from;
//   module names     a name bound in a module namespace, and six's
//                    string_types while six's own dict holds it: those dicts,
//                    and six's class.
// An instance's field is cached only where its class alone decides that the
// instance dict answers (zv::watched_dict_answer), and a dict is read from a
// cache only while its keys are all exact str (zv::Stamp::watch_dict).
// Any other class, method or object is asked afresh each time.  The caches
// hold the objects of a run (the environment, its gateway, the phase guard's
// top context) by their stamps' weak references.  Until their next read they
// hold strongly what they cached (module names, string_types, the gateway's
// `instruments` and `history_bars` functions) and the classes the stamps
// compare (the environment's, the gateway's, the top context's), and the
// guard's stamp the phase stack's list.  A callable taken from a cache is
// held across its call: the call may run code that refills the cache.
#pragma once

#include "zv/fields.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <iterator>

namespace zv::api {

namespace py = pybind11;

struct ReadNames {
    py::handle get_instance = intern("get_instance"), env = intern("_env");
    py::handle thread_sington = intern("thread_sington"), data_gateway = intern("data_gateway");
    py::handle instruments = intern("instruments"), history_bars = intern("history_bars");
    py::handle by_id = intern("_instruments"), by_symbol = intern("_sym_id_map");
    py::handle options[4] = {intern("skip_suspended"), intern("include_now"), intern("adjust_type"), intern("adjust_orig")};
    py::handle phase_key = intern("phase"), instrument_key = intern("instrument");
};

inline const ReadNames& read_names() {
    static const ReadNames* names = new ReadNames();
    return *names;
}

// A built-in class and its method `name` as they were when first found in
// their loaded module: the method a function of the layer, or a class method
// over one.  Looked for again at each asking until found; a module not yet
// loaded is not imported.
struct OwnMethod {
    py::object cls, method;
};

inline std::unique_ptr<const OwnMethod> find_own_method(const char* module_name, const char* class_name,
                                                        py::handle name) {
    PyObject* module = PyImport_GetModule(intern(module_name).ptr());
    if (!module) {
        if (PyErr_Occurred()) throw_error();
        return nullptr;
    }
    py::object held = steal(module);
    PyObject* cls = PyObject_GetAttrString(module, class_name);
    if (!cls) {
        PyErr_Clear();
        return nullptr;
    }
    py::object cls_held = steal(cls);
    if (!Py_IS_TYPE(cls, &PyType_Type)) return nullptr;
    PyObject* method = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls)->tp_dict, name.ptr());
    if (!method) {
        if (PyErr_Occurred()) throw_error();
        return nullptr;
    }
    py::object function = borrow(method);
    if (Py_IS_TYPE(method, &PyClassMethod_Type)) function = get_attr(method, "__func__");
    if (!is_function(function)) return nullptr;
    auto found = std::make_unique<OwnMethod>();
    found->cls = cls_held;
    found->method = borrow(method);
    return found;
}

// Environment and its own get_instance.
inline const OwnMethod* registry() {
    static Lazy<const OwnMethod> found(
        [] { return find_own_method("zenvora.environment", "Environment", read_names().get_instance); });
    return found.get();
}

// PhaseContext and its own phase.
inline const OwnMethod* own_phase() {
    static Lazy<const OwnMethod> found(
        [] { return find_own_method("zenvora.phase_context", "PhaseContext", read_names().phase_key); });
    return found.get();
}

// InstrumentLookup and its own instruments, which the data gateway inherits.
inline const OwnMethod* builtin_lookup() {
    static Lazy<const OwnMethod> found(
        [] { return find_own_method("zenvora.data.instrument_lookup", "InstrumentLookup", read_names().instruments); });
    return found.get();
}

// cls.get_instance(), cached while the registry's own method would answer
// the same process-wide instance.
class EnvironmentCache {
public:
    py::object get(py::handle cls) {
        const Entry* e = cache_.current();
        if (e && cls.is(e->cls)) return borrow(e->env);
        return read(cls);
    }

private:
    struct Entry {
        py::object cls;  // the class the cached answer is of
        PyObject* env;  // named in the stamp: alive while it is current
    };

    [[gnu::noinline]] py::object read(py::handle cls) {
        const ReadNames& k = read_names();
        const OwnMethod* own = registry();
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        Stamp stamp;
        bool cached = own && cls.is(own->cls) && stamp.watch_class(cls) &&
                      _PyType_Lookup(type, k.get_instance.ptr()) == own->method.ptr() && type_lacks(k.get_instance);
        py::object env = call_classmethod(cls, k.get_instance);
        // The registry's own method answers the class's `_env`, unless that
        // instance's class makes it a descriptor or its `thread_sington`
        // makes it per-thread: both read once the instance and its class
        // are named.
        if (cached) {
            PyObject* mode = watched_dict_answer(stamp, env, k.thread_sington).ptr();
            cached = (mode == Py_False || mode == Py_None) && _PyType_Lookup(type, k.env.ptr()) == env.ptr() &&
                     !Py_TYPE(env.ptr())->tp_descr_get;
        }
        if (cached) {
            cache_.refill(std::move(stamp), Entry{borrow(cls.ptr()), env.ptr()});
        } else {
            cache_.empty();
        }
        return env;
    }

    StampedCache<Entry> cache_;
};

// env.data_gateway, an instance field of the environment, cached with what
// its class makes of it: whether gateway.instruments is the built-in
// look-up, and whether gateway.history_bars takes the request all by
// position (it declares the four options right after self and the five
// positional ones, as the built-in gateway's does, so that each binds alike).
class GatewayCache {
public:
    py::object get(py::handle env) {
        const Entry* e = cache_.current();
        if (e && env.ptr() == e->env) return borrow(e->gateway);
        return read(env);
    }

    // gateway.instruments when `gateway` is the cached one, the cache is
    // current and that is the built-in look-up; else null.  A new reference:
    // the call may refresh the cache and release the old one.
    py::object lookup(py::handle gateway) const {
        const Entry* e = current_for(gateway);
        return e ? e->lookup : py::object();
    }
    // gateway.history_bars when `gateway` is the cached one, the cache is
    // current and that takes the request all by position; else null.  A new
    // reference, as lookup's.
    py::object history_by_position(py::handle gateway) const {
        const Entry* e = current_for(gateway);
        return e ? e->history : py::object();
    }
    const Stamp& stamp() const { return cache_.stamp(); }

private:
    struct Entry {
        PyObject *env, *gateway;  // named in the stamp: alive while it is current
        py::object lookup, history;
    };

    [[gnu::noinline]] py::object read(py::handle env) {
        const ReadNames& k = read_names();
        Stamp stamp;
        py::handle found = watched_dict_answer(stamp, env, k.data_gateway);
        py::object gateway = found ? borrow(found.ptr()) : steal(PyObject_GetAttr(env.ptr(), k.data_gateway.ptr()));
        bool cached = found && stamp.watch_class(reinterpret_cast<PyObject*>(Py_TYPE(gateway.ptr()))) &&
                      stamp.watch_instance(gateway);
        py::object lookup, history;
        if (cached) {
            lookup = builtin_lookup_of(gateway, stamp);
            py::object method = unshadowed_method(gateway, k.history_bars);
            if (method && binds_by_position(method, 6, {k.options[0], k.options[1], k.options[2], k.options[3]}))
                history = std::move(method);
        }
        if (cached) {
            cache_.refill(std::move(stamp), Entry{env.ptr(), gateway.ptr(), std::move(lookup), std::move(history)});
        } else {
            cache_.empty();
        }
        return gateway;
    }

    // gateway.instruments when it is the built-in look-up, whose maps `stamp`
    // then watches; else null.
    static py::object builtin_lookup_of(py::handle gateway, Stamp& stamp) {
        const ReadNames& k = read_names();
        const OwnMethod* own = builtin_lookup();
        if (!own || !unshadowed_method(gateway, k.instruments).is(own->method)) return py::object();
        // the look-up's maps, read as it reads them
        PyObject* by_id = watched_dict_answer(stamp, gateway, k.by_id).ptr();
        PyObject* by_symbol = by_id ? watched_dict_answer(stamp, gateway, k.by_symbol).ptr() : nullptr;
        if (!by_id || !by_symbol || !PyDict_CheckExact(by_id) || !PyDict_CheckExact(by_symbol) ||
            !stamp.watch_dict(by_id) || !stamp.watch_dict(by_symbol))
            return py::object();
        return own->method;
    }

    const Entry* current_for(py::handle gateway) const {
        const Entry* e = cache_.current();
        return e && e->gateway == gateway.ptr() ? e : nullptr;
    }

    StampedCache<Entry> cache_;
};

// gateway.instruments(text), the built-in look-up called straight when the
// cache has it; `built_in`, when given, tells whether it was.
inline py::object look_up(const GatewayCache& cache, py::handle gateway, py::handle text, bool* built_in = nullptr) {
    py::object lookup = cache.lookup(gateway);
    if (built_in) *built_in = static_cast<bool>(lookup);
    if (lookup) {
        PyObject* args[] = {gateway.ptr(), text.ptr()};
        return steal(PyObject_Vectorcall(lookup.ptr(), args, 2, nullptr));
    }
    PyObject* args[] = {nullptr, text.ptr()};
    return Method(gateway, read_names().instruments)(args, 1);
}

// gateway.history_bars(*positional, skip_suspended=..., include_now=...,
// adjust_type=..., adjust_orig=...) with `options` in that order; all by
// position when the cache says that binds alike.
inline py::object request_history(const GatewayCache& cache, py::handle gateway, const py::handle (&positional)[5],
                                  const py::handle (&options)[4]) {
    static const KeywordNames<4>* keywords =
        new KeywordNames<4>({"skip_suspended", "include_now", "adjust_type", "adjust_orig"});
    if (py::object method = cache.history_by_position(gateway)) {
        PyObject* args[] = {gateway.ptr(),      positional[0].ptr(), positional[1].ptr(), positional[2].ptr(),
                            positional[3].ptr(), positional[4].ptr(), options[0].ptr(),    options[1].ptr(),
                            options[2].ptr(),    options[3].ptr()};
        return steal(PyObject_Vectorcall(method.ptr(), args, std::size(args), nullptr));
    }
    return call_method_kw(gateway, read_names().history_bars, positional, *keywords, options);
}

// A value read from Python objects, read again only when the stamp of its
// last read is no longer current.  `read(stamp, cached)` reads it, names in
// `stamp` what it depends on, and sets `cached` false when it could not.
class CachedValue {
public:
    template <class Read>
    py::object get(Read&& read) {
        if (const py::object* value = cache_.current()) return *value;
        return read_again(read);
    }

private:
    template <class Read>
    [[gnu::noinline]] py::object read_again(Read& read) {
        Stamp stamp;
        bool cached = true;
        py::object value = read(stamp, cached);
        if (cached) {
            cache_.refill(std::move(stamp), value);
        } else {
            cache_.empty();
        }
        return value;
    }

    StampedCache<py::object> cache_;
};

// The binding of `name` in the module namespace `globals`, as lookup_global
// finds it.
class CachedGlobal {
public:
    explicit CachedGlobal(const char* name) : name_(intern(name)) {}
    py::object get(py::handle globals) {
        return cached_.get([&](Stamp& stamp, bool& cached) {
            cached = stamp.watch_dict(globals);
            return lookup_global(globals, name_);
        });
    }

private:
    py::handle name_;
    CachedValue cached_;
};

// module.name of the module bound as `module_name` in `globals`, read as
// module_field reads it.
class CachedModuleField {
public:
    CachedModuleField(const char* module_name, const char* name) : module_name_(intern(module_name)), name_(intern(name)) {}
    py::object get(py::handle globals) {
        return cached_.get([&](Stamp& stamp, bool& cached) {
            cached = stamp.watch_dict(globals);
            py::object module = lookup_global(globals, module_name_);
            // a module's dict and its class, replaced by assigning __class__
            cached = cached && PyModule_CheckExact(module.ptr()) && stamp.watch_instance(module);
            if (cached) {
                // only what the dict holds: a module __getattr__ hook answers from anything
                PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name_.ptr());  // borrowed
                if (!v && PyErr_Occurred()) throw_error();
                cached = v && !_PyType_Lookup(&PyModule_Type, name_.ptr());
            }
            return module_field(module, name_);
        });
    }

private:
    py::handle module_name_, name_;
    CachedValue cached_;
};

// cls.phase() as the guard of the call read it (values: the class, the
// phase), while cls.phase is still PhaseContext's own; else null.
inline py::object phase_from_guard(const WrapperReads* passed, py::handle cls) {
    py::handle name = read_names().phase_key;
    const WrapperReads::Entry* known = passed ? passed->find(name) : nullptr;
    const OwnMethod* own = known ? own_phase() : nullptr;
    if (!own || !known->values[0].is(cls) || !Py_IS_TYPE(cls.ptr(), &PyType_Type) || !type_lacks(name) ||
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr()) != own->method.ptr())
        return py::object();
    return known->values[1];
}

// gateway.instruments(text) as the rule of the call found it (values: the
// text, the gateway, the instrument); else null.
inline py::object instrument_from_rule(const WrapperReads* passed, py::handle text, py::handle gateway) {
    const WrapperReads::Entry* known = passed ? passed->find(read_names().instrument_key) : nullptr;
    if (!known || !known->values[0].is(text) || !known->values[1].is(gateway)) return py::object();
    return known->values[2];
}

}  // namespace zv::api
