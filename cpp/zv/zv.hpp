// zv: the binding layer shared by every zenvora extension module.
//
// Most classes of zenvora are ordinary Python classes (they derive from Enum,
// click.ParamType, abstract bases, ast.NodeTransformer ...) whose methods are
// written in C++.  This layer gives:
//
//   * zv::function   a C++ callable that behaves like a Python function where
//                    it matters: binds as a method, has writable __name__,
//                    __qualname__, __module__, __doc__, a __dict__ and an
//                    inspect-readable signature; called through vectorcall,
//                    each call counted by Py_EnterRecursiveCall as a
//                    built-in function's call is.
//   * zv::ClassBuilder
//                    builds a class by calling its metaclass with an ordered
//                    namespace, so any Python base works.
//   * properties     real `property` objects (a subtype of it) whose getter is
//                    called straight from the descriptor slot, counted as a
//                    function call is.
//   * errors         raising, re-raising and catching with the interpreter's
//                    semantics (__context__, tracebacks, one type at a time).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// A module whose init fails hands the importer the error that stopped it,
// unchanged (the ImportError of a missing dependency, a KeyboardInterrupt, a
// dependency's own error), where pybind11 would put an ImportError
// "initialization failed" in front of it.  A C++ exception that is no Python
// error still becomes ImportError.  PYBIND11_MODULE expands this where a
// module uses it, after this header.
#ifndef PYBIND11_CATCH_INIT_EXCEPTIONS
#error "pybind11 no longer wraps module init errors in PYBIND11_CATCH_INIT_EXCEPTIONS: revisit zv.hpp"
#endif
#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                               \
    catch (::pybind11::error_already_set & e) {                      \
        e.restore();                                                 \
    }                                                                \
    catch (const std::exception& e) {                                \
        ::pybind11::set_error(PyExc_ImportError, e.what());          \
    }

// The layer is one shared library (libzvcore) loaded once for the whole
// package, so its types and state exist once; ZV_API marks what it exports.
#define ZV_API __attribute__((visibility("default")))

namespace zv {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Module-lifetime references and interned names

// Holds a reference for the life of the process.  Never released at static
// destruction time, when the interpreter may already be gone.
class Global {
public:
    Global() = default;
    explicit Global(py::object o) : obj_(std::move(o)) {}
    ~Global() { obj_.release(); }
    Global(const Global&) = delete;
    Global& operator=(const Global&) = delete;
    Global& operator=(py::object o) {
        obj_ = std::move(o);
        return *this;
    }
    py::handle get() const { return obj_; }
    PyObject* ptr() const { return obj_.ptr(); }
    explicit operator bool() const { return static_cast<bool>(obj_); }
    py::object operator*() const { return obj_; }
    py::handle operator->() const { return obj_; }

private:
    py::object obj_;
};

// An interned str kept for the process; use as `static auto k = zv::intern("x");`.
ZV_API py::handle intern(const char* s);

// Imports `module` and returns its attribute `name` (or the module for nullptr).
ZV_API py::object import(const char* module, const char* name = nullptr);

// An object made on first use and kept for the process, for a function-local
// static whose making runs Python code (an import, an attribute look-up, a
// call):
//     static zv::Lazy loads("json", "loads");                     // json.loads
//     static zv::Lazy names([]() -> py::object { return ...; });  // made by a function
//     static zv::Lazy<const Tools> tools(make_tools);             // a C++ value made by a function
// A static made by such code in its initialiser (`static Global x(import(...))`)
// holds the static's guard while the code runs: the code may let the GIL go,
// and another thread reaching the static then waits on the guard holding the
// GIL, for good; the same thread reaching it again from that code blocks or
// aborts.  A Lazy has a constexpr constructor and nothing to destroy at exit,
// so the static is constant-initialised and has no guard: the GIL serialises
// the test of whether it is made, and the maker runs with no lock of ours
// held.  Two threads, or a thread coming back from inside the maker, may each
// make one: the first made is kept and the later ones dropped.  A making that
// raises leaves it unmade, to be made again at the next use, and so does a
// maker that answers nothing (an empty object or pointer, no error), whose
// use answers null.  Use it with the GIL held.
template <class T = py::object>
class Lazy {
public:
    using Make = std::unique_ptr<T> (*)();
    constexpr explicit Lazy(Make make) : make_(make) {}
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;

    T* get() const {
        T* made = made_.load(std::memory_order_acquire);
        return made ? made : make();
    }
    T& operator*() const { return *get(); }
    T* operator->() const { return get(); }

private:
    [[gnu::cold, gnu::noinline]] T* make() const {
        std::unique_ptr<T> made = make_();
        if (!made) return nullptr;
        T* first = nullptr;
        if (made_.compare_exchange_strong(first, made.get(), std::memory_order_acq_rel)) return made.release();
        return first;  // made meanwhile: ours is dropped
    }

    Make make_;
    mutable std::atomic<T*> made_{nullptr};  // never freed, as a Global's object is not released
};

template <>
class Lazy<py::object> {
public:
    using Make = py::object (*)();
    constexpr explicit Lazy(Make make) : make_(make) {}
    // import(module, name)
    constexpr explicit Lazy(const char* module, const char* name = nullptr) : module_(module), name_(name) {}
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;

    py::handle get() const { return ptr(); }
    PyObject* ptr() const {
        PyObject* made = made_.load(std::memory_order_acquire);
        return made ? made : make();
    }
    py::object operator*() const { return py::reinterpret_borrow<py::object>(ptr()); }

private:
    [[gnu::cold, gnu::noinline]] ZV_API PyObject* make() const;

    Make make_ = nullptr;
    const char* module_ = nullptr;
    const char* name_ = nullptr;
    mutable std::atomic<PyObject*> made_{nullptr};  // a reference never released
};

Lazy(const char*) -> Lazy<py::object>;
Lazy(const char*, const char*) -> Lazy<py::object>;
Lazy(py::object (*)()) -> Lazy<py::object>;

static_assert(std::is_trivially_destructible_v<Lazy<>> && std::is_trivially_destructible_v<Lazy<int>>,
              "a Lazy static needs no guard for its destruction at exit");

// ---------------------------------------------------------------------------
// Errors

// Throw the Python error indicator, which must be set, as a C++ exception.
[[noreturn]] ZV_API void throw_error();

// `raise exc_type(message)`; chains the exception being handled as __context__.
[[noreturn]] ZV_API void raise(py::handle exc_type, const std::string& message);

// `raise exc`, for an exception instance or class; chains __context__ and keeps
// the traceback the exception already carries.
[[noreturn]] ZV_API void raise(py::handle exc);

// Bare `raise` of a caught exception object: the same object, its traceback
// untouched, no new context.
[[noreturn]] ZV_API void reraise(py::handle exc);

// Marks `exc` as the exception being handled for the life of the scope, as an
// `except` block does: exceptions raised inside get it as their __context__,
// and sys.exc_info() sees it.
class ZV_API Handling {
public:
    explicit Handling(py::handle exc);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;  // owned
};

// Sets the Python error that the C++ exception being handled represents:
// error_already_set restores its error, pybind11's builtin exceptions set
// their own, bad_alloc is MemoryError, and any other exception (a module bug)
// SystemError.  Call only inside a catch block.
ZV_API void set_error_from_cpp_exception() noexcept;

// The current error indicator as an exception object (or null), cleared.
ZV_API py::object fetch_error();

// try: body()  except exc_type as e: handler(e)
// Only exceptions matching exc_type (a class or a tuple of classes) reach the
// handler, which runs inside a Handling scope; everything else propagates.
// A C++ exception of the body is matched as the Python error it represents.
template <class Body, class Handler>
auto try_except(Body&& body, py::handle exc_type, Handler&& handler) -> decltype(body()) {
    py::object exc;
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(exc_type)) throw;
        exc = e.value();
    } catch (...) {
        set_error_from_cpp_exception();
        exc = fetch_error();
        if (!PyErr_GivenExceptionMatches(exc.ptr(), exc_type.ptr())) {
            PyErr_SetRaisedException(exc.release().ptr());
            throw py::error_already_set();
        }
    }
    Handling scope(exc);
    return handler(exc);
}

// A new reference returned by the C API, or its error thrown.
inline py::object steal(PyObject* o) {
    if (!o) throw_error();
    return py::reinterpret_steal<py::object>(o);
}

inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// bool(o), errors thrown.
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

// The value bound to `name` in a module namespace at the time of the call,
// so later rebinding of the module attribute is seen; NameError if unbound.
ZV_API py::object lookup_global(py::handle globals, py::handle name);
inline py::object lookup_global(py::handle globals, const char* name) { return lookup_global(globals, intern(name)); }

// A module's namespace, read as the module's functions read their globals:
// global("name") is the value bound at the time of the call.  The module's
// init binds it first: `zv::ModuleGlobals global;` ... `global.bind(m);`.
class ModuleGlobals {
public:
    void bind(py::handle module) { dict_ = steal(PyObject_GetAttrString(module.ptr(), "__dict__")); }
    py::object operator()(const char* name) const { return lookup_global(dict_.get(), name); }
    py::object operator()(py::handle name) const { return lookup_global(dict_.get(), name); }
    py::handle dict() const { return dict_.get(); }

private:
    Global dict_;
};

// Runs fn and converts any C++ exception into the Python error indicator.
// Returns the result's new reference, or nullptr with the error set.
// The mapping is set_error_from_cpp_exception's.
template <class F>
PyObject* guarded(F&& fn) noexcept {
    try {
        return fn();
    } catch (...) {
        set_error_from_cpp_exception();
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Parameters and the call frame

enum class Kind { positional, var_positional, keyword_only, var_keyword };

struct Param {
    std::string name;
    Kind kind = Kind::positional;
    py::object default_value;  // empty: required
};

inline Param arg(const char* name) { return Param{name, Kind::positional, {}}; }
inline Param arg(const char* name, py::object dflt) { return Param{name, Kind::positional, std::move(dflt)}; }
inline Param arg_none(const char* name) { return Param{name, Kind::positional, py::none()}; }
inline Param varargs(const char* name = "args") { return Param{name, Kind::var_positional, {}}; }
inline Param kwonly(const char* name) { return Param{name, Kind::keyword_only, {}}; }
inline Param kwonly(const char* name, py::object dflt) { return Param{name, Kind::keyword_only, std::move(dflt)}; }
inline Param kwargs(const char* name = "kwargs") { return Param{name, Kind::var_keyword, {}}; }

using Params = std::vector<Param>;

// A body is code, not state.  It may capture C++ values (numbers, C strings,
// interned names, pointers to tables that live for the process), but every
// Python object it needs besides its arguments and its module's globals is
// one of its function's captures: a tuple the function object holds, which
// the garbage collector visits and clears like any other reference, and which
// the body reads as `c.capture(i)`.  A callable that could own a Python
// reference (a py::object, a std::function, a shared_ptr: anything not
// trivially copyable) is refused at compile time.
template <class F>
constexpr bool holds_no_reference() {
    return std::is_trivially_copyable_v<F>;
}

namespace detail {
[[noreturn]] ZV_API void no_capture(size_t i);

inline py::handle capture(PyObject* captures, size_t i) {
    if (!captures || i >= static_cast<size_t>(PyTuple_GET_SIZE(captures))) no_capture(i);
    return PyTuple_GET_ITEM(captures, static_cast<Py_ssize_t>(i));
}
}  // namespace detail

// The bound arguments of one call, by parameter position.  Handles are
// borrowed for the duration of the call.
class Call {
public:
    py::handle operator[](size_t i) const { return py::handle(slots_[i]); }
    size_t size() const { return n_; }
    // The *args tuple and **kwargs dict; empty when the parameter is absent.
    py::tuple varargs() const { return varargs_ ? py::reinterpret_borrow<py::tuple>(varargs_) : py::tuple(); }
    py::dict kwargs() const { return kwargs_ ? py::reinterpret_borrow<py::dict>(kwargs_) : py::dict(); }
    // The function's capture i, borrowed from the function for the call.
    py::handle capture(size_t i) const { return detail::capture(captures_, i); }

private:
    friend struct CallBinder;
    PyObject* const* slots_ = nullptr;
    size_t n_ = 0;
    PyObject* captures_ = nullptr;  // the function's tuple, or null
    py::object varargs_;  // null until bound, so plain calls allocate nothing
    py::object kwargs_;
};

// The arguments of a vectorcall as they came, for a function that hands them
// on unchanged: no tuple or dict is built for them.
struct RawCall {
    PyObject* const* args;
    size_t nargs;
    PyObject* kwnames;  // null or a tuple of keyword names
    PyObject* captures = nullptr;
    py::handle capture(size_t i) const { return detail::capture(captures, i); }
};

// A function body taking `Frame` (Call or RawCall), with the Python objects
// it captures:
//     zv::Body body({cls, table}, [](const zv::Call& c) { ... c.capture(1) ... });
template <class Frame>
class BodyOf {
public:
    BodyOf() = default;
    BodyOf(std::nullptr_t) {}
    template <class F, class = std::enable_if_t<!std::is_same_v<F, BodyOf> && std::is_invocable_v<const F&, const Frame&>>>
    BodyOf(F fn) : fn_(std::move(fn)) {
        static_assert(holds_no_reference<F>(), "a body keeps no Python reference: capture the object instead");
    }
    template <class F, class = std::enable_if_t<std::is_invocable_v<const F&, const Frame&>>>
    BodyOf(std::initializer_list<py::handle> captures, F fn) : BodyOf(std::move(fn)) {
        captures_ = steal(PyTuple_New(static_cast<Py_ssize_t>(captures.size())));
        Py_ssize_t i = 0;
        for (py::handle h : captures) {
            if (!h) raise(PyExc_SystemError, "a capture is null");
            PyTuple_SET_ITEM(captures_.ptr(), i++, Py_NewRef(h.ptr()));
        }
    }
    explicit operator bool() const { return static_cast<bool>(fn_); }
    py::object operator()(const Frame& frame) const { return fn_(frame); }
    // The captures, moved into the function object made with the body.
    py::object take_captures() { return std::move(captures_); }

private:
    std::function<py::object(const Frame&)> fn_;
    py::object captures_;  // a tuple, or null for none
};

using Body = BodyOf<Call>;
using ForwardingBody = BodyOf<RawCall>;

// A C++ callback with no captures to hold: a property's getter or setter.
// Bound by the same rule as a body.
template <class Signature>
class Callback;
template <class R, class... A>
class Callback<R(A...)> {
public:
    Callback() = default;
    Callback(std::nullptr_t) {}
    template <class F, class = std::enable_if_t<!std::is_same_v<F, Callback> && std::is_invocable_r_v<R, const F&, A...>>>
    Callback(F fn) : fn_(std::move(fn)) {
        static_assert(holds_no_reference<F>(), "a getter or setter keeps no Python reference");
    }
    explicit operator bool() const { return static_cast<bool>(fn_); }
    R operator()(A... a) const { return fn_(a...); }

private:
    std::function<R(A...)> fn_;
};

using Getter = Callback<py::object(py::handle self)>;
using Setter = Callback<void(py::handle self, py::handle value)>;

// C++ state that owns Python references (a table of compiled rules, say),
// made a Python object so that a function can capture it:
//     zv::Body({zv::hold(std::move(plan))}, [](const zv::Call& c) {
//         const Plan& plan = zv::held<Plan>(c.capture(0)); ... });
// The collector visits the references through T's
//     template <class Visit> void visit(Visit&& visit) const;
// which calls visit(h) for each reference the value owns, and clears them by
// destroying the value.  held<T> raises TypeError for an object that holds no
// T made by this module, and ReferenceError once the value was cleared.
namespace detail {
class ZV_API HeldValue {
public:
    virtual ~HeldValue() = default;
    virtual int traverse(visitproc visit, void* arg) const = 0;
};

template <class T>
class HeldOf final : public HeldValue {
public:
    explicit HeldOf(T v) : value(std::move(v)) {}
    int traverse(visitproc visit, void* arg) const override {
        int result = 0;
        value.visit([&](py::handle h) {
            if (!result && h) result = visit(h.ptr(), arg);
        });
        return result;
    }
    T value;
};

template <class T>
inline const char held_tag = 0;  // its address identifies T

ZV_API py::object make_held(std::unique_ptr<HeldValue> value, const void* tag);
ZV_API const HeldValue& held_value(py::handle obj, const void* tag);
}  // namespace detail

template <class T>
py::object hold(T value) {
    return detail::make_held(std::make_unique<detail::HeldOf<T>>(std::move(value)), &detail::held_tag<T>);
}

template <class T>
const T& held(py::handle obj) {
    return static_cast<const detail::HeldOf<T>&>(detail::held_value(obj, &detail::held_tag<T>)).value;
}

// ---------------------------------------------------------------------------
// Functions

struct FunctionInfo {
    std::string qualname;  // "Class.method" or "function"
    std::string module;
    const char* doc = nullptr;
};

// A new function object.  __name__ is the last component of the qualname.
ZV_API py::object function(FunctionInfo info, Params params, Body body);

// A function whose body takes the call's arguments unbound; `params` (such
// as *args, **kwargs) is only what it reports to inspect.
ZV_API py::object forwarding_function(FunctionInfo info, Params params, ForwardingBody body);

// ---------------------------------------------------------------------------
// Cached values and what invalidates them
//
// A value read from Python objects may be used again while nothing it was
// read from has changed.  The layer counts the changes of every watched dict
// and class, with one dict watcher and one class watcher registered for the
// process (PyDict_AddWatcher, PyType_AddWatcher).  A Stamp taken before the
// read records the count; the reader then names what the value depends on,
// each before reading it:
//   watch_dict(d)            a dict it reads, watched from then on: only
//                            while every key is an exact str, since a
//                            look-up may run another key's __eq__, whose
//                            answer may change with no dict changing;
//   watch_class(t)           a class whose attributes it looks up (changes to
//                            its bases reach it too, so only a class whose
//                            mro lists nothing else is taken: see own_mro).
//                            What an attribute found there does (a
//                            descriptor's __get__ or __set__) is decided by
//                            the attribute's own class, another class to
//                            name unless it is immutable.  An instance's own
//                            value is cached only where its class alone
//                            decides that the dict answers first
//                            (watched_dict_answer, zv/fields.hpp);
//   watch_instance(o)        an object whose instance dict it reads (watched)
//                            and whose class it takes by identity: the class
//                            and the dict can be replaced without either
//                            changing, so both are compared again when the
//                            value is used.  A change made to that class is
//                            seen only when the class is named with
//                            watch_class as well.  An object named twice
//                            takes one pin;
//   watch_last_item(l, x)    a list whose last item x it took, and x as
//                            watch_instance names it: no watcher sees a list,
//                            so the item is compared again instead, and x's
//                            own pin keeps its address from being reused by
//                            another object while the stamp is current.
// Each returns false when it cannot be honoured (the watchers could not be
// registered, a class has no version tag or another mro, a dict has a key
// that is no exact str, an object takes no weak reference, the stamp has no
// room left): the value must then not be reused.  A stamp names everything
// its value depends on, also what another cache's stamp names: each is
// current or not by itself.
// current() is true while no watched dict or class has changed since the
// stamp was taken and every comparison holds.  Whatever runs in between (a
// comparison's __eq__, a getter, a finaliser, a profile hook, another
// thread) is seen by the watchers, so no caller has to say when code may
// have run.
//
// The watchers are registered on first use.  When the interpreter has no
// watcher slot left (it has eight of each), or on a CPython other than 3.12
// (whose dict layout the watched check reads), nothing is ever watched:
// every stamp fails, caching is off for the process and never tried again.
//
// A stamp holds its instances by weak reference, so that a cache does not
// keep a run's objects alive, and their classes and lists by strong
// reference.  A watched dict is compared by address only: were it freed,
// its watcher would have counted that.
namespace detail {
ZV_API extern std::uint64_t watched_changes;
ZV_API extern int dict_watcher, class_watcher;  // -1 until registered, or when none was to be had
// The watched dicts that took a key that is no exact str since they were
// watched (watch_dict lets them go): while there are any, every dict is
// checked by watch_dict.
ZV_API extern std::size_t mixed_key_dicts;
ZV_API bool watch_dict(PyObject* dict);
ZV_API bool watch_class(PyObject* cls);

// Whether every class that the mro of `type` lists is `type` or a class
// reached from it by __bases__, and its metaclass is `type`.  A change to any
// class of such an mro reaches `type` (its watchers and its version tag), and
// its mro is replaced only with its watchers told.  A metaclass's own mro()
// may list any class, and a class's mro lists what its bases' list; a class
// of another metaclass may be given one that defines mro() (by assigning
// either's attributes or its __class__), whose next mro then replaces the old
// with no watcher told.  Caches keyed by a class (its watchers or its version
// tag) take only such a class.
ZV_API bool own_mro(PyTypeObject* type);

// Whether the dict watcher `id` watches `dict`, told from the bits that
// PyDict_Watch sets in the low bits of the dict's version tag on 3.12.
// Elsewhere the layout is not read: no watcher is registered there.
inline bool dict_watched(PyObject* dict, int id) {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return id >= 0 && PyDict_Check(dict) && (reinterpret_cast<PyDictObject*>(dict)->ma_version_tag & (std::uint64_t{1} << id));
#pragma GCC diagnostic pop
#else
    (void)dict;
    (void)id;
    return false;
#endif
}
}  // namespace detail

class ZV_API Stamp {
public:
    Stamp();
    // Moved from, a stamp is never current.
    Stamp(Stamp&& other) noexcept;
    Stamp& operator=(Stamp&& other) noexcept;
    Stamp(const Stamp&) = delete;
    Stamp& operator=(const Stamp&) = delete;
    ~Stamp() { release(); }

    bool current() const {
        if (version_ != detail::watched_changes) return false;
        for (unsigned i = 0; i < n_pins_; ++i)
            if (!pins_[i].holds()) return false;
        return true;
    }
    // Unique to this stamp among every stamp of the process.
    std::uint64_t serial() const { return serial_; }

    // This stamp as it is now: what was read under it holds while the stamp
    // is still this one and current.  Taken when the value is read, since a
    // later refill of the same cache gives the stamp a new serial.
    struct Ref {
        const Stamp* stamp;
        std::uint64_t serial;
        bool current() const { return stamp->serial() == serial && stamp->current(); }
    };
    Ref ref() const { return Ref{this, serial_}; }

    // A dict already watched is taken at once while no watched dict took a
    // key that is no exact str; any other is checked by detail::watch_dict.
    bool watch_dict(py::handle dict) {
        return (detail::mixed_key_dicts == 0 && detail::dict_watched(dict.ptr(), detail::dict_watcher)) ||
               detail::watch_dict(dict.ptr());
    }

    // A class of metaclass `type` already watched is taken at once: the
    // class watcher lets go of a class when told of its change, so a watched
    // class is as detail::watch_class judged it.  Any other class is checked
    // there, its mro included.
    bool watch_class(py::handle cls) {
        int id = detail::class_watcher;
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        return (id >= 0 && Py_IS_TYPE(cls.ptr(), &PyType_Type) && (type->tp_watched & (1 << id)) &&
                PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) ||
               detail::watch_class(cls.ptr());
    }

    // An object named by either is alive while the stamp is current.
    bool watch_instance(py::handle obj);
    bool watch_last_item(py::handle list, py::handle item);

private:
    // An instance (`ref` its weak reference) with its class and what its dict
    // slot holds; or a list (`ref` the list, `type` null) with its last item.
    // The stamp owns `ref` and `type`.
    struct Pin {
        PyObject* ref;
        PyObject* type;
        PyObject* held;
        PyObject** slot;  // into the instance: null for an object without a dict slot
        bool holds() const {
            if (!type) {
                Py_ssize_t n = PyList_GET_SIZE(ref);
                return n > 0 && PyList_GET_ITEM(ref, n - 1) == held;
            }
            // A dead instance reads as None, whose class is never `type`
            // (None takes no weak reference): `slot` is read only once the
            // class says the instance is alive.
            PyObject* obj = PyWeakref_GET_OBJECT(ref);
            if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) != type) return false;
            return !slot || *slot == held;
        }
    };
    static constexpr unsigned kMaxPins = 4;
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};  // a count no process reaches

    void release();

    std::uint64_t version_, serial_;
    unsigned n_pins_ = 0;
    Pin pins_[kMaxPins];
};

// The cache of one read: its results (`Entry`) and the stamp under which
// they were read.  refill() and empty() replace both and release the old ones
// only after: a release may run code that uses this same cache.
template <class Entry>
class StampedCache {
public:
    // The entry while it holds (filled, and the stamp current), else null.
    const Entry* current() const { return filled_ && stamp_.current() ? &entry_ : nullptr; }
    const Stamp& stamp() const { return stamp_; }

    void refill(Stamp stamp, Entry entry) {
        Stamp old_stamp = std::move(stamp_);
        Entry old_entry = std::move(entry_);
        entry_ = std::move(entry);
        stamp_ = std::move(stamp);
        filled_ = true;
    }

    void empty() {
        filled_ = false;
        Stamp old_stamp = std::move(stamp_);
        Entry old_entry = std::move(entry_);
        entry_ = Entry();
    }

private:
    Stamp stamp_;
    Entry entry_{};
    bool filled_ = false;
};

// What the wrappers of one call read (the phase the guard checked, the
// instrument a rule looked up), passed to the function they wrap when they
// call it through `call_through`, so that it need not read them again.  An
// entry names the stamp of the cached read it came from (a stamp that lives
// longer than the call) and is found while that stamp is the same one and
// current.  The function called through takes what is passed first thing
// (take_wrapper_reads); every other call of a layer function finds nothing.
class ZV_API WrapperReads {
public:
    static constexpr size_t kMax = 4;
    struct Entry {
        PyObject* key = nullptr;  // an interned name
        py::object values[3];
        Stamp::Ref as_of{};
    };

    // `as_of`: the stamp as it was when the values were read.
    void put(py::handle key, Stamp::Ref as_of, py::handle a, py::handle b = py::handle(), py::handle c = py::handle());
    // The entry under `key` while its stamp is current, or null.
    const Entry* find(py::handle key) const {
        for (size_t i = 0; i < size_; ++i) {
            const Entry& e = entries_[i];
            if (e.key == key.ptr()) return e.as_of.current() ? &e : nullptr;
        }
        return nullptr;
    }

private:
    Entry entries_[kMax];
    size_t size_ = 0;
};

// func(*args) as a vectorcall; a function of this layer is run in place (no
// new interpreter-level call) and passed `reads` (may be null), which it
// takes with take_wrapper_reads before anything else.  Any other callable is
// called through the interpreter, passed nothing.
ZV_API py::object call_through(py::handle func, PyObject* const* args, size_t nargs, PyObject* kwnames,
                               WrapperReads* reads);

// What call_through passed to the running layer function, once: null when
// it was called any other way, and on a second asking.
ZV_API WrapperReads* take_wrapper_reads();

// Whether `obj` is a function of this layer (zenvora.function).
ZV_API bool is_function(py::handle obj);

// Whether `func` is a function of this layer whose parameters from position
// `first` on are `names`, in this order, each positional-or-keyword: a call
// that gives those arguments by position then binds them as a call by
// keyword would.  A forwarding function is not: it passes its arguments on
// as they came.
ZV_API bool binds_by_position(py::handle func, size_t first, std::initializer_list<py::handle> names);

// cls.name(), the class method found and called as attribute access and call
// do.  For a class method over a function of this layer, defined on a class
// whose metaclass is `type`, the function is called with the class directly,
// with no bound method made for the call.
ZV_API py::object call_classmethod(py::handle cls, py::handle name);

// Whether `type`, the metaclass, has no attribute `name` (a str); its
// attributes never change, so each name is looked up once.
ZV_API bool type_lacks(py::handle name);

namespace detail {
// What the look-up on instances of `type` makes of an entry `name` (a str)
// of the instance dict.
enum class DictEntry {
    // Not read first: the look-up is another than the standard one (which
    // asks a __getattr__ hook only when it misses), or a data descriptor of
    // the name on the class answers before the dict.
    passed_over,
    // Read first, over an attribute of the name on the class that is no data
    // descriptor now but may yet become one, its own class gaining __set__
    // or another class assigned to its __class__, which no watcher of `type`
    // sees.  A module is one such: its __class__ may be assigned any module
    // class, though the module type is immutable.
    over_mutable_attribute,
    // Read first, and nothing but `type` and its bases decides that: no
    // class of the mro has the name, or the attribute it has is of an
    // immutable class (a built-in such as classmethod), no module and no
    // data descriptor, which neither it nor its class can change.
    decided_by_class,
};
ZV_API DictEntry dict_entry(PyTypeObject* type, PyObject* name);
}  // namespace detail

// The method that `obj.name` finds on obj's class, or null.  Found only by
// the standard attribute look-up (object.__getattribute__, perhaps followed
// by a __getattr__ hook, which answers only names that look-up misses), as a
// function or other method descriptor (Py_TPFLAGS_METHOD_DESCRIPTOR: calling
// it with obj first is calling the bound method), with no entry of the
// instance dict shadowing it; `name` an exact str.  A custom
// __getattribute__ or anything else gives null.  Callers compare it with the
// method they expect, or call it with obj first.
ZV_API py::object unshadowed_method(py::handle obj, py::handle name);

// `obj.name`, looked up when made and called later, as `f = obj.name` and
// then `f(...)` are.  The unshadowed_method of obj is kept unbound, so no
// bound method is made; anything else takes the full attribute look-up.
class ZV_API Method {
public:
    Method(py::handle obj, py::handle name);
    // Calls it with args[1..nargs], the last len(kwnames) of them by keyword;
    // args[0] is scratch space for the object.
    py::object operator()(PyObject** args, size_t nargs, PyObject* kwnames = nullptr) const;

private:
    py::object obj_;
    py::object func_;
    bool unbound_ = false;
};

// A one-argument function used as a property getter.
ZV_API py::object getter_function(FunctionInfo info, Getter get);

// Defines a module-level function and binds it in the module.
ZV_API py::object def(py::module_& m, const char* name, Params params, Body body, const char* doc = nullptr);

// functools.update_wrapper(wrapper, wrapped); returns wrapper.
ZV_API py::object wraps(py::handle wrapper, py::handle wrapped);

// A `property` (a subtype of the built-in) over C++ accessors.  The getter is
// called straight from the descriptor slot; fget/fset remain real callables.
ZV_API py::object property(FunctionInfo info, Getter get, Setter set = nullptr);

// ---------------------------------------------------------------------------
// Classes

class ZV_API ClassBuilder {
public:
    // bases: empty for (object,).  metaclass: empty to derive it from the bases.
    ClassBuilder(py::module_ module, const char* name, py::tuple bases = py::tuple(), py::object metaclass = py::object(),
                 py::dict keywords = py::dict());

    ClassBuilder& doc(const char* text);
    ClassBuilder& def(const char* name, Params params, Body body, const char* doc = nullptr);
    ClassBuilder& classmethod(const char* name, Params params, Body body, const char* doc = nullptr);
    ClassBuilder& staticmethod(const char* name, Params params, Body body, const char* doc = nullptr);
    ClassBuilder& property(const char* name, Getter get, Setter set = nullptr, const char* doc = nullptr);
    ClassBuilder& attr(const char* name, py::object value);

    // A method-like function with this class's qualname, not yet bound; for
    // wrapping (memoisers, decorators) before attr().
    py::object method(const char* name, Params params, Body body, const char* doc = nullptr) const;
    FunctionInfo info(const char* name, const char* doc = nullptr) const;

    // A cell that holds the class once build() ran, as a method's
    // `__class__` cell does: a method that needs its own class (for super())
    // captures it and reads it with zv::cell_contents.
    py::object class_cell() const { return cell_; }

    // Calls the metaclass, binds the class in the module (unless bind is
    // false) and returns it.
    py::object build(bool bind = true);

    // The namespace __prepare__ returned: any mapping, not only a dict.
    py::object& namespace_dict() { return ns_; }

private:
    py::module_ module_;
    std::string name_;
    std::string modname_;
    py::tuple bases_;
    py::object meta_;
    py::object ns_;
    py::dict keywords_;
    py::object cell_;
};

// The object in `cell`; RuntimeError while the cell is empty.
ZV_API py::handle cell_contents(py::handle cell);

// Readies the layer's types; called once by every module's init (idempotent).
ZV_API void init();

// pybind11 fills each module's table of the NumPy C API once, on the first
// NumPy call, and the filling runs Python code (it imports NumPy and reads
// its version) under a one-time lock: a __del__ run by the collector there,
// or a profile hook, that calls into the same module would wait on that lock
// for ever.  Every module that uses NumPy calls this in its init, after
// init(), so the table is filled at import, before any of its functions can
// run.  Inline: the table is the calling module's own.
inline void init_numpy() { pybind11::detail::npy_api::get(); }

// Convenience: the instance __dict__ entry `key` of `self`, or null.
ZV_API py::handle instance_dict_get(py::handle self, py::handle key);

}  // namespace zv
