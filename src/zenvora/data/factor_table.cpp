// zenvora.data.factor_table: the split and ex-cum factor tables of a bundle.
#include "bundle/table.hpp"
#include "zv/import_from.hpp"

namespace {

namespace py = pybind11;
namespace zb = zv::bundle;

// FactorTable(f): line_map (checked) and the whole table, read into memory once.
py::object init(const zv::Call& c) {
    py::handle self = c[0], path = c[1];
    py::object table = zb::open_table(path);
    py::object index = zb::line_map(table, path);
    zb::check_line_map(index, py::len(table), path);
    py::object rows = zb::read_all(table, path);
    py::setattr(self, "_index", index);
    py::setattr(self, "_table", rows);
    return py::none();
}

// The instrument's rows, a view of the table; None for an unknown id.
py::object get_factors(const zv::Call& c) { return zb::rows_for(c[0], c[1]); }

}  // namespace

PYBIND11_MODULE(factor_table, m) {
    zv::init();
    zv::init_numpy();
    zv::import_module(m, "bcolz");
    zv::ClassBuilder cls(m, "FactorTable");
    cls.def("__init__", {zv::arg("self"), zv::arg("f")}, init)
        .def("get_factors", {zv::arg("self"), zv::arg("order_book_id")}, get_factors);
    cls.build();
}
