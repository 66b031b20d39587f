// zenvora.model.position_core: the base of every position class and the
// per-account position map.
//
// Positions is a dict that answers a key it does not hold with a placeholder
// position kept on the side, so reads never change what the map holds.
// PositionCore keeps the instrument id and the last accepted price and asks
// the current environment afresh at every call.
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <limits>

namespace {

namespace py = pybind11;

using zv::call;
using zv::call_method;
using zv::get_attr;
using zv::set_attr;
using zv::steal;

zv::ModuleGlobals global;  // names imported at load, looked up at call time

using zv::contains;

// Calls Environment.get_instance() on every use instead of keeping the result, so each caller sees
// whichever environment is current at that moment. core_init stores one in _env, but the other
// methods here call this function instead of reading _env.
py::object current_environment() { return call_method(global("Environment"), "get_instance"); }

// Body of each abstract method of PositionCore: every call raises NotImplementedError, so
// subclasses must supply the real work.
[[noreturn]] py::object not_implemented(const zv::Call&) { zv::raise(PyExc_NotImplementedError); }
// The same for the abstract properties: reading market_value, transaction_cost or type on a plain
// PositionCore raises NotImplementedError.
[[noreturn]] py::object not_implemented_get(py::handle) { zv::raise(PyExc_NotImplementedError); }

// ---------------------------------------------------------------------------
// Positions

struct MapNames {
    // Instance attribute holding the class that builds each new position; it is called with the
    // key as its only argument.
    py::handle position_cls = zv::intern("_position_cls");
    // Side dict of placeholders for keys that were read but never stored in the map itself.
    py::handle cached = zv::intern("_cached_positions");
    py::handle init = zv::intern("__init__");
};

// The names are built on the first call and shared by every later call.
const MapNames& map_names() {
    static const MapNames n;
    return n;
}

// Capture 0: the class's cell, for super().
py::object positions_init(const zv::Call& c) {
    const MapNames& n = map_names();
    py::handle self = c[0];
    // super().__init__() with no arguments: the map starts empty.
    py::object super = call(reinterpret_cast<PyObject*>(&PySuper_Type), zv::cell_contents(c.capture(0)), self);
    call_method(super, n.init);
    // Both attributes are set after the dict is initialised, and both must exist before any
    // missing-key read, since that read goes through __missing__.
    set_attr(self, n.position_cls, c[1]);
    set_attr(self, n.cached, steal(PyDict_New()));
    return py::none();
}

// A key the map does not hold: one placeholder per key, kept on the side.
py::object positions_missing(const zv::Call& c) {
    const MapNames& n = map_names();
    py::handle self = c[0], key = c[1];
    py::object cached = get_attr(self, n.cached);
    // The first read of a missing key builds position_cls(key) and keeps it in the cache. Repeated
    // reads of the same key then return the same object, while `key in positions` and len() stay
    // unchanged.
    if (!contains(cached, key)) {
        py::object position = call(get_attr(self, n.position_cls), key);
        if (PyObject_SetItem(cached.ptr(), key.ptr(), position.ptr()) < 0) zv::throw_error();
    }
    // Reads back from the cache rather than returning the new object, so both branches return what
    // the cache holds.
    return steal(PyObject_GetItem(cached.ptr(), key.ptr()));
}

py::object positions_get_or_create(const zv::Call& c) {
    const MapNames& n = map_names();
    py::handle self = c[0], key = c[1];
    // Unlike __missing__, this stores the new position in the map itself and never consults the
    // cache. A placeholder handed out earlier for the same key is therefore a different object
    // from the one stored here.
    if (!contains(self, key)) {
        py::object position = call(get_attr(self, n.position_cls), key);
        if (PyObject_SetItem(self.ptr(), key.ptr(), position.ptr()) < 0) zv::throw_error();
    }
    // The key is present by now, so this read returns the stored item and never reaches
    // __missing__.
    return steal(PyObject_GetItem(self.ptr(), key.ptr()));
}

// ---------------------------------------------------------------------------
// PositionCore

struct CoreNames {
    py::handle env = zv::intern("_env");
    py::handle order_book_id = zv::intern("_order_book_id");
    py::handle instrument = zv::intern("_instrument");
    py::handle last_price = zv::intern("_last_price");
    py::handle NaN = zv::intern("NaN");
    py::handle get_instrument = zv::intern("get_instrument");
    py::handle get_last_price = zv::intern("get_last_price");
    py::handle trading_dt = zv::intern("trading_dt");
    py::handle de_listed_date = zv::intern("de_listed_date");
    py::handle warn = zv::intern("warn");
    py::handle format = zv::intern("format");
};

const CoreNames& core_names() {
    static const CoreNames n;
    return n;
}

py::object core_init(const zv::Call& c) {
    const CoreNames& n = core_names();
    py::handle self = c[0], order_book_id = c[1];
    // The environment and instrument are captured once here, but the properties below ask the
    // current environment again instead of reading _env or _instrument.
    py::object env = current_environment();
    set_attr(self, n.env, env);
    set_attr(self, n.order_book_id, order_book_id);
    set_attr(self, n.instrument, call_method(env, n.get_instrument, order_book_id));
    // _last_price starts as NaN. NaN is read through self, so a subclass's own NaN attribute would
    // be used, and core_last_price treats this value as having no accepted price yet.
    set_attr(self, n.last_price, get_attr(self, n.NaN));
    return py::none();
}

py::object core_order_book_id(py::handle self) { return get_attr(self, core_names().order_book_id); }

// `Environment.get_instance().<method>(self._order_book_id)`, read in that
// order: the environment, its method, then the field.
py::object ask_environment(py::handle self, py::handle method) {
    py::object bound = get_attr(current_environment(), method);
    py::object order_book_id = get_attr(self, core_names().order_book_id);
    return call(bound, order_book_id);
}

py::object core_last_price(py::handle self) {
    const CoreNames& n = core_names();
    // The attribute is read twice and the two reads compared to each other, which for plain floats
    // is a self-equality test.
    py::object stored = get_attr(self, n.last_price);
    py::object again = get_attr(self, n.last_price);
    // A float NaN compares unequal to itself. A stored 10.5 is returned as is, while the initial
    // NaN falls through to the environment's current price for this instrument. Non-float values
    // are compared with ==.
    if (PyFloat_CheckExact(stored.ptr()) && PyFloat_CheckExact(again.ptr())) {
        if (PyFloat_AS_DOUBLE(stored.ptr()) == PyFloat_AS_DOUBLE(again.ptr())) return stored;
    } else if (zv::compare(stored, again, Py_EQ)) {
        return stored;
    }
    return ask_environment(self, n.get_last_price);
}

py::object core_update_last_price(const zv::Call& c) {
    const CoreNames& n = core_names();
    py::handle self = c[0];
    py::object price = ask_environment(self, n.get_last_price);
    // price == price is false for NaN, so a NaN from the environment leaves the last accepted
    // price in place. For example, 10.5 followed by NaN keeps 10.5.
    if (zv::compare(price, price, Py_EQ)) set_attr(self, n.last_price, price);
    return py::none();
}

py::object core_is_de_listed(const zv::Call& c) {
    const CoreNames& n = core_names();
    py::handle self = c[0];
    // The instrument is fetched afresh from the environment rather than read from _instrument.
    py::object instrument = ask_environment(self, n.get_instrument);
    py::object current_date = get_attr(current_environment(), n.trading_dt);
    py::object de_listed_date = get_attr(instrument, n.de_listed_date);
    // An instrument with no de-listing date is never reported as de-listed.
    if (de_listed_date.is_none()) return py::bool_(false);
    // True from the de-listing date onwards: a trading_dt equal to that date already counts.
    return py::bool_(zv::compare(current_date, de_listed_date, Py_GE));
}

// A retired member: warns on every read and answers 0.
zv::Getter retired(const char* dotted_name) {
    // The lambda keeps the raw pointer, so dotted_name must outlive the getter; both callers in
    // the module body pass string literals.
    return [dotted_name](py::handle) -> py::object {
        const CoreNames& n = core_names();
        // The template goes through gettext before the name is filled in, so a translation can
        // reword the text around the {} slot. The log object is fetched afresh on each read.
        py::object warn = get_attr(global("user_system_log"), n.warn);
        py::object text = call(global("_"), py::str("[abandon] {} is no longer valid."));
        py::object message = call_method(text, n.format, py::str(dotted_name));
        call(warn, message);
        // Every read logs again and answers 0, since nothing records that the warning was already
        // given.
        return py::int_(0);
    };
}

}  // namespace

PYBIND11_MODULE(position_core, m) {
    zv::init();
    global.bind(m);

    zv::from_import(m, "zenvora.interface", {"AbstractPosition"});
    zv::from_import(m, "zenvora.environment", {"Environment"});
    zv::from_import(m, "zenvora.utils.i18n", {{"gettext", "_"}});
    zv::from_import(m, "zenvora.utils.logger", {"user_system_log"});

    // Positions subclasses dict, so ordinary item access, len and iteration see only stored
    // positions and never the placeholders.
    zv::ClassBuilder positions(m, "Positions", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyDict_Type))));
    positions
        .def("__init__", {zv::arg("self"), zv::arg("position_cls")},
             zv::Body({positions.class_cell()}, positions_init))
        .def("__missing__", {zv::arg("self"), zv::arg("key")}, positions_missing)
        .def("get_or_create", {zv::arg("self"), zv::arg("key")}, positions_get_or_create);
    positions.build();

    // The base comes from zenvora.interface, so the from_import calls above must run first,
    // because m.attr reads the base from the module.
    zv::ClassBuilder core(m, "PositionCore", py::make_tuple(m.attr("AbstractPosition")));
    py::list abandoned;
    abandoned.append("total_orders");
    abandoned.append("total_trades");
    // NaN is a quiet float NaN class attribute read by core_init. Apart from the two retired
    // members, only order_book_id, last_price, update_last_price and is_de_listed have bodies
    // here; every other member maps to not_implemented.
    core.attr("__abandon_properties__", abandoned)
        .attr("NaN", py::float_(std::numeric_limits<double>::quiet_NaN()))
        .def("__init__", {zv::arg("self"), zv::arg("order_book_id")}, core_init)
        .def("get_state", {zv::arg("self")}, not_implemented)
        .def("set_state", {zv::arg("self"), zv::arg("state")}, not_implemented)
        .property("order_book_id", core_order_book_id)
        .property("market_value", not_implemented_get, nullptr, "\n        [float] 当前仓位市值\n        ")
        .property("transaction_cost", not_implemented_get)
        .property("type", not_implemented_get)
        .property("last_price", core_last_price)
        .def("update_last_price", {zv::arg("self")}, core_update_last_price)
        .def("is_de_listed", {zv::arg("self")}, core_is_de_listed, "\n        判断合约是否过期\n        ")
        .def("apply_settlement", {zv::arg("self")}, not_implemented)
        .def("apply_trade", {zv::arg("self"), zv::arg("trade")}, not_implemented)
        .def("output_json", {zv::arg("self")}, not_implemented)
        .property("total_orders", retired("position.total_orders"), nullptr, "abandon")
        .property("total_trades", retired("position.total_trades"), nullptr, "abandon");
    core.build();
}
