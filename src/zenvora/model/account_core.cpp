// zenvora.model.account_core: the base of every account class.
//
// The base keeps the cash and the position map of one account type and
// computes the figures that need nothing but those; the working accounts
// (orders, trades, valuation, saved state) are subclasses supplied by
// plug-ins.
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

using zv::call;
using zv::call_method;
using zv::get_attr;
using zv::set_attr;
using zv::steal;

zv::ModuleGlobals global;  // names imported at load, looked up at call time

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
    set_attr(self, n.positions, positions);
    set_attr(self, n.frozen_cash, zero);
    set_attr(self, n.total_cash, total_cash);
    py::object trade_set = backward_trade_set.is_none() ? steal(PySet_New(nullptr))
                                                        : py::reinterpret_borrow<py::object>(backward_trade_set);
    set_attr(self, n.backward_trade_set, trade_set);
    set_attr(self, n.transaction_cost, zero);
    if (zv::truthy(register_event)) call_method(self, n.register_event);
    return py::none();
}

py::object account_positions(py::handle self) { return get_attr(self, names().positions); }

py::object account_frozen_cash(py::handle self) { return get_attr(self, names().frozen_cash); }

py::object account_cash(py::handle self) {
    const Names& n = names();
    py::object total = get_attr(self, n.total_cash);
    py::object frozen = get_attr(self, n.frozen_cash);
    return steal(PyNumber_Subtract(total.ptr(), frozen.ptr()));
}

// sum(p.market_value for p in six.itervalues(self._positions)): one pass over
// the stored positions, summed by the interpreter's own sum from the int 0.
py::object account_market_value(py::handle self) {
    static zv::Lazy builtin_sum("builtins", "sum");
    static zv::Lazy builtin_map("builtins", "map");
    static zv::Lazy read_market_value([] { return zv::import("operator", "attrgetter")("market_value"); });
    const Names& n = names();
    py::object values = call_method(global("six"), n.itervalues, get_attr(self, n.positions));
    return call(builtin_sum.get(), call(builtin_map.get(), read_market_value.get(), values));
}

py::object account_transaction_cost(py::handle self) { return get_attr(self, names().transaction_cost); }

// Logs "[abandon] account.<name> is no longer used." through user_system_log.
void warn_retired(const char* dotted_name) {
    const Names& n = names();
    py::object warn = get_attr(global("user_system_log"), n.warn);
    py::object text = call(global("_"), py::str("[abandon] {} is no longer used."));
    py::object message = call_method(text, n.format, py::str(dotted_name));
    call(warn, message);
}

zv::Getter retired(const char* dotted_name) {
    return [dotted_name](py::handle) -> py::object {
        warn_retired(dotted_name);
        return py::int_(0);
    };
}

py::object account_portfolio_value(py::handle self) {
    warn_retired("account.portfolio_value");
    return get_attr(self, names().total_value);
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
    global.bind(m);

    zv::import_module(m, "six");
    zv::from_import(m, "zenvora.interface", {"AbstractAccount"});
    zv::from_import(m, "zenvora.utils.repr", {"property_repr"});
    zv::from_import(m, "zenvora.utils.i18n", {{"gettext", "_"}});
    zv::from_import(m, "zenvora.utils.logger", {"user_system_log"});

    zv::ClassBuilder cls(m, "AccountCore", py::make_tuple(m.attr("AbstractAccount")));

    py::list abandoned;
    for (const char* name : {"portfolio_value", "starting_cash", "daily_returns", "total_returns", "pnl"})
        abandoned.append(name);
    cls.attr("__abandon_properties__", abandoned)
        .attr("AGGRESSIVE_UPDATE_LAST_PRICE", py::bool_(false))
        .attr("__repr__", m.attr("property_repr"));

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
