// zenvora.model.order: the order record, its status machine and fills, its
// state dictionary, and the order styles.
#include "zv/fields.hpp"
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <cfloat>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;

using zv::call;
using zv::get_attr;
using zv::set_attr;
using zv::steal;
using zv::truthy;

// ---------------------------------------------------------------------------
// Module namespace

zv::ModuleGlobals global;

py::object member(const char* enum_name, const char* name) { return get_attr(global(enum_name), name); }

// Names read on the hot paths (creation, status tests, fills), interned once at load.
struct Names {
    py::handle ORDER_STATUS, ORDER_TYPE, PENDING_NEW, ACTIVE, PENDING_CANCEL, FILLED, REJECTED, CANCELLED, LIMIT,
        MARKET, Environment, get_instance, order_id_gen, calendar_dt, trading_dt, LimitOrder, get_limit_price,
        is_final, type, quantity, filled_quantity, unfilled_quantity, last_quantity, last_price, commission, tax;
};
Names n;

void intern_names() {
    auto i = [](const char* s) { return zv::intern(s); };
    n.ORDER_STATUS = i("ORDER_STATUS"), n.ORDER_TYPE = i("ORDER_TYPE"), n.PENDING_NEW = i("PENDING_NEW");
    n.ACTIVE = i("ACTIVE"), n.PENDING_CANCEL = i("PENDING_CANCEL"), n.FILLED = i("FILLED");
    n.REJECTED = i("REJECTED"), n.CANCELLED = i("CANCELLED"), n.LIMIT = i("LIMIT"), n.MARKET = i("MARKET");
    n.Environment = i("Environment"), n.get_instance = i("get_instance"), n.order_id_gen = i("order_id_gen");
    n.calendar_dt = i("calendar_dt"), n.trading_dt = i("trading_dt"), n.LimitOrder = i("LimitOrder");
    n.get_limit_price = i("get_limit_price"), n.is_final = i("is_final"), n.type = i("type");
    n.quantity = i("quantity"), n.filled_quantity = i("filled_quantity");
    n.unfilled_quantity = i("unfilled_quantity"), n.last_quantity = i("last_quantity");
    n.last_price = i("last_price"), n.commission = i("commission"), n.tax = i("tax");
}

// ENUM.name, both names interned.
py::object member(py::handle enum_name, py::handle name) { return get_attr(global(enum_name), name); }

// ---------------------------------------------------------------------------
// The 15 fields, in the order the constructor sets them

enum Field {
    kOrderId,
    kSecondaryOrderId,
    kCalendarDt,
    kTradingDt,
    kQuantity,
    kOrderBookId,
    kSide,
    kPositionEffect,
    kMessage,
    kFilledQuantity,
    kStatus,
    kFrozenPrice,
    kType,
    kAvgPrice,
    kTransactionCost,
    kFieldCount,
};

constexpr const char* kFieldNames[kFieldCount] = {
    "_order_id",      "_secondary_order_id", "_calendar_dt", "_trading_dt",  "_quantity",
    "_order_book_id", "_side",               "_position_effect", "_message", "_filled_quantity",
    "_status",        "_frozen_price",       "_type",        "_avg_price",   "_transaction_cost",
};

// The field names interned once, at module load.
py::handle g_field_names[kFieldCount];

void intern_field_names() {
    for (int f = 0; f < kFieldCount; ++f) g_field_names[f] = zv::intern(kFieldNames[f]);
}

py::handle field_name(Field f) { return g_field_names[f]; }

py::object field(py::handle self, Field f) { return get_attr(self, field_name(f)); }

void set_field(py::handle self, Field f, py::handle value) { set_attr(self, field_name(f), value); }

// ---------------------------------------------------------------------------
// Record and creation

// The next id of the class's sequence; a missing, exhausted or broken
// sequence is replaced by a fresh id_gen() once.
py::object new_id_gen() { return call(global("id_gen")); }

// The class built here and its own __init__, once build() ran: an instance of
// exactly this class, __init__ untouched, is made without running __init__,
// whose fields __from_create__ sets anyway, in the same order.
zv::Global g_order_class, g_order_init;

py::object from_create(const zv::Call& c) {
    py::handle cls = c[0], order_book_id = c[1], quantity = c[2], side = c[3], style = c[4], effect = c[5];
    py::object env = zv::call_method(global(n.Environment), n.get_instance);
    static zv::Global no_args(steal(PyTuple_New(0)));
    const bool bare = zv::keeps_own_init(cls, g_order_class.ptr(), g_order_init.ptr());
    py::object order;
    if (bare) {
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        order = steal(type->tp_new(type, no_args.ptr(), nullptr));
    } else {
        order = call(cls);
    }
    set_field(order, kOrderId, zv::call_method(order, n.order_id_gen));
    // Every field is set below in the order __init__ sets them, so a bare
    // instance's dictionary comes out as the called class's would.
    if (bare) set_field(order, kSecondaryOrderId, Py_None);
    set_field(order, kCalendarDt, get_attr(env, n.calendar_dt));
    set_field(order, kTradingDt, get_attr(env, n.trading_dt));
    set_field(order, kQuantity, quantity);
    set_field(order, kOrderBookId, order_book_id);
    set_field(order, kSide, side);
    set_field(order, kPositionEffect, effect);
    set_field(order, kMessage, py::str(""));
    set_field(order, kFilledQuantity, py::int_(0));
    set_field(order, kStatus, member(n.ORDER_STATUS, n.PENDING_NEW));
    int limit = PyObject_IsInstance(style.ptr(), global(n.LimitOrder).ptr());
    if (limit < 0) zv::throw_error();
    if (limit) {
        set_field(order, kFrozenPrice, zv::call_method(style, n.get_limit_price));
        set_field(order, kType, member(n.ORDER_TYPE, n.LIMIT));
    } else {
        set_field(order, kFrozenPrice, py::float_(0.0));
        set_field(order, kType, member(n.ORDER_TYPE, n.MARKET));
    }
    set_field(order, kAvgPrice, py::int_(0));
    set_field(order, kTransactionCost, py::int_(0));
    return order;
}

// ---------------------------------------------------------------------------
// Properties

py::object unfilled_quantity(py::handle self) {
    return steal(PyNumber_Subtract(field(self, kQuantity).ptr(), field(self, kFilledQuantity).ptr()));
}

// A market order has no price of its own.
py::object price(py::handle self) {
    if (zv::compare(get_attr(self, n.type), member(n.ORDER_TYPE, n.MARKET), Py_EQ)) return py::int_(0);
    return field(self, kFrozenPrice);
}

struct PropertyDef {
    const char* name;
    Field field;        // the field it returns, unless computed
    zv::Getter (*computed)();
    const char* doc;
};

zv::Getter unfilled_quantity_getter() { return unfilled_quantity; }
zv::Getter price_getter() { return price; }

const PropertyDef kProperties[] = {
    {"order_id", kOrderId, nullptr, "[int] 唯一标识订单的id"},
    {"secondary_order_id", kSecondaryOrderId, nullptr, "[str] 实盘交易中交易所产生的订单ID"},
    {"trading_datetime", kTradingDt, nullptr, "[datetime.datetime] 订单的交易日期（对应期货夜盘）"},
    {"datetime", kCalendarDt, nullptr, "[datetime.datetime] 订单创建时间"},
    {"quantity", kQuantity, nullptr, "[int] 订单数量"},
    {"unfilled_quantity", kFieldCount, unfilled_quantity_getter, "[int] 订单未成交数量"},
    {"order_book_id", kOrderBookId, nullptr, "[str] 合约代码"},
    {"side", kSide, nullptr, "[SIDE] 订单方向"},
    {"position_effect", kPositionEffect, nullptr, "[POSITION_EFFECT] 订单开平（期货专用）"},
    {"message", kMessage, nullptr, "[str] 信息。比如拒单时候此处会提示拒单原因"},
    {"filled_quantity", kFilledQuantity, nullptr, "[int] 订单已成交数量"},
    {"status", kStatus, nullptr, "[ORDER_STATUS] 订单状态"},
    {"price", kFieldCount, price_getter, "[float] 订单价格，只有在订单类型为'限价单'的时候才有意义"},
    {"type", kType, nullptr, "[ORDER_TYPE] 订单类型"},
    {"avg_price", kAvgPrice, nullptr, "[float] 成交均价"},
    {"transaction_cost", kTransactionCost, nullptr, "[float] 费用"},
    {"frozen_price", kFrozenPrice, nullptr, "[float] 冻结价格"},
};

zv::Getter getter_of(const PropertyDef& p) {
    if (p.computed) return p.computed();
    Field f = p.field;
    return [f](py::handle self) { return field(self, f); };
}

// ---------------------------------------------------------------------------
// Status and fills

// status != open, as the interpreter answers it.
bool differs(py::handle status, py::handle open) {
    if (zv::compares_by_identity(status) && zv::compares_by_identity(open)) return status.ptr() != open.ptr();
    return zv::compare(status, open, Py_NE);
}

py::object is_final(const zv::Call& c) {
    py::object status = field(c[0], kStatus);
    for (py::handle open : {n.PENDING_NEW, n.ACTIVE, n.PENDING_CANCEL})
        if (!differs(status, member(n.ORDER_STATUS, open))) return py::bool_(false);
    return py::bool_(true);
}

py::object is_active(const zv::Call& c) {
    return steal(PyObject_RichCompare(get_attr(c[0], "status").ptr(), member(n.ORDER_STATUS, n.ACTIVE).ptr(), Py_EQ));
}

bool final(py::handle self) { return truthy(zv::call_method(self, n.is_final)); }

void set_status(py::handle self, py::handle status) { set_field(self, kStatus, member(n.ORDER_STATUS, status)); }

py::object active(const zv::Call& c) {
    set_status(c[0], n.ACTIVE);
    return py::none();
}

py::object set_pending_cancel(const zv::Call& c) {
    if (!final(c[0])) set_status(c[0], n.PENDING_CANCEL);
    return py::none();
}

// Sums and products of a fill's figures: numbers of exactly int, float or
// NumPy's float64 are worked in doubles, with the type and value the
// interpreter and NumPy give: float64 when either side is one, float
// otherwise. Two ints, an int beyond 2**53, any other type, and a result
// that is not a normal finite double or zero (where NumPy may warn or raise)
// take the interpreter's operator.
zv::Global g_float64;  // numpy.float64

enum class Kind { other, integer, real, float64 };

Kind kind_of(py::handle o, double& value) {
    PyObject* p = o.ptr();
    if (PyFloat_CheckExact(p)) {
        value = PyFloat_AS_DOUBLE(p);
        return Kind::real;
    }
    if (Py_TYPE(p) == reinterpret_cast<PyTypeObject*>(g_float64.ptr())) {
        value = PyFloat_AS_DOUBLE(p);  // a subclass of float, laid out as one
        return Kind::float64;
    }
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        constexpr long long kExact = 1LL << 53;
        if (overflow || v > kExact || v < -kExact) return Kind::other;
        value = static_cast<double>(v);
        return Kind::integer;
    }
    return Kind::other;
}

py::object new_float64(double value) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(g_float64.ptr());
    PyObject* scalar = type->tp_alloc(type, 0);
    if (!scalar) zv::throw_error();
    reinterpret_cast<PyFloatObject*>(scalar)->ob_fval = value;
    return steal(scalar);
}

enum class Op { add, multiply, divide };

// Whether NumPy works out r from x and y without a floating-point flag it
// may warn of or raise on: finite and in the normal range, or an exact zero.
bool flags_nothing(Op op, double x, double y, double r) {
    if (!std::isfinite(r)) return false;
    if (std::fabs(r) >= DBL_MIN) return true;
    if (r != 0) return false;  // below the normal range
    switch (op) {
        case Op::add: return true;
        case Op::multiply: return x == 0 || y == 0;
        case Op::divide: return x == 0;
    }
    return false;
}

py::object arith(Op op, py::handle a, py::handle b) {
    double x = 0, y = 0;
    Kind ka = kind_of(a, x), kb = kind_of(b, y);
    bool doubles = ka != Kind::other && kb != Kind::other && !(ka == Kind::integer && kb == Kind::integer);
    if (doubles && !(op == Op::divide && y == 0)) {
        double r = op == Op::add ? x + y : op == Op::multiply ? x * y : x / y;
        if (flags_nothing(op, x, y, r))
            return ka == Kind::float64 || kb == Kind::float64 ? new_float64(r) : steal(PyFloat_FromDouble(r));
    }
    PyObject* r = op == Op::add        ? PyNumber_Add(a.ptr(), b.ptr())
                  : op == Op::multiply ? PyNumber_Multiply(a.ptr(), b.ptr())
                                       : PyNumber_TrueDivide(a.ptr(), b.ptr());
    return steal(r);
}

// Everything is computed before anything is stored, so a fill that fails
// (overfill, a broken trade, a zero first quantity) leaves the order as it was.
// The overfill check does not depend on the interpreter's assertion flag: an
// optimised run must not corrupt the order's figures either.
py::object fill(const zv::Call& c) {
    py::handle self = c[0], trade = c[1];
    py::object q = get_attr(trade, n.last_quantity);
    py::object total = steal(PyNumber_Add(get_attr(self, n.filled_quantity).ptr(), q.ptr()));
    if (!zv::compare(total, get_attr(self, n.quantity), Py_LE)) {
        PyErr_SetNone(PyExc_AssertionError);
        zv::throw_error();
    }
    py::object filled = field(self, kFilledQuantity);
    py::object filled_now = steal(PyNumber_Add(filled.ptr(), q.ptr()));
    py::object earlier = arith(Op::multiply, field(self, kAvgPrice), filled);
    py::object now = arith(Op::multiply, get_attr(trade, n.last_price), q);
    py::object value = arith(Op::add, earlier, now);
    py::object avg = arith(Op::divide, value, filled_now);
    // Commission before tax: two statements, since argument order is unspecified.
    py::object commission = get_attr(trade, n.commission);
    py::object tax = get_attr(trade, n.tax);
    py::object costs = arith(Op::add, commission, tax);
    py::object cost = arith(Op::add, field(self, kTransactionCost), costs);
    set_field(self, kAvgPrice, avg);
    set_field(self, kTransactionCost, cost);
    set_field(self, kFilledQuantity, filled_now);
    if (zv::compare(get_attr(self, n.unfilled_quantity), py::int_(0), Py_EQ)) set_status(self, n.FILLED);
    return py::none();
}

// Shared tail of rejection and cancellation of an open order.
void close_with(py::handle self, py::handle reason, py::handle status, bool warn) {
    set_field(self, kMessage, reason);
    set_status(self, status);
    if (warn) call(get_attr(global("user_system_log"), "warn"), reason);
}

py::object mark_rejected(const zv::Call& c) {
    if (!final(c[0])) close_with(c[0], c[1], n.REJECTED, true);
    return py::none();
}

py::object mark_cancelled(const zv::Call& c) {
    if (!final(c[0])) close_with(c[0], c[1], n.CANCELLED, truthy(c[2]));
    return py::none();
}

py::object set_frozen_price(const zv::Call& c) {
    set_field(c[0], kFrozenPrice, c[1]);
    return py::none();
}

py::object set_secondary_order_id(const zv::Call& c) {
    set_field(c[0], kSecondaryOrderId, steal(PyObject_Str(c[1].ptr())));
    return py::none();
}

// ---------------------------------------------------------------------------
// State dictionary

enum class Codec {
    plain,           // the stored object itself
    plain_optional,  // restored only when the key is present
    member,          // the member's name
    member_or_none,  // the member's name, or None
};

struct StateEntry {
    const char* key;
    Field field;
    Codec codec;
    const char* enum_name;
};

// Key order of the dictionary, which is also the order of restoring.
const StateEntry kState[] = {
    {"order_id", kOrderId, Codec::plain, nullptr},
    {"secondary_order_id", kSecondaryOrderId, Codec::plain_optional, nullptr},
    {"calendar_dt", kCalendarDt, Codec::plain, nullptr},
    {"trading_dt", kTradingDt, Codec::plain, nullptr},
    {"order_book_id", kOrderBookId, Codec::plain, nullptr},
    {"quantity", kQuantity, Codec::plain, nullptr},
    {"side", kSide, Codec::member, "SIDE"},
    {"position_effect", kPositionEffect, Codec::member_or_none, "POSITION_EFFECT"},
    {"message", kMessage, Codec::plain, nullptr},
    {"filled_quantity", kFilledQuantity, Codec::plain, nullptr},
    {"status", kStatus, Codec::member, "ORDER_STATUS"},
    {"frozen_price", kFrozenPrice, Codec::plain, nullptr},
    {"type", kType, Codec::member, "ORDER_TYPE"},
    {"transaction_cost", kTransactionCost, Codec::plain, nullptr},
    {"avg_price", kAvgPrice, Codec::plain, nullptr},
};

py::object enum_to_str(const zv::Call& c) { return get_attr(c[0], "name"); }

py::object str_to_enum(const zv::Call& c) {
    return steal(PyObject_GetItem(get_attr(c[0], "__members__").ptr(), c[1].ptr()));
}

py::object get_state(const zv::Call& c) {
    py::handle self = c[0];
    py::dict state;
    for (const StateEntry& e : kState) {
        py::object value = field(self, e.field);
        bool encode = e.codec == Codec::member || (e.codec == Codec::member_or_none && !value.is_none());
        if (encode) value = call(get_attr(self, "_enum_to_str"), value);
        state[zv::intern(e.key)] = value;
    }
    return std::move(state);
}

// Every value is read and decoded first; a state that fails on any key
// leaves the order untouched.
py::object set_state(const zv::Call& c) {
    py::handle self = c[0], d = c[1];
    std::vector<std::pair<Field, py::object>> restored;
    for (const StateEntry& e : kState) {
        py::handle key = zv::intern(e.key);
        if (e.codec == Codec::plain_optional) {
            int present = PySequence_Contains(d.ptr(), key.ptr());
            if (present < 0) zv::throw_error();
            if (!present) continue;
        }
        py::object value = steal(PyObject_GetItem(d.ptr(), key.ptr()));
        bool decode = e.codec == Codec::member || (e.codec == Codec::member_or_none && !value.is_none());
        if (decode) {
            value = call(get_attr(self, "_str_to_enum"), global(e.enum_name), value);
        }
        restored.emplace_back(e.field, std::move(value));
    }
    for (const auto& [f, value] : restored) set_field(self, f, value);
    return py::none();
}

py::object simple_object(const zv::Call& c) { return call(global("properties"), c[0]); }

// ---------------------------------------------------------------------------
// Order styles

py::object style_get_limit_price(const zv::Call&) { zv::raise(PyExc_NotImplementedError); }

py::object market_get_limit_price(const zv::Call&) { return py::none(); }

py::object limit_init(const zv::Call& c) {
    set_attr(c[0], zv::intern("limit_price"), steal(PyNumber_Float(c[1].ptr())));
    return py::none();
}

py::object limit_get_limit_price(const zv::Call& c) { return get_attr(c[0], "limit_price"); }

void build_order(py::module_& m) {
    zv::ClassBuilder cls(m, "Order");
    cls.classmethod("order_id_gen", {zv::arg("cls")}, zv::class_id_body("_order_id_gen", new_id_gen))
        .attr("__repr__", global("property_repr"))
        .def("__init__", {zv::arg("self")}, zv::none_fields_init(kFieldNames))
        .staticmethod("_enum_to_str", {zv::arg("v")}, enum_to_str)
        .staticmethod("_str_to_enum", {zv::arg("enum_class"), zv::arg("s")}, str_to_enum)
        .def("get_state", {zv::arg("self")}, get_state)
        .def("set_state", {zv::arg("self"), zv::arg("d")}, set_state)
        .classmethod("__from_create__",
                     {zv::arg("cls"), zv::arg("order_book_id"), zv::arg("quantity"), zv::arg("side"), zv::arg("style"),
                      zv::arg("position_effect")},
                     from_create);
    for (const PropertyDef& p : kProperties) {
        std::string doc = std::string("\n        ") + p.doc + "\n        ";
        cls.property(p.name, getter_of(p), nullptr, doc.c_str());
    }
    cls.def("is_final", {zv::arg("self")}, is_final)
        .def("is_active", {zv::arg("self")}, is_active)
        .def("active", {zv::arg("self")}, active)
        .def("set_pending_cancel", {zv::arg("self")}, set_pending_cancel)
        .def("fill", {zv::arg("self"), zv::arg("trade")}, fill)
        .def("mark_rejected", {zv::arg("self"), zv::arg("reject_reason")}, mark_rejected)
        .def("mark_cancelled", {zv::arg("self"), zv::arg("cancelled_reason"), zv::arg("user_warn", py::bool_(true))},
             mark_cancelled)
        .def("set_frozen_price", {zv::arg("self"), zv::arg("value")}, set_frozen_price)
        .def("set_secondary_order_id", {zv::arg("self"), zv::arg("secondary_order_id")}, set_secondary_order_id)
        .def("__simple_object__", {zv::arg("self")}, simple_object);
    py::object built = cls.build();
    g_order_class = built;
    g_order_init = steal(PyObject_GetItem(get_attr(built, "__dict__").ptr(), zv::intern("__init__").ptr()));
}

void build_styles(py::module_& m) {
    zv::ClassBuilder style(m, "OrderStyle");
    style.def("get_limit_price", {zv::arg("self")}, style_get_limit_price);
    py::object OrderStyle = style.build();

    // Each style prints as its order type: the member's bound __repr__.
    zv::ClassBuilder market(m, "MarketOrder", py::make_tuple(OrderStyle));
    market.attr("__repr__", get_attr(member("ORDER_TYPE", "MARKET"), "__repr__"))
        .def("get_limit_price", {zv::arg("self")}, market_get_limit_price);
    market.build();

    zv::ClassBuilder limit(m, "LimitOrder", py::make_tuple(OrderStyle));
    limit.attr("__repr__", get_attr(member("ORDER_TYPE", "LIMIT"), "__repr__"))
        .def("__init__", {zv::arg("self"), zv::arg("limit_price")}, limit_init)
        .def("get_limit_price", {zv::arg("self")}, limit_get_limit_price);
    limit.build();
}

}  // namespace

PYBIND11_MODULE(order, m) {
    zv::init();
    global.bind(m);
    intern_field_names();
    intern_names();
    zv::from_import(m, "zenvora.const", {"ORDER_STATUS", "ORDER_TYPE", "SIDE", "POSITION_EFFECT"});
    zv::from_import(m, "zenvora.utils", {"id_gen"});
    zv::from_import(m, "zenvora.utils.repr", {"property_repr", "properties"});
    zv::from_import(m, "zenvora.utils.logger", {"user_system_log"});
    zv::from_import(m, "zenvora.environment", {"Environment"});
    g_float64 = zv::import("numpy", "float64");
    build_order(m);
    build_styles(m);
}
