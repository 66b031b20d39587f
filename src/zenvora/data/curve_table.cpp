// zenvora.data.curve_table: the bundle's yield curve and the risk-free rate.
#include "zv/bundle.hpp"

#include <cmath>

namespace {

namespace py = pybind11;
namespace zb = zv::bundle;

zv::Global tenor_lookup;

// CurveTable(f): the table kept open, its "date" column held in memory.
py::object init(const zv::Call& c) {
    py::handle self = c[0], path = c[1];
    py::object table = zb::open_table(path);
    py::setattr(self, "_table", table);
    py::setattr(self, "_dates", zb::read_all(zb::column(table, "date", path)));
    return py::none();
}

// A YYYYMMDD key for the binary searches over _dates.
int64_t date_key(py::handle date) { return zb::saturate(zb::ymd(date)); }

zb::IntView dates_of(py::handle self) {
    py::object dates = self.attr("_dates");
    zb::IntView view(dates);
    if (!view.ok()) zv::raise(PyExc_TypeError, "the yield curve's date column does not hold integers");
    return view;
}

// "M3" -> "3M": the first character moved to the end.
py::str tenor_label(const std::string& column) {
    if (column.size() <= 1) return py::str(column);
    return py::str(column.substr(1) + column.front());
}

py::object get_yield_curve(const zv::Call& c) {
    static zv::Global pd(zv::import("pandas"));
    py::handle self = c[0], tenor = c[3];
    const int64_t d1 = date_key(c[1]);
    const int64_t d2 = date_key(c[2]);
    zb::IntView dates = dates_of(self);
    const py::ssize_t s = dates.lower_bound(d1);
    const py::ssize_t e = dates.upper_bound(d2);
    if (e < s) return py::none();

    py::object table = self.attr("_table");
    py::object rows = table[py::slice(s, e, 1)];
    py::object index = zb::datetime_index(rows[py::str("date")], table.attr("rootdir"));
    py::dict columns;
    for (py::handle name : table.attr("names")) {
        const std::string column = py::str(name);
        if (column == "date") continue;
        columns[tenor_label(column)] = rows[name];
    }
    py::object frame = pd.get().attr("DataFrame")(columns, py::arg("index") = index);
    if (tenor.is_none()) return frame;
    return frame[tenor];
}

py::object get_risk_free_rate(const zv::Call& c) {
    py::handle self = c[0];
    const std::string label = py::str(tenor_lookup.get().attr("get_tenor_for")(c[1], c[2]));
    const std::string column = label.empty() ? label : label.back() + label.substr(0, label.size() - 1);
    const int64_t d = date_key(c[1]);

    zb::IntView dates = dates_of(self);
    py::ssize_t pos = dates.lower_bound(d);
    if (pos > 0 && (pos == dates.size() || dates[pos] != d)) --pos;

    py::object values = self.attr("_table").attr("cols")[py::str(column)];
    // Step back over missing values; before the first row no rate applies.
    for (; pos >= 0; --pos) {
        py::object value = values[py::int_(pos)];
        const double v = PyFloat_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred()) zv::throw_error();
        if (!std::isnan(v)) return value;
    }
    return py::float_(std::nan(""));
}

}  // namespace

PYBIND11_MODULE(curve_table, m) {
    zv::init();
    m.attr("bcolz") = zv::import("bcolz");
    m.attr("pd") = zv::import("pandas");
    m.attr("np") = zv::import("numpy");
    tenor_lookup = zv::import("zenvora.data.tenor_lookup");
    m.attr("tenor_lookup") = *tenor_lookup;
    zv::ClassBuilder cls(m, "CurveTable");
    cls.def("__init__", {zv::arg("self"), zv::arg("f")}, init)
        .def("get_yield_curve", {zv::arg("self"), zv::arg("start_date"), zv::arg("end_date"), zv::arg("tenor")},
             get_yield_curve)
        .def("get_risk_free_rate", {zv::arg("self"), zv::arg("start_date"), zv::arg("end_date")},
             get_risk_free_rate);
    cls.build();
}
