// zenvora.data.instrument_table: the bundle's instrument list.
//
// "instruments.pk" holds a pickled list of plain records (dicts of text and
// numbers).  It is read with an unpickler that refuses every global, so a
// file from elsewhere can carry data but never code to run on load.
#include "zv/bundle.hpp"

namespace {

namespace py = pybind11;
namespace zb = zv::bundle;

zv::Global pickle;
zv::Global instrument_cls;
zv::Global plain_unpickler;

// find_class: no global is allowed in an instrument file.
py::object refuse_global(const zv::Call& c) {
    zv::raise(pickle.get().attr("UnpicklingError"),
              "refused global " + py::str(c[1]).cast<std::string>() + "." + py::str(c[2]).cast<std::string>() +
                  ": an instrument file holds plain data only");
}

// One object from the file at `path`, closed again whatever happens.
py::object load_plain(py::handle path) {
    static zv::Global io_open(zv::import("io", "open"));
    py::object file = (*io_open)(path, "rb");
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
    unpickler.doc("An unpickler of plain data: lists, tuples, dicts, text, numbers, booleans and None.")
        .def("find_class", {zv::arg("self"), zv::arg("module"), zv::arg("name")}, refuse_global);
    plain_unpickler = unpickler.build();

    zv::ClassBuilder cls(m, "InstrumentTable");
    cls.def("__init__", {zv::arg("self"), zv::arg("f")}, init)
        .def("get_all_instruments", {zv::arg("self")}, get_all_instruments);
    cls.build();
}
