// zenvora.utils.zv_json: JSON text in which date-times, dates and enumeration
// members survive as small tagged objects.
#include "dates/civil.hpp"
#include "zv/zv.hpp"

#include <datetime.h>

#include <cstdio>

namespace {

namespace py = pybind11;

// Wraps simplejson so that datetime, date and zenvora.const.CustomEnum values round-trip through
// JSON text as small dicts of the form {tag: True, "as_str": text}. convert_dict_to_json passes
// custom_encode to dumps as its default, and convert_json_to_dict passes custom_decode to loads as
// its object_hook. Exact datetime and date objects are formatted and parsed directly here, while
// subclasses and texts of any other shape go through strftime or strptime. The module init fills
// the shared Module state, including the encode and decode callables, before any of these
// functions can run.
constexpr const char* kDatetimeTag = "__datetime__";
constexpr const char* kDateTag = "__date__";
constexpr const char* kEnumTag = "__enum__";
constexpr const char* kText = "as_str";
constexpr const char* kDatetimeFormat = "%Y%m%dT%H:%M:%S.%f";
constexpr const char* kDateFormat = "%Y%m%d";

// References that the encode and decode paths read. All are filled once by PYBIND11_MODULE and are
// empty before it runs.
struct Module {
    zv::Global json;         // simplejson
    zv::Global datetime_cls; // datetime.datetime
    zv::Global const_mod;    // zenvora.const
    zv::Global custom_enum;  // zenvora.const.CustomEnum
    zv::Global encode;       // custom_encode
    zv::Global decode;       // custom_decode
};

Module& module_state() {
    // Heap-allocated and never deleted, so no zv::Global destructor runs at process exit.
    static Module* state = new Module();  // lives for the process
    return *state;
}

// ---------------------------------------------------------------------------
// Writing. Fields of exact datetime and date objects are formatted here so
// that the year always has four digits.

py::dict tagged(const char* tag, py::handle text) {
    py::dict out;
    out[tag] = py::bool_(true);
    out[kText] = text;
    return out;
}

py::dict tagged(const char* tag, const char* text) { return tagged(tag, py::str(text)); }

// A subclass of datetime or date formats itself: its own strftime decides,
// and one that represents no time (as pandas' NaT) raises instead of writing
// a made-up date.
py::dict tagged_by_strftime(py::handle obj, const char* tag, const char* format) {
    static auto k_strftime = zv::intern("strftime");
    return tagged(tag, obj.attr(k_strftime)(format));
}

py::object custom_encode(const zv::Call& c) {
    py::handle obj = c[0];
    char text[64];  // wide enough for any int field
    // Exact checks come before PyDateTime_Check and PyDate_Check. A datetime also passes
    // PyDate_Check, so testing dates first would write datetimes with only the date tag.
    if (PyDateTime_CheckExact(obj.ptr())) {
        // Zero padding keeps the layout fixed: year 5 becomes "0005" and microsecond 42 becomes
        // "000042". A four-digit year therefore always gives the 24-character text that
        // fast_datetime expects.
        std::snprintf(text, sizeof text, "%04d%02d%02dT%02d:%02d:%02d.%06d", PyDateTime_GET_YEAR(obj.ptr()),
                      PyDateTime_GET_MONTH(obj.ptr()), PyDateTime_GET_DAY(obj.ptr()),
                      PyDateTime_DATE_GET_HOUR(obj.ptr()), PyDateTime_DATE_GET_MINUTE(obj.ptr()),
                      PyDateTime_DATE_GET_SECOND(obj.ptr()), PyDateTime_DATE_GET_MICROSECOND(obj.ptr()));
        return tagged(kDatetimeTag, text);
    }
    if (PyDateTime_Check(obj.ptr())) return tagged_by_strftime(obj, kDatetimeTag, kDatetimeFormat);
    if (PyDate_CheckExact(obj.ptr())) {
        std::snprintf(text, sizeof text, "%04d%02d%02d", PyDateTime_GET_YEAR(obj.ptr()),
                      PyDateTime_GET_MONTH(obj.ptr()), PyDateTime_GET_DAY(obj.ptr()));
        return tagged(kDateTag, text);
    }
    if (PyDate_Check(obj.ptr())) return tagged_by_strftime(obj, kDateTag, kDateFormat);
    // A negative result means the isinstance check itself failed, and that failure is propagated.
    int is_enum = PyObject_IsInstance(obj.ptr(), module_state().custom_enum.ptr());
    if (is_enum < 0) zv::throw_error();
    if (is_enum) {
        py::dict out;
        out[kEnumTag] = py::bool_(true);
        // str(obj) is what read_enum later splits on ".". Decoding succeeds only if this text has
        // exactly one dot and both names resolve on zenvora.const.
        out[kText] = py::str(obj);
        return out;
    }
    // Raising TypeError from default makes dumps fail for any type it cannot otherwise serialize.
    py::object message = py::str("Unserializable object {} of type {}").format(obj, py::type::handle_of(obj));
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Reading. Texts of the exact written shape are parsed here; anything else
// goes to strptime, which accepts its looser forms and words its own errors.

bool read_digits(const char* s, int n, int& out) {
    // Accepts exactly n ASCII digits, with no sign or space. For example, "0042" gives 42. The n
    // used here is at most 6, so out cannot overflow.
    out = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// YYYYMMDD into y, m, d; false unless the text is exactly that and a real day.
bool parse_date(const char* s, int& y, int& m, int& d) {
    // The && chain stops at the first failure, but it still reads up to 8 characters. Callers
    // check the length before calling it.
    return read_digits(s, 4, y) && read_digits(s + 4, 2, m) && read_digits(s + 6, 2, d) && zv::dates::valid_date(y, m, d);
}

// The characters of an exact, all-ASCII str, or null: other texts are left
// to strptime.
const char* ascii_text(py::handle text, Py_ssize_t& size) {
    // An exact str that is all ASCII is stored one byte per character, so its data can be read as
    // chars. Subclasses and non-ASCII text return null and fall back to strptime.
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return nullptr;
    size = PyUnicode_GET_LENGTH(text.ptr());
    return reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr()));
}

py::object fast_datetime(py::handle text) {
    Py_ssize_t size = 0;
    const char* s = ascii_text(text, size);
    // An empty object is falsy, and custom_decode treats it as "not handled here".
    if (!s) return {};
    int y, mo, d, h, mi, sec, us;
    // Layout: date in 0–7, 'T' at 8, hour 9–10, ':' at 11, minute 12–13, ':' at 14, second 15–16,
    // '.' at 17, microseconds 18–23.
    if (size != 24 || !parse_date(s, y, mo, d) || s[8] != 'T' || s[11] != ':' || s[14] != ':' || s[17] != '.')
        return {};
    // Any text that fails a check is returned unparsed, and strptime then decides whether it is
    // valid and reports its own error.
    if (!read_digits(s + 9, 2, h) || !read_digits(s + 12, 2, mi) || !read_digits(s + 15, 2, sec) ||
        !read_digits(s + 18, 6, us) || h > 23 || mi > 59 || sec > 59)
        return {};
    PyObject* value = PyDateTime_FromDateAndTime(y, mo, d, h, mi, sec, us);
    if (!value) zv::throw_error();
    return py::reinterpret_steal<py::object>(value);
}

py::object fast_date(py::handle text) {
    Py_ssize_t size = 0;
    const char* s = ascii_text(text, size);
    if (!s) return {};
    int y, m, d;
    if (size != 8 || !parse_date(s, y, m, d)) return {};
    PyObject* value = PyDate_FromDate(y, m, d);
    if (!value) zv::throw_error();
    return py::reinterpret_steal<py::object>(value);
}

py::object strptime(py::handle text, const char* format) {
    static auto k_strptime = zv::intern("strptime");
    return module_state().datetime_cls.get().attr(k_strptime)(text, format);
}

bool has(py::handle obj, const char* key) {
    int r = PySequence_Contains(obj.ptr(), py::str(key).ptr());
    if (r < 0) zv::throw_error();
    return r == 1;
}

py::object text_of(py::handle obj) { return obj[py::str(kText)]; }

py::object read_enum(py::handle text) {
    static auto k_split = zv::intern("split");
    // The error messages match the ones tuple unpacking would give. For example, "A.B.C" splits
    // into 3 parts and raises "too many values".
    py::object parts = text.attr(k_split)(".");
    py::list names = py::reinterpret_steal<py::list>(PySequence_List(parts.ptr()));
    if (!names) zv::throw_error();
    size_t n = names.size();
    if (n < 2) zv::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    if (n > 2) zv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    // The first name is looked up on zenvora.const, then the second name on that result. A missing
    // name raises AttributeError from getattr.
    return module_state().const_mod.get().attr(names[0]).attr(names[1]);
}

py::object custom_decode(const zv::Call& c) {
    py::handle obj = c[0];
    // Only the presence of a tag key is checked, not its value. If a dict has several tags, the
    // datetime tag wins, then the date tag, then the enum tag. Dicts with no tag are returned
    // unchanged.
    if (has(obj, kDatetimeTag)) {
        py::object text = text_of(obj);
        py::object value = fast_datetime(text);
        return value ? value : strptime(text, kDatetimeFormat);
    }
    if (has(obj, kDateTag)) {
        static auto k_date = zv::intern("date");
        py::object text = text_of(obj);
        py::object value = fast_date(text);
        // strptime yields a datetime, and .date() reduces it to the date that was written.
        return value ? value : strptime(text, kDateFormat).attr(k_date)();
    }
    if (has(obj, kEnumTag)) return read_enum(text_of(obj));
    return py::reinterpret_borrow<py::object>(obj);
}

py::object convert_dict_to_json(const zv::Call& c) {
    static auto k_dumps = zv::intern("dumps");
    const Module& s = module_state();
    // Every call passes the stored custom_encode as the default.
    return s.json.get().attr(k_dumps)(c[0], py::arg("default") = *s.encode);
}

py::object convert_json_to_dict(const zv::Call& c) {
    static auto k_loads = zv::intern("loads");
    const Module& s = module_state();
    return s.json.get().attr(k_loads)(c[0], py::arg("object_hook") = *s.decode);
}

}  // namespace

PYBIND11_MODULE(zv_json, m) {
    zv::init();
    // The datetime C API must be imported before custom_encode or the fast parsers use any
    // PyDateTime or PyDate macro.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) zv::throw_error();
    Module& s = module_state();

    py::object json = zv::import("simplejson");
    py::object datetime = zv::import("datetime");
    py::object const_mod = zv::import("zenvora.const");
    m.attr("json") = json;
    m.attr("datetime") = datetime;
    m.attr("const") = const_mod;
    s.json = json;
    s.datetime_cls = datetime.attr("datetime");
    s.const_mod = const_mod;
    s.custom_enum = const_mod.attr("CustomEnum");

    zv::def(m, "convert_dict_to_json", {zv::arg("dict_obj")}, convert_dict_to_json);
    zv::def(m, "convert_json_to_dict", {zv::arg("json_str")}, convert_json_to_dict);
    // Keeping the registered callables in module state lets the convert functions pass them as
    // default and object_hook.
    s.encode = zv::def(m, "custom_encode", {zv::arg("obj")}, custom_encode);
    s.decode = zv::def(m, "custom_decode", {zv::arg("obj")}, custom_decode);
}
