// zenvora.data.calendar_store: the bundle's trading calendar as timestamps.
#include "bundle/table.hpp"
#include "zv/import_from.hpp"

namespace {

namespace py = pybind11;
namespace zb = zv::bundle;

// CalendarStore(f): every stored YYYYMMDD day (numbers, a float with its
// fraction cut off, NaN or an infinity refused), in stored order, as the
// timestamp of its midnight.  The array is not kept open.
py::object init(const zv::Call& c) {
    py::handle self = c[0], path = c[1];
    py::object array = zb::open_table(path);
    zb::check_array(path, py::none(), array, zb::kNumbers);
    py::object days = zb::read_all(array, path);
    py::setattr(self, "_dates", zb::datetime_index(days, path));
    return py::none();
}

py::object get_trading_calendar(const zv::Call& c) { return c[0].attr("_dates"); }

}  // namespace

PYBIND11_MODULE(calendar_store, m) {
    zv::init();
    zv::init_numpy();
    zv::import_module(m, "bcolz");
    zv::import_module(m, "pandas", "pd");
    zv::ClassBuilder cls(m, "CalendarStore");
    cls.def("__init__", {zv::arg("self"), zv::arg("f")}, init)
        .def("get_trading_calendar", {zv::arg("self")}, get_trading_calendar);
    cls.build();
}
