// zenvora.data.tenor_lookup: yield-curve tenors by term length in days.
#include "zv/zv.hpp"

#include <climits>
#include <cstddef>

namespace {

namespace py = pybind11;

struct Tenor {
    long long days;
    const char* label;
};

// Ascending by days; a month counts 30 days, a year 365.
constexpr Tenor kTenors[] = {
    {0, "0S"},      {30, "1M"},     {60, "2M"},     {90, "3M"},      {180, "6M"},     {270, "9M"},    {365, "1Y"},
    {730, "2Y"},    {1095, "3Y"},   {1460, "4Y"},   {1825, "5Y"},    {2190, "6Y"},    {2555, "7Y"},   {2920, "8Y"},
    {3285, "9Y"},   {3650, "10Y"},  {5475, "15Y"},  {7300, "20Y"},   {10950, "30Y"},  {14600, "40Y"}, {18250, "50Y"},
};
constexpr std::size_t kTenorCount = sizeof(kTenors) / sizeof(kTenors[0]);

constexpr bool ascending() {
    for (std::size_t i = 1; i < kTenorCount; ++i)
        if (kTenors[i - 1].days >= kTenors[i].days) return false;
    return kTenors[0].days == 0;
}
static_assert(ascending(), "tenors must ascend from 0 days");

// The labels, as the very str objects held by YIELD_CURVE_TENORS.
zv::Global g_labels[kTenorCount];

// Index of the longest term that `days` reaches (0 when it reaches none).
std::size_t tenor_index(long long days) {
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < kTenorCount && days >= kTenors[i].days; ++i) chosen = i;
    return chosen;
}

// The same scan with the interpreter's `>=`, for a day count that is not an int.
std::size_t tenor_index(py::handle days) {
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < kTenorCount; ++i) {
        py::int_ term(kTenors[i].days);
        int reached = PyObject_RichCompareBool(days.ptr(), term.ptr(), Py_GE);
        if (reached < 0) zv::throw_error();
        if (!reached) break;
        chosen = i;
    }
    return chosen;
}

py::object get_tenor_for(const zv::Call& c) {
    static py::handle days_name = zv::intern("days");
    py::object span = py::reinterpret_steal<py::object>(PyNumber_Subtract(c[1].ptr(), c[0].ptr()));
    if (!span) zv::throw_error();
    py::object days = span.attr(days_name);

    std::size_t index;
    if (PyLong_Check(days.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(days.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) zv::throw_error();
        if (overflow != 0) n = overflow > 0 ? LLONG_MAX : LLONG_MIN;
        index = tenor_index(n);
    } else {
        index = tenor_index(days);
    }
    return *g_labels[index];
}

}  // namespace

PYBIND11_MODULE(tenor_lookup, m) {
    zv::init();

    py::dict tenors;
    for (std::size_t i = 0; i < kTenorCount; ++i) {
        py::str label(kTenors[i].label);
        tenors[py::int_(kTenors[i].days)] = label;
        g_labels[i] = label;
    }
    m.attr("YIELD_CURVE_TENORS") = tenors;

    py::list durations;  // the dict's keys, which ascend already
    for (auto item : tenors) durations.append(item.first);
    m.attr("YIELD_CURVE_DURATION") = durations;

    zv::def(m, "get_tenor_for", {zv::arg("start_date"), zv::arg("end_date")}, get_tenor_for);
}
