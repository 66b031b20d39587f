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
//     numpy's `scalar` with a py/reduce on numpy.dtype), whose payload is
//     exactly the dtype's size.
//
// Anything else that carries a jsonpickle tag is refused with a ValueError
// naming the tag, before any object is made; so is a date whose fields are out
// of range, which the date types' own unpickling would build as it stands, a
// date's time zone that is no datetime.timezone, a member's value that names
// no member, and a decoded key that could not key a dictionary.  A time span
// or zone whose arguments its type refuses is refused as it is made.  Every
// refusal says "saved state refused:" and what was wrong; the errors of the
// JSON decoder keep their types, saying so too.
//
// The text can steer the hashes of numbers (an integer's hash is its value
// modulo 2**61 - 1) and of tuples of them, and a set or dict of distinct
// values of one hash fills in time quadratic in their number.  So the
// elements of each py/set, and the "json://" keys of each dictionary when
// keys are decoded, are hashed before anything is made (values that stand in
// for them: the number or text itself, a tuple of stand-ins, NumPy's own
// scalar made as jsonpickle will make it, byte order and all, an object of
// its own for the rest), and more than kMaxSharedHash of one hash are
// refused.  No pickler writes such a set: distinct values of one hash are
// rare by construction.  Each scalar is made once, however many references
// name it.
//
// Only then does jsonpickle's Unpickler turn the already parsed value into
// objects, so the text format is the library's own; each name it resolves
// (a type, NumPy's scalar constructor) is the object the check resolved.
#pragma once

#include "state/date_state.hpp"
#include "state/dtype_state.hpp"
#include "zv/zv.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace safe_state {

namespace py = pybind11;
using zv::raise;
using zv::steal;
using zv::throw_error;

namespace detail {

// The int that JSON text of an integer of up to 18 digits ("-12") is, as
// any JSON decoder reads it, or empty for other text: the common key is read
// without the decoder's calls.
inline py::object small_integer(std::string_view text) {
    const size_t digits = text.size() - (!text.empty() && text[0] == '-' ? 1 : 0);
    if (digits < 1 || digits > 18 || (digits > 1 && text[text.size() - digits] == '0')) return py::object();
    long long value = 0;
    for (size_t i = text.size() - digits; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return py::object();
        value = value * 10 + (text[i] - '0');
    }
    PyObject* number = PyLong_FromLongLong(digits == text.size() ? value : -value);
    if (!number) throw_error();
    return steal(number);
}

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
constexpr std::string_view kJsonKey = "json://";
// Elements of one set, or keys of one dict, that may share a hash.  Integers
// of 64 bits (NumPy's signed and unsigned ones with them) share one at most
// 13 at a time; values the text cannot steer, almost never.
constexpr size_t kMaxSharedHash = 16;
// Code points of a text or a value's repr that a message shows.
constexpr Py_ssize_t kShown = 100;

// The text of a str all of whose code points are ASCII, as every tag and
// name the check accepts is; an empty view for any other str (which matches
// none of them) and for any other object.  Read in place: a str may hold
// lone surrogates, which have no UTF-8.
inline std::string_view ascii(PyObject* s) {
    if (!s || !PyUnicode_Check(s) || !PyUnicode_IS_ASCII(s)) return std::string_view();
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(s)),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
}

template <size_t N>
bool one_of(std::string_view s, const char* const (&table)[N]) {
    for (const char* t : table)
        if (s == t) return true;
    return false;
}

// `s` is a str that begins with "json://".
inline bool json_key(PyObject* s) {
    if (!PyUnicode_Check(s) || PyUnicode_GET_LENGTH(s) < static_cast<Py_ssize_t>(kJsonKey.size())) return false;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (size_t i = 0; i < kJsonKey.size(); ++i)
        if (PyUnicode_READ(kind, data, i) != static_cast<Py_UCS4>(kJsonKey[i])) return false;
    return true;
}

// str(o) for a message, a lone surrogate written as its escape.
inline std::string message_text(py::handle o) {
    const py::object text = steal(PyObject_Str(o.ptr()));
    const py::object utf8 = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(utf8.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr())));
}

// A text of the state for a message (a name, a key): cut after kShown code
// points.
inline std::string shown(py::handle text) {
    if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > kShown)
        return message_text(steal(PyUnicode_Substring(text.ptr(), 0, kShown))) + "...";
    return message_text(text);
}

[[noreturn]] inline void refuse(std::string_view tag, py::handle target = py::handle()) {
    std::string message = "saved state refused: tag \"" + std::string(tag) + "\"";
    if (target && PyUnicode_Check(target.ptr())) message += " naming \"" + shown(target) + "\"";
    message += " is not allowed";
    raise(PyExc_ValueError, message);
}

// Raises `made` with `cause` as its __cause__, as `raise made from cause` does.
[[noreturn]] inline void raise_from(py::object made, py::handle cause) {
    PyException_SetCause(made.ptr(), Py_NewRef(cause.ptr()));
    zv::raise(made);
}

// backend.decode(text).  The decoder's refusal keeps its type and says that
// `what` (the state's text, one of its keys) is refused and why.
inline py::object parse(py::handle backend, py::handle text, const std::string& what) {
    auto refused = [&](py::handle e) -> py::object {
        static zv::Lazy json_error("json", "JSONDecodeError");
        const std::string prefix = "saved state refused: " + what;
        if (PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject*>(json_error.ptr())))
            // the position stays where the decoder stopped
            raise_from((*json_error)(prefix + " is not JSON: " + message_text(e.attr("msg")), e.attr("doc"),
                                     e.attr("pos")),
                       e);
        raise_from(py::handle(PyExc_ValueError)(prefix + " holds a value the JSON decoder refuses: " +
                                                message_text(e)),
                   e);
    };
    return zv::try_except([&] { return backend.attr("decode")(text); }, PyExc_ValueError, refused);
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

// A type that the state names as the target of a py/reduce, made as the type
// makes it; the arguments it refuses refuse the state, naming the type.  A
// ValueError, where the type's own TypeError would be taken by the
// unpickler's reduce for an argument that cannot be made, and the object
// around it made empty.
inline py::object checked_type(const char* name, py::object type) {
    const py::object refused = py::make_tuple(py::handle(PyExc_TypeError), py::handle(PyExc_ValueError),
                                              py::handle(PyExc_OverflowError));
    const std::string_view qualname = std::string_view(name).substr(std::string_view("datetime.").size());
    return zv::forwarding_function(
        {std::string(qualname), "zenvora"}, {zv::varargs(), zv::kwargs()},
        zv::ForwardingBody({type, py::str(name), refused}, [](const zv::RawCall& c) {
            return zv::try_except(
                [&] { return steal(PyObject_Vectorcall(c.capture(0).ptr(), c.args, c.nargs, c.kwnames)); },
                c.capture(2), [&](py::handle e) -> py::object {
                    raise_from(py::handle(PyExc_ValueError)("saved state refused: \"" + shown(c.capture(1)) +
                                                            "\" refuses its arguments: " + message_text(e)),
                               e);
                });
        }));
}

class Checker {
public:
    Checker(py::handle backend, bool keys) : backend_(backend), keys_(keys) {}

    // Checks `v`.  With `hashed` (`v` becomes a set element or a dict key)
    // answers what stands in for it when its hash is counted: an object of
    // the same hash as what jsonpickle makes of it, or of a hash the text
    // cannot steer; empty when jsonpickle makes nothing hashable of it.
    py::object value(py::handle v, bool hashed = false) {
        Depth depth;
        PyObject* o = v.ptr();
        if (PyList_Check(o)) {
            kinds_.push_back(Kind::container);
            items(o);
            return py::object();
        }
        if (PyDict_Check(o)) return dict(v, hashed);
        // str, int, float, bool, None: plain values, made as they are
        return hashed ? py::reinterpret_borrow<py::object>(v) : py::object();
    }

    // The names the state gives to types and functions, each mapped to the
    // object the check resolved: for the unpickler's `classes`.
    py::dict names() const { return names_; }

private:
    py::handle backend_;
    bool keys_;
    // What each object that jsonpickle begins, in its order, turns out to be:
    // the objects a py/id may name.  A container (a list or a dict) cannot
    // be hashed; a time zone is known only once it is whole.
    enum class Kind : unsigned char { container, zone, other };
    std::vector<Kind> kinds_;
    // Of those, the NumPy dtypes and scalars, made as jsonpickle makes them,
    // for a py/id that names one as a scalar's dtype, a set element or a key.
    struct Dtype {
        py::object type;
        Py_ssize_t itemsize = 0;
    };
    std::unordered_map<Py_ssize_t, Dtype> dtypes_;
    std::unordered_map<Py_ssize_t, py::object> scalars_;
    // The names the check resolved, and of those the enumerations'.
    py::dict names_, enums_;

    // The hashes of the stand-ins of one set's elements or one dict's keys;
    // refused when more than kMaxSharedHash share one.  Sorted rather than
    // counted in a hash table, whose buckets the same hashes would fill.
    class SharedHashes {
    public:
        explicit SharedHashes(const char* what) : what_(what) {}
        void add(py::handle stand_in) {
            if (!stand_in) return;
            const Py_hash_t h = PyObject_Hash(stand_in.ptr());
            if (h == -1 && PyErr_Occurred()) throw_error();
            hashes_.push_back(h);
        }
        void check() {
            std::sort(hashes_.begin(), hashes_.end());
            size_t run = 0;
            for (size_t i = 0; i < hashes_.size(); ++i) {
                run = i > 0 && hashes_[i] == hashes_[i - 1] ? run + 1 : 1;
                if (run > kMaxSharedHash)
                    raise(PyExc_ValueError, "saved state refused: more than " + std::to_string(kMaxSharedHash) +
                                                " " + what_ + " share one hash");
            }
        }

    private:
        const char* what_;
        std::vector<Py_hash_t> hashes_;
    };

    // What stands in for the object begun as number `index` that is no
    // number: an object of its own (dates, enumeration members, time spans
    // and zones hash their fields with the process's secret or take few
    // values, so the text cannot steer them into one hash).
    static py::object own(Py_ssize_t index) { return py::make_tuple(py::ellipsis(), index); }

    static PyObject* get(py::handle d, const char* key) { return PyDict_GetItemString(d.ptr(), key); }

    // Begins an object of kind `kind`; answers its number.
    Py_ssize_t begin(Kind kind) {
        kinds_.push_back(kind);
        return static_cast<Py_ssize_t>(kinds_.size()) - 1;
    }

    // `name` resolved to `object` for the unpickler, made by `make` the first time.
    template <class Make>
    void resolve(PyObject* name, Make&& make) {
        const int known = PyDict_Contains(names_.ptr(), name);
        if (known < 0) throw_error();
        if (!known && PyDict_SetItem(names_.ptr(), name, make().ptr()) < 0) throw_error();
    }

    // The elements of a JSON list that is no object of its own (the items of
    // a tuple or set, the arguments of a py/reduce).
    void items(PyObject* list) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) value(PyList_GET_ITEM(list, i));
    }

    // The first jsonpickle tag among the keys of `d`, or an empty text.
    static std::string_view first_tag(py::handle d) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
            const std::string_view key = ascii(k);
            if (one_of(key, kTags)) return key;
        }
        return std::string_view();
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

    py::object dict(py::handle d, bool hashed) {
        const std::string_view tag_view = first_tag(d);
        if (tag_view.empty()) {
            plain_dict(d);
            return py::object();
        }
        const std::string tag(tag_view);
        if (tag == "py/tuple" || tag == "py/set") {
            PyObject* items = get(d, tag.c_str());
            if (!only(d, {tag.c_str()}) || !is_list(items)) refuse(tag);
            if (tag == "py/set") {
                SharedHashes elements("elements of a set");
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i)
                    elements.add(value(PyList_GET_ITEM(items, i), true));
                elements.check();
                return py::object();
            }
            if (!hashed) {
                this->items(items);
                return py::object();
            }
            const Py_ssize_t n = PyList_GET_SIZE(items);
            py::tuple stand_in(n);
            bool hashable = true;
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::object item = value(PyList_GET_ITEM(items, i), true);
                if (!item) hashable = false;
                else PyTuple_SET_ITEM(stand_in.ptr(), i, item.release().ptr());
            }
            return hashable ? py::object(std::move(stand_in)) : py::object();
        }
        if (tag == "py/b64" || tag == "py/b85") {
            PyObject* text = get(d, tag.c_str());
            if (!only(d, {tag.c_str()}) || !is_text(text)) refuse(tag);
            return hashed ? py::reinterpret_borrow<py::object>(text) : py::object();  // bytes hash with the secret
        }
        if (tag == "py/id") {
            const Py_ssize_t index = reference(d);
            return hashed ? named(index) : py::object();
        }
        if (tag == "py/object") {
            const Py_ssize_t index = date(d);
            return hashed ? own(index) : py::object();
        }
        if (tag == "py/reduce") return reduce(d, hashed);
        PyObject* target = get(d, tag.c_str());
        refuse(tag, target);
    }

    // The stand-in of the object a py/id names; empty for a list or dict.
    py::object named(Py_ssize_t index) {
        if (kinds_[static_cast<size_t>(index)] == Kind::container) return py::object();
        auto scalar = scalars_.find(index);
        return scalar != scalars_.end() ? scalar->second : own(index);
    }

    // {"py/id": n}: n counts from 0 and names an object already begun.  Any
    // other number would reach the state as jsonpickle's placeholder.
    Py_ssize_t reference(py::handle d) {
        PyObject* n = get(d, "py/id");
        if (!only(d, {"py/id"}) || !is_int(n)) refuse("py/id");
        int overflow = 0;
        const long long index = PyLong_AsLongLongAndOverflow(n, &overflow);
        if (overflow || index < 0 || index >= static_cast<long long>(kinds_.size()))
            raise(PyExc_ValueError, "saved state refused: tag \"py/id\" names no earlier object (" +
                                        shown(steal(PyObject_Repr(n))) + ")");
        return static_cast<Py_ssize_t>(index);
    }

    // With keys=True jsonpickle restores the values of plain keys first, then
    // each "json://" key (jsonpickle text of its own) and its value; the walk
    // keeps that order so that references are counted as they will be made.
    void plain_dict(py::handle d) {
        begin(Kind::container);
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d.ptr(), &pos, &k, &v))
            if (!keys_ || !json_key(k)) value(v);
        if (!keys_) return;
        SharedHashes keys("keys of a dictionary");
        pos = 0;
        while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
            if (!json_key(k)) continue;
            const std::string_view text = ascii(k);
            py::object key = text.empty() ? py::object() : small_integer(text.substr(kJsonKey.size()));
            if (!key) {
                const py::object encoded =
                    steal(PyUnicode_Substring(k, static_cast<Py_ssize_t>(kJsonKey.size()), PyUnicode_GET_LENGTH(k)));
                const std::string what = "the key \"" + shown(k) + "\"";
                key = value(parse(backend_, encoded, what), true);
                if (!key)
                    raise(PyExc_ValueError,
                          "saved state refused: " + what + " decodes to a value that cannot key a dictionary");
            }
            keys.add(key);
            value(v);
        }
        keys.check();
    }

    // {"py/object": T, "__reduce__": [{"py/type": T}, ["<b64>", tzinfo?]]}
    // Answers the number of the object begun.
    Py_ssize_t date(py::handle d) {
        PyObject* name = get(d, "py/object");
        const std::string_view type_name = ascii(name);
        if (!one_of(type_name, kDateTypes)) refuse("py/object", name);
        PyObject* reduce = get(d, "__reduce__");
        if (!only(d, {"py/object", "__reduce__"}) || !is_list(reduce) || PyList_GET_SIZE(reduce) != 2)
            refuse("py/object", name);
        PyObject* type = PyList_GET_ITEM(reduce, 0);
        PyObject* args = PyList_GET_ITEM(reduce, 1);
        if (!type_ref(type, type_name)) refuse("py/object", name);
        const Py_ssize_t index = begin(Kind::other);  // the handler's placeholder, begun before the time zone
        const bool has_zone = type_name != "datetime.date";
        const Py_ssize_t n = is_list(args) ? PyList_GET_SIZE(args) : 0;
        if (n < 1 || n > (has_zone ? 2 : 1) || !is_text(PyList_GET_ITEM(args, 0))) refuse("py/object", name);
        date_fields(std::string(type_name), PyList_GET_ITEM(args, 0));
        if (n == 2) zone(PyList_GET_ITEM(args, 1), type_name);
        resolve(name, [&] {
            return zv::import("datetime", std::string(type_name.substr(std::string_view("datetime.").size())).c_str());
        });
        return index;
    }

    // A date's time zone: None, or a datetime.timezone made whole before the
    // date, which its type takes as it stands.
    void zone(PyObject* tz, std::string_view type_name) {
        const size_t first = kinds_.size();
        value(tz);
        bool is_zone = tz == Py_None;
        if (PyDict_Check(tz) && only(tz, {"py/reduce"}))
            is_zone = first < kinds_.size() && kinds_[first] == Kind::zone;
        if (PyDict_Check(tz) && only(tz, {"py/id"}))
            is_zone = kinds_[static_cast<size_t>(reference(tz))] == Kind::zone;
        if (!is_zone)
            raise(PyExc_ValueError, "saved state refused: the time zone of a \"" + std::string(type_name) +
                                        "\" is no \"datetime.timezone\"");
    }

    // The pickled fields of a date, datetime or time, base64 as jsonpickle
    // decodes them, holding a real day and time of day.
    static void date_fields(const std::string& type, PyObject* payload) {
        static zv::Lazy b64decode("base64", "b64decode");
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
    static bool type_ref(PyObject* o, std::string_view name) {
        if (!o || !PyDict_Check(o) || !only(o, {"py/type"})) return false;
        return ascii(get(o, "py/type")) == name;
    }

    // The tuple of arguments of a py/reduce: {"py/tuple": [...]}.
    static PyObject* arguments(PyObject* o) {
        if (!o || !PyDict_Check(o) || !only(o, {"py/tuple"})) return nullptr;
        PyObject* items = get(o, "py/tuple");
        return is_list(items) ? items : nullptr;
    }

    // Checks a py/reduce; with `hashed`, answers its stand-in.
    py::object reduce(py::handle d, bool hashed) {
        PyObject* parts = get(d, "py/reduce");
        if (!only(d, {"py/reduce"}) || !is_list(parts) || PyList_GET_SIZE(parts) < 2) refuse("py/reduce");
        PyObject* target = PyList_GET_ITEM(parts, 0);
        if (!target || !PyDict_Check(target)) refuse("py/reduce");
        const Py_ssize_t index = begin(Kind::other);
        PyObject* type = only(target, {"py/type"}) ? get(target, "py/type") : nullptr;
        PyObject* function = only(target, {"py/function"}) ? get(target, "py/function") : nullptr;
        if (is_text(function)) {
            if (!one_of(ascii(function), kScalarFunctions)) refuse("py/function", function);
            py::object made = scalar(parts);
            scalars_.emplace(index, made);
            return hashed ? made : py::object();
        }
        if (!is_text(type)) {
            const std::string_view tag = first_tag(target);
            refuse(tag.empty() ? std::string_view("py/reduce") : tag,
                   tag.empty() ? nullptr : get(target, std::string(tag).c_str()));
        }
        const std::string_view name = ascii(type);
        if (name == "numpy.dtype") {
            dtypes_.emplace(index, dtype(parts));
            resolve(type, [] { return zv::import("numpy", "dtype"); });
            return hashed ? own(index) : py::object();
        }
        PyObject* args = PyList_GET_SIZE(parts) == 2 ? arguments(PyList_GET_ITEM(parts, 1)) : nullptr;
        if (one_of(name, kReduceTypes)) {
            if (!args) refuse("py/reduce", type);
            items(args);
            if (name == "datetime.timezone") kinds_[static_cast<size_t>(index)] = Kind::zone;
            resolve(type, [&] { return reduce_type(name); });
            return hashed ? own(index) : py::object();
        }
        py::object cls = const_enum(type);
        if (!cls) refuse("py/type", type);
        // A member is looked up by its value alone: with more arguments the
        // enumeration's call would make a new class.
        if (!args) refuse("py/reduce", type);
        if (PyList_GET_SIZE(args) != 1) refuse("py/type", type);
        member(cls, type, PyList_GET_ITEM(args, 0));
        return hashed ? own(index) : py::object();
    }

    // The value of a member of the enumeration `cls`: text or an integer,
    // written as plain JSON, that names one of its members.
    static void member(py::handle cls, PyObject* name, PyObject* v) {
        const bool plain = PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || v == Py_None;
        if (plain)
            if (PyObject* made = PyObject_CallOneArg(cls.ptr(), v)) {
                Py_DECREF(made);
                return;
            }
        if (plain) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
            PyErr_Clear();
        }
        const std::string what = plain ? shown(steal(PyObject_Repr(v))) : std::string("of type ") + Py_TYPE(v)->tp_name;
        raise(PyExc_ValueError, "saved state refused: \"" + shown(name) + "\" has no member of value " + what);
    }

    // datetime.timedelta or datetime.timezone, made through checked_type.
    static py::object reduce_type(std::string_view name) {
        static zv::Lazy timedelta(
            [] { return checked_type("datetime.timedelta", zv::import("datetime", "timedelta")); });
        static zv::Lazy timezone([] { return checked_type("datetime.timezone", zv::import("datetime", "timezone")); });
        return name == "datetime.timedelta" ? *timedelta : *timezone;
    }

    // A concrete enumeration of zenvora.const, "zenvora.const.NAME": a
    // subclass of CustomEnum with members (never the base, which would make
    // a new class); empty for any other name.  Each name is looked up once.
    py::object const_enum(PyObject* type) {
        if (PyObject* known = PyDict_GetItemWithError(enums_.ptr(), type))
            return py::reinterpret_borrow<py::object>(known);
        if (PyErr_Occurred()) throw_error();
        static constexpr std::string_view prefix = "zenvora.const.";
        const std::string_view name = ascii(type);
        if (name.compare(0, prefix.size(), prefix) != 0) return py::object();
        const std::string attr(name.substr(prefix.size()));
        if (attr.empty() || attr.find('.') != std::string::npos) return py::object();
        py::object module = zv::import("zenvora.const");
        PyObject* cls = PyObject_GetAttrString(module.ptr(), attr.c_str());
        if (!cls) {
            PyErr_Clear();
            return py::object();
        }
        py::object owned = steal(cls);
        py::object base = module.attr("CustomEnum");
        if (!PyType_Check(cls) || cls == base.ptr()) return py::object();
        const int sub = PyObject_IsSubclass(cls, base.ptr());
        if (sub < 0) throw_error();
        if (sub != 1 || py::len(owned.attr("__members__")) == 0) return py::object();
        if (PyDict_SetItem(enums_.ptr(), type, cls) < 0) throw_error();
        resolve(type, [&] { return owned; });
        return owned;
    }

    // [{"py/type": "numpy.dtype"}, {"py/tuple": [code, false, true]},
    //  {"py/tuple": [3, order, null, null, null, -1, -1, 0]}]
    // Answers the dtype as jsonpickle makes it: numpy.dtype(code, False,
    // True) given the state, whose byte order decides how a scalar's bytes
    // are read.
    static Dtype dtype(PyObject* parts) {
        auto refuse_dtype = [] { refuse("py/type", py::str("numpy.dtype")); };
        if (PyList_GET_SIZE(parts) != 3) refuse_dtype();
        PyObject* args = arguments(PyList_GET_ITEM(parts, 1));
        PyObject* state = arguments(PyList_GET_ITEM(parts, 2));
        if (!args || !state || PyList_GET_SIZE(args) != 3 || PyList_GET_SIZE(state) != 8) refuse_dtype();
        PyObject* code = PyList_GET_ITEM(args, 0);
        if (!one_of(ascii(code), kScalarDtypes) || PyList_GET_ITEM(args, 1) != Py_False ||
            PyList_GET_ITEM(args, 2) != Py_True)
            refuse_dtype();
        static zv::Lazy numpy_dtype("numpy", "dtype");
        py::object fresh = (*numpy_dtype)(py::handle(code), false, true);
        if (!dtype_state::fresh_like(fresh, state)) refuse_dtype();
        PyObject* checked = PyList_AsTuple(state);
        if (!checked) throw_error();
        fresh.attr("__setstate__")(steal(checked));
        const Py_ssize_t itemsize = fresh.attr("itemsize").cast<Py_ssize_t>();
        return {std::move(fresh), itemsize};
    }

    // [{"py/function": scalar}, {"py/tuple": [dtype or {"py/id": n}, {"py/b64": "..."}]}]
    // Answers NumPy's own scalar, made as jsonpickle will make it: its hash is
    // the number's (and a long double or complex number's can be steered
    // into one hash as any number's).
    py::object scalar(PyObject* parts) {
        static zv::Lazy make(scalar_function);
        PyObject* function = PyDict_GetItemString(PyList_GET_ITEM(parts, 0), "py/function");
        PyObject* args = PyList_GET_SIZE(parts) == 2 ? arguments(PyList_GET_ITEM(parts, 1)) : nullptr;
        if (!args || PyList_GET_SIZE(args) != 2) refuse("py/function", function);
        PyObject* type = PyList_GET_ITEM(args, 0);
        PyObject* data = PyList_GET_ITEM(args, 1);
        if (!PyDict_Check(type) || !PyDict_Check(data)) refuse("py/function", function);
        Dtype made_type;
        if (get(type, "py/reduce")) {
            PyObject* inner = get(type, "py/reduce");
            if (!only(type, {"py/reduce"}) || !is_list(inner) || PyList_GET_SIZE(inner) < 1 ||
                !type_ref(PyList_GET_ITEM(inner, 0), "numpy.dtype"))
                refuse("py/function", function);
            const Py_ssize_t index = begin(Kind::other);
            made_type = dtype(inner);
            dtypes_.emplace(index, made_type);
            resolve(get(PyList_GET_ITEM(inner, 0), "py/type"), [] { return zv::import("numpy", "dtype"); });
        } else if (only(type, {"py/id"})) {
            auto found = dtypes_.find(reference(type));
            if (found == dtypes_.end()) refuse("py/function", function);  // names no dtype
            made_type = found->second;
        } else {
            refuse("py/function", function);
        }
        const bool b64 = only(data, {"py/b64"}) && is_text(get(data, "py/b64"));
        if (!b64 && !(only(data, {"py/b85"}) && is_text(get(data, "py/b85")))) refuse("py/function", function);
        const py::object raw = payload(get(data, b64 ? "py/b64" : "py/b85"), b64);
        const Py_ssize_t size = PyBytes_Size(raw.ptr());
        if (size < 0) throw_error();
        // NumPy would read the bytes it needs and ignore the rest, or fail
        if (size != made_type.itemsize)
            raise(PyExc_ValueError, "saved state refused: a \"" + py::str(made_type.type).cast<std::string>() +
                                        "\" scalar holds " + std::to_string(size) + " bytes, not " +
                                        std::to_string(made_type.itemsize));
        PyObject* made = PyObject_CallFunctionObjArgs(make.ptr(), made_type.type.ptr(), raw.ptr(), nullptr);
        if (!made) throw_error();
        resolve(function, [] { return *make; });
        return steal(made);
    }

    // The bytes of a scalar's payload text, decoded as jsonpickle decodes
    // them (b'' when they are no such text).
    static py::object payload(PyObject* text, bool b64) {
        static zv::Lazy b64decode("jsonpickle.util", "b64decode");
        static zv::Lazy b85decode("jsonpickle.util", "b85decode");
        PyObject* utf8 = PyUnicode_AsUTF8String(text);
        if (!utf8) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_error();
            PyErr_Clear();
            return py::bytes();
        }
        const py::object encoded = steal(utf8);
        return b64 ? (*b64decode)(encoded) : (*b85decode)(encoded);
    }

    // NumPy's scalar constructor, whichever of its module names this NumPy has.
    static py::object scalar_function() {
        try {
            return zv::import("numpy._core.multiarray", "scalar");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            return zv::import("numpy.core.multiarray", "scalar");
        }
    }
};

}  // namespace detail

// Refuses a field of a decoded state that holds another kind of value than
// its object keeps there: `kind` says what it must be ("a date").
[[noreturn]] inline void refuse_field(const char* key, py::handle value, const char* kind) {
    raise(PyExc_ValueError, std::string("saved state refused: \"") + key + "\" holds " +
                                Py_TYPE(value.ptr())->tp_name + ", not " + kind);
}

// The field `key` of a decoded state that is a dictionary; a KeyError naming
// it when the state has none.
inline py::object field(py::handle state, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(state.ptr(), key.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw_error();
        raise(PyExc_KeyError, "saved state refused: it has no \"" + detail::shown(key) + "\"");
    }
    return py::reinterpret_borrow<py::object>(found);
}

// Refuses a decoded state that is no dictionary with `error`, the type of
// error that reading it as one raises.
inline void require_dict(py::handle state, py::handle error) {
    if (!PyDict_Check(state.ptr()))
        raise(error, std::string("saved state refused: it holds ") + Py_TYPE(state.ptr())->tp_name +
                         ", not a dictionary");
}

// state.decode("utf-8"): the text of a state's bytes.  Bytes that are no
// UTF-8 raise the codec's UnicodeDecodeError, its reason saying that the
// saved state is refused for it; an object without `decode` raises the
// interpreter's AttributeError, as it stands.
inline py::object utf8_text(py::handle state) {
    static py::handle decode = zv::intern("decode");
    static py::handle utf_8 = zv::intern("utf-8");
    return zv::try_except(
        [&] { return zv::get_attr(state, decode)(utf_8); }, PyExc_UnicodeDecodeError, [&](py::handle e) -> py::object {
            const std::string reason = detail::message_text(e.attr("reason"));
            py::object made = py::handle(PyExc_UnicodeDecodeError)(
                e.attr("encoding"), e.attr("object"), e.attr("start"), e.attr("end"),
                reason + " (saved state refused: not UTF-8 text)");
            detail::raise_from(std::move(made), e);
        });
}

namespace detail {

// jsonpickle's Unpickler with three of its steps made linear in the state's
// size, each answering as the library's own does for every state the check
// lets through:
//   _restore_tags        chooses how a JSON value is restored.  The
//                        library's tests each value it restores with
//                        `tags.RESERVED <= set(value)`, and answers for a
//                        list by its type alone; the set of a list of
//                        distinct numbers of one hash fills in time quadratic
//                        in their number.  A list is asked about as an empty
//                        one; a dict or text as it stands (text keys and
//                        characters hash with the process's secret).
//   _refname             files each object it begins under its path, the
//                        dict keys above it joined afresh each time ("/a/b"):
//                        a cost of the path's length per object, which one
//                        long key multiplies by the number of objects under
//                        it.  Those names served the "py/ref" of old
//                        versions: this version never reads them back and
//                        writes py/id (an object's number) for a repeated
//                        object, and the check refuses py/ref.  So every
//                        object is filed under one name.
//   _restore_pickled_key a "json://" key that is an integer's text is that
//                        int, without a decoder of its own (an int makes no
//                        object that a py/id counts); any other key as the
//                        library restores it.
// These are private methods of jsonpickle 4.1.4's Unpickler, the version
// pinned: `_restore` calls `self._restore_tags(obj)` for each str, list and
// dict, `_mkref` calls `self._refname()`, and `_restore_dict` calls
// `self._restore_pickled_key(k)` for each "json://" key.
inline py::object make_state_unpickler() {
    py::object base = zv::import("jsonpickle", "Unpickler");
    py::dict ns;
    ns["__module__"] = py::str("zenvora");
    ns["_restore_tags"] = zv::function(
        {"StateUnpickler._restore_tags", "zenvora"}, {zv::arg("self"), zv::arg("obj")},
        zv::Body({base.attr("_restore_tags")}, [](const zv::Call& c) {
            if (PyList_CheckExact(c[1].ptr())) return c.capture(0)(c[0], py::list());
            return c.capture(0)(c[0], c[1]);
        }));
    ns["_refname"] = zv::function({"StateUnpickler._refname", "zenvora"}, {zv::arg("self")}, [](const zv::Call&) {
        return py::reinterpret_borrow<py::object>(zv::intern("/"));
    });
    ns["_restore_pickled_key"] = zv::function(
        {"StateUnpickler._restore_pickled_key", "zenvora"}, {zv::arg("self"), zv::arg("key")},
        zv::Body({base.attr("_restore_pickled_key")}, [](const zv::Call& c) {
            PyObject* key = c[1].ptr();
            const std::string_view text = PyUnicode_CheckExact(key) ? ascii(key) : std::string_view();
            if (!text.empty() && json_key(key))
                if (py::object number = small_integer(text.substr(kJsonKey.size()))) return number;
            return c.capture(0)(c[0], c[1]);
        }));
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))("StateUnpickler",
                                                                                          py::make_tuple(base), ns);
}

inline py::object state_unpickler() {
    static zv::Lazy cls(make_state_unpickler);
    return *cls;
}

}  // namespace detail

// jsonpickle.decode(text, keys=keys), refusing every tag that would import or
// call something other than the constructors listed above; built by the
// Unpickler of detail::state_unpickler.  A state nested deeper than the
// decoder, the check or the Unpickler go raises RecursionError, saying so.
inline py::object decode(py::handle jsonpickle, py::handle text, bool keys) {
    return zv::try_except(
        [&] {
            py::object backend = jsonpickle.attr("json");
            py::object data = detail::parse(backend, text, "its text");
            detail::Checker checker(backend, keys);
            checker.value(data);
            return detail::state_unpickler()(py::arg("keys") = keys)
                .attr("restore")(data, py::arg("classes") = checker.names());
        },
        PyExc_RecursionError,
        [&](py::handle e) -> py::object {
            detail::raise_from(py::handle(PyExc_RecursionError)("saved state refused: nested too deeply to be read (" +
                                                                detail::message_text(e) + ")"),
                               e);
        });
}

}  // namespace safe_state
