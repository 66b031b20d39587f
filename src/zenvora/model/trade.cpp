// zenvora.model.trade: the record of one execution that fills an order.
#include "zv/fields.hpp"
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

using zv::call;
using zv::get_attr;
using zv::set_attr;
using zv::steal;

// Bound to the module in its body, and id_gen, properties, property_repr and Environment are all
// read through it at call time.
zv::ModuleGlobals global;

// ---------------------------------------------------------------------------
// The 13 fields, in the order the constructor sets them

enum Field {
    // The enum order matches kFieldNames index for index. kFieldCount is both the array size and
    // the marker for a computed property in kProperties.
    kCalendarDt,
    kTradingDt,
    kPrice,
    kAmount,
    kOrderId,
    kCommission,
    kTax,
    kTradeId,
    kCloseTodayAmount,
    kSide,
    kPositionEffect,
    kOrderBookId,
    kFrozenPrice,
    kFieldCount,
};

constexpr const char* kFieldNames[kFieldCount] = {
    "_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax",
    "_trade_id", "_close_today_amount", "_side", "_position_effect", "_order_book_id", "_frozen_price",
};

// The field names interned once, at module load.
py::handle g_field_names[kFieldCount];

// Must run before any getter or from_create touches a field, which is why the module body calls it
// before building the class.
void intern_field_names() {
    for (int f = 0; f < kFieldCount; ++f) g_field_names[f] = zv::intern(kFieldNames[f]);
}

py::object field(py::handle self, Field f) { return get_attr(self, g_field_names[f]); }

void set_field(py::handle self, Field f, py::handle value) { set_attr(self, g_field_names[f], value); }

// Parameters of __from_create__ after cls, by position.
enum Arg { aOrderId = 1, aPrice, aAmount, aSide, aPositionEffect, aOrderBookId, aCommission, aTax, aTradeId,
           aCloseTodayAmount, aFrozenPrice };

// The next id of the class's sequence; a missing, exhausted or broken
// sequence is replaced by a fresh id_gen() once.
py::object new_id_gen() { return call(global("id_gen")); }

// The class built here and its own __init__, once the module body ran: an
// instance of exactly this class, __init__ untouched, is made without running
// __init__, whose fields __from_create__ sets anyway, in the same order.
zv::Global g_trade_class, g_trade_init;

py::object from_create(const zv::Call& c) {
    static py::handle k_environment = zv::intern("Environment"), k_get_instance = zv::intern("get_instance"),
                      k_calendar_dt = zv::intern("calendar_dt"), k_trading_dt = zv::intern("trading_dt"),
                      k_trade_id_gen = zv::intern("trade_id_gen");
    // An empty argument tuple made once and reused for every tp_new call.
    static zv::Global no_args(steal(PyTuple_New(0)));
    // The environment is fetched before the instance exists, so a failure here creates no trade.
    py::object env = call(get_attr(global(k_environment), k_get_instance));
    py::handle cls = c[0];
    py::object trade;
    if (zv::keeps_own_init(cls, g_trade_class.ptr(), g_trade_init.ptr())) {
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        trade = steal(type->tp_new(type, no_args.ptr(), nullptr));
    } else {
        // Any subclass, or this class with a replaced __init__, goes through cls() so its own
        // __init__ runs before the fields are overwritten.
        trade = call(cls);
    }
    // calendar_dt and trading_dt come from the environment at creation time, not from the
    // arguments. The c[a...] indexes start at 1 because c[0] is cls.
    set_field(trade, kCalendarDt, get_attr(env, k_calendar_dt));
    set_field(trade, kTradingDt, get_attr(env, k_trading_dt));
    set_field(trade, kPrice, c[aPrice]);
    set_field(trade, kAmount, c[aAmount]);
    set_field(trade, kOrderId, c[aOrderId]);
    set_field(trade, kCommission, c[aCommission]);
    // Next comes the trade id. trade_id_gen is reached through the new instance, and as a
    // classmethod it draws the next id from the sequence kept for the trade's class.
    set_field(trade, kTax, c[aTax]);
    // Only None asks for a fresh id; any other value, 0 included, is the id.
    if (c[aTradeId].is_none())
        set_field(trade, kTradeId, call(get_attr(trade, k_trade_id_gen)));
    else
        set_field(trade, kTradeId, c[aTradeId]);
    set_field(trade, kCloseTodayAmount, c[aCloseTodayAmount]);
    set_field(trade, kSide, c[aSide]);
    set_field(trade, kPositionEffect, c[aPositionEffect]);
    set_field(trade, kOrderBookId, c[aOrderBookId]);
    set_field(trade, kFrozenPrice, c[aFrozenPrice]);
    return trade;
}

py::object transaction_cost(py::handle self) {
    // Sums the two stored fields: for example, tax 1.5 and commission 3.0 give 4.5, and the
    // __from_create__ defaults give 0.0 + 0.0 = 0.0.
    return steal(PyNumber_Add(field(self, kTax).ptr(), field(self, kCommission).ptr()));
}

struct PropertyDef {
    const char* name;
    Field field;  // kFieldCount: computed
};

// Several public names differ from the stored fields: last_price reads _price, last_quantity reads
// _amount, exec_id reads _trade_id and datetime reads _calendar_dt.
const PropertyDef kProperties[] = {
    {"order_book_id", kOrderBookId},
    {"trading_datetime", kTradingDt},
    {"datetime", kCalendarDt},
    {"order_id", kOrderId},
    {"last_price", kPrice},
    {"last_quantity", kAmount},
    {"commission", kCommission},
    {"tax", kTax},
    {"transaction_cost", kFieldCount},
    {"side", kSide},
    {"position_effect", kPositionEffect},
    {"exec_id", kTradeId},
    {"frozen_price", kFrozenPrice},
    {"close_today_amount", kCloseTodayAmount},
};

zv::Getter getter_of(const PropertyDef& p) {
    // transaction_cost has no stored field, so it gets the computed getter.
    if (p.field == kFieldCount) return transaction_cost;
    Field f = p.field;
    // The field is copied into the lambda by value, so each property keeps its own index.
    return [f](py::handle self) { return field(self, f); };
}

py::object simple_object(const zv::Call& c) {
    // Hands self to the imported properties() helper and returns its result unchanged.
    return call(global("properties"), c[0]);
}

py::object output_json(const zv::Call&) { zv::raise(PyExc_NotImplementedError); }

}  // namespace

PYBIND11_MODULE(trade, m) {
    zv::init();
    global.bind(m);
    intern_field_names();
    zv::from_import(m, "zenvora.utils", {"id_gen"});
    zv::from_import(m, "zenvora.utils.repr", {"property_repr", "properties"});
    zv::from_import(m, "zenvora.environment", {"Environment"});

    zv::ClassBuilder cls(m, "Trade");
    // __repr__ is the imported property_repr, used as is. __from_create__ defaults commission and
    // tax to 0.0, close_today_amount and frozen_price to 0, and trade_id to None.
    cls.attr("__repr__", global("property_repr"))
        .classmethod("trade_id_gen", {zv::arg("cls")}, zv::class_id_body("_trade_id_gen", new_id_gen))
        .def("__init__", {zv::arg("self")}, zv::none_fields_init(kFieldNames))
        .classmethod("__from_create__",
                     {zv::arg("cls"), zv::arg("order_id"), zv::arg("price"), zv::arg("amount"), zv::arg("side"),
                      zv::arg("position_effect"), zv::arg("order_book_id"), zv::arg("commission", py::float_(0.0)),
                      zv::arg("tax", py::float_(0.0)), zv::arg_none("trade_id"),
                      zv::arg("close_today_amount", py::int_(0)), zv::arg("frozen_price", py::int_(0))},
                     from_create);
    // Properties are added in kProperties order, after the methods above.
    for (const PropertyDef& p : kProperties) cls.property(p.name, getter_of(p));
    cls.def("__simple_object__", {zv::arg("self")}, simple_object)
        .def("output_json", {zv::arg("self")}, output_json);
    py::object built = cls.build();
    // Recorded only after the build, so from_create can tell this exact class and its own __init__
    // apart from subclasses and replacements.
    g_trade_class = built;
    // Taken from the class's own __dict__ rather than by attribute lookup, so it is exactly the
    // function defined here and never an inherited one.
    g_trade_init = steal(PyObject_GetItem(get_attr(built, "__dict__").ptr(), zv::intern("__init__").ptr()));
}
