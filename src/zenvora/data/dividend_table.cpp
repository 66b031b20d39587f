// zenvora.data.dividend_table: the dividend records of a bundle, per instrument.
#include "bundle/table.hpp"
#include "zv/import_from.hpp"

#include <cstdint>

namespace {

namespace py = pybind11;
namespace zb = zv::bundle;

// Stored column -> field of the in-memory record, in record order.
struct Field {
    const char* field;
    const char* column;
    bool cash;  // ten-thousandths to a float amount
};

constexpr Field kFields[] = {
    {"announcement_date", "announcement_date", false},
    {"book_closure_date", "closure_date", false},
    {"ex_dividend_date", "ex_date", false},
    {"payable_date", "payable_date", false},
    {"dividend_cash_before_tax", "cash_before_tax", true},
    {"round_lot", "round_lot", false},
};

constexpr double kCashUnit = 10000.0;

py::object record_dtype() {
    py::list fields;
    for (const Field& f : kFields) fields.append(py::make_tuple(f.field, f.cash ? "<f8" : "<u4"));
    return py::dtype::from_args(fields);
}

// target[:] = values, as unsigned 32-bit: integers wrap as the array
// library's assignment wraps them, floats as it converts them (their
// fraction cut off); a float that no 64-bit integer holds is refused (the
// error names the file, the column and the row).  Other element types are
// left to the library.
void fill_u32(py::array target, py::object values, py::handle path, const char* column) {
    zb::Numbers view(values);
    if (!view.ok() || view.size() != target.shape(0)) {
        target[py::slice(py::none(), py::none(), py::none())] = values;
        return;
    }
    char* out = static_cast<char*>(target.mutable_data());
    const py::ssize_t stride = target.strides(0);
    view.visit([&](const auto& stored) {
        for (py::ssize_t i = 0; i < stored.size(); ++i) {
            zb::Whole w;
            if (!zb::whole(stored[i], w)) zb::refuse_not_whole(path, py::str(column), stored[i], i);
            const auto v = static_cast<uint32_t>(w.bits);
            std::memcpy(out + i * stride, &v, sizeof v);
        }
    });
}

// target[:] = values / 10000.0 (true division, in double precision).
void fill_cash(py::array target, py::object values) {
    auto amounts = py::array_t<double, py::array::forcecast>::ensure(values);
    if (!amounts || amounts.ndim() != 1 || amounts.shape(0) != target.shape(0)) {
        if (!amounts) PyErr_Clear();
        target[py::slice(py::none(), py::none(), py::none())] = values.attr("__truediv__")(kCashUnit);
        return;
    }
    char* out = static_cast<char*>(target.mutable_data());
    const py::ssize_t stride = target.strides(0);
    auto in = amounts.unchecked<1>();
    for (py::ssize_t i = 0; i < amounts.shape(0); ++i) {
        const double v = in(i) / kCashUnit;
        std::memcpy(out + i * stride, &v, sizeof v);
    }
}

// DividendTable(f): the whole table, renamed and scaled, read into memory;
// the six columns read hold numbers (dates, ten-thousandths, lots), one a row.
py::object init(const zv::Call& c) {
    static zv::Lazy np_empty("numpy", "empty");
    py::handle self = c[0], path = c[1];
    py::object table = zb::open_table(path);
    py::object index = zb::line_map(table, path);
    const py::ssize_t rows = py::len(table);
    zb::check_line_map(index, rows, path);
    py::array records = (*np_empty)(rows, record_dtype());
    for (const Field& f : kFields) {
        py::object column = zb::column(table, f.column, path);
        zb::check_array(path, py::str(f.column), column, zb::kNumbers);
        py::object values = zb::read_all(column, path);
        py::array target = records[py::str(f.field)];
        if (f.cash) fill_cash(target, values); else fill_u32(target, values, path, f.column);
    }
    py::setattr(self, "_index", index);
    py::setattr(self, "_table", records);
    return py::none();
}

// The instrument's records, a view of the table; None for an unknown id.
py::object get_dividend(const zv::Call& c) { return zb::rows_for(c[0], c[1]); }

}  // namespace

PYBIND11_MODULE(dividend_table, m) {
    zv::init();
    zv::init_numpy();
    zv::import_module(m, "bcolz");
    zv::import_module(m, "numpy", "np");
    zv::ClassBuilder cls(m, "DividendTable");
    cls.def("__init__", {zv::arg("self"), zv::arg("f")}, init)
        .def("get_dividend", {zv::arg("self"), zv::arg("order_book_id")}, get_dividend);
    cls.build();
}
