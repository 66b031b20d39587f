// zenvora.utils.trading_hours: intraday trading sessions of futures
// underlyings and of the stock market.
#include "zv/import_from.hpp"
#include "zv/zv.hpp"

#include <initializer_list>
#include <string>

namespace {

namespace py = pybind11;

// An hour and minute handed straight to datetime.time, so hour must be 0 to 23 and minute 0 to 59,
// or building the module fails.
struct Clock {
    int hour;
    int minute;
};

// A night span past midnight is split in two, such as 21:01 to 23:59 plus 0:00 to 1:00, because a
// time value cannot wrap past midnight.
struct Session {
    Clock start;
    Clock end;
};

using Sessions = std::initializer_list<Session>;

// Night sessions first (split at midnight), then the day sessions in clock order.
constexpr Session kNight2330{{21, 1}, {23, 30}};
constexpr Session kNight2300{{21, 1}, {23, 0}};
constexpr Session kNightToMidnight{{21, 1}, {23, 59}};
constexpr Session kAfterMidnight0100{{0, 0}, {1, 0}};
constexpr Session kAfterMidnight0230{{0, 0}, {2, 30}};
constexpr Session kMorning1{{9, 1}, {10, 15}};
constexpr Session kMorning2{{10, 31}, {11, 30}};
constexpr Session kAfternoon{{13, 31}, {15, 0}};
constexpr Session kStockMorning{{9, 31}, {11, 30}};
constexpr Session kStockAfternoon{{13, 1}, {15, 0}};

const Sessions kStock = {kStockMorning, kStockAfternoon};

// One session list shared by every symbol listed with it.
struct Template {
    Sessions sessions;
    std::initializer_list<const char*> symbols;
};

// Entry order sets the exported names: the first entry becomes time_period1 and the T/TF entry
// time_period7.
const Template kTemplates[] = {
    {{kMorning1, kMorning2, kAfternoon},
     {"WR", "FU", "CS", "C", "L", "V", "PP", "BB", "FB", "JD", "WH", "PM", "RI", "SF", "SM", "RS", "JR", "LR",
      "AP"}},
    {{kNight2330, kMorning1, kMorning2, kAfternoon},
     {"Y", "M", "A", "B", "P", "J", "JM", "I", "CF", "SR", "OI", "TA", "MA", "ZC", "FG", "RM"}},
    {{kNightToMidnight, kAfterMidnight0100, kMorning1, kMorning2, kAfternoon}, {"CU", "AL", "ZN", "PB", "SN", "NI"}},
    {{kNight2300, kMorning1, kMorning2, kAfternoon}, {"RB", "HC", "BU", "RU"}},
    {{kNightToMidnight, kAfterMidnight0230, kMorning1, kMorning2, kAfternoon}, {"AU", "AG", "SC"}},
    {{kStockMorning, kStockAfternoon}, {"IF", "IH", "IC"}},
    {{{{9, 16}, {11, 30}}, {{13, 1}, {15, 15}}}, {"T", "TF"}},
};

// A new list with a new TimeRange(start=time(h, m), end=time(h, m)) per session.
py::list make_sessions(const Sessions& sessions, py::handle time_cls, py::handle time_range) {
    // Each call builds new objects, so STOCK_TRADING_PERIOD and time_period6 hold equal values in
    // distinct lists.
    py::list out;
    for (const Session& s : sessions) {
        py::object start = time_cls(s.start.hour, s.start.minute);
        py::object end = time_cls(s.end.hour, s.end.minute);
        out.append(time_range(py::arg("start") = start, py::arg("end") = end));
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(trading_hours, m) {
    zv::init();
    // These imports bind time and TimeRange onto the module, where the next lines read them back.
    zv::from_import(m, "datetime", {"time"});
    zv::from_import(m, "zenvora.utils.time_convert", {"TimeRange"});
    py::object time_cls = m.attr("time"), time_range = m.attr("TimeRange");

    py::dict periods;
    // The dict is attached while still empty; later updates show through the attribute because it
    // is the same object.
    m.attr("TRADING_PERIOD_DICT") = periods;
    m.attr("STOCK_TRADING_PERIOD") = make_sessions(kStock, time_cls, time_range);

    int number = 0;
    for (const Template& t : kTemplates) {
        // The pre-increment makes numbering start at 1.
        const std::string name = "time_period" + std::to_string(++number);
        m.attr(name.c_str()) = make_sessions(t.sessions, time_cls, time_range);
        // Reading the list back gives the stored object, so all of a template's symbols map to one
        // list, and changing it through one symbol changes it for all.
        py::object shared = m.attr(name.c_str());
        py::dict by_symbol;
        for (const char* symbol : t.symbols) by_symbol[symbol] = shared;
        // update overwrites, so a symbol listed under two templates keeps the later one's list.
        periods.attr("update")(by_symbol);
    }
}
