// zenvora.api.extra_api: order placement for strategy code (`order`,
// `order_to`) and two display helpers (`symbol`, `now_time_str`).
//
// The order functions carry no phase guard: each is the body inside its
// argument rule (quantity is a number), passed to this module's
// export_as_api, which lists the name in `__all__` and puts the exception
// classifier of the core API around it where that applies.
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <string>

namespace {

namespace py = pybind11;

// A module global by name, looked up at the time of the call.
zv::ModuleGlobals global;

using zv::get_attr;

// PyObject_IsInstance reports failure as -1. This turns it into a C++ exception, so an error
// raised by a class's instance check propagates instead of reading as false.
bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) zv::throw_error();
    return r != 0;
}

// Calls Environment.get_instance() with no arguments on each use and takes ownership of the new
// reference. Because the class is looked up by name in the module globals, rebinding Environment
// there changes what this returns.
py::object environment() {
    return zv::steal(PyObject_CallMethodNoArgs(global("Environment").ptr(), zv::intern("get_instance").ptr()));
}

// ---------------------------------------------------------------------------
// Publishing

py::object export_as_api(py::handle func) {
    // Appends the function's __name__ to the module's __all__, using PyList_Append when it is an
    // exact list and its own append method otherwise. It returns decorate_api_exc(func), so
    // callers must store the returned object and not the one they passed in.
    py::object all = global("__all__");
    py::object name = get_attr(func, "__name__");
    if (PyList_CheckExact(all.ptr())) {
        if (PyList_Append(all.ptr(), name.ptr()) < 0) zv::throw_error();
    } else {
        get_attr(all, "append")(name);
    }
    return global("decorate_api_exc")(func);
}

// ---------------------------------------------------------------------------
// Display

py::object symbol(py::handle order_book_id, py::handle split) {
    // A string id is resolved through instruments(id) and shown as "id[symbol]"; for example, id
    // "X" whose instrument symbol is "Y" gives "X[Y]". Anything else is treated as an iterable of
    // ids.
    if (is_instance(order_book_id, get_attr(global("six"), "string_types"))) {
        py::object ins = global("instruments")(order_book_id);
        return get_attr(py::str("{}[{}]"), "format")(order_book_id, get_attr(ins, "symbol"));
    }
    // `join` is looked up before anything is iterated.
    py::object join = get_attr(split, "join");
    // Each element goes back through the module-level symbol, so nested iterables of ids are
    // handled by recursion.
    py::object self = global("symbol");
    py::list texts;
    py::object it = zv::steal(PyObject_GetIter(order_book_id.ptr()));
    // PyIter_Next returns null both at the end of iteration and on error. The PyErr_Occurred check
    // after the loop tells the two apart.
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object element = py::reinterpret_steal<py::object>(next);
        texts.append(self(element));
    }
    if (PyErr_Occurred()) zv::throw_error();
    // With the default split ", ", the ids "X" and "Z" give "X[Y], Z[W]". An empty iterable gives
    // an empty string.
    return join(texts);
}

py::object now_time_str(py::handle str_format) {
    // Formats the environment's trading_dt with strftime. With the default "%H:%M:%S", a
    // trading_dt of 9:31 gives "09:31:00".
    return get_attr(get_attr(environment(), "trading_dt"), "strftime")(str_format);
}

// ---------------------------------------------------------------------------
// Orders

// The portfolio's order(order_book_id, quantity, style[, target=True]), its
// one Order answered as a list of one.
py::object place(const zv::Call& c, bool target) {
    // The interned names are created once on the first call and reused by every later call.
    static py::handle k_cal_style = zv::intern("cal_style"), k_Environment = zv::intern("Environment"),
                      k_get_instance = zv::intern("get_instance"), k_portfolio = zv::intern("portfolio"),
                      k_order = zv::intern("order"), k_Order = zv::intern("Order");
    static const zv::KeywordNames<1> k_target({"target"});
    py::handle order_book_id = c[0], quantity = c[1];
    // cal_style receives the optional price and style (c[2], c[3], both None by default) and
    // builds the style object passed to the portfolio.
    py::object style = zv::call(global(k_cal_style), c[2], c[3]);
    py::object env = zv::call_method(global(k_Environment), k_get_instance);
    py::object portfolio = get_attr(env, k_portfolio);
    // order_to passes target=True as a keyword. order passes only the three positional arguments
    // and so gets the portfolio's default for target.
    py::object result = target ? zv::call_method_kw(portfolio, k_order, {order_book_id, quantity, style}, k_target,
                                                    {py::handle(Py_True)})
                               : zv::call_method(portfolio, k_order, order_book_id, quantity, style);
    // A single Order comes back as a one-element list. Any other result, such as None or a list,
    // is returned unchanged.
    if (is_instance(result, global(k_Order))) {
        py::object one = zv::steal(PyList_New(1));
        // PyList_SET_ITEM steals the reference, so result must be released here or the Order would
        // be decremented twice.
        PyList_SET_ITEM(one.ptr(), 0, result.release().ptr());
        return one;
    }
    return result;
}

// Becomes the docstring of the published order function through FunctionInfo.
constexpr const char* kOrderDoc = R"(
    全品种通用智能调仓函数

    如果不指定 price, 则相当于下 MarketOrder

    如果下单成功，则返回 Order 对象列表

    对于股票：下 quantity 股的订单。

    对于期货，quantity 为持仓的变化量，智能下单：
    quantity > 0 时先平 SELL 方向的仓位，再在 BUY 方向开仓；
    quantity < 0 时先平 BUY 方向的仓位，再在 SELL 方向开仓。

    :param order_book_id: 下单标的物
    :type order_book_id: :class:`~Instrument` object | `str`

    :param int quantity: 调仓量

    :param float price: 下单价格

    :param style: 下单类型, 默认是市价单。目前支持的订单类型有 :class:`~LimitOrder` 和 :class:`~MarketOrder`
    :type style: `OrderStyle` object

    :return: list[:class:`~Order`]

    :example:

    .. code-block:: python3
        :linenos:

        # 当前无期货持仓
        order('IF1709', 2)
        # 买入开仓 2 张，持仓为 BUY 2 张

        order('IF1709', -3)
        # 平掉 BUY 方向的 2 张，再卖出开仓 1 张，持仓为 SELL 1 张
    )";

// Docstring of order_to. It differs from kOrderDoc in treating quantity as the target position
// rather than the change.
constexpr const char* kOrderToDoc = R"(
    全品种通用智能调仓函数

    如果不指定 price, 则相当于下 MarketOrder

    如果下单成功，则返回 Order 对象列表

    对于股票：把持仓调整到 quantity 股。

    对于期货，quantity 为调仓后的目标持仓：
    quantity > 0 时先平 SELL 方向的仓位，再在 BUY 方向开仓 quantity 张；
    quantity < 0 时先平 BUY 方向的仓位，再在 SELL 方向开仓 -quantity 张。

    :param order_book_id: 下单标的物
    :type order_book_id: :class:`~Instrument` object | `str`

    :param int quantity: 调仓量

    :param float price: 下单价格

    :param style: 下单类型, 默认是市价单。目前支持的订单类型有 :class:`~LimitOrder` 和 :class:`~MarketOrder`
    :type style: `OrderStyle` object

    :return: list[:class:`~Order`]

    :example:

    .. code-block:: python3
        :linenos:

        # 当前无期货持仓
        order_to('IF1709', 2)
        # 买入开仓 2 张，持仓为 BUY 2 张

        order_to('IF1709', -1)
        # 平掉 BUY 方向的 2 张，再卖出开仓 1 张，持仓为 SELL 1 张
    )";

// order / order_to: export_as_api(apply_rules(verify_that("quantity").is_number())(body))
void publish_order(py::module_& m, const char* name, bool target, const char* doc) {
    // Builds export_as_api(apply_rules(verify_that("quantity").is_number())(body)). The quantity
    // check runs inside the exception decorator that export_as_api adds.
    py::object export_api = global("export_as_api");
    py::object rule = get_attr(global("verify_that")(py::str("quantity")), "is_number")();
    py::object rule_deco = global("apply_rules")(rule);
    // The module's name is passed with the function name and doc in FunctionInfo.
    const std::string modname = py::str(m.attr("__name__"));
    // price and style default to None. The lambda captures target by value, so both published
    // functions share place and differ only in that flag.
    py::object body = zv::function(
        zv::FunctionInfo{name, modname, doc},
        {zv::arg("order_book_id"), zv::arg("quantity"), zv::arg_none("price"), zv::arg_none("style")},
        [target](const zv::Call& c) { return place(c, target); });
    m.attr(name) = export_api(rule_deco(body));
}

}  // namespace

// The import and global binding steps must run before publish_order, which reads export_as_api,
// apply_rules, verify_that and cal_style from the module globals during init.
PYBIND11_MODULE(extra_api, m) {
    zv::init();
    // Binds the global lookups to this module's namespace. Every later global("...") call reads
    // from it.
    global.bind(m);
    zv::import_module(m, "six");
    zv::from_import(m, "zenvora.api.core_api", {"decorate_api_exc", "instruments", "cal_style"});
    zv::from_import(m, "zenvora.environment", {"Environment"});
    zv::from_import(m, "zenvora.utils.arg_checker", {"apply_rules", "verify_that"});
    zv::from_import(m, "zenvora.model.order", {"LimitOrder", "MarketOrder", "Order"});

    // __all__ must exist before publish_order runs, because export_as_api appends to whatever
    // object is bound there.
    py::list all;
    all.append(py::str("order"));
    all.append(py::str("order_to"));
    m.attr("__all__") = all;

    // Also published as a module function, which is the object publish_order fetches by name.
    zv::def(m, "export_as_api", {zv::arg("func")}, [](const zv::Call& c) { return export_as_api(c[0]); });
    zv::def(m, "symbol", {zv::arg("order_book_id"), zv::arg("split", py::str(", "))},
            [](const zv::Call& c) { return symbol(c[0], c[1]); });
    zv::def(m, "now_time_str", {zv::arg("str_format", py::str("%H:%M:%S"))},
            [](const zv::Call& c) { return now_time_str(c[0]); });

    publish_order(m, "order", false, kOrderDoc);
    publish_order(m, "order_to", true, kOrderToDoc);
}
