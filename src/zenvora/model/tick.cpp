// zenvora.model.tick: the read-only view of one market tick.
#include "zv/fields.hpp"
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;
using zv::steal;

// The 31 fields, each read from the tick mapping under its own name.
constexpr const char* kFields[] = {
    "open", "last", "high", "low", "prev_close", "volume", "total_turnover", "open_interest", "prev_settlement",
    "b1", "b2", "b3", "b4", "b5", "b1_v", "b2_v", "b3_v", "b4_v", "b5_v",
    "a1", "a2", "a3", "a4", "a5", "a1_v", "a2_v", "a3_v", "a4_v", "a5_v",
    "limit_up", "limit_down",
};
// Keeps the stated count honest when names are added or removed; each name becomes one property in
// the module body.
static_assert(sizeof(kFields) / sizeof(kFields[0]) == 31, "31 tick fields");

// Filled with the module's __dict__ at load time, and tick_datetime looks the converter up there
// on every call.
zv::Global module_globals;

// Every field getter and datetime read goes through this, so the tick data is whatever mapping was
// passed to __init__.
py::object tick_mapping(py::handle self) {
    static PyObject* key = zv::intern("_tick").ptr();
    return zv::own_attr(self, key);
}

py::object tick_init(const zv::Call& c) {
    static PyObject* id_name = zv::intern("_order_book_id").ptr();
    static PyObject* tick_name = zv::intern("_tick").ptr();
    // Both arguments are stored as given, c[1] as the order book id and c[2] as the tick mapping,
    // with no check of the mapping's keys.
    if (PyObject_SetAttr(c[0].ptr(), id_name, c[1].ptr()) < 0) zv::throw_error();
    if (PyObject_SetAttr(c[0].ptr(), tick_name, c[2].ptr()) < 0) zv::throw_error();
    return py::none();
}

py::object tick_order_book_id(py::handle self) {
    static PyObject* key = zv::intern("_order_book_id").ptr();
    return zv::own_attr(self, key);
}

py::object tick_datetime(py::handle self) {
    static PyObject* name = zv::intern("convert_date_time_ms_int_to_datetime").ptr();
    static PyObject* date_key = zv::intern("date").ptr();
    static PyObject* time_key = zv::intern("time").ptr();
    py::object tick = tick_mapping(self);
    // Both keys must exist in the mapping: a missing one raises from the mapping's own __getitem__
    // before the converter is looked up.
    py::object date = steal(PyObject_GetItem(tick.ptr(), date_key));
    py::object time = steal(PyObject_GetItem(tick.ptr(), time_key));
    // Looked up at call time, so rebinding the module-level name changes which converter is used.
    // A removed name gives the same NameError that plain Python would.
    PyObject* convert = PyDict_GetItemWithError(module_globals.ptr(), name);
    if (!convert) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_NameError, "name 'convert_date_time_ms_int_to_datetime' is not defined");
        zv::throw_error();
    }
    // Called as convert(date, time), with both values exactly as the mapping holds them.
    PyObject* args[] = {date.ptr(), time.ptr()};
    return steal(PyObject_Vectorcall(convert, args, 2, nullptr));
}

zv::Getter field_getter(const char* field) {
    PyObject* key = zv::intern(field).ptr();
    // Each field's key is interned once, when the class is built. For example, tick.b1 returns
    // tick_mapping['b1'], and a key the mapping lacks raises the mapping's own error.
    return [key](py::handle self) { return steal(PyObject_GetItem(tick_mapping(self).ptr(), key)); };
}

// "Tick(name: value, ...)" over the public attributes in dir() order.
py::object tick_repr(const zv::Call& c) {
    static PyObject* item_format = zv::intern("{0}: {1}").ptr();
    static PyObject* separator = zv::intern(", ").ptr();
    static PyObject* underscore = zv::intern("_").ptr();
    py::handle self = c[0];
    // dir() returns the names sorted, so the fields appear alphabetically (a1, a1_v, a2, ...)
    // rather than in kFields order.
    py::object names = steal(PyObject_Dir(self.ptr()));
    py::list pieces;
    for (py::handle name : names) {
        // Tailmatch with direction -1 tests the prefix, so any name starting with '_' is hidden. A
        // non-str name, which a custom __dir__ could return, is tested with its own startswith.
        int hidden = PyUnicode_Check(name.ptr())
                         ? static_cast<int>(PyUnicode_Tailmatch(name.ptr(), underscore, 0, 1, -1))
                         : PyObject_IsTrue(py::handle(name).attr("startswith")(underscore).ptr());
        if (hidden < 0) zv::throw_error();
        if (hidden) continue;
        // Every public name is read through getattr, so if the tick mapping lacks any field key,
        // the whole repr raises.
        py::object value = steal(PyObject_GetAttr(self.ptr(), name.ptr()));
        pieces.append(py::reinterpret_borrow<py::str>(item_format).attr("format")(name, value));
    }
    py::object body = steal(PyUnicode_Join(separator, pieces.ptr()));
    return steal(PyUnicode_FromFormat("Tick(%U)", body.ptr()));
}

// t['last'] is the same as t.last, and any attribute name works as a key, including order_book_id
// and datetime. A non-str key makes getattr raise TypeError.
py::object tick_getitem(const zv::Call& c) { return steal(PyObject_GetAttr(c[0].ptr(), c[1].ptr())); }

}  // namespace

PYBIND11_MODULE(tick, m) {
    zv::init();
    module_globals = py::reinterpret_borrow<py::object>(m.attr("__dict__"));
    m.attr("convert_date_time_ms_int_to_datetime") =
        zv::import("zenvora.utils.time_convert", "convert_date_time_ms_int_to_datetime");

    zv::ClassBuilder tick(m, "Tick");
    tick.def("__init__", {zv::arg("self"), zv::arg("order_book_id"), zv::arg("tick")}, tick_init)
        .property("order_book_id", tick_order_book_id)
        .property("datetime", tick_datetime);
    for (const char* field : kFields) tick.property(field, field_getter(field));
    tick.def("__repr__", {zv::arg("self")}, tick_repr).def("__getitem__", {zv::arg("self"), zv::arg("key")}, tick_getitem);
    tick.build();
}
