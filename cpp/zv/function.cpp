// The function object and the fast property of the binding layer.
//
// A zv function is a small object type in the manner of functools.partial:
// vectorcall for calls, tp_descr_get to bind as a method (with
// Py_TPFLAGS_METHOD_DESCRIPTOR so `obj.method()` needs no bound method), a
// __dict__ for functools.wraps and lru_cache, a lazily built __signature__
// for inspect, and the body's captures, which the collector visits and
// clears with the rest.
#include "zv/zv.hpp"

#include <pthread.h>
#include <structmember.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace zv {

namespace {

// Everything a function object holds besides its attributes: dropped as a
// whole when the collector clears the function.
struct Definition {
    Params params;            // slot order: positional, keyword-only, *args, **kwargs
    Params signature_params;  // Python order: positional, *args, keyword-only, **kwargs
    Body body;
    Getter unary;  // set for getter functions: called with `self` directly
    Setter binary;  // set for setter functions
    ForwardingBody forward;  // set for forwarding functions: called with the raw arguments
    py::object captures;     // the body's captures: a tuple, or null
    size_t n_positional = 0;
    size_t n_slots = 0;        // positional + keyword-only
    int var_positional = -1;   // index into params
    int var_keyword = -1;
    std::vector<py::object> names;  // interned parameter names, held
    // Positional parameters only: a call by position alone binds by copying
    // the arguments and the defaults (null where there is none) of the rest.
    bool positional_only = false;
    std::vector<PyObject*> defaults;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* signature;      // set explicitly
    PyObject* own_signature;  // built from the declared parameters
    PyObject* weakrefs;
    Definition* defn;  // null once the collector cleared the function
};

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

const char* plural(size_t n) { return n == 1 ? "" : "s"; }

// TypeError "<qualname>() <detail>", as the interpreter words call errors.
[[noreturn]] void call_error(FunctionObject* f, const std::string& detail) {
    PyErr_Format(PyExc_TypeError, "%U() %s", f->qualname, detail.c_str());
    throw py::error_already_set();
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

}  // namespace

// Binds vectorcall arguments to parameter slots, checking in the order the
// interpreter does: keywords, then the count of positionals, then missing ones.
struct CallBinder {
    static py::object run(const Definition& s, Call& call) {
        call.captures_ = s.captures.ptr();
        if (s.body) return s.body(call);
        if (s.unary) return s.unary(call[0]);
        s.binary(call[0], call[1]);
        return py::none();
    }

    // The common calls: arguments by position only, to positional parameters.
    // This frame is on every level of a recursion through compiled calls, so
    // it holds no argument array of its own.
    static py::object invoke(FunctionObject* f, PyObject* const* args, size_t nargs, PyObject* kwnames) {
        const Definition& s = *f->defn;
        if (!kwnames && s.positional_only && nargs == s.n_slots) {
            Call call;
            call.n_ = s.n_slots;
            call.slots_ = args;
            return run(s, call);
        }
        if (!kwnames && s.positional_only && nargs < s.n_slots) return with_defaults(f, args, nargs);
        return bind(f, args, nargs, kwnames);
    }

    // Positional arguments completed by the defaults of the rest.
    [[gnu::noinline]] static py::object with_defaults(FunctionObject* f, PyObject* const* args, size_t nargs) {
        const Definition& s = *f->defn;
        std::array<PyObject*, 16> slots;
        if (s.n_slots <= slots.size()) {
            bool complete = true;
            for (size_t i = 0; i < nargs; ++i) slots[i] = args[i];
            for (size_t i = nargs; i < s.n_slots; ++i) {
                slots[i] = s.defaults[i];
                complete = complete && slots[i] != nullptr;
            }
            if (complete) {
                Call call;
                call.n_ = s.n_slots;
                call.slots_ = slots.data();
                return run(s, call);
            }
        }
        return bind(f, args, nargs, nullptr);
    }

    // Every other call, and the errors of calls that do not fit.
    [[gnu::cold, gnu::noinline]] static py::object bind(FunctionObject* f, PyObject* const* args, size_t nargs,
                                                         PyObject* kwnames) {
        const Definition& s = *f->defn;
        Call call;
        size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;

        std::array<PyObject*, 16> small{};
        std::vector<PyObject*> big;
        PyObject** slots = small.data();
        if (s.n_slots > small.size()) {
            big.assign(s.n_slots, nullptr);
            slots = big.data();
        }

        size_t take = nargs < s.n_positional ? nargs : s.n_positional;
        for (size_t i = 0; i < take; ++i) slots[i] = args[i];
        if (nargs > s.n_positional && s.var_positional >= 0) {
            call.varargs_ = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(nargs - take)));
            if (!call.varargs_) throw_error();
            for (size_t i = take; i < nargs; ++i)
                PyTuple_SET_ITEM(call.varargs_.ptr(), static_cast<Py_ssize_t>(i - take), Py_NewRef(args[i]));
        }

        for (size_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k));
            PyObject* value = args[nargs + k];
            if (!PyUnicode_Check(key)) call_error(f, "keywords must be strings");
            size_t idx = s.n_slots;
            for (size_t i = 0; i < s.n_slots; ++i)
                if (s.names[i].ptr() == key) { idx = i; break; }
            if (idx == s.n_slots) {
                for (size_t i = 0; i < s.n_slots; ++i)
                    if (PyUnicode_Compare(s.names[i].ptr(), key) == 0) { idx = i; break; }
            }
            if (idx < s.n_slots) {
                if (slots[idx]) call_error(f, "got multiple values for argument '" + s.params[idx].name + "'");
                slots[idx] = value;
                continue;
            }
            if (s.var_keyword < 0) {
                // The name may not be valid UTF-8 (lone surrogates): format it as an object.
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
                throw py::error_already_set();
            }
            if (!call.kwargs_) call.kwargs_ = py::dict();
            if (PyDict_SetItem(call.kwargs_.ptr(), key, value) < 0) throw_error();
        }

        if (nargs > s.n_positional && s.var_positional < 0) {
            size_t defaults = 0, kwonly_given = 0;
            for (size_t i = 0; i < s.n_positional; ++i)
                if (s.params[i].default_value) ++defaults;
            for (size_t i = s.n_positional; i < s.n_slots; ++i)
                if (slots[i]) ++kwonly_given;
            std::string expect = defaults ? "from " + std::to_string(s.n_positional - defaults) + " to " +
                                                std::to_string(s.n_positional) + " positional arguments"
                                          : std::to_string(s.n_positional) + " positional argument" +
                                                plural(s.n_positional);
            std::string given = std::to_string(nargs);
            if (kwonly_given)
                given += std::string(" positional argument") + plural(nargs) + " (and " +
                         std::to_string(kwonly_given) + " keyword-only argument" + plural(kwonly_given) + ")";
            call_error(f, "takes " + expect + " but " + given + (nargs == 1 && !kwonly_given ? " was" : " were") +
                              " given");
        }

        std::vector<std::string> missing;
        for (size_t i = 0; i < s.n_slots; ++i) {
            if (slots[i]) continue;
            if (s.params[i].default_value) {
                slots[i] = s.params[i].default_value.ptr();
            } else if (s.params[i].kind == Kind::positional) {
                missing.push_back(s.params[i].name);
            }
        }
        if (!missing.empty())
            call_error(f, "missing " + std::to_string(missing.size()) + " required positional argument" +
                              plural(missing.size()) + ": " + quoted_list(missing));
        for (size_t i = s.n_positional; i < s.n_slots; ++i)
            if (!slots[i]) missing.push_back(s.params[i].name);
        if (!missing.empty())
            call_error(f, "missing " + std::to_string(missing.size()) + " required keyword-only argument" +
                              plural(missing.size()) + ": " + quoted_list(missing));

        call.slots_ = slots;
        call.n_ = s.n_slots;
        return run(s, call);
    }
};

namespace {

// A body that returns a null object returns None.
PyObject* result_or_none(py::object result) { return result ? result.release().ptr() : Py_NewRef(Py_None); }

// Stack left unused below the guard, for raising RecursionError and for the
// interpreter's own C frames between two compiled calls.
constexpr size_t kStackReserve = 64 * 1024;

// The part of the calling thread's stack that compiled calls leave alone:
// addresses low up to low + reserve.  The stack grows down, towards low.
struct StackGuard {
    uintptr_t low = 0;
    uintptr_t reserve = 0;  // 0: not looked up yet
};

[[gnu::cold, gnu::noinline]] StackGuard find_stack_guard() {
    StackGuard unknown{UINTPTR_MAX, 1};  // no frame lies there
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return unknown;
    void* low = nullptr;
    size_t size = 0;
    int failed = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (failed || !low || size < 4) return unknown;
    return StackGuard{reinterpret_cast<uintptr_t>(low), size / 4 < kStackReserve ? size / 4 : kStackReserve};
}

// Whether the thread's stack is too nearly used up for another level.  The
// recursion counter bounds the levels, not their size, and a thread may be
// started with a small stack (threading.stack_size): the address of the
// running frame is what tells.  A frame outside the thread's stack (a
// coroutine library's own stack) is left to the counter.
inline bool stack_exhausted() {
    static thread_local StackGuard guard [[gnu::tls_model("initial-exec")]];
    if (__builtin_expect(guard.reserve == 0, 0)) guard = find_stack_guard();
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - guard.low < guard.reserve;
}

[[gnu::cold, gnu::noinline]] PyObject* stack_recursion_error() {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    return nullptr;
}

// guarded(fn) inside Py_EnterRecursiveCall/Py_LeaveRecursiveCall, as a
// built-in function that calls back into Python is, and refused when the
// thread's stack is nearly used up: a cycle through compiled calls ends in
// RecursionError, not in a stack overflow.  On 3.12 that counter is the
// thread's C recursion budget (C_RECURSION_LIMIT, 1500 units), which
// sys.setrecursionlimit does not change: each compiled call takes one unit,
// and the interpreter takes two more each time C code runs Python code, so a
// cycle between Python code and compiled calls stops after about 500 levels,
// whatever the Python recursion limit.  Calls from Python code to Python
// code take no unit.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
// On 3.12 the counter is moved here directly, as the interpreter's own
// inline forms move it: one thread-state look-up instead of two exported
// calls on every compiled call.  At the limit the real Py_EnterRecursiveCall
// decides and raises.
template <class F>
PyObject* counted(F&& fn) noexcept {
    if (stack_exhausted()) return stack_recursion_error();
    PyThreadState* ts = PyThreadState_Get();
    if (ts->c_recursion_remaining-- <= 0) {
        ++ts->c_recursion_remaining;
        if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    }
    PyObject* result = guarded(std::forward<F>(fn));
    ++ts->c_recursion_remaining;
    return result;
}
#else
template <class F>
PyObject* counted(F&& fn) noexcept {
    if (stack_exhausted()) return stack_recursion_error();
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = guarded(std::forward<F>(fn));
    Py_LeaveRecursiveCall();
    return result;
}
#endif

// What call_through passes to the function it runs in place; every other
// entry into a layer function clears it.
thread_local WrapperReads* handed [[gnu::tls_model("initial-exec")]] = nullptr;

// Code that runs while the collector breaks a cycle (a deallocator that
// calls back into Python) may still reach a function it has cleared: its
// calls fail cleanly.
[[gnu::cold, gnu::noinline]] PyObject* cleared_error(FunctionObject* f) {
    PyErr_Format(PyExc_ReferenceError, "%U() was cleared by the garbage collector", f->qualname);
    return nullptr;
}

// The body of `f` run with the call's arguments: a getter's with its one
// argument, a forwarding body's with the arguments as they came, any other
// bound to its parameters.  The caller holds `f` for the call.
inline py::object run_body(FunctionObject* f, PyObject* const* args, size_t nargs, PyObject* kwnames) {
    const Definition* d = f->defn;
    if (!d) {
        cleared_error(f);
        throw_error();
    }
    if (d->unary && nargs == 1 && !kwnames) return d->unary(args[0]);
    if (d->forward) return d->forward(RawCall{args, nargs, kwnames, d->captures.ptr()});
    return CallBinder::invoke(f, args, nargs, kwnames);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    size_t nargs = PyVectorcall_NARGS(nargsf);
    handed = nullptr;
    return counted([&]() -> PyObject* { return result_or_none(run_body(f, args, nargs, kwnames)); });
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Default values are held twice: in slot order and in signature order.
    // The parameter names are interned strings, which the collector does not
    // track.
    if (f->defn) {
        for (const Param& p : f->defn->params) Py_VISIT(p.default_value.ptr());
        for (const Param& p : f->defn->signature_params) Py_VISIT(p.default_value.ptr());
        Py_VISIT(f->defn->captures.ptr());
    }
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->signature);
    Py_VISIT(f->own_signature);
    return 0;
}

// Drops every reference but the name and qualname, which the error of a
// later call names.
int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Definition* defn = f->defn;
    f->defn = nullptr;  // before the references go, as Py_CLEAR does
    delete defn;
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->own_signature);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_TYPE(self)->tp_free(self);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname); }

int set_str_field(PyObject** field, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*field, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_str_field(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str_field(&reinterpret_cast<FunctionObject*>(self)->qualname, value, "__qualname__");
}

PyObject* build_signature(FunctionObject* f) {
    return guarded([&]() -> PyObject* {
        py::object inspect = import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::list params;
        for (const Param& p : f->defn->signature_params) {
            const char* kind = "POSITIONAL_OR_KEYWORD";
            if (p.kind == Kind::var_positional) kind = "VAR_POSITIONAL";
            if (p.kind == Kind::keyword_only) kind = "KEYWORD_ONLY";
            if (p.kind == Kind::var_keyword) kind = "VAR_KEYWORD";
            if (p.default_value)
                params.append(Parameter(p.name, Parameter.attr(kind), py::arg("default") = p.default_value));
            else
                params.append(Parameter(p.name, Parameter.attr(kind)));
        }
        return inspect.attr("Signature")(params).release().ptr();
    });
}

// An explicitly set __signature__ wins; a function made a wrapper by
// functools.wraps reports the wrapped one's, as a Python wrapper does through
// inspect.unwrap; otherwise the parameters declared in C++.
PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->signature) return Py_NewRef(f->signature);
    if (f->dict) {
        PyObject* wrapped = PyDict_GetItemWithError(f->dict, intern("__wrapped__").ptr());
        if (wrapped) {
            // A chain of __wrapped__ that comes back here is inspect.unwrap's error.
            thread_local std::vector<PyObject*> unwrapping;
            for (PyObject* active : unwrapping) {
                if (active == self) {
                    PyErr_Format(PyExc_ValueError, "wrapper loop when unwrapping %R", self);
                    return nullptr;
                }
            }
            py::object keep = borrow(wrapped);
            unwrapping.push_back(self);
            PyObject* sig = guarded([&]() -> PyObject* { return import("inspect", "signature")(keep).release().ptr(); });
            unwrapping.pop_back();
            return sig;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    if (!f->own_signature) {
        if (!f->defn) return cleared_error(f);
        PyObject* built = build_signature(f);
        if (!built) return nullptr;
        Py_XSETREF(f->own_signature, built);
    }
    return Py_NewRef(f->own_signature);
}

int set_signature(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!value && !f->signature) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return -1;
    }
    Py_XSETREF(f->signature, Py_XNewRef(value));
    return 0;
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled by reference, as Python functions are.
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// property subtype whose __get__ calls the C++ getter of its fget directly.
PyTypeObject* PropertyType = nullptr;

// Where a property keeps its fget, from the built-in's own member table;
// read on every access, since property.__init__ may be called again.
Py_ssize_t fget_offset = -1;

// Where a classmethod keeps its function (`__func__`), found the same way.
Py_ssize_t cm_func_offset = -1;

struct PropertyData {
    PyObject* doc;  // the instance __doc__ that property.__init__ sets
};

PropertyData* property_data(PyObject* self) {
    return static_cast<PropertyData*>(PyObject_GetTypeData(self, PropertyType));
}

PyObject* property_descr_get(PyObject* self, PyObject* obj, PyObject* type) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    PyObject* fget = fget_offset < 0 ? nullptr : *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + fget_offset);
    const Definition* d = fget && Py_IS_TYPE(fget, &FunctionType) ? reinterpret_cast<FunctionObject*>(fget)->defn : nullptr;
    if (d && d->unary) {
        py::object hold = borrow(fget);  // the getter may replace the property's fget
        handed = nullptr;
        return counted([&]() -> PyObject* {
            return result_or_none(d->unary(obj));
        });
    }
    return PyProperty_Type.tp_descr_get(self, obj, type);
}

int property_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(property_data(self)->doc);
    return PyProperty_Type.tp_traverse(self, visit, arg);
}

int property_clear(PyObject* self) {
    Py_CLEAR(property_data(self)->doc);
    return PyProperty_Type.tp_clear(self);
}

void property_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(property_data(self)->doc);
    PyProperty_Type.tp_dealloc(self);  // untracks, clears the base fields, frees
    Py_DECREF(type);
}

void ready_types() {
    FunctionType.tp_name = "zenvora.function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_doc = "A function implemented in C++.";
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_members = function_members;
    FunctionType.tp_methods = function_methods;
    if (PyType_Ready(&FunctionType) < 0) throw_error();

    for (PyMemberDef* m = PyProperty_Type.tp_members; m && m->name; ++m)
        if (std::strcmp(m->name, "fget") == 0 && m->type == T_OBJECT) fget_offset = m->offset;
    for (PyMemberDef* m = PyClassMethod_Type.tp_members; m && m->name; ++m)
        if (std::strcmp(m->name, "__func__") == 0 && m->type == T_OBJECT) cm_func_offset = m->offset;

    static PyMemberDef members[] = {
        {"__doc__", T_OBJECT, offsetof(PropertyData, doc), Py_RELATIVE_OFFSET, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_descr_get, reinterpret_cast<void*>(property_descr_get)},
        {Py_tp_traverse, reinterpret_cast<void*>(property_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(property_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(property_dealloc)},
        {Py_tp_members, members},
        {0, nullptr},
    };
    static PyType_Spec property_type_spec = {
        "zenvora.property",
        -static_cast<int>(sizeof(PropertyData)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        slots,
    };
    PyObject* type = PyType_FromMetaclass(nullptr, nullptr, &property_type_spec, reinterpret_cast<PyObject*>(&PyProperty_Type));
    if (!type) throw_error();
    PropertyType = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
}

py::object make_function(FunctionInfo info, Params params, Body body, Getter unary = nullptr, Setter binary = nullptr,
                         ForwardingBody forward = nullptr) {
    init();
    auto defn = std::make_unique<Definition>();
    defn->params = std::move(params);
    defn->captures = body ? body.take_captures() : forward.take_captures();
    defn->body = std::move(body);
    defn->unary = std::move(unary);
    defn->binary = std::move(binary);
    defn->forward = std::move(forward);
    // Layout: positional parameters, keyword-only, then *args / **kwargs.
    Params ordered;
    for (auto& p : defn->params)
        if (p.kind == Kind::positional) ordered.push_back(p);
    defn->n_positional = ordered.size();
    for (auto& p : defn->params)
        if (p.kind == Kind::keyword_only) ordered.push_back(p);
    defn->n_slots = ordered.size();
    for (auto& p : defn->params) {
        if (p.kind == Kind::var_positional) {
            defn->var_positional = static_cast<int>(ordered.size());
            ordered.push_back(p);
        }
    }
    for (auto& p : defn->params) {
        if (p.kind == Kind::var_keyword) {
            defn->var_keyword = static_cast<int>(ordered.size());
            ordered.push_back(p);
        }
    }
    // Signature order must follow Python's: positional, *args, keyword-only, **kwargs.
    Params sig;
    for (auto& p : ordered)
        if (p.kind == Kind::positional) sig.push_back(p);
    for (auto& p : ordered)
        if (p.kind == Kind::var_positional) sig.push_back(p);
    for (auto& p : ordered)
        if (p.kind == Kind::keyword_only) sig.push_back(p);
    for (auto& p : ordered)
        if (p.kind == Kind::var_keyword) sig.push_back(p);
    // Interned, so keywords passed as literals match by identity; the
    // intern() cache is not used for strings this short-lived.
    for (size_t i = 0; i < defn->n_slots; ++i) defn->names.push_back(steal(PyUnicode_InternFromString(ordered[i].name.c_str())));
    defn->params = std::move(ordered);
    defn->signature_params = std::move(sig);
    defn->positional_only = defn->n_slots == defn->n_positional && defn->var_positional < 0 && defn->var_keyword < 0;
    for (size_t i = 0; i < defn->n_slots; ++i) defn->defaults.push_back(defn->params[i].default_value.ptr());

    auto* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) throw_error();
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->signature = nullptr;
    f->own_signature = nullptr;
    f->weakrefs = nullptr;
    f->defn = defn.release();
    std::string qual = info.qualname;
    std::string name = qual.substr(qual.rfind('.') == std::string::npos ? 0 : qual.rfind('.') + 1);
    f->name = PyUnicode_FromString(name.c_str());
    f->qualname = PyUnicode_FromString(qual.c_str());
    f->module = PyUnicode_FromString(info.module.c_str());
    f->doc = info.doc ? PyUnicode_FromString(info.doc) : Py_NewRef(Py_None);
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(f);
    if (!f->name || !f->qualname || !f->module || !f->doc) throw_error();

    return result;
}

}  // namespace

void init() {
    static bool ready = false;
    if (ready) return;
    ready_types();
    ready = true;
}

void WrapperReads::put(py::handle key, Stamp::Ref as_of, py::handle a, py::handle b, py::handle c) {
    Entry* entry = nullptr;
    for (size_t i = 0; i < size_ && !entry; ++i)
        if (entries_[i].key == key.ptr()) entry = &entries_[i];
    if (!entry) {
        if (size_ == kMax) return;  // full: the read is not passed on
        entry = &entries_[size_++];
    }
    entry->key = key.ptr();
    entry->as_of = as_of;
    entry->values[0] = borrow(a.ptr());
    entry->values[1] = b ? borrow(b.ptr()) : py::object();
    entry->values[2] = c ? borrow(c.ptr()) : py::object();
}

WrapperReads* take_wrapper_reads() {
    WrapperReads* reads = handed;
    handed = nullptr;
    return reads;
}

py::object call_through(py::handle func, PyObject* const* args, size_t nargs, PyObject* kwnames, WrapperReads* reads) {
    if (!Py_IS_TYPE(func.ptr(), &FunctionType)) return steal(PyObject_Vectorcall(func.ptr(), args, nargs, kwnames));
    if (stack_exhausted()) {
        stack_recursion_error();
        throw_error();
    }
    py::object keep = borrow(func.ptr());  // the call may drop the caller's reference
    struct Clear {
        ~Clear() { handed = nullptr; }
    } clear;
    handed = reads;
    py::object result = run_body(reinterpret_cast<FunctionObject*>(func.ptr()), args, nargs, kwnames);
    return result ? result : py::none();
}

bool is_function(py::handle obj) { return Py_IS_TYPE(obj.ptr(), &FunctionType); }

bool binds_by_position(py::handle func, size_t first, std::initializer_list<py::handle> names) {
    if (!is_function(func)) return false;
    const Definition* defn = reinterpret_cast<FunctionObject*>(func.ptr())->defn;
    if (!defn || defn->forward || defn->n_positional < first + names.size()) return false;
    size_t i = first;
    for (py::handle name : names) {
        PyObject* own = defn->names[i++].ptr();
        if (own != name.ptr() && PyUnicode_Compare(own, name.ptr()) != 0) return false;
    }
    return true;
}

py::object function(FunctionInfo info, Params params, Body body) {
    return make_function(std::move(info), std::move(params), std::move(body));
}

// Whether __get__ of `func` makes an ordinary bound method (types.MethodType):
// a Python function or a function of this layer.
bool binds_as_method(PyObject* func) {
    PyTypeObject* type = Py_TYPE(func);
    return type == &PyFunction_Type || type == &FunctionType;
}

bool type_lacks(py::handle name) {
    // Names come from a few call sites; those found absent are cached, each
    // with its own reference, so a cached address is never reused.
    static std::array<PyObject*, 32> absent{};
    static size_t n_absent = 0;
    for (size_t i = 0; i < n_absent; ++i)
        if (absent[i] == name.ptr()) return true;
    if (!PyUnicode_CheckExact(name.ptr()) || _PyType_Lookup(&PyType_Type, name.ptr())) return false;
    if (n_absent < absent.size() && PyUnicode_CHECK_INTERNED(name.ptr())) absent[n_absent++] = Py_NewRef(name.ptr());
    return true;
}

namespace {

// Whether attribute look-up on instances of `type` is the standard one
// (object.__getattribute__), perhaps followed by a __getattr__ hook, which
// answers only names that look-up misses.
bool standard_getattribute(PyTypeObject* type) {
    if (type->tp_getattro == PyObject_GenericGetAttr) return true;
    static py::handle name = intern("__getattribute__");
    static PyObject* generic = _PyType_Lookup(&PyBaseObject_Type, name.ptr());  // held by object's dict
    return generic && _PyType_Lookup(type, name.ptr()) == generic;
}

}  // namespace

namespace detail {

DictEntry dict_entry(PyTypeObject* type, PyObject* name) {
    // Only an answer that the class decides is cached, by its version tag:
    // that depends on nothing but the class and its mro's dicts (its slots
    // and __getattribute__ included), and the interpreter gives the class a
    // new tag when any of them changes, and never gives a tag twice, where
    // the mro lists only the class's bases and theirs (own_mro): another
    // class of the mro does not tell the class of its changes.  An attribute
    // of a mutable class, or a module, is asked each time.  Each entry holds
    // its name, as the interpreter's method cache does, so a cached address
    // is never another string's.
    struct Entry {
        unsigned int version;
        PyObject* name;
    };
    static std::array<Entry, 1024> cache{};
    const bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
    const unsigned int version = type->tp_version_tag;
    Entry& e = cache[(version ^ (reinterpret_cast<std::uintptr_t>(name) >> 3)) % cache.size()];
    if (tagged && e.version == version && e.name == name) return DictEntry::decided_by_class;
    if (!standard_getattribute(type)) return DictEntry::passed_over;
    if (PyObject* attribute = _PyType_Lookup(type, name)) {
        PyTypeObject* of = Py_TYPE(attribute);
        if (of->tp_descr_set) return DictEntry::passed_over;
        if (!PyType_HasFeature(of, Py_TPFLAGS_IMMUTABLETYPE) || PyModule_Check(attribute))
            return DictEntry::over_mutable_attribute;
    }
    // _PyType_Lookup runs no code: the tag read before still names this class as it was read.
    if (tagged && version != 0 && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
        type->tp_version_tag == version && PyUnicode_CheckExact(name) && own_mro(type)) {
        e.version = version;
        Py_XSETREF(e.name, Py_NewRef(name));
    }
    return DictEntry::decided_by_class;
}
}  // namespace detail

py::object unshadowed_method(py::handle obj, py::handle name) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (!PyUnicode_CheckExact(name.ptr()) || !standard_getattribute(type)) return py::object();
    PyObject* descr = _PyType_Lookup(type, name.ptr());  // borrowed
    if (!descr || !PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) return py::object();
    // Held across the instance dict's look-up, which may run a key's __eq__,
    // as the interpreter's own look-up holds it.
    py::object method = borrow(descr);
    if (instance_dict_get(obj, name)) return py::object();
    if (PyErr_Occurred()) throw_error();
    return method;
}

Method::Method(py::handle obj, py::handle name) : obj_(borrow(obj.ptr())) {
    if (py::object method = unshadowed_method(obj, name)) {
        func_ = std::move(method);
        unbound_ = true;
        return;
    }
    func_ = steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

py::object Method::operator()(PyObject** args, size_t nargs, PyObject* kwnames) const {
    size_t positional = nargs - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    if (!unbound_)
        return steal(PyObject_Vectorcall(func_.ptr(), args + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    args[0] = obj_.ptr();
    return steal(PyObject_Vectorcall(func_.ptr(), args, positional + 1, kwnames));
}

py::object forwarding_function(FunctionInfo info, Params params, ForwardingBody body) {
    return make_function(std::move(info), std::move(params), nullptr, nullptr, nullptr, std::move(body));
}

py::object call_classmethod(py::handle cls, py::handle name) {
    PyObject* type = cls.ptr();
    // Attribute look-up on a class asks the metaclass first: with `type` as
    // the metaclass and a name that `type` does not have, the class decides.
    if (Py_IS_TYPE(type, &PyType_Type) && cm_func_offset >= 0 && PyUnicode_CheckExact(name.ptr()) &&
        type_lacks(name)) {
        PyObject* attr = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), name.ptr());  // borrowed
        if (attr && Py_IS_TYPE(attr, &PyClassMethod_Type)) {
            PyObject* func = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(attr) + cm_func_offset);
            // The bound method that look-up would make calls func(cls).
            if (func && binds_as_method(func)) {
                py::object keep = borrow(func);  // the call may rebind the class attribute
                PyObject* argv[] = {type};
                return steal(PyObject_Vectorcall(func, argv, 1, nullptr));
            }
        }
    }
    return steal(PyObject_CallMethodNoArgs(type, name.ptr()));
}

py::object getter_function(FunctionInfo info, Getter get) {
    return make_function(std::move(info), Params{arg("self")}, nullptr, std::move(get));
}

py::object def(py::module_& m, const char* name, Params params, Body body, const char* doc) {
    py::object f = function(FunctionInfo{name, py::str(m.attr("__name__")), doc}, std::move(params), std::move(body));
    m.attr(name) = f;
    return f;
}

py::object wraps(py::handle wrapper, py::handle wrapped) {
    static Lazy update_wrapper("functools", "update_wrapper");
    return update_wrapper.get()(wrapper, wrapped);
}

py::object property(FunctionInfo info, Getter get, Setter set) {
    init();
    py::object fget = getter_function(info, std::move(get));
    py::object fset = py::none();
    if (set) {
        FunctionInfo sinfo = info;
        sinfo.doc = nullptr;
        fset = make_function(sinfo, Params{arg("self"), arg("value")}, nullptr, nullptr, std::move(set));
    }
    py::object doc = info.doc ? py::object(py::str(info.doc)) : py::object(py::none());
    return py::handle(reinterpret_cast<PyObject*>(PropertyType))(fget, fset, py::none(), doc);
}

py::handle instance_dict_get(py::handle self, py::handle key) {
    PyObject** dictptr = _PyObject_GetDictPtr(self.ptr());
    if (dictptr && *dictptr) return PyDict_GetItemWithError(*dictptr, key.ptr());
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* v = PyDict_GetItemWithError(dict, key.ptr());
    Py_DECREF(dict);  // the instance keeps its dict alive
    return v;
}

namespace detail {
void no_capture(size_t i) { raise(PyExc_SystemError, "the body reads capture " + std::to_string(i) + ", which its function lacks"); }
}  // namespace detail

}  // namespace zv
