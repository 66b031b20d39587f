// zenvora.core.user_context: the `context` object passed to strategy code and
// the record of the run's fixed facts it shows as `run_info`.
//
// `UserContext` is an ordinary Python class: the strategy's own values live in the
// instance __dict__, the run views are read-only properties that ask the
// current environment at every read.  Module names (loggers, pickle, the
// environment) are looked up at call time, as module code would.
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <cstdint>
#include <iterator>
#include <string>

namespace {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Small helpers over the C API

using zv::borrow;
using zv::steal;

py::object item(py::handle container, py::handle key) { return steal(PyObject_GetItem(container.ptr(), key.ptr())); }

bool starts_with_underscore(py::handle name) {
    return PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
           PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
}

// The module namespace; filled by the module init.
zv::ModuleGlobals global;

py::object current_environment() {
    static py::handle get_instance = zv::intern("get_instance");
    return steal(PyObject_CallMethodNoArgs(global("Environment").ptr(), get_instance.ptr()));
}

// `logger.<level>(template, *values)` on a logger of the module namespace.
template <class... Values>
void log(const char* logger, const char* level, py::handle text, Values&&... values) {
    zv::get_attr(global(logger), level)(text, std::forward<Values>(values)...);
}

// The (name, value) pairs of the instance dictionary, as a snapshot list:
// code run while walking it (a value's repr) may change the dictionary.
py::object instance_items(py::handle self) {
    static py::handle dict_name = zv::intern("__dict__");
    py::object dict = zv::get_attr(self, dict_name);
    return steal(PyMapping_Items(dict.ptr()));
}

// One (name, value) pair of an items list.
std::pair<py::handle, py::handle> pair_of(py::handle entry) {
    if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2)
        zv::raise(PyExc_ValueError, "attribute items must be name and value pairs");
    return {PyTuple_GET_ITEM(entry.ptr(), 0), PyTuple_GET_ITEM(entry.ptr(), 1)};
}

// The name of an account type, `DEFAULT_ACCOUNT_TYPE.<member>.name`.
py::object account_type_name(const char* member) {
    return zv::get_attr(zv::get_attr(global("DEFAULT_ACCOUNT_TYPE"), member), "name");
}

// ---------------------------------------------------------------------------
// RunInfo

struct RunInfoField {
    const char* property;
    const char* field;
    const char* config_name;   // attribute of config.base
    const char* account_type;  // for the starting cash: member of DEFAULT_ACCOUNT_TYPE
    const char* doc;
};

constexpr RunInfoField kRunInfoFields[] = {
    {"start_date", "_start_date", "start_date", nullptr,
     "\n        [datetime.date] 策略的开始日期\n        "},
    {"end_date", "_end_date", "end_date", nullptr,
     "\n        [datetime.date] 策略的结束日期\n        "},
    {"frequency", "_frequency", "frequency", nullptr,
     "\n        [str] 策略频率，'1d'或'1m'\n        "},
    {"stock_starting_cash", "_stock_starting_cash", "accounts", "STOCK",
     "\n        [float] 股票账户初始资金\n        "},
    {"future_starting_cash", "_future_starting_cash", "accounts", "FUTURE",
     "\n        [float] 期货账户初始资金\n        "},
    {"benchmark", "_benchmark", "benchmark", nullptr,
     "\n        [str] 基准合约代码\n        "},
    {"margin_multiplier", "_margin_multiplier", "margin_multiplier", nullptr,
     "\n        [float] 保证金倍率\n        "},
    {"run_type", "_run_type", "run_type", nullptr,
     "\n        [str] 运行类型\n        "},
};

py::object run_info_init(const zv::Call& c) {
    py::handle self = c[0], config = c[1];
    for (const RunInfoField& f : kRunInfoFields) {
        py::object value = zv::get_attr(zv::get_attr(config, "base"), f.config_name);
        // Starting cash: the accounts entry of that type, else 0.
        if (f.account_type) value = zv::get_attr(value, "get")(account_type_name(f.account_type), py::int_(0));
        zv::set_attr(self, f.field, value);
    }
    return py::none();
}

void build_run_info(py::module_& m) {
    zv::ClassBuilder cls(m, "RunInfo");
    cls.doc("\n    策略运行信息\n    ");
    cls.def("__init__", {zv::arg("self"), zv::arg("config")}, run_info_init);
    for (const RunInfoField& f : kRunInfoFields) {
        py::handle field = zv::intern(f.field);
        cls.property(f.property, [field](py::handle self) { return zv::get_attr(self, field); }, nullptr, f.doc);
    }
    cls.attr("__repr__", global("property_repr"));
    cls.build();
}

// ---------------------------------------------------------------------------
// UserContext: text form and state

py::object context_repr(const zv::Call& c) {
    py::object items = instance_items(c[0]);
    py::list shown;
    for (py::handle entry : items) {
        auto [name, value] = pair_of(entry);
        if (PyCallable_Check(value.ptr()) || starts_with_underscore(name)) continue;
        shown.append(steal(PyUnicode_FromFormat("%S = %R", name.ptr(), value.ptr())));
    }
    static py::handle separator = zv::intern(", ");
    py::object body = steal(PyUnicode_Join(separator.ptr(), shown.ptr()));
    return steal(PyUnicode_FromFormat("Context({%U})", body.ptr()));
}

py::object context_init(const zv::Call& c) {
    zv::set_attr(c[0], "_config", py::none());
    return py::none();
}

// Each public attribute pickled by itself, the whole dictionary pickled again.
py::object get_state(const zv::Call& c) {
    py::object items = instance_items(c[0]);
    py::object dumps = zv::get_attr(global("pickle"), "dumps");
    py::dict state;
    for (py::handle entry : items) {
        auto [name, value] = pair_of(entry);
        if (starts_with_underscore(name)) continue;
        zv::try_except(
            [&] {
                state[name] = dumps(value);
                return 0;
            },
            PyExc_Exception,
            [&](py::handle) {
                log("user_system_log", "warn", py::str("context.{} can not pickle"), name);
                return 0;
            });
    }
    return dumps(state);
}

py::object set_state(const zv::Call& c) {
    static py::handle dict_name = zv::intern("__dict__");
    py::handle self = c[0];
    py::object loads = zv::get_attr(global("pickle"), "loads");
    // The outer layer is read whole before anything is restored.
    py::object saved = loads(c[1]);
    py::object items = steal(PyMapping_Items(saved.ptr()));
    for (py::handle entry : items) {
        auto [name, data] = pair_of(entry);
        zv::try_except(
            [&] {
                py::object value = loads(data);
                py::object dict = zv::get_attr(self, dict_name);
                if (PyObject_SetItem(dict.ptr(), name.ptr(), value.ptr()) < 0) zv::throw_error();
                log("system_log", "debug", py::str("restore context.{} {}"), name,
                    borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))));
                return 0;
            },
            PyExc_Exception,
            [&](py::handle) {
                log("user_system_log", "warn", py::str("context.{} can not restore"), name);
                return 0;
            });
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// UserContext: the run views

py::object environment_field(const char* name) { return zv::get_attr(current_environment(), name); }

py::object universe_view(py::handle) {
    return steal(PyObject_CallMethodNoArgs(current_environment().ptr(), zv::intern("get_universe").ptr()));
}

py::object account(py::handle self, const char* type_member) {
    py::object accounts = zv::get_attr(zv::get_attr(self, "portfolio"), "accounts");
    return item(accounts, account_type_name(type_member));
}

// A retired view: warns, then returns the view that replaced it.
py::object retired(py::handle self, const char* shown_name, const char* replacement) {
    py::object text = global("_")(py::str("[abandon] {} is no longer used."));
    log("user_system_log", "warn", zv::get_attr(text, "format")(py::str(shown_name)));
    return zv::get_attr(self, replacement);
}

[[noreturn]] py::object not_implemented(py::handle) { zv::raise(PyExc_NotImplementedError); }

constexpr const char* kUniverseDoc =
    "\n"
    "        list[`str`]\n"
    "\n"
    "        在运行 :func:`update_universe`, :func:`subscribe` 或者 :func:`unsubscribe` 的时候，合约池会被更新。\n"
    "\n"
    "        需要注意，合约池内合约的交易时间（包含股票的策略默认会在股票交易时段触发）是handle_bar被触发的依据。\n"
    "        ";

struct PortfolioRow {
    const char* attribute;
    const char* type;
    const char* comment;
};

constexpr PortfolioRow kPortfolioRows[] = {
    {"属性", "类型", "注释"},
    {"accounts", "dict", "账户字典"},
    {"start_date", "datetime.datetime", "策略投资组合的回测/实时模拟交易的开始日期"},
    {"units", "float", "份额"},
    {"unit_net_value", "float", "净值"},
    {"daily_pnl", "float", "当日盈亏，当日盈亏的加总"},
    {"daily_returns", "float", "投资组合每日收益率"},
    {"total_returns", "float", "投资组合总收益率"},
    {"annualized_returns", "float", "投资组合的年化收益率"},
    {"total_value", "float", "投资组合总权益"},
    {"positions", "dict", "一个包含所有仓位的字典，以order_book_id作为键，position对象作为值"},
    {"cash", "float", "总的可用资金"},
    {"market_value", "float", "投资组合当前的市场价值，为子组合市场价值的加总"},
};

// East Asian wide and full-width characters of the tables above.
constexpr bool is_wide(uint32_t cp) {
    return (cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6);
}

// The portfolio view's documentation: a title and a simple table whose
// columns are 25, 25 and 78 wide, three blanks apart.
std::string portfolio_doc() {
    constexpr size_t kWidth = 25, kGap = 3, kLast = 78;
    const std::string indent = "\n        ";
    const std::string rule = std::string(kWidth, '=') + std::string(kGap, ' ') + std::string(kWidth, '=') +
                             std::string(kGap, ' ') + std::string(kLast, '=');
    // Cells are padded to the columns they take on screen: a wide (CJK)
    // character takes two, as the table parser counts it.
    auto padded = [&](const char* text) {
        std::string cell(text);
        size_t columns = 0;
        for (size_t i = 0; i < cell.size();) {
            unsigned char lead = cell[i];
            size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            uint32_t cp = len == 1 ? lead : lead & (0x3F >> (len - 1));
            for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (cell[i + k] & 0x3F);
            columns += is_wide(cp) ? 2 : 1;
            i += len;
        }
        if (columns < kWidth + kGap) cell.append(kWidth + kGap - columns, ' ');
        return cell;
    };
    std::string doc = indent + "[:class:`~Portfolio`] 投资组合\n" + indent + rule;
    for (size_t i = 0; i < std::size(kPortfolioRows); ++i) {
        const PortfolioRow& row = kPortfolioRows[i];
        doc += indent + padded(row.attribute) + padded(row.type) + row.comment;
        if (i == 0) doc += indent + rule;
    }
    return doc + indent + rule + "\n" + indent;
}

void build_user_context(py::module_& m) {
    zv::ClassBuilder cls(m, "UserContext");
    cls.def("__repr__", {zv::arg("self")}, context_repr);
    cls.def("__init__", {zv::arg("self")}, context_init);
    cls.def("get_state", {zv::arg("self")}, get_state);
    cls.def("set_state", {zv::arg("self"), zv::arg("state")}, set_state);

    cls.property("universe", universe_view, nullptr, kUniverseDoc);
    cls.property("now", [](py::handle) { return environment_field("calendar_dt"); }, nullptr,
                 "\n        [datetime.datetime] 当前 Bar 所对应的时间\n        ");
    cls.property("run_info", [](py::handle) { return global("RunInfo")(environment_field("config")); }, nullptr,
                 "\n        [:class:`~RunInfo`] 运行信息\n        ");
    static const std::string portfolio_text = portfolio_doc();
    cls.property("portfolio", [](py::handle) { return environment_field("portfolio"); }, nullptr,
                 portfolio_text.c_str());
    cls.property("stock_account", [](py::handle self) { return account(self, "STOCK"); });
    cls.property("future_account", [](py::handle self) { return account(self, "FUTURE"); });
    cls.property("config", [](py::handle) { return environment_field("config"); });
    for (const char* name : {"slippage", "benchmark", "margin_rate", "commission"}) cls.property(name, not_implemented);
    cls.property("stock_portfolio",
                 [](py::handle self) { return retired(self, "context.stock_portfolio", "stock_account"); });
    cls.property("future_portfolio",
                 [](py::handle self) { return retired(self, "context.future_portfolio", "future_account"); });
    cls.build();
}

}  // namespace

PYBIND11_MODULE(user_context, m) {
    zv::init();
    global.bind(m);
    zv::import_module(m, "six");
    zv::import_module(m, "pickle");
    zv::from_import(m, "zenvora.const", {"DEFAULT_ACCOUNT_TYPE"});
    zv::from_import(m, "zenvora.environment", {"Environment"});
    zv::from_import(m, "zenvora.utils.logger", {"user_system_log", "system_log"});
    zv::from_import(m, "zenvora.utils.i18n", {{"gettext", "_"}});
    zv::from_import(m, "zenvora.utils.repr", {"property_repr"});
    build_run_info(m);
    build_user_context(m);
}
