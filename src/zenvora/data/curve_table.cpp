// zenvora.data.curve_table: the bundle's yield curve and the risk-free rate.
#include "bundle/table.hpp"
#include "zv/import_from.hpp"

#include <cmath>

namespace {

namespace py = pybind11;
namespace zb = zv::bundle;

zv::Global tenor_lookup;

// A YYYYMMDD key for the binary searches over _dates.
int64_t date_key(py::handle date) { return zb::saturate(zb::ymd(date)); }

zb::Numbers dates_of(py::handle self) {
    py::object dates = self.attr("_dates");
    zb::Numbers view(dates);
    if (!view.ok()) zv::raise(PyExc_TypeError, "the yield curve's dates are not an array of numbers");
    return view;
}

// text[cut:] + text[:cut], by characters (not bytes); text of one character
// or none comes back unchanged.
py::object rotate(py::handle text, Py_ssize_t cut) {
    const Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) zv::throw_error();
    if (n <= 1) return py::reinterpret_borrow<py::object>(text);
    if (cut < 0) cut += n;
    py::object head = zv::steal(PyUnicode_Substring(text.ptr(), 0, cut));
    py::object tail = zv::steal(PyUnicode_Substring(text.ptr(), cut, n));
    return zv::steal(PyUnicode_Concat(tail.ptr(), head.ptr()));
}

// "M3" -> "3M": a column's tenor label, its first character moved to the end.
py::object tenor_label(py::handle column) { return rotate(column, 1); }

// "3M" -> "M3": a label's column name, its last character moved to the front.
py::object column_of(py::handle label) { return rotate(label, -1); }

// The columns the queries read: "date" and the column of every tenor the
// rate may be taken at.
py::list needed_columns() {
    py::list names;
    names.append(py::str("date"));
    for (py::handle label : tenor_lookup.get().attr("YIELD_CURVE_TENORS").attr("values")())
        names.append(column_of(label));
    return names;
}

// Refuses a column of the table at `path` that the queries cannot read: the
// dates and the tenors' yields are numbers, one value a row; any other
// column goes into the curve frame as stored, one value a row (its
// datetimes and time spans in a unit the frame holds).
void check_columns(py::handle table, py::handle path, py::handle needed) {
    py::object cols = table.attr("cols");
    py::set tenors = zv::steal(PySet_New(needed.ptr())).cast<py::set>();
    for (py::handle name : table.attr("names")) {
        const zb::Kinds& kinds = tenors.contains(py::str(name)) ? zb::kNumbers : zb::kFramed;
        zb::check_array(path, name, cols[name], kinds);
    }
}

// CurveTable(f): the table kept open, with a column for every tenor, each
// of a type the queries read; its "date" column held in memory as stored,
// a float date refused when no 64-bit integer holds it (NaN, an infinity).
py::object init(const zv::Call& c) {
    py::handle self = c[0], path = c[1];
    py::object table = zb::open_table(path);
    py::list needed = needed_columns();
    zb::require_columns(path, needed);
    check_columns(table, path, needed);
    py::object dates = zb::read_all(zb::column(table, "date", path), path);
    zb::check_whole(path, py::str("date"), zb::Numbers(dates));
    py::setattr(self, "_table", table);
    py::setattr(self, "_dates", dates);
    return py::none();
}

py::object get_yield_curve(const zv::Call& c) {
    static zv::Lazy pd("pandas");
    py::handle self = c[0], tenor = c[3];
    const int64_t d1 = date_key(c[1]);
    const int64_t d2 = date_key(c[2]);
    const zb::Numbers dates = dates_of(self);
    const py::ssize_t s = dates.lower_bound(d1);
    const py::ssize_t e = dates.upper_bound(d2);
    if (e < s) return py::none();

    py::object table = self.attr("_table");
    py::object rows = zb::reading(table.attr("rootdir"), [&] { return py::object(table[py::slice(s, e, 1)]); });
    py::object index = zb::datetime_index(rows[py::str("date")], table.attr("rootdir"), py::str("date"));
    py::dict columns;
    for (py::handle name : table.attr("names")) {
        py::str column(name);
        if (column.equal(py::str("date"))) continue;
        columns[tenor_label(column)] = rows[name];
    }
    py::object frame = pd.get().attr("DataFrame")(columns, py::arg("index") = index);
    if (tenor.is_none()) return frame;
    return frame[tenor];
}

py::object get_risk_free_rate(const zv::Call& c) {
    py::handle self = c[0];
    py::object column = column_of(py::str(tenor_lookup.get().attr("get_tenor_for")(c[1], c[2])));
    const int64_t d = date_key(c[1]);

    const zb::Numbers dates = dates_of(self);
    py::ssize_t pos = dates.lower_bound(d);
    if (pos > 0 && (pos == dates.size() || !dates.equals(pos, d))) --pos;

    py::object table = self.attr("_table");
    py::object values = table.attr("cols")[column];
    // Step back over missing values; before the first row no rate applies.
    for (; pos >= 0; --pos) {
        py::object value = zb::reading(table.attr("rootdir"), [&] { return py::object(values[py::int_(pos)]); });
        const double v = PyFloat_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred()) zv::throw_error();
        if (!std::isnan(v)) return value;
    }
    return py::float_(std::nan(""));
}

}  // namespace

PYBIND11_MODULE(curve_table, m) {
    zv::init();
    zv::init_numpy();
    zv::import_module(m, "bcolz");
    zv::import_module(m, "pandas", "pd");
    zv::import_module(m, "numpy", "np");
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
