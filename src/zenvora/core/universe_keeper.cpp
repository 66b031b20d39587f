// zenvora.core.universe_keeper: the set of instruments the strategy follows.
//
// The keeper holds its members in the instance field `_set`, announces every
// change with POST_UNIVERSE_CHANGED on the current environment's event bus
// and drops de-listed instruments after each trading day.  Module names are
// looked up at call time, as module code would.
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Small helpers over the C API

using zv::steal;

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) zv::throw_error();
    return r != 0;
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) zv::throw_error();
    return r != 0;
}

// The module namespace; filled by the module init.
zv::ModuleGlobals global;

py::object current_environment() {
    return steal(PyObject_CallMethodNoArgs(global("Environment").ptr(), zv::intern("get_instance").ptr()));
}

py::object event_type(const char* name) { return zv::get_attr(global("EVENT"), name); }

// Publishes POST_UNIVERSE_CHANGED carrying the keeper's own set object.
void publish_change(py::handle env, py::handle self) {
    py::object members = zv::get_attr(self, "_set");
    py::object event = global("Event")(event_type("POST_UNIVERSE_CHANGED"), py::arg("universe") = members);
    zv::get_attr(zv::get_attr(env, "event_bus"), "publish_event")(event);
}

// ---------------------------------------------------------------------------
// UniverseKeeper

py::object keeper_init(const zv::Call& c) {
    py::handle self = c[0];
    zv::set_attr(self, "_set", steal(PySet_New(nullptr)));
    py::object bus = zv::get_attr(current_environment(), "event_bus");
    zv::get_attr(bus, "prepend_listener")(event_type("AFTER_TRADING"), zv::get_attr(self, "_clear_de_listed"));
    return py::none();
}

py::object get_state(const zv::Call& c) {
    py::object members = steal(PySequence_List(zv::get_attr(c[0], "_set").ptr()));
    if (PyList_Sort(members.ptr()) < 0) zv::throw_error();
    py::object text = zv::get_attr(global("json"), "dumps")(members);
    return steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
}

py::object set_state(const zv::Call& c) {
    py::object text = zv::get_attr(c[1], "decode")("utf-8");
    py::object members = zv::get_attr(global("json"), "loads")(text);
    zv::get_attr(c[0], "update")(members);
    return py::none();
}

py::object update(const zv::Call& c) {
    py::handle self = c[0];
    py::object universe = py::reinterpret_borrow<py::object>(c[1]);
    // One id, or one instrument taken by its id, is a universe of one.
    if (is_instance(universe, zv::get_attr(global("six"), "string_types")))
        universe = py::make_tuple(universe);
    else if (is_instance(universe, global("Instrument")))
        universe = py::make_tuple(zv::get_attr(universe, "order_book_id"));

    py::object members = steal(PySet_New(universe.ptr()));
    if (!compare(members, zv::get_attr(self, "_set"), Py_NE)) return py::none();
    zv::set_attr(self, "_set", members);
    publish_change(current_environment(), self);
    return py::none();
}

py::object get_members(const zv::Call& c) {
    py::object members = zv::get_attr(c[0], "_set");
    if (PySet_CheckExact(members.ptr())) return steal(PySet_New(members.ptr()));
    return zv::get_attr(global("copy"), "copy")(members);
}

// After each trading day: drops the members whose de-listing day has come.
// A member the data proxy does not know has no date to compare and stays.
py::object clear_de_listed(const zv::Call& c) {
    py::handle self = c[0];
    py::object env = current_environment();
    // A snapshot of the members: the look-ups run outside code.
    py::object members = steal(PySequence_List(zv::get_attr(self, "_set").ptr()));
    py::object dropped = steal(PySet_New(nullptr));
    for (py::handle member : members) {
        py::object instrument = zv::get_attr(zv::get_attr(env, "data_gateway"), "instruments")(member);
        if (instrument.is_none()) continue;
        if (compare(zv::get_attr(instrument, "de_listed_date"), zv::get_attr(env, "trading_dt"), Py_LE))
            if (PySet_Add(dropped.ptr(), member.ptr()) < 0) zv::throw_error();
    }
    if (PySet_GET_SIZE(dropped.ptr()) == 0) return py::none();

    // In place: listeners holding the set see the members leave.
    zv::set_attr(self, "_set", steal(PyNumber_InPlaceSubtract(zv::get_attr(self, "_set").ptr(), dropped.ptr())));
    publish_change(env, self);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(universe_keeper, m) {
    zv::init();
    global.bind(m);
    zv::import_module(m, "six");
    zv::import_module(m, "json");
    zv::import_module(m, "copy");
    zv::from_import(m, "zenvora.events", {"EVENT", "Event"});
    zv::from_import(m, "zenvora.environment", {"Environment"});
    zv::from_import(m, "zenvora.model.instrument", {"Instrument"});

    zv::ClassBuilder cls(m, "UniverseKeeper");
    cls.def("__init__", {zv::arg("self")}, keeper_init);
    cls.def("get_state", {zv::arg("self")}, get_state);
    cls.def("set_state", {zv::arg("self"), zv::arg("state")}, set_state);
    cls.def("update", {zv::arg("self"), zv::arg("universe")}, update);
    cls.def("get", {zv::arg("self")}, get_members);
    cls.def("_clear_de_listed", {zv::arg("self"), zv::arg("event")}, clear_de_listed);
    cls.build();
}
