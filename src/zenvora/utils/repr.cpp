// zenvora.utils.repr: text and dictionary forms of model objects built from
// their public properties, slots or instance attributes.
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Small helpers

bool starts_with_underscore(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    return PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
}

bool is_property(py::handle value) {
    int r = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(&PyProperty_Type));
    if (r < 0) zv::throw_error();
    return r == 1;
}

// Iterator over the names of a class's own namespace: iter(vars(cls)).
py::object own_names(py::handle cls) {
    static zv::Lazy vars("builtins", "vars");
    return py::reinterpret_steal<py::object>(PyObject_GetIter(vars.get()(cls).ptr()));
}

// The next name of `names` that is a property of `cls`, or null when done.
py::object next_property_name(py::handle cls, py::handle names) {
    if (!names) zv::throw_error();
    while (PyObject* raw = PyIter_Next(names.ptr())) {
        py::object name = py::reinterpret_steal<py::object>(raw);
        py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttr(cls.ptr(), name.ptr()));
        if (!value) zv::throw_error();
        if (is_property(value)) return name;
    }
    if (PyErr_Occurred()) zv::throw_error();
    return py::object();
}

// "<class name>(<str of the dict>)"
py::object framed(py::handle inst, const std::function<py::dict()>& build) {
    static auto k_class = zv::intern("__class__");
    static auto k_name = zv::intern("__name__");
    py::str name(inst.attr(k_class).attr(k_name));
    py::dict form = build();
    py::str body(form);
    return zv::steal(PyUnicode_FromFormat("%U(%U)", name.ptr(), body.ptr()));
}

// ---------------------------------------------------------------------------
// The lazy iterator of iter_properties_of_class: a small object type that
// reads nothing before its first step.

struct PropertyNameIterator {
    PyObject_HEAD
    PyObject* cls;    // null once exhausted
    PyObject* names;  // iter(vars(cls)), made on the first step
    bool running;     // a step is under way (class look-ups run Python code)
};

PyTypeObject PropertyNameIteratorType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void iterator_finish(PropertyNameIterator* it) {
    Py_CLEAR(it->cls);
    Py_CLEAR(it->names);
}

PyObject* iterator_next(PyObject* self) {
    auto* it = reinterpret_cast<PropertyNameIterator*>(self);
    if (!it->cls) return nullptr;
    // A class look-up may call back into this iterator; refuse, as a
    // generator does, rather than step it from two places at once.
    if (it->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    it->running = true;
    PyObject* result = zv::guarded([&]() -> PyObject* {
        py::object cls = zv::borrow(it->cls);
        if (!it->names) it->names = own_names(cls).release().ptr();
        py::object names = zv::borrow(it->names);
        py::object name = next_property_name(cls, names);
        return name ? name.release().ptr() : nullptr;
    });
    it->running = false;
    // Like a generator, the iterator is finished once it stops or fails.
    if (!result) iterator_finish(it);
    return result;
}

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* it = reinterpret_cast<PropertyNameIterator*>(self);
    Py_VISIT(it->cls);
    Py_VISIT(it->names);
    return 0;
}

int iterator_clear(PyObject* self) {
    iterator_finish(reinterpret_cast<PropertyNameIterator*>(self));
    return 0;
}

void iterator_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    iterator_clear(self);
    Py_TYPE(self)->tp_free(self);
}

void ready_iterator_type() {
    PropertyNameIteratorType.tp_name = "zenvora.utils.repr.property_name_iterator";
    PropertyNameIteratorType.tp_basicsize = sizeof(PropertyNameIterator);
    PropertyNameIteratorType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    PropertyNameIteratorType.tp_doc = "Names of the properties a class defines itself.";
    PropertyNameIteratorType.tp_iter = PyObject_SelfIter;
    PropertyNameIteratorType.tp_iternext = iterator_next;
    PropertyNameIteratorType.tp_traverse = iterator_traverse;
    PropertyNameIteratorType.tp_clear = iterator_clear;
    PropertyNameIteratorType.tp_dealloc = iterator_dealloc;
    if (PyType_Ready(&PropertyNameIteratorType) < 0) zv::throw_error();
}

// ---------------------------------------------------------------------------
// The forms

// The retired property names a class sees; an empty list when it has none.
py::object abandoned_names(py::handle cls) {
    static auto k_abandon = zv::intern("__abandon_properties__");
    return zv::try_except([&]() -> py::object { return cls.attr(k_abandon); }, PyExc_AttributeError,
                          [](py::handle) -> py::object { return py::list(); });
}

// A value's plain form: the result of its __simple_object__(), if it has one.
py::object simple_form(py::object value) {
    static auto k_simple = zv::intern("__simple_object__");
    PyObject* method = PyObject_GetAttr(value.ptr(), k_simple.ptr());
    if (!method) {
        // Any failure of the look-up counts as "no such method".
        PyErr_Clear();
        return value;
    }
    return py::reinterpret_steal<py::object>(method)();
}

py::dict properties_of(py::handle inst) {
    static auto k_class = zv::intern("__class__");
    static auto k_mro = zv::intern("mro");
    static auto k_keys = zv::intern("keys");
    static auto k_positions = zv::intern("positions");
    py::dict result;
    py::object mro = inst.attr(k_class).attr(k_mro)();
    for (py::handle cls : mro) {
        py::object abandoned = abandoned_names(cls);
        py::object names = own_names(cls);
        while (py::object name = next_property_name(cls, names)) {
            if (starts_with_underscore(name)) continue;
            int retired = PySequence_Contains(abandoned.ptr(), name.ptr());
            if (retired < 0) zv::throw_error();
            if (retired) continue;
            py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttr(inst.ptr(), name.ptr()));
            if (!value) zv::throw_error();
            if (PyUnicode_Check(name.ptr()) && PyUnicode_Compare(name.ptr(), k_positions.ptr()) == 0)
                value = py::reinterpret_steal<py::object>(PySequence_List(value.attr(k_keys)().ptr()));
            if (!value) zv::throw_error();
            result[name] = simple_form(std::move(value));
        }
    }
    return result;
}

py::dict slots_of(py::handle inst) {
    static auto k_slots = zv::intern("__slots__");
    py::dict result;
    py::object declared = inst.attr(k_slots);
    // A single string declares one slot, as it does for the interpreter.
    if (PyUnicode_Check(declared.ptr())) declared = py::make_tuple(declared);
    for (py::handle name : declared) result[name] = inst.attr(name);
    return result;
}

py::dict public_attributes_of(py::handle inst) {
    static auto k_dict = zv::intern("__dict__");
    static auto k_items = zv::intern("items");
    py::dict result;
    py::object attrs = inst.attr(k_dict);
    for (py::handle item : attrs.attr(k_items)()) {
        py::tuple pair = py::reinterpret_borrow<py::object>(item);
        if (pair.size() != 2) zv::raise(PyExc_ValueError, "attribute items must be key and value pairs");
        if (!starts_with_underscore(pair[0])) result[pair[0]] = pair[1];
    }
    return result;
}

py::object property_repr(const zv::Call& c) {
    return framed(c[0], [&] { return properties_of(c[0]); });
}

py::object slots_repr(const zv::Call& c) {
    return framed(c[0], [&] { return slots_of(c[0]); });
}

py::object dict_repr(const zv::Call& c) {
    return framed(c[0], [&] { return public_attributes_of(c[0]); });
}

py::object properties(const zv::Call& c) { return properties_of(c[0]); }

py::object slots(const zv::Call& c) { return slots_of(c[0]); }

py::object iter_properties_of_class(const zv::Call& c) {
    auto* it = PyObject_GC_New(PropertyNameIterator, &PropertyNameIteratorType);
    if (!it) zv::throw_error();
    it->cls = Py_NewRef(c[0].ptr());
    it->names = nullptr;
    it->running = false;
    PyObject_GC_Track(it);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(it));
}

}  // namespace

PYBIND11_MODULE(repr, m) {
    zv::init();
    ready_iterator_type();
    zv::def(m, "property_repr", {zv::arg("inst")}, property_repr);
    zv::def(m, "slots_repr", {zv::arg("inst")}, slots_repr);
    zv::def(m, "dict_repr", {zv::arg("inst")}, dict_repr);
    zv::def(m, "properties", {zv::arg("inst")}, properties);
    zv::def(m, "slots", {zv::arg("inst")}, slots);
    zv::def(m, "iter_properties_of_class", {zv::arg("cls")}, iter_properties_of_class);
}
