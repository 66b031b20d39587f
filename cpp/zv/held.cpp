// zenvora.held: a Python object owning C++ state that holds Python
// references, so that a function can capture the state and the collector
// sees through it.
#include "zv/zv.hpp"

namespace zv {

namespace {

struct HeldObject {
    PyObject_HEAD
    detail::HeldValue* value;  // null once the collector cleared the object
    const void* tag;           // the C++ type of the value
};

PyTypeObject HeldType = {PyVarObject_HEAD_INIT(nullptr, 0)};

int held_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* h = reinterpret_cast<HeldObject*>(self);
    return h->value ? h->value->traverse(visit, arg) : 0;
}

int held_clear(PyObject* self) {
    auto* h = reinterpret_cast<HeldObject*>(self);
    detail::HeldValue* value = h->value;
    h->value = nullptr;  // before the references go, as Py_CLEAR does
    delete value;
    return 0;
}

void held_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    held_clear(self);
    Py_TYPE(self)->tp_free(self);
}

void ready_held_type() {
    static bool ready = false;
    if (ready) return;
    HeldType.tp_name = "zenvora.held";
    HeldType.tp_basicsize = sizeof(HeldObject);
    HeldType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    HeldType.tp_doc = "C++ state holding Python references, captured by a function.";
    HeldType.tp_traverse = held_traverse;
    HeldType.tp_clear = held_clear;
    HeldType.tp_dealloc = held_dealloc;
    if (PyType_Ready(&HeldType) < 0) throw_error();
    ready = true;
}

}  // namespace

namespace detail {

py::object make_held(std::unique_ptr<HeldValue> value, const void* tag) {
    ready_held_type();
    auto* h = PyObject_GC_New(HeldObject, &HeldType);
    if (!h) throw_error();
    h->value = value.release();
    h->tag = tag;
    PyObject_GC_Track(h);
    return steal(reinterpret_cast<PyObject*>(h));
}

const HeldValue& held_value(py::handle obj, const void* tag) {
    if (!Py_IS_TYPE(obj.ptr(), &HeldType) || reinterpret_cast<HeldObject*>(obj.ptr())->tag != tag)
        raise(PyExc_TypeError, "not the held state this function expects");
    const HeldValue* value = reinterpret_cast<HeldObject*>(obj.ptr())->value;
    if (!value) raise(PyExc_ReferenceError, "held state cleared by the garbage collector");
    return *value;
}

}  // namespace detail

}  // namespace zv
