// zenvora.utils.compat: the process-wide memoiser registry and UTF-8 helpers.
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

py::object to_utf8(const zv::Call& c) { return py::reinterpret_borrow<py::object>(c[0]); }

py::object from_utf8(const zv::Call& c) {
    py::handle string = c[0];
    return zv::try_except([&]() -> py::object { return string.attr("decode")("utf-8"); },
                          PyExc_AttributeError,
                          [&](py::handle) { return py::reinterpret_borrow<py::object>(string); });
}

}  // namespace

PYBIND11_MODULE(compat, m) {
    zv::init();
    const std::string modname = py::str(m.attr("__name__"));
    // Borrowed by the closures below; the module keeps its namespace alive.
    py::dict globals = m.attr("__dict__");

    zv::def(m, "to_utf8", {zv::arg("string")}, to_utf8);
    zv::def(m, "from_utf8", {zv::arg("string")}, from_utf8);
    m.attr("origin_lru_cache") = zv::import("functools", "lru_cache");
    m.attr("cached_functions") = py::list();

    zv::def(m, "lru_cache", {zv::varargs("args"), zv::kwargs("kwargs")}, [globals, modname](const zv::Call& c) {
        py::tuple args = c.varargs();
        py::dict kwargs = c.kwargs();  // a new dict per call, as **kwargs always is
        zv::FunctionInfo info{"lru_cache.<locals>.decorator", modname, nullptr};
        return zv::function(info, {zv::arg("func")}, [globals, args, kwargs](const zv::Call& d) {
            py::object origin = zv::lookup_global(globals, "origin_lru_cache");  // at every call
            py::object memoised = origin(*args, **py::dict(kwargs))(d[0]);
            zv::lookup_global(globals, "cached_functions").attr("append")(memoised);
            return memoised;
        });
    });

    zv::def(m, "clear_all_cached_functions", {}, [globals](const zv::Call&) {
        py::object registry = zv::lookup_global(globals, "cached_functions");
        for (py::handle fn : registry) fn.attr("cache_clear")();
        return py::none();
    });

    m.attr("signature") = zv::import("inspect", "signature");
}
