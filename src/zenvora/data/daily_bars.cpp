// zenvora.data.daily_bars: the daily bars of one instrument type, per instrument.
#include "bundle/chunk_reader.hpp"
#include "zv/import_from.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

namespace py = pybind11;
namespace zb = zv::bundle;

constexpr uint64_t kDayToStamp = 1000000;  // YYYYMMDD -> YYYYMMDDHHMMSS
constexpr const char* kReaderName = "zenvora.data.daily_bars.ChunkReader";

zv::Global np;
zv::Global print_;
zv::Global gettext;

// Refuses a column of the table at `path` that its readers cannot read:
// the dates are numbers, every other column of a type the converter takes
// (its field_type refuses the others) into a field that the bar queries can
// serve (a frame holds its datetimes and time spans), one value a row.
void check_columns(py::handle table, py::handle path, py::handle converter) {
    py::object cols = table.attr("cols");
    for (py::handle name : table.attr("names")) {
        py::object column = cols[name];
        if (py::str(name).equal(py::str("date"))) {
            zb::check_array(path, name, column, zb::kNumbers);
            continue;
        }
        zb::check_array(path, name, column, zb::kAsStored);
        py::object field = zb::reading(
            path, [&] { return np.get().attr("dtype")(converter.attr("field_type")(name, column.attr("dtype"))); },
            "column " + zb::repr_of(name) + ": ");
        zb::check_kind(path, name, field, py::tuple(), zb::kFramed);
    }
}

// DailyBars(main, converter): the table kept open, its "date" column there,
// every column of a type its readers read, its line_map checked and in
// memory; `_reader` reads the columns by line_map range.
py::object init(const zv::Call& c) {
    py::handle self = c[0], path = c[1], converter = c[2];
    py::object table = zb::open_table(path);
    zb::require_columns(path, py::make_tuple("date"));
    check_columns(table, path, converter);
    py::object index = zb::line_map(table, path);
    const std::vector<zb::Range> ranges = zb::check_line_map(index, py::len(table), path);
    py::setattr(self, "_table", table);
    py::setattr(self, "_index", index);
    py::setattr(self, "_converter", converter);
    auto reader = std::make_unique<zb::ChunkReader>(table, ranges, table.attr("nbytes").cast<int64_t>());
    py::object capsule = zv::steal(PyCapsule_New(reader.get(), kReaderName, [](PyObject* cap) {
        delete static_cast<zb::ChunkReader*>(PyCapsule_GetPointer(cap, kReaderName));
    }));
    reader.release();
    py::setattr(self, "_reader", capsule);
    return py::none();
}

// Rows [start, end) of the columns of the store's table: by its reader when
// the range is one of integers within the table, else sliced by bcolz.
class Rows {
public:
    Rows(py::handle self, py::handle table, const py::object& start, const py::object& end)
        : table_(table), slice_(start, end, py::none()) {
        py::object capsule = py::getattr(self, "_reader", py::none());
        if (!PyCapsule_IsValid(capsule.ptr(), kReaderName)) return;
        auto* reader = static_cast<zb::ChunkReader*>(PyCapsule_GetPointer(capsule.ptr(), kReaderName));
        if (!reader->table().is(table)) return;
        capsule_ = capsule;  // the converter may drop the store's own reference
        if (!PyLong_Check(start.ptr()) || !PyLong_Check(end.ptr())) return;
        start_ = zb::saturate(start);
        end_ = zb::saturate(end);
        if (start_ < 0 || start_ > end_ || end_ > static_cast<int64_t>(py::len(table))) return;
        reader_ = reader;
    }

    py::object column(py::handle name) const {
        if (reader_) return reader_->read(name, start_, end_);
        py::object column = table_.attr("cols")[name];
        return zb::reading(table_.attr("rootdir"), [&] { return py::object(column[slice_]); });
    }

private:
    py::handle table_;
    py::slice slice_;
    py::object capsule_;
    zb::ChunkReader* reader_ = nullptr;
    int64_t start_ = 0, end_ = 0;
};

// _remove_(l, v): l.remove(v), doing nothing when v is not in l.
void remove_first(py::handle list, py::handle value) {
    zv::try_except([&] { list.attr("remove")(value); }, PyExc_ValueError, [](py::handle) {});
}

py::object remove_(const zv::Call& c) {
    remove_first(c[0], c[1]);
    return py::none();
}

// field[:] = stamps of the stored days: date * 1000000 in unsigned 64 bits,
// wrapped as NumPy wraps integers.  Days stored as floats lose their
// fraction, as NumPy converts them; one that no 64-bit integer holds (NaN,
// an infinity) is refused: the error names the file of `table`, the column
// and the row (the days are the table's rows from `start` on).
void fill_stamps(py::array field, py::object days, py::handle table, py::handle start) {
    zb::Numbers view(days);
    if (!view.ok() || view.size() != field.shape(0)) {
        field[py::slice(py::none(), py::none(), py::none())] = days;
        field.attr("__imul__")(py::int_(kDayToStamp));
        return;
    }
    char* out = static_cast<char*>(field.mutable_data());
    const py::ssize_t stride = field.strides(0);
    view.visit([&](const auto& values) {
        for (py::ssize_t i = 0; i < values.size(); ++i) {
            zb::Whole day;
            if (!zb::whole(values[i], day))
                zb::refuse_not_whole(table.attr("rootdir"), py::str("date"), values[i], zb::saturate(start) + i);
            const uint64_t stamp = day.bits * kDayToStamp;
            std::memcpy(out + i * stride, &stamp, sizeof stamp);
        }
    });
}

py::object get_bars(const zv::Call& c) {
    py::handle self = c[0], order_book_id = c[1];
    py::object entry = zb::index_entry(self, order_book_id);
    if (!entry) {
        (*print_)((*gettext)("No data for {}").attr("format")(order_book_id));
        return py::none();
    }
    auto [start, end] = zb::unpack_pair(entry);
    py::object table = self.attr("_table");
    const Rows rows(self, table, start, end);

    py::object converter = self.attr("_converter");
    py::object cols = table.attr("cols");
    py::object fields = py::reinterpret_borrow<py::object>(c[2]);
    if (fields.is_none()) {
        py::list names(table.attr("names"));
        fields = names[py::slice(py::int_(1), py::none(), py::none())];
    }

    if (py::len(fields) == 1) {
        py::object name = fields[py::int_(0)];
        return converter.attr("convert")(name, rows.column(name));
    }

    remove_first(fields, py::str("datetime"));
    py::list record;
    record.append(py::make_tuple("datetime", np.get().attr("uint64")));
    for (py::handle name : fields) {
        record.append(py::make_tuple(name, converter.attr("field_type")(name, cols[name].attr("dtype"))));
    }
    py::object dtype = np.get().attr("dtype")(record);

    // end - start records; a range that the table cannot fill (past its
    // last row, or inverted) is a broken index, not a shorter history.
    py::object days = rows.column(py::str("date"));
    py::object count = end - start;
    if (!count.equal(py::int_(py::len(days)))) {
        zv::raise(PyExc_ValueError, "bundle table " + zb::repr_of(table.attr("rootdir")) + " holds " +
                                        std::to_string(py::len(days)) + " rows for " + zb::repr_of(order_book_id) +
                                        ", not the " + zb::repr_of(count) + " of its line_map range [" +
                                        zb::repr_of(start) + ", " + zb::repr_of(end) + ")");
    }
    py::array bars = np.get().attr("empty")(count, dtype);
    for (py::handle name : fields) bars[name] = converter.attr("convert")(name, rows.column(name));
    fill_stamps(bars[py::str("datetime")], days, table, start);
    return std::move(bars);
}

// (first date, last date) of the instrument, as stored; a date stored as a
// float refused when no 64-bit integer holds it.  A range without rows has
// no dates: reading row end - 1 would answer another instrument's date (or,
// from row 0, the table's last one).
py::object get_date_range(const zv::Call& c) {
    py::handle self = c[0];
    auto [start, end] = zb::unpack_pair(self.attr("_index")[c[1]]);
    if (!(start < end)) {
        zv::raise(PyExc_ValueError, "bundle table " + zb::repr_of(self.attr("_table").attr("rootdir")) +
                                        " holds no rows for " + zb::repr_of(c[1]));
    }
    py::object table = self.attr("_table");
    py::object path = table.attr("rootdir");
    py::object days = table.attr("cols")[py::str("date")];
    py::object last = end - py::int_(1);
    py::object first_day = zb::reading(path, [&] { return py::object(days[start]); });
    py::object last_day = zb::reading(path, [&] { return py::object(days[last]); });
    if (py::dtype(days.attr("dtype")).kind() == 'f') {
        for (const auto& [day, row] : {std::make_pair(first_day, start), std::make_pair(last_day, last)}) {
            const double v = PyFloat_AsDouble(day.ptr());
            if (v == -1.0 && PyErr_Occurred()) zv::throw_error();
            zb::Whole w;
            if (!zb::whole(v, w)) zb::refuse_not_whole(path, py::str("date"), v, zb::saturate(row));
        }
    }
    return py::make_tuple(first_day, last_day);
}

}  // namespace

PYBIND11_MODULE(daily_bars, m) {
    zv::init();
    zv::init_numpy();
    zv::import_module(m, "bcolz");
    np = zv::import("numpy");
    m.attr("np") = *np;
    zv::import_module(m, "six");
    print_ = zv::import("six", "print_");
    gettext = zv::import("zenvora.utils.i18n", "gettext");
    m.attr("_") = *gettext;

    zv::ClassBuilder cls(m, "DailyBars");
    cls.def("__init__", {zv::arg("self"), zv::arg("main"), zv::arg("converter")}, init)
        .def("get_bars", {zv::arg("self"), zv::arg("order_book_id"), zv::arg_none("fields")}, get_bars)
        .def("get_date_range", {zv::arg("self"), zv::arg("order_book_id")}, get_date_range)
        .staticmethod("_remove_", {zv::arg("l"), zv::arg("v")}, remove_);
    cls.build();
}
