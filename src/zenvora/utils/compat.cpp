// zenvora.utils.compat: the process-wide memoiser registry and UTF-8 helpers.
#include "zv/import_from.hpp"
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

zv::ModuleGlobals global;

// Returns its argument unchanged, whatever its type.
py::object to_utf8(const zv::Call& c) { return py::reinterpret_borrow<py::object>(c[0]); }

py::object from_utf8(const zv::Call& c) {
    py::handle string = c[0];
    // A str has no decode method, so the AttributeError handler returns it unchanged; bytes are
    // decoded, so b"ab" gives "ab", and a UnicodeDecodeError still propagates.
    return zv::try_except([&]() -> py::object { return string.attr("decode")("utf-8"); },
                          PyExc_AttributeError,
                          [&](py::handle) { return py::reinterpret_borrow<py::object>(string); });
}

// lru_cache(*args, **kwargs)(func): functools.lru_cache(*args, **kwargs)(func),
// listed for clear_all_cached_functions.
py::object decorate(const zv::Call& d) {
    // The positional tuple and keyword dict given to lru_cache, captured when the decorator was
    // built.
    py::handle args = d.capture(0), kwargs = d.capture(1);
    py::object origin = global("origin_lru_cache");  // at every call
    py::object memoised =
        origin(*py::reinterpret_borrow<py::tuple>(args), **py::reinterpret_borrow<py::dict>(kwargs))(d[0]);
    // Every decoration appends, so a function decorated twice is listed, and later cleared, twice;
    // the list never shrinks.
    global("cached_functions").attr("append")(memoised);
    return memoised;
}

py::object lru_cache(const zv::Call& c) {
    zv::FunctionInfo info{"lru_cache.<locals>.decorator", "zenvora.utils.compat", nullptr};
    // A new dict per call, as **kwargs always is.
    return zv::function(info, {zv::arg("func")}, zv::Body({c.varargs(), c.kwargs()}, decorate));
}

py::object clear_all_cached_functions(const zv::Call&) {
    // An exception from one cache_clear stops the loop, so the functions after it keep their
    // caches.
    for (py::handle fn : global("cached_functions")) fn.attr("cache_clear")();
    return py::none();
}

}  // namespace

PYBIND11_MODULE(compat, m) {
    zv::init();
    global.bind(m);
    zv::def(m, "to_utf8", {zv::arg("string")}, to_utf8);
    zv::def(m, "from_utf8", {zv::arg("string")}, from_utf8);
    zv::from_import(m, "functools", {{"lru_cache", "origin_lru_cache"}});
    // Must exist before any function is decorated, since decorate appends to it.
    m.attr("cached_functions") = py::list();
    zv::def(m, "lru_cache", {zv::varargs("args"), zv::kwargs("kwargs")}, lru_cache);
    zv::def(m, "clear_all_cached_functions", {}, clear_all_cached_functions);
    zv::from_import(m, "inspect", {"signature"});
}
