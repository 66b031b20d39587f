// zenvora.utils.cli_types: the command-line date type.
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

zv::Global g_timestamp;  // pandas.Timestamp

py::object date_init(const zv::Call& c) {
    static auto k_tz = zv::intern("tz");
    if (PyObject_SetAttr(c[0].ptr(), k_tz.ptr(), c[1].ptr()) < 0) zv::throw_error();
    return py::none();
}

// The option's text as a timestamp; the time zone is not applied.
py::object date_convert(const zv::Call& c) { return g_timestamp.get()(c[1]); }

// The type's name: its own class name in capitals.
py::object date_name(py::handle self) {
    static auto k_upper = zv::intern("upper");
    return py::str(py::type::handle_of(self).attr("__name__")).attr(k_upper)();
}

}  // namespace

PYBIND11_MODULE(cli_types, m) {
    zv::init();
    py::object click = zv::import("click");
    py::object pd = zv::import("pandas");
    m.attr("click") = click;
    m.attr("pd") = pd;
    g_timestamp = pd.attr("Timestamp");

    zv::ClassBuilder date(m, "Date", py::make_tuple(click.attr("ParamType")));
    date.def("__init__", {zv::arg("self"), zv::arg_none("tz")}, date_init)
        .def("convert", {zv::arg("self"), zv::arg("value"), zv::arg("param"), zv::arg("ctx")}, date_convert)
        .property("name", date_name);
    date.build();
}
