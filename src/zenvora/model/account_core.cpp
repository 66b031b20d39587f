// zenvora.model.account_core: the base of every account class.
//
// The base keeps the cash and the position map of one account type and
// computes the figures that need nothing but those; the working accounts
// (orders, trades, valuation, saved state) are subclasses supplied by
// plug-ins.
#include "zv/import_from.hpp"
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

zv::Global g_module_dict;  // names imported at load, looked up at call time

py::object steal(PyObject* o) {
    if (!o) zv::throw_error();
    return py::reinterpret_steal<py::object>(o);
}

py::object global(const char* name) {
    py::handle key = zv::intern(name);
    PyObject* v = PyDict_GetItemWithError(g_module_dict.ptr(), key.ptr());
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.ptr());
        zv::throw_error();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object get(py::handle obj, py::handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

void set(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) zv::throw_error();
}

py::object call1(py::handle fn, py::handle arg) { return steal(PyObject_CallOneArg(fn.ptr(), arg.ptr())); }

struct Names {
    py::handle positions = zv::intern("_positions");
    py::handle frozen_cash = zv::intern("_frozen_cash");
    py::handle total_cash = zv::intern("_total_cash");
    py::handle backward_trade_set = zv::intern("_backward_trade_set");
    py::handle transaction_cost = zv::intern("_transaction_cost");
    py::handle register_event = zv::intern("register_event");
    py::handle total_value = zv::intern("total_value");
    py::handle itervalues = zv::intern("itervalues");
    py::handle warn = zv::intern("warn");
    py::handle format = zv::intern("format");
};

const Names& names() {
    static const Names n;
    return n;
}

[[noreturn]] py::object not_implemented(const zv::Call&) { zv::raise(PyExc_NotImplementedError); }
[[noreturn]] py::object not_implemented_get(py::handle) { zv::raise(PyExc_NotImplementedError); }

// Without a set of its own, every account gets a new empty one: a set shared
// by all such accounts would carry one account's entries into every other.
py::object account_init(const zv::Call& c) {
    const Names& n = names();
    py::handle self = c[0], total_cash = c[1], positions = c[2], backward_trade_set = c[3], register_event = c[4];
    py::object zero = py::int_(0);
    set(self, n.positions, positions);
    set(self, n.frozen_cash, zero);
    set(self, n.total_cash, total_cash);
    py::object trade_set = backward_trade_set.is_none() ? steal(PySet_New(nullptr))
                                                        : py::reinterpret_borrow<py::object>(backward_trade_set);
    set(self, n.backward_trade_set, trade_set);
    set(self, n.transaction_cost, zero);
    int wanted = PyObject_IsTrue(register_event.ptr());
    if (wanted < 0) zv::throw_error();
    if (wanted) steal(PyObject_CallMethodNoArgs(self.ptr(), n.register_event.ptr()));
    return py::none();
}

py::object account_positions(py::handle self) { return get(self, names().positions); }

py::object account_frozen_cash(py::handle self) { return get(self, names().frozen_cash); }

py::object account_cash(py::handle self) {
    const Names& n = names();
    py::object total = get(self, n.total_cash);
    py::object frozen = get(self, n.frozen_cash);
    return steal(PyNumber_Subtract(total.ptr(), frozen.ptr()));
}

// sum(p.market_value for p in six.itervalues(self._positions)): one pass over
// the stored positions, summed by the interpreter's own sum from the int 0.
py::object account_market_value(py::handle self) {
    static zv::Global builtin_sum(zv::import("builtins", "sum"));
    static zv::Global builtin_map(zv::import("builtins", "map"));
    static zv::Global read_market_value(zv::import("operator", "attrgetter")("market_value"));
    const Names& n = names();
    py::object values = steal(PyObject_CallMethodOneArg(global("six").ptr(), n.itervalues.ptr(),
                                                        get(self, n.positions).ptr()));
    py::object each =
        steal(PyObject_CallFunctionObjArgs(builtin_map.ptr(), read_market_value.ptr(), values.ptr(), nullptr));
    return call1(builtin_sum.get(), each);
}

py::object account_transaction_cost(py::handle self) { return get(self, names().transaction_cost); }

// Logs "[abandon] account.<name> is no longer used." through user_system_log.
void warn_retired(const char* dotted_name) {
    const Names& n = names();
    py::object warn = get(global("user_system_log"), n.warn);
    py::object text = call1(global("_"), py::str("[abandon] {} is no longer used."));
    py::object message = steal(PyObject_CallMethodOneArg(text.ptr(), n.format.ptr(), py::str(dotted_name).ptr()));
    call1(warn, message);
}

zv::Getter retired(const char* dotted_name) {
    return [dotted_name](py::handle) -> py::object {
        warn_retired(dotted_name);
        return py::int_(0);
    };
}

py::object account_portfolio_value(py::handle self) {
    warn_retired("account.portfolio_value");
    return get(self, names().total_value);
}

// The docstring layout of the model classes: the text between two line breaks
// each followed by eight spaces.
constexpr const char kRegisterEventDoc[] = "\n        注册事件\n        ";
constexpr const char kFastForwardDoc[] =
    "\n        同步账户信息至最新状态"
    "\n        :param orders: 订单列表，主要用来计算frozen_cash，如果为None则不计算frozen_cash"
    "\n        :param trades: 交易列表，基于Trades 将当前Positions ==> 最新Positions"
    "\n        ";
constexpr const char kRetiredDoc[] = "\n        [已弃用] 请使用 total_value\n        ";

}  // namespace

PYBIND11_MODULE(account_core, m) {
    zv::init();
    g_module_dict = py::reinterpret_borrow<py::object>(m.attr("__dict__"));

    m.attr("six") = zv::import("six");
    py::object abstract_account = zv::import_from("zenvora.interface", "AbstractAccount");
    m.attr("AbstractAccount") = abstract_account;
    py::object property_repr = zv::import_from("zenvora.utils.repr", "property_repr");
    m.attr("property_repr") = property_repr;
    m.attr("_") = zv::import_from("zenvora.utils.i18n", "gettext");
    m.attr("user_system_log") = zv::import_from("zenvora.utils.logger", "user_system_log");

    zv::ClassBuilder cls(m, "AccountCore", py::make_tuple(abstract_account));

    py::list abandoned;
    for (const char* name : {"portfolio_value", "starting_cash", "daily_returns", "total_returns", "pnl"})
        abandoned.append(name);
    cls.attr("__abandon_properties__", abandoned)
        .attr("AGGRESSIVE_UPDATE_LAST_PRICE", py::bool_(false))
        .attr("__repr__", property_repr);

    py::object init = cls.method("__init__",
                                 {zv::arg("self"), zv::arg("total_cash"), zv::arg("positions"),
                                  zv::arg_none("backward_trade_set"), zv::arg("register_event", py::bool_(true))},
                                 account_init);
    init.attr("__defaults__") = py::make_tuple(py::none(), py::bool_(true));
    cls.attr("__init__", init).def("register_event", {zv::arg("self")}, not_implemented, kRegisterEventDoc);

    // The base only raises, so its default list is never filled.
    py::list no_trades;
    py::object fast_forward = cls.method(
        "fast_forward", {zv::arg("self"), zv::arg("orders"), zv::arg("trades", no_trades)}, not_implemented,
        kFastForwardDoc);
    fast_forward.attr("__defaults__") = py::make_tuple(no_trades);
    cls.attr("fast_forward", fast_forward)
        .property("type", not_implemented_get, nullptr, "\n        [enum] 账户类型\n        ")
        .property("total_value", not_implemented_get, nullptr, "\n        [float]总权益\n        ")
        .def("get_state", {zv::arg("self")}, not_implemented)
        .def("set_state", {zv::arg("self"), zv::arg("state")}, not_implemented)
        .property("positions", account_positions, nullptr, "\n        [dict] 持仓\n        ")
        .property("frozen_cash", account_frozen_cash, nullptr, "\n        [float] 冻结资金\n        ")
        .property("cash", account_cash, nullptr, "\n        [float] 可用资金\n        ")
        .property("market_value", account_market_value, nullptr, "\n        [float] 市值\n        ")
        .property("transaction_cost", account_transaction_cost, nullptr, "\n        [float] 总费用\n        ")
        .property("portfolio_value", account_portfolio_value, nullptr, kRetiredDoc)
        .property("starting_cash", retired("account.starting_cash"), nullptr, kRetiredDoc)
        .property("daily_returns", retired("account.daily_returns"), nullptr, kRetiredDoc)
        .property("total_returns", retired("account.total_returns"), nullptr, kRetiredDoc)
        .property("pnl", retired("account.pnl"), nullptr, kRetiredDoc);
    cls.build();
}
