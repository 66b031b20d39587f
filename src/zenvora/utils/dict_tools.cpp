// zenvora.utils.dict_tools: deep, in-place merge of nested mappings.
#include "zv/zv.hpp"

#include <set>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;

zv::Global g_mapping;  // collections.abc.Mapping

bool is_mapping(py::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    int r = PyObject_IsInstance(value.ptr(), g_mapping.ptr());
    if (r < 0) zv::throw_error();
    return r == 1;
}

// `key in target.keys()`
bool has_key(py::handle target, py::handle key) {
    static auto k_keys = zv::intern("keys");
    int r = PyDict_CheckExact(target.ptr()) ? PyDict_Contains(target.ptr(), key.ptr())
                                            : PySequence_Contains(target.attr(k_keys)().ptr(), key.ptr());
    if (r < 0) zv::throw_error();
    return r == 1;
}

// `key, value = item`, with the interpreter's errors.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1))};
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(item.ptr()));
    if (!it) {
        PyErr_Clear();
        zv::raise(PyExc_TypeError,
                  std::string("cannot unpack non-iterable ") + Py_TYPE(item.ptr())->tp_name + " object");
    }
    py::object parts[2];
    for (int i = 0; i < 2; ++i) {
        parts[i] = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
        if (!parts[i]) {
            if (PyErr_Occurred()) zv::throw_error();
            zv::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
    }
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (extra) zv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) zv::throw_error();
    return {std::move(parts[0]), std::move(parts[1])};
}

// One level of the merge: the items still to visit of a source mapping and
// the target they go into.
struct Level {
    py::object items;  // iterator over source.items()
    py::object source;
    py::object target;
};

Level open_level(py::handle source, py::handle target) {
    static auto k_items = zv::intern("items");
    py::object items = py::reinterpret_steal<py::object>(PyObject_GetIter(source.attr(k_items)().ptr()));
    if (!items) zv::throw_error();
    return Level{std::move(items), py::reinterpret_borrow<py::object>(source),
                 py::reinterpret_borrow<py::object>(target)};
}

// Depth first, in the sources' own order, on an explicit stack so that deep
// nesting cannot exhaust the C stack.  A pair of mappings met again on the
// current path would repeat forever: the inputs contain themselves.
void deep_update(py::handle from_dict, py::handle to_dict) {
    using Pair = std::pair<PyObject*, PyObject*>;
    std::vector<Level> path;
    std::set<Pair> on_path;
    path.push_back(open_level(from_dict, to_dict));
    on_path.insert({from_dict.ptr(), to_dict.ptr()});

    while (!path.empty()) {
        Level& level = path.back();
        py::object item = py::reinterpret_steal<py::object>(PyIter_Next(level.items.ptr()));
        if (!item) {
            if (PyErr_Occurred()) zv::throw_error();
            on_path.erase({level.source.ptr(), level.target.ptr()});
            path.pop_back();
            continue;
        }
        auto [key, value] = unpack_pair(item);
        py::object target = level.target;  // `level` may move when the stack grows
        if (has_key(target, key)) {
            py::object current = target[key];
            if (is_mapping(current) && is_mapping(value)) {
                if (!on_path.insert({value.ptr(), current.ptr()}).second)
                    zv::raise(PyExc_ValueError,
                              "deep_update: the mappings contain themselves; merging them would never end");
                path.push_back(open_level(value, current));
                continue;
            }
        }
        if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) zv::throw_error();
    }
}

}  // namespace

PYBIND11_MODULE(dict_tools, m) {
    zv::init();
    py::object mapping = zv::import("collections.abc", "Mapping");
    g_mapping = mapping;
    m.attr("Mapping") = mapping;
    zv::def(m, "deep_update", {zv::arg("from_dict"), zv::arg("to_dict")}, [](const zv::Call& c) {
        deep_update(c[0], c[1]);
        return py::none();
    });
}
