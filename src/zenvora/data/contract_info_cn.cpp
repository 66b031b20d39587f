// zenvora.data.contract_info_cn: margin and commission parameters of futures
// underlyings, per kind of trading.
#include "zv/zv.hpp"

#include <cstddef>
#include <string_view>

namespace {

namespace py = pybind11;

// How a group's commission is charged; make_group maps by_money to COMMISSION_TYPE.BY_MONEY and
// by_volume to COMMISSION_TYPE.BY_VOLUME in the published dict.
enum class Basis { by_money, by_volume };

// The three commission ratios of one group; the static_assert below requires open to equal close
// and both to be non-zero in every row of both tables, while close_today may be zero.
struct Commission {
    double open;
    double close;
    double close_today;
};

// Speculative trading, one row per underlying in table order.  Margin ratios
// are by money and apply to long and short positions alike.
struct Row {
    const char* symbol;
    double margin_ratio;
    // Applies to the commission only; the margin type of speculation and hedge groups is always
    // MARGIN_TYPE.BY_MONEY.
    Basis basis;
    Commission commission;
};

constexpr Basis kMoney = Basis::by_money;
constexpr Basis kVolume = Basis::by_volume;

// Each row yields one entry of CN_FUTURE_INFO, inserted in this order; adding or removing a row
// also needs the count in the static_assert below changed. A repeated symbol would replace the
// earlier entry, since the rows go into one dict.
constexpr Row kSpeculation[] = {
    {"SM", 0.05, kVolume, {3.0, 3.0, 0.0}},
    {"SR", 0.05, kVolume, {3.0, 3.0, 0.0}},
    {"JD", 0.08, kMoney, {0.00015, 0.00015, 0.00015}},
    {"T", 0.02, kVolume, {3.0, 3.0, 0.0}},
    {"P", 0.05, kVolume, {2.5, 2.5, 0.0}},
    {"BB", 0.2, kMoney, {0.0001, 0.0001, 5e-05}},
    {"RM", 0.05, kVolume, {1.5, 1.5, 0.0}},
    {"RS", 0.05, kVolume, {2.0, 2.0, 2.0}},
    {"J", 0.05, kMoney, {6e-05, 6e-05, 3e-05}},
    {"RI", 0.05, kVolume, {2.5, 2.5, 2.5}},
    {"ER", 0.05, kVolume, {2.5, 2.5, 2.5}},
    {"L", 0.05, kVolume, {2.0, 2.0, 0.0}},
    {"PP", 0.05, kMoney, {5e-05, 5e-05, 2.5e-05}},
    {"SN", 0.05, kVolume, {3.0, 3.0, 0.0}},
    {"I", 0.05, kMoney, {6e-05, 6e-05, 3e-05}},
    {"TA", 0.05, kVolume, {3.0, 3.0, 3.0}},
    {"AL", 0.05, kVolume, {3.0, 3.0, 0.0}},
    {"ZC", 0.05, kVolume, {4.0, 4.0, 0.0}},
    {"TC", 0.05, kVolume, {4.0, 4.0, 0.0}},
    {"LR", 0.05, kVolume, {3.0, 3.0, 0.0}},
    {"RU", 0.08, kMoney, {4.5e-05, 4.5e-05, 4.5e-05}},
    {"M", 0.05, kVolume, {1.5, 1.5, 0.0}},
    {"TF", 0.012, kVolume, {3.0, 3.0, 3.0}},
    {"MA", 0.07, kVolume, {1.4, 1.4, 0.0}},
    {"ME", 0.07, kVolume, {1.4, 1.4, 0.0}},
    {"WR", 0.2, kMoney, {4e-05, 4e-05, 4e-05}},
    {"RB", 0.06, kMoney, {4.5e-05, 4.5e-05, 0.0}},
    {"C", 0.05, kVolume, {1.2, 1.2, 0.0}},
    {"JR", 0.05, kVolume, {3.0, 3.0, 3.0}},
    {"SF", 0.05, kVolume, {3.0, 3.0, 0.0}},
    {"OI", 0.05, kVolume, {2.5, 2.5, 0.0}},
    {"RO", 0.05, kVolume, {2.5, 2.5, 0.0}},
    {"CF", 0.05, kVolume, {4.3, 4.3, 0.0}},
    {"BU", 0.07, kMoney, {3e-05, 3e-05, 0.0}},
    {"JM", 0.05, kMoney, {6e-05, 6e-05, 3e-05}},
    {"IH", 0.4, kMoney, {2.3e-05, 2.3e-05, 0.0023}},
    {"FG", 0.05, kVolume, {3.0, 3.0, 0.0}},
    {"PM", 0.05, kVolume, {5.0, 5.0, 5.0}},
    {"FB", 0.2, kMoney, {0.0001, 0.0001, 5e-05}},
    {"CS", 0.05, kVolume, {1.5, 1.5, 0.0}},
    {"B", 0.05, kVolume, {2.0, 2.0, 2.0}},
    {"IC", 0.4, kMoney, {2.3e-05, 2.3e-05, 0.0023}},
    {"WH", 0.05, kVolume, {2.5, 2.5, 0.0}},
    {"WS", 0.05, kVolume, {2.5, 2.5, 0.0}},
    {"FU", 0.2, kMoney, {2e-05, 2e-05, 2e-05}},
    {"AU", 0.06, kVolume, {10.0, 10.0, 0.0}},
    {"CU", 0.08, kMoney, {2.5e-05, 2.5e-05, 0.0}},
    {"V", 0.05, kVolume, {2.0, 2.0, 0.0}},
    {"Y", 0.05, kVolume, {2.5, 2.5, 0.0}},
    {"AG", 0.08, kMoney, {5e-05, 5e-05, 0.0}},
    {"PB", 0.05, kMoney, {4e-05, 4e-05, 0.0}},
    {"IF", 0.4, kMoney, {2.3e-05, 2.3e-05, 0.0023}},
    {"A", 0.05, kVolume, {2.0, 2.0, 0.0}},
    {"NI", 0.07, kVolume, {6.0, 6.0, 0.0}},
    {"HC", 0.06, kMoney, {4e-05, 4e-05, 0.0}},
    {"ZN", 0.06, kVolume, {3.0, 3.0, 0.0}},
    {"SC", 0.07, kVolume, {20.0, 20.0, 0.0}},
};

// Hedging differs from speculation only for the stock index futures.
struct HedgeOverride {
    const char* symbol;
    double margin_ratio;
    Commission commission;
};

// Only margin_ratio and commission are replaced; the basis still comes from the speculation row,
// so IF's hedge group stays by money with margin 0.2 instead of 0.4.
constexpr HedgeOverride kHedgeOverrides[] = {
    {"IH", 0.2, {2.5e-05, 2.5e-05, 0.000115}},
    {"IC", 0.2, {2.5e-05, 2.5e-05, 0.000115}},
    {"IF", 0.2, {2.5e-05, 2.5e-05, 0.000115}},
};

// Arbitrage takes the hedge parameters with no margin, except for these
// underlyings, which keep the hedge margin.
constexpr std::string_view kArbitrageKeepsMargin[] = {"T", "TF", "SC", "IH", "IC", "IF"};

// Evaluated at compile time, so a table row breaking the rule stops the build rather than failing
// at import.
constexpr bool commissions_consistent() {
    for (const Row& r : kSpeculation)
        if (r.commission.open != r.commission.close || r.commission.open == 0.0) return false;
    for (const HedgeOverride& h : kHedgeOverrides)
        if (h.commission.open != h.commission.close || h.commission.open == 0.0) return false;
    return true;
}
static_assert(sizeof(kSpeculation) / sizeof(kSpeculation[0]) == 57, "57 underlyings");
static_assert(commissions_consistent(), "open and close commissions are equal and never zero");

// Linear scan over the three overrides; nullptr means hedge keeps the speculation parameters
// unchanged.
constexpr const HedgeOverride* hedge_override(std::string_view symbol) {
    for (const HedgeOverride& h : kHedgeOverrides)
        if (symbol == h.symbol) return &h;
    return nullptr;
}

// True only for the six listed symbols; every other underlying gets zero arbitrage margin and no
// margin type.
constexpr bool arbitrage_keeps_margin(std::string_view symbol) {
    for (std::string_view s : kArbitrageKeepsMargin)
        if (symbol == s) return true;
    return false;
}

// One group as the table stores it; margin_by_money false means no margin basis.
struct Group {
    double margin_ratio;
    // False only for arbitrage groups whose margin was cleared; make_group then writes None as
    // margin_type.
    bool margin_by_money;
    Basis basis;
    Commission commission;
};

// The enum members, fetched once at import and shared by every group dict.
struct Members {
    py::object commission_by_money;
    py::object commission_by_volume;
    py::object margin_by_money;
};

// Long and short margin ratios both come from the one margin_ratio, so the two are always equal.
py::dict make_group(const Group& g, const Members& members) {
    py::dict d;
    d["short_margin_ratio"] = py::float_(g.margin_ratio);
    d["close_commission_today_ratio"] = py::float_(g.commission.close_today);
    d["commission_type"] = g.basis == Basis::by_money ? members.commission_by_money : members.commission_by_volume;
    d["close_commission_ratio"] = py::float_(g.commission.close);
    d["margin_type"] = g.margin_by_money ? members.margin_by_money : py::none();
    d["long_margin_ratio"] = py::float_(g.margin_ratio);
    d["open_commission_ratio"] = py::float_(g.commission.open);
    return d;
}

py::dict make_underlying(const Row& row, const Members& members) {
    const Group speculation{row.margin_ratio, true, row.basis, row.commission};
    Group hedge = speculation;
    if (const HedgeOverride* h = hedge_override(row.symbol)) {
        hedge.margin_ratio = h->margin_ratio;
        hedge.commission = h->commission;
    }
    Group arbitrage = hedge;
    if (!arbitrage_keeps_margin(row.symbol)) {
        arbitrage.margin_ratio = 0.0;
        arbitrage.margin_by_money = false;
    }

    py::dict groups;
    groups["hedge"] = make_group(hedge, members);
    groups["speculation"] = make_group(speculation, members);
    groups["arbitrage"] = make_group(arbitrage, members);
    return groups;
}

}  // namespace

// Builds CN_FUTURE_INFO once at import: symbol to a dict of hedge, speculation and arbitrage
// groups.
PYBIND11_MODULE(contract_info_cn, m) {
    zv::init();
    py::object commission_type = zv::import("zenvora.const", "COMMISSION_TYPE");
    m.attr("COMMISSION_TYPE") = commission_type;
    py::object margin_type = zv::import("zenvora.const", "MARGIN_TYPE");
    m.attr("MARGIN_TYPE") = margin_type;

    const Members members{commission_type.attr("BY_MONEY"), commission_type.attr("BY_VOLUME"),
                          margin_type.attr("BY_MONEY")};
    py::dict info;
    for (const Row& row : kSpeculation) info[row.symbol] = make_underlying(row, members);
    m.attr("CN_FUTURE_INFO") = info;
}
