// zenvora.data.mutual_fund_fee: purchase and redemption fee rates of open-end
// funds, by fund type.
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

// A rate of the table: a float, or the integer 0 for fund types without fees.
struct Rate {
    double value;
    bool is_int_zero;
};

constexpr Rate rate(double value) { return {value, false}; }
constexpr Rate kNoFee{0.0, true};

struct FeeRow {
    const char* fund_type;
    Rate buy;
    Rate sell;
};

constexpr FeeRow kFees[] = {
    {"Hybrid", rate(0.015), rate(0.005)},     {"Stock", rate(0.015), rate(0.005)},
    {"Bond", rate(0.006), rate(0.005)},       {"StockIndex", rate(0.01), rate(0.005)},
    {"BondIndex", rate(0.01), rate(0.005)},   {"QDII", rate(0.015), rate(0.005)},
    {"Other", kNoFee, kNoFee},                {"Related", kNoFee, kNoFee},
};

py::object to_python(const Rate& r) {
    if (r.is_int_zero) return py::int_(0);
    return py::float_(r.value);
}

}  // namespace

PYBIND11_MODULE(mutual_fund_fee, m) {
    zv::init();
    py::dict fees;
    for (const FeeRow& row : kFees) {
        py::dict sides;
        sides["Buy"] = to_python(row.buy);
        sides["Sell"] = to_python(row.sell);
        fees[row.fund_type] = sides;
    }
    m.attr("MUTUAL_FUND_FEE") = fees;
}
