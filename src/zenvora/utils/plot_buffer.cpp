// zenvora.utils.plot_buffer: the plot series a strategy records, by series
// name and date.
#include "zv/import_from.hpp"
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

zv::ModuleGlobals global;

// Returns the defaultdict that __init__ stored, not a copy. Changes a caller makes to what
// get_plots returns are therefore changes to the buffer itself.
py::object plots_of(py::handle self) {
    static py::handle name = zv::intern("_plots");
    return zv::steal(PyObject_GetAttr(self.ptr(), name.ptr()));
}

py::object init(const zv::Call& c) {
    // The dict type is the default factory, so each new series name gets its own empty dict. The
    // result is a mapping from series name to a mapping from date to value.
    py::object plots = global("defaultdict")(py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)));
    if (PyObject_SetAttr(c[0].ptr(), zv::intern("_plots").ptr(), plots.ptr()) < 0) zv::throw_error();
    return py::none();
}

// Writing a second value for the same series and date replaces the first one, as plain dict
// assignment does.
py::object add_plot(const zv::Call& c) {
    py::handle dt = c[1], series_name = c[2], value = c[3];
    // The defaultdict makes the series on its first point.
    py::object series = zv::steal(PyObject_GetItem(plots_of(c[0]).ptr(), series_name.ptr()));
    if (PyObject_SetItem(series.ptr(), dt.ptr(), value.ptr()) < 0) zv::throw_error();
    return py::none();
}

}  // namespace

PYBIND11_MODULE(plot_buffer, m) {
    zv::init();
    global.bind(m);
    zv::from_import(m, "collections", {"defaultdict"});

    zv::ClassBuilder cls(m, "PlotBuffer");
    cls.def("__init__", {zv::arg("self")}, init)
        .def("add_plot", {zv::arg("self"), zv::arg("dt"), zv::arg("series_name"), zv::arg("value")}, add_plot)
        .def("get_plots", {zv::arg("self")}, [](const zv::Call& c) { return plots_of(c[0]); });
    cls.build();
}
