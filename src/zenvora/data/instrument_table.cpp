// zenvora.data.instrument_table: the bundle's instrument list.
//
// "instruments.pk" holds a pickled list of plain records (dicts of text and
// numbers).  It is read with an unpickler that resolves only the few globals
// that rebuild plain values (NumPy scalars, dates, sets, bytes), so a file
// from elsewhere can carry data but never code to run on load.
#include "bundle/table.hpp"

#include <string_view>

namespace {

namespace py = pybind11;
namespace zb = zv::bundle;

zv::Global pickle;
zv::Global instrument_cls;
zv::Global plain_unpickler;

struct AllowedGlobal {
    std::string_view module;
    std::string_view name;
};

// Constructors of plain values only (numbers, protocol-2 bytes, the sets
// and byte arrays that protocols below 4 build through their classes, the
// date types); none of them runs code taken from the file.
constexpr AllowedGlobal kAllowedGlobals[] = {
    {"builtins", "complex"},      {"__builtin__", "complex"},    {"_codecs", "encode"},
    {"builtins", "set"},          {"__builtin__", "set"},        {"builtins", "frozenset"},
    {"__builtin__", "frozenset"}, {"builtins", "bytearray"},     {"__builtin__", "bytearray"},
    {"datetime", "date"},         {"datetime", "datetime"},      {"datetime", "time"},
    {"datetime", "timedelta"},    {"datetime", "timezone"},      {"numpy", "dtype"},
    {"numpy.core.multiarray", "scalar"}, {"numpy._core.multiarray", "scalar"},
};

bool allowed(std::string_view module, std::string_view name) {
    for (const AllowedGlobal& g : kAllowedGlobals)
        if (g.module == module && g.name == name) return true;
    return false;
}

// find_class: only the globals of plain values are resolved.
py::object find_plain_class(const zv::Call& c) {
    const std::string module = py::str(c[1]), name = py::str(c[2]);
    if (!allowed(module, name)) {
        zv::raise(pickle.get().attr("UnpicklingError"),
                  "refused global " + module + "." + name + ": an instrument file holds plain data only");
    }
    return pickle.get().attr("Unpickler").attr("find_class")(c[0], c[1], c[2]);
}

// One object from the file at `path`, closed again whatever happens.  The
// path must be a path: an integer would be taken as a file descriptor of the
// process, read from and closed.
py::object load_plain(py::handle path) {
    static zv::Global io_open(zv::import("io", "open"));
    static zv::Global fspath(zv::import("os", "fspath"));
    py::object file = (*io_open)((*fspath)(path), "rb");
    py::object records;
    try {
        records = (*plain_unpickler)(file).attr("load")();
    } catch (py::error_already_set& e) {
        file.attr("close")();
        zb::raise_naming(e, "cannot read instruments from " + zb::repr_of(path) + ": ");
    }
    file.attr("close")();
    return records;
}

// InstrumentTable(f): every record of the file as an Instrument, in order.
py::object init(const zv::Call& c) {
    py::handle self = c[0];
    py::object records = load_plain(c[1]);
    py::list instruments;
    for (py::handle record : records) instruments.append((*instrument_cls)(record));
    py::setattr(self, "_instruments", instruments);
    return py::none();
}

py::object get_all_instruments(const zv::Call& c) { return c[0].attr("_instruments"); }

}  // namespace

PYBIND11_MODULE(instrument_table, m) {
    zv::init();
    pickle = zv::import("pickle");
    m.attr("pickle") = *pickle;
    instrument_cls = zv::import("zenvora.model.instrument", "Instrument");
    m.attr("Instrument") = *instrument_cls;

    zv::ClassBuilder unpickler(m, "_PlainUnpickler", py::make_tuple(pickle.get().attr("Unpickler")));
    unpickler.doc("An unpickler of plain data: containers, text, numbers, dates, booleans and None.")
        .def("find_class", {zv::arg("self"), zv::arg("module"), zv::arg("name")}, find_plain_class);
    plain_unpickler = unpickler.build();

    zv::ClassBuilder cls(m, "InstrumentTable");
    cls.def("__init__", {zv::arg("self"), zv::arg("f")}, init)
        .def("get_all_instruments", {zv::arg("self")}, get_all_instruments);
    cls.build();
}
