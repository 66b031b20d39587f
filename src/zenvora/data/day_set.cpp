// zenvora.data.day_set: per-instrument sets of days (suspended, ST, fund stops).
#include "bundle/table.hpp"
#include "zv/fields.hpp"
#include "zv/import_from.hpp"

#include <datetime.h>

namespace {

namespace py = pybind11;
namespace zb = zv::bundle;

constexpr long long kDateTimeCut = 100000000;  // above it: YYYYMMDDHHMMSS
constexpr long long kTimeDigits = 1000000;

// int(v) of a stored value.
template <class T>
py::object as_int(T v) {
    if constexpr (std::is_signed_v<T> && std::is_integral_v<T>) {
        return zv::steal(PyLong_FromLongLong(v));
    } else if constexpr (std::is_integral_v<T>) {
        return zv::steal(PyLong_FromUnsignedLongLong(v));
    } else {
        return zv::steal(PyLong_FromDouble(v));
    }
}

// DaySet(f): line_map (checked) and every stored day, YYYYMMDD numbers
// (a float that no 64-bit integer holds refused), read into memory as stored.
py::object init(const zv::Call& c) {
    py::handle self = c[0], path = c[1];
    py::object array = zb::open_table(path);
    zb::check_array(path, py::none(), array, zb::kNumbers);
    py::object index = zb::line_map(array, path);
    zb::check_line_map(index, py::len(array), path);
    py::setattr(self, "_index", index);
    py::object days = zb::read_all(array, path);
    zb::check_whole(path, py::none(), zb::Numbers(days));
    py::setattr(self, "_dates", days);
    return py::none();
}

// The set of the days _dates[s:e] as Python ints, each as int() makes it
// (memoised by the class).
py::object get_set(const zv::Call& c) {
    py::object days = c[0].attr("_dates")[py::slice(c[1], c[2], py::none())];
    py::set result;
    zb::Numbers view(days);
    if (view.ok()) {
        view.visit([&](const auto& values) {
            for (py::ssize_t i = 0; i < values.size(); ++i) result.add(as_int(values[i]));
        });
    } else {
        for (py::handle d : days) result.add(py::int_(py::reinterpret_borrow<py::object>(d)));
    }
    return std::move(result);
}

zv::Global g_own_get_set;  // DaySet._get_set, the memoiser

// self._get_set(start, end); the class's own memoiser is called with self,
// start and end, as its bound method would be, when the look-up finds it
// unshadowed.
py::object instrument_set(py::handle self, py::handle entry) {
    static py::handle k_get_set = zv::intern("_get_set");
    auto [start, end] = zb::unpack_pair(entry);
    if (zv::unshadowed_method(self, k_get_set).is(g_own_get_set.get())) {
        PyObject* args[] = {self.ptr(), start.ptr(), end.ptr()};
        return zv::steal(PyObject_Vectorcall(g_own_get_set.ptr(), args, 3, nullptr));
    }
    return self.attr(k_get_set)(start, end);
}

py::object get_days(const zv::Call& c) {
    py::object entry = zb::index_entry(c[0], c[1]);
    if (!entry) return py::list();
    return instrument_set(c[0], entry);
}

bool is_int64_scalar(py::handle d) {
    static zv::Lazy types([]() -> py::object {
        return py::make_tuple(zv::import("numpy", "int64"), zv::import("numpy", "uint64"));
    });
    const int r = PyObject_IsInstance(d.ptr(), types.ptr());
    if (r < 0) zv::throw_error();
    return r == 1;
}

// One day value as a YYYYMMDD integer: integers (a stamp above 10^8 cut to
// its day), or anything with year, month and day.
py::object to_dt_int(py::handle d) {
    if (PyDate_CheckExact(d.ptr()) || PyDateTime_CheckExact(d.ptr()))
        return py::int_(PyDateTime_GET_YEAR(d.ptr()) * 10000L + PyDateTime_GET_MONTH(d.ptr()) * 100L +
                        PyDateTime_GET_DAY(d.ptr()));
    py::object value;
    if (PyLong_Check(d.ptr())) {
        value = py::reinterpret_steal<py::object>(PyNumber_Index(d.ptr()));
    } else if (is_int64_scalar(d)) {
        value = py::reinterpret_steal<py::object>(PyNumber_Index(d.ptr()));
    } else {
        return zb::ymd(d);
    }
    if (!value) zv::throw_error();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) zv::throw_error();
    if (overflow == 0) return py::int_(v > kDateTimeCut ? v / kTimeDigits : v);
    if (overflow < 0) return value;
    return value.attr("__floordiv__")(py::int_(kTimeDigits));
}

py::object contains(const zv::Call& c) {
    py::handle self = c[0], dates = c[2];
    py::object entry = zb::index_entry(self, c[1]);
    if (!entry) {
        // [False] * len(dates): one allocation, so an absurd length fails at once.
        py::list one;
        one.append(py::bool_(false));
        return zv::steal(PySequence_Repeat(one.ptr(), py::len(dates)));
    }
    py::list answer;
    py::object days = instrument_set(self, entry);
    for (py::handle d : dates) {
        py::object key = to_dt_int(d);
        const int found = PySequence_Contains(days.ptr(), key.ptr());
        if (found < 0) zv::throw_error();
        answer.append(py::bool_(found == 1));
    }
    return std::move(answer);
}

}  // namespace

PYBIND11_MODULE(day_set, m) {
    zv::init();
    zv::init_numpy();
    zv::import_module(m, "bcolz");
    zv::import_module(m, "numpy", "np");
    zv::from_import(m, "zenvora.utils.compat", {"lru_cache"});
    py::object lru_cache = m.attr("lru_cache");
    zv::ClassBuilder cls(m, "DaySet");
    cls.def("__init__", {zv::arg("self"), zv::arg("f")}, init);
    cls.attr("_get_set", lru_cache(py::none())(cls.method("_get_set", {zv::arg("self"), zv::arg("s"), zv::arg("e")}, get_set)));
    cls.def("get_days", {zv::arg("self"), zv::arg("order_book_id")}, get_days)
        .def("contains", {zv::arg("self"), zv::arg("order_book_id"), zv::arg("dates")}, contains);
    cls.build();
    g_own_get_set = m.attr("DaySet").attr("__dict__")["_get_set"];
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
}
