// safe_state: decoding saved states (jsonpickle text) without running code
// named in them.
//
// jsonpickle's own decoder imports and calls whatever its `py/reduce`,
// `py/function`, `py/type`, `py/object`, `py/mod` and `py/repr` tags name.
// Here the parsed JSON is walked first and every tagged object must be one of
// the forms the saved states are made of:
//
//   plain JSON values;
//   {"py/tuple": [...]}, {"py/set": [...]}, {"py/b64": "..."}, {"py/b85": "..."};
//   {"py/id": n}, a reference to an object decoded earlier in the same text
//     (numbered as jsonpickle numbers them: lists, plain dictionaries and
//     each py/reduce and py/object, in the order they are begun);
//   datetime.date / datetime / time, as jsonpickle writes them
//     ({"py/object": T, "__reduce__": [{"py/type": T}, ["<b64>", tzinfo?]]}),
//     holding a real day and time of day;
//   datetime.timedelta and datetime.timezone (py/reduce on the type);
//   members of the enumerations of zenvora.const (py/reduce on a class with
//     members and one argument, the member's value);
//   NumPy scalars of a plain numeric dtype (py/reduce on
//     numpy's `scalar` with a py/reduce on numpy.dtype).
//
// Anything else that carries a jsonpickle tag is refused with a ValueError
// naming the tag, before any object is made; so is a date whose fields are out
// of range, which the date types' own unpickling would build as it stands.  Only then does jsonpickle's
// Unpickler turn the already parsed value into objects, so the text format is
// the library's own.
#pragma once

#include "state/date_state.hpp"
#include "state/dtype_state.hpp"
#include "zv/zv.hpp"

#include <cstring>
#include <string>

namespace safe_state {

namespace py = pybind11;
using zv::raise;
using zv::steal;
using zv::throw_error;

namespace detail {

// Constructor targets that `py/reduce` may name through `py/type`, besides the
// enumerations of zenvora.const.
constexpr const char* kReduceTypes[] = {"datetime.timedelta", "datetime.timezone"};
// Date types written by jsonpickle's datetime handler (`py/object`).
constexpr const char* kDateTypes[] = {"datetime.date", "datetime.datetime", "datetime.time"};
// NumPy's scalar constructor, under its NumPy 2 and NumPy 1 module names.
constexpr const char* kScalarFunctions[] = {"numpy._core.multiarray.scalar", "numpy.core.multiarray.scalar"};
// Plain numeric dtypes a scalar may have: booleans, integers, floats, complex.
constexpr const char* kScalarDtypes[] = {"b1", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8",
                                         "f2", "f4", "f8", "f16", "c8", "c16", "c32"};
// Every key jsonpickle gives a meaning to in a tagged object.
constexpr const char* kTags[] = {"py/bytes", "py/b64",      "py/b85",    "py/function", "py/id",
                                 "py/initargs", "py/iterator", "py/mod",  "py/newargs",  "py/newargsex",
                                 "py/newobj", "py/object",   "py/property", "py/reduce", "py/ref",
                                 "py/repr",  "py/seq",      "py/set",    "py/state",    "py/tuple",
                                 "py/type"};
constexpr const char kJsonKey[] = "json://";

template <size_t N>
bool one_of(const std::string& s, const char* const (&table)[N]) {
    for (const char* t : table)
        if (s == t) return true;
    return false;
}

inline std::string text_of(py::handle s) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) throw_error();
    return std::string(data, static_cast<size_t>(size));
}

[[noreturn]] inline void refuse(const std::string& tag, py::handle target = py::handle()) {
    std::string message = "saved state refused: tag \"" + tag + "\"";
    if (target && PyUnicode_Check(target.ptr())) message += " naming \"" + text_of(target) + "\"";
    message += " is not allowed";
    raise(PyExc_ValueError, message);
}

// Keeps a walk over deeply nested text inside the interpreter's recursion limit.
class Depth {
public:
    Depth() {
        if (Py_EnterRecursiveCall(" while checking a saved state")) throw_error();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

class Checker {
public:
    Checker(py::handle backend, bool keys) : backend_(backend), keys_(keys) {}

    void value(py::handle v) {
        Depth depth;
        PyObject* o = v.ptr();
        if (PyList_Check(o)) {
            ++objects_;
            items(o);
        } else if (PyDict_Check(o)) {
            dict(v);
        }
        // str, int, float, bool, None: plain values
    }

private:
    py::handle backend_;
    bool keys_;
    // The objects jsonpickle has begun so far: what a py/id may name.
    Py_ssize_t objects_ = 0;

    static PyObject* get(py::handle d, const char* key) { return PyDict_GetItemString(d.ptr(), key); }

    // The elements of a JSON list that is no object of its own (the items of
    // a tuple or set, the arguments of a py/reduce).
    void items(PyObject* list) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) value(PyList_GET_ITEM(list, i));
    }

    // The first jsonpickle tag among the keys of `d`, or an empty text.
    static std::string first_tag(py::handle d) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
            if (!PyUnicode_Check(k)) continue;
            const std::string key = text_of(k);
            if (one_of(key, kTags)) return key;
        }
        return std::string();
    }

    // `d` holds exactly the keys given.
    static bool only(py::handle d, std::initializer_list<const char*> keys) {
        if (PyDict_GET_SIZE(d.ptr()) != static_cast<Py_ssize_t>(keys.size())) return false;
        for (const char* key : keys)
            if (!get(d, key)) return false;
        return true;
    }

    static bool is_text(PyObject* o) { return o && PyUnicode_Check(o); }
    static bool is_int(PyObject* o) { return o && PyLong_Check(o) && !PyBool_Check(o); }
    static bool is_list(PyObject* o) { return o && PyList_Check(o); }

    void dict(py::handle d) {
        const std::string tag = first_tag(d);
        if (tag.empty()) {
            plain_dict(d);
        } else if (tag == "py/tuple" || tag == "py/set") {
            PyObject* items = get(d, tag.c_str());
            if (!only(d, {tag.c_str()}) || !is_list(items)) refuse(tag);
            this->items(items);
        } else if (tag == "py/b64" || tag == "py/b85") {
            if (!only(d, {tag.c_str()}) || !is_text(get(d, tag.c_str()))) refuse(tag);
        } else if (tag == "py/id") {
            reference(d);
        } else if (tag == "py/object") {
            date(d);
        } else if (tag == "py/reduce") {
            reduce(d);
        } else {
            PyObject* target = get(d, tag.c_str());
            refuse(tag, target);
        }
    }

    // {"py/id": n}: n counts from 0 and names an object already begun.  Any
    // other number would reach the state as jsonpickle's placeholder.
    void reference(py::handle d) {
        PyObject* n = get(d, "py/id");
        if (!only(d, {"py/id"}) || !is_int(n)) refuse("py/id");
        int overflow = 0;
        const long long index = PyLong_AsLongLongAndOverflow(n, &overflow);
        if (overflow || index < 0 || index >= objects_)
            raise(PyExc_ValueError, "saved state refused: tag \"py/id\" names no earlier object (" +
                                        py::repr(n).cast<std::string>() + ")");
    }

    static bool json_key(PyObject* k) {
        return PyUnicode_Check(k) && text_of(k).compare(0, sizeof kJsonKey - 1, kJsonKey) == 0;
    }

    // With keys=True jsonpickle restores the values of plain keys first, then
    // each "json://" key (jsonpickle text of its own) and its value; the walk
    // keeps that order so that references are counted as they will be made.
    void plain_dict(py::handle d) {
        ++objects_;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d.ptr(), &pos, &k, &v))
            if (!keys_ || !json_key(k)) value(v);
        if (!keys_) return;
        pos = 0;
        while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
            if (!json_key(k)) continue;
            py::object encoded = py::str(text_of(k).substr(sizeof kJsonKey - 1));
            value(backend_.attr("decode")(encoded));
            value(v);
        }
    }

    // {"py/object": T, "__reduce__": [{"py/type": T}, ["<b64>", tzinfo?]]}
    void date(py::handle d) {
        PyObject* name = get(d, "py/object");
        if (!is_text(name) || !one_of(text_of(name), kDateTypes)) refuse("py/object", name);
        PyObject* reduce = get(d, "__reduce__");
        if (!only(d, {"py/object", "__reduce__"}) || !is_list(reduce) || PyList_GET_SIZE(reduce) != 2)
            refuse("py/object", name);
        PyObject* type = PyList_GET_ITEM(reduce, 0);
        PyObject* args = PyList_GET_ITEM(reduce, 1);
        if (!type_ref(type, text_of(name))) refuse("py/object", name);
        ++objects_;  // the handler's placeholder, begun before the time zone
        const bool has_zone = text_of(name) != "datetime.date";
        const Py_ssize_t n = is_list(args) ? PyList_GET_SIZE(args) : 0;
        if (n < 1 || n > (has_zone ? 2 : 1) || !is_text(PyList_GET_ITEM(args, 0))) refuse("py/object", name);
        date_fields(text_of(name), PyList_GET_ITEM(args, 0));
        if (n == 2) value(PyList_GET_ITEM(args, 1));  // the time zone
    }

    // The pickled fields of a date, datetime or time, base64 as jsonpickle
    // decodes them, holding a real day and time of day.
    static void date_fields(const std::string& type, PyObject* payload) {
        static zv::Global b64decode(zv::import("base64", "b64decode"));
        const py::str name(type);
        PyObject* raw = PyObject_CallOneArg(b64decode.ptr(), payload);
        if (!raw) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
            PyErr_Clear();
            refuse("py/object", name);
        }
        const py::object bytes = steal(raw);
        const date_state::Type kind = type == "datetime.date"       ? date_state::Type::date
                                      : type == "datetime.datetime" ? date_state::Type::datetime
                                                                    : date_state::Type::time;
        if (static_cast<size_t>(PyBytes_GET_SIZE(raw)) != date_state::state_size(kind)) refuse("py/object", name);
        std::string text;
        if (!date_state::real(kind, reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(raw)), text))
            raise(PyExc_ValueError, "saved state refused: \"" + type + "\" " + text + " is out of range");
    }

    // {"py/type": name}
    static bool type_ref(PyObject* o, const std::string& name) {
        if (!o || !PyDict_Check(o) || !only(o, {"py/type"})) return false;
        PyObject* t = get(o, "py/type");
        return is_text(t) && text_of(t) == name;
    }

    // The tuple of arguments of a py/reduce: {"py/tuple": [...]}.
    static PyObject* arguments(PyObject* o) {
        if (!o || !PyDict_Check(o) || !only(o, {"py/tuple"})) return nullptr;
        PyObject* items = get(o, "py/tuple");
        return is_list(items) ? items : nullptr;
    }

    void reduce(py::handle d) {
        PyObject* parts = get(d, "py/reduce");
        if (!only(d, {"py/reduce"}) || !is_list(parts) || PyList_GET_SIZE(parts) < 2) refuse("py/reduce");
        PyObject* target = PyList_GET_ITEM(parts, 0);
        if (!target || !PyDict_Check(target)) refuse("py/reduce");
        ++objects_;
        PyObject* type = only(target, {"py/type"}) ? get(target, "py/type") : nullptr;
        PyObject* function = only(target, {"py/function"}) ? get(target, "py/function") : nullptr;
        if (is_text(function)) {
            if (!one_of(text_of(function), kScalarFunctions)) refuse("py/function", function);
            scalar(parts);
            return;
        }
        if (!is_text(type)) {
            const std::string tag = first_tag(target);
            refuse(tag.empty() ? std::string("py/reduce") : tag, tag.empty() ? nullptr : get(target, tag.c_str()));
        }
        const std::string name = text_of(type);
        if (name == "numpy.dtype") {
            dtype(parts);
            return;
        }
        const bool member = const_enum(name);
        if (!member && !one_of(name, kReduceTypes)) refuse("py/type", type);
        PyObject* args = arguments(PyList_GET_ITEM(parts, 1));
        if (PyList_GET_SIZE(parts) != 2 || !args) refuse("py/reduce", type);
        // A member is looked up by its value alone: with more arguments the
        // enumeration's call would make a new class.
        if (member && PyList_GET_SIZE(args) != 1) refuse("py/type", type);
        items(args);
    }

    // A concrete enumeration of zenvora.const, "zenvora.const.NAME": a
    // subclass of CustomEnum with members (never the base, which would make
    // a new class).
    static bool const_enum(const std::string& name) {
        static const std::string prefix = "zenvora.const.";
        if (name.compare(0, prefix.size(), prefix) != 0) return false;
        const std::string attr = name.substr(prefix.size());
        if (attr.empty() || attr.find('.') != std::string::npos) return false;
        py::object module = zv::import("zenvora.const");
        PyObject* cls = PyObject_GetAttrString(module.ptr(), attr.c_str());
        if (!cls) {
            PyErr_Clear();
            return false;
        }
        py::object owned = steal(cls);
        py::object base = module.attr("CustomEnum");
        if (!PyType_Check(cls) || cls == base.ptr()) return false;
        const int sub = PyObject_IsSubclass(cls, base.ptr());
        if (sub < 0) throw_error();
        return sub == 1 && py::len(owned.attr("__members__")) > 0;
    }

    // [{"py/type": "numpy.dtype"}, {"py/tuple": [code, false, true]},
    //  {"py/tuple": [3, order, null, null, null, -1, -1, 0]}]
    static void dtype(PyObject* parts) {
        auto refuse_dtype = [] { refuse("py/type", py::str("numpy.dtype")); };
        if (PyList_GET_SIZE(parts) != 3) refuse_dtype();
        PyObject* args = arguments(PyList_GET_ITEM(parts, 1));
        PyObject* state = arguments(PyList_GET_ITEM(parts, 2));
        if (!args || !state || PyList_GET_SIZE(args) != 3 || PyList_GET_SIZE(state) != 8) refuse_dtype();
        PyObject* code = PyList_GET_ITEM(args, 0);
        if (!is_text(code) || !one_of(text_of(code), kScalarDtypes) || PyList_GET_ITEM(args, 1) != Py_False ||
            PyList_GET_ITEM(args, 2) != Py_True)
            refuse_dtype();
        static zv::Global numpy_dtype(zv::import("numpy", "dtype"));
        py::object fresh = (*numpy_dtype)(py::handle(code), false, true);
        if (!dtype_state::fresh_like(fresh, state)) refuse_dtype();
    }

    // [{"py/function": scalar}, {"py/tuple": [dtype or {"py/id": n}, {"py/b64": "..."}]}]
    void scalar(PyObject* parts) {
        PyObject* function = PyDict_GetItemString(PyList_GET_ITEM(parts, 0), "py/function");
        PyObject* args = PyList_GET_SIZE(parts) == 2 ? arguments(PyList_GET_ITEM(parts, 1)) : nullptr;
        if (!args || PyList_GET_SIZE(args) != 2) refuse("py/function", function);
        PyObject* type = PyList_GET_ITEM(args, 0);
        PyObject* data = PyList_GET_ITEM(args, 1);
        if (!PyDict_Check(type) || !PyDict_Check(data)) refuse("py/function", function);
        if (get(type, "py/reduce")) {
            PyObject* inner = get(type, "py/reduce");
            if (!only(type, {"py/reduce"}) || !is_list(inner) || PyList_GET_SIZE(inner) < 1 ||
                !type_ref(PyList_GET_ITEM(inner, 0), "numpy.dtype"))
                refuse("py/function", function);
            ++objects_;
            dtype(inner);
        } else if (only(type, {"py/id"})) {
            reference(type);
        } else {
            refuse("py/function", function);
        }
        if (!(only(data, {"py/b64"}) && is_text(get(data, "py/b64"))) &&
            !(only(data, {"py/b85"}) && is_text(get(data, "py/b85"))))
            refuse("py/function", function);
    }
};

}  // namespace detail

// Refuses a field of a decoded state that holds another kind of value than
// its object keeps there: `kind` says what it must be ("a date").
[[noreturn]] inline void refuse_field(const char* key, py::handle value, const char* kind) {
    raise(PyExc_ValueError, std::string("saved state refused: \"") + key + "\" holds " +
                                Py_TYPE(value.ptr())->tp_name + ", not " + kind);
}

// jsonpickle.decode(text, keys=keys), refusing every tag that would import or
// call something other than the constructors listed above.
inline py::object decode(py::handle jsonpickle, py::handle text, bool keys) {
    py::object backend = jsonpickle.attr("json");
    py::object data = backend.attr("decode")(text);
    detail::Checker(backend, keys).value(data);
    py::object unpickler = jsonpickle.attr("Unpickler")(py::arg("keys") = keys);
    return unpickler.attr("restore")(data);
}

}  // namespace safe_state
