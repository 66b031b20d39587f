// zenvora.const: the enumerations and constants of the whole system.
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

// A null value means the member's value is its own name: {"BUY"} gives "BUY", while
// {"PUBLIC_FUND", "PublicFund"} gives "PublicFund".
struct Member {
    const char* name;
    const char* value;  // nullptr: the member's own name
};

// Members are kept in declaration order, which also fixes the integer values for
// DEFAULT_ACCOUNT_TYPE. A null doc leaves the class without a docstring.
struct EnumDef {
    const char* name;
    std::initializer_list<Member> members;
    const char* doc;
};

constexpr const char* kAccountTypeDoc =
    "\n    账户类型，每一个账户类型对应一个交易账户。\n\n"
    "    STOCK、FUTURE、OPTION 分别对应中国市场中唯一的股票、期货、期权交易账户；\n"
    "    不区分交易所：上交所与深交所的股票共用一个账户 STOCK。\n\n"
    "    目前暂不提供更多默认账户类型，如需自定义账户及账户类型，请参考源码。\n    ";

// These classes are created before DAYS_CNT, and CURRENCY after it. MARGIN_TYPE and
// COMMISSION_TYPE both hold a member BY_MONEY, but as members of different Enum classes they
// compare unequal.
const EnumDef kEnumsBeforeDaysCnt[] = {
    {"EXECUTION_PHASE",
     {{"GLOBAL", "[全局]"},
      {"ON_INIT", "[程序初始化]"},
      {"BEFORE_TRADING", "[日内交易前]"},
      {"OPEN_AUCTION", "[集合竞价]"},
      {"ON_BAR", "[盘中 handle_bar 函数]"},
      {"ON_TICK", "[盘中 handle_tick 函数]"},
      {"AFTER_TRADING", "[日内交易后]"},
      {"FINALIZED", "[程序结束]"},
      {"SCHEDULED", "[scheduler函数内]"}},
     nullptr},
    {"RUN_TYPE", {{"BACKTEST"}, {"PAPER_TRADING"}, {"LIVE_TRADING"}}, nullptr},
    {"DEFAULT_ACCOUNT_TYPE", {{"TOTAL"}, {"BENCHMARK"}, {"STOCK"}, {"FUTURE"}, {"OPTION"}}, kAccountTypeDoc},
    {"BAR_STATUS", {{"LIMIT_UP"}, {"LIMIT_DOWN"}, {"NORMAL"}, {"ERROR"}}, nullptr},
    {"MATCHING_TYPE",
     {{"CURRENT_BAR_CLOSE"}, {"NEXT_BAR_OPEN"}, {"NEXT_TICK_LAST"}, {"NEXT_TICK_BEST_OWN"},
      {"NEXT_TICK_BEST_COUNTERPARTY"}},
     nullptr},
    {"ORDER_TYPE", {{"MARKET"}, {"LIMIT"}}, nullptr},
    {"ORDER_STATUS",
     {{"PENDING_NEW"}, {"ACTIVE"}, {"FILLED"}, {"REJECTED"}, {"PENDING_CANCEL"}, {"CANCELLED"}},
     nullptr},
    {"SIDE", {{"BUY"}, {"SELL"}}, nullptr},
    {"POSITION_EFFECT", {{"OPEN"}, {"CLOSE"}, {"CLOSE_TODAY"}}, nullptr},
    {"EXC_TYPE", {{"USER_EXC"}, {"SYSTEM_EXC"}, {"NOTSET"}}, nullptr},
    {"INSTRUMENT_TYPE",
     {{"CS"}, {"FUTURE"}, {"OPTION"}, {"ETF"}, {"LOF"}, {"INDX"}, {"FENJI_MU"}, {"FENJI_A"}, {"FENJI_B"},
      {"PUBLIC_FUND", "PublicFund"}},
     nullptr},
    {"PERSIST_MODE", {{"ON_CRASH"}, {"REAL_TIME"}, {"ON_NORMAL_EXIT"}}, nullptr},
    {"MARGIN_TYPE", {{"BY_MONEY"}, {"BY_VOLUME"}}, nullptr},
    {"COMMISSION_TYPE", {{"BY_MONEY"}, {"BY_VOLUME"}}, nullptr},
    {"EXIT_CODE", {{"EXIT_SUCCESS"}, {"EXIT_USER_ERROR"}, {"EXIT_INTERNAL_ERROR"}}, nullptr},
    {"HEDGE_TYPE", {{"HEDGE", "hedge"}, {"SPECULATION", "speculation"}, {"ARBITRAGE", "arbitrage"}}, nullptr},
};

// Built on its own after DAYS_CNT, so it stays outside the array of enums.
const EnumDef kCurrency = {
    "CURRENCY",
    {{"CNY"}, {"USD"}, {"EUR"}, {"HKD"}, {"GBP"}, {"JPY"}, {"KRW"}, {"CAD"}, {"AUD"}, {"CHF"}, {"SGD"}, {"MYR"},
     {"IDR"}, {"NZD"}, {"VND"}, {"THB"}, {"PHP"}},
    nullptr,
};

// Published in this order as the Python list NIGHT_TRADING_NS.
constexpr const char* kNightTradingNs[] = {"CU", "AL", "ZN", "PB", "SN", "NI", "RB", "HC", "BU", "RU",
                                           "AU", "AG", "Y",  "M",  "A",  "B",  "P",  "J",  "JM", "I",
                                           "CF", "SR", "OI", "MA", "ZC", "FG", "RM", "CY", "TA"};

// One or more letters followed by digits, with the letters captured; for example, "IF1709"
// captures "IF".
constexpr const char* kUnderlyingSymbolPattern = "([a-zA-Z]+)\\d+";

// CustomEnum.__repr__: "<class name>.<member name>".
py::object custom_enum_repr(const zv::Call& c) {
    // Gives "SIDE.BUY" for SIDE.BUY in place of Enum's default repr, which also shows the value.
    py::handle self = c[0];
    py::str cls_name(self.attr("__class__").attr("__name__"));
    py::str member(self.attr("_name_"));
    return py::str("{}.{}").format(cls_name, member);
}

py::object build_enum(py::module_& m, py::handle base, const EnumDef& def) {
    zv::ClassBuilder cls(m, def.name, py::make_tuple(base));
    if (def.doc) cls.doc(def.doc);
    // Only the enum named exactly DEFAULT_ACCOUNT_TYPE gets integer values. Renaming that entry
    // switches it to string values.
    bool integers = std::string(def.name) == "DEFAULT_ACCOUNT_TYPE";
    // Counts from 0 in member order, so TOTAL=0, BENCHMARK=1, STOCK=2, FUTURE=3 and OPTION=4.
    long index = 0;
    for (const Member& member : def.members) {
        py::object value = integers ? py::object(py::int_(index++))
                                    : py::object(py::str(member.value ? member.value : member.name));
        cls.attr(member.name, value);
    }
    return cls.build();
}

}  // namespace

PYBIND11_MODULE(const, m) {
    zv::init();
    py::object Enum = zv::import("enum", "Enum");
    m.attr("Enum") = Enum;

    // CustomEnum defines no members, which Python's Enum requires of any class that is to be
    // subclassed. Every enum below derives from it.
    zv::ClassBuilder custom_enum(m, "CustomEnum", py::make_tuple(Enum));
    custom_enum.def("__repr__", {zv::arg("self")}, custom_enum_repr);
    py::object CustomEnum = custom_enum.build();

    for (const EnumDef& def : kEnumsBeforeDaysCnt) build_enum(m, CustomEnum, def);

    // A plain class with no base, so DAYS_A_YEAR and TRADING_DAYS_A_YEAR are ordinary ints (365
    // and 252), not enum members.
    zv::ClassBuilder days_cnt(m, "DAYS_CNT");
    days_cnt.attr("DAYS_A_YEAR", py::int_(365)).attr("TRADING_DAYS_A_YEAR", py::int_(252));
    days_cnt.build();

    build_enum(m, CustomEnum, kCurrency);

    // Stored as the raw pattern text; the C++ "\\d" becomes the regex \d.
    m.attr("UNDERLYING_SYMBOL_PATTERN") = py::str(kUnderlyingSymbolPattern);
    py::list night;
    for (const char* symbol : kNightTradingNs) night.append(py::str(symbol));
    m.attr("NIGHT_TRADING_NS") = night;
}
