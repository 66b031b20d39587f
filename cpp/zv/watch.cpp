// The count of changes to watched dicts and classes, and the stamps that
// tell a cached value from a stale one.
#include "zv/zv.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <unordered_set>
#include <utility>

namespace zv {

namespace detail {

std::uint64_t watched_changes = 0;
int dict_watcher = -1;
int class_watcher = -1;
std::size_t mixed_key_dicts = 0;

namespace {

// The watched dicts that took a key that is no exact str after they were
// watched, told by the dict watcher, which sees every key a dict takes (from
// Python code and C code alike): a look-up of such a dict may run the key's
// __eq__, whose answer changes with no dict changing.  Let go by watch_dict,
// and when emptied or freed.  Never freed itself, as a zv::Global is not.
std::unordered_set<PyObject*>& mixed_keys() {
    static auto* dicts = new std::unordered_set<PyObject*>();
    return *dicts;
}

bool str_keys_only(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

int count_dict_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
    ++watched_changes;
    try {
        std::unordered_set<PyObject*>& mixed = mixed_keys();
        switch (event) {
            case PyDict_EVENT_ADDED:
                if (!PyUnicode_CheckExact(key)) mixed.insert(dict);
                break;
            case PyDict_EVENT_CLONED:  // `key` is the dict whose keys it takes
                if (!str_keys_only(key)) mixed.insert(dict);
                break;
            case PyDict_EVENT_CLEARED:
            case PyDict_EVENT_DEALLOCATED:
                mixed.erase(dict);
                break;
            default:
                break;
        }
        mixed_key_dicts = mixed.size();
    } catch (const std::bad_alloc&) {
        dict_watcher = -1;  // a dict not recorded: none is taken as watched from now on
    }
    return 0;
}

int count_class_change(PyTypeObject* type) {
    ++watched_changes;
    // Judged again when next watched: the change may have given it another mro.
    if (PyType_Unwatch(class_watcher, reinterpret_cast<PyObject*>(type)) < 0) PyErr_Clear();
    return 0;
}

// The process's one dict watcher and one class watcher (an interpreter has
// eight of each), registered on first use; -1 when none was to be had, and
// on a CPython whose dict layout dict_watched does not know.  Never tried
// again: a stamp simply fails.
bool registered(int& id, bool& tried, int (*add)()) {
    if (!tried) {
        tried = true;
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
        id = add();
        if (id < 0) PyErr_Clear();
#else
        (void)add;
#endif
    }
    return id >= 0;
}

bool dict_watcher_tried = false, class_watcher_tried = false;

int add_dict_watcher() { return PyDict_AddWatcher(count_dict_change); }
int add_class_watcher() { return PyType_AddWatcher(count_class_change); }

}  // namespace

bool own_mro(PyTypeObject* type) {
    // A class of metaclass `type` keeps it (__class__ cannot be assigned to
    // it), and type.mro() lists only the class and what its bases list.
    if (!Py_IS_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type)) return false;
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    // The classes reached from the class by __bases__, the class first; a
    // hierarchy larger than this is not cached.
    constexpr size_t kMost = 64;
    std::array<PyObject*, kMost> reached;
    size_t n = 0;
    auto reach = [&](PyObject* cls) {
        for (size_t i = 0; i < n; ++i)
            if (reached[i] == cls) return true;
        if (n == kMost) return false;
        reached[n++] = cls;
        return true;
    };
    reach(reinterpret_cast<PyObject*>(type));
    for (size_t i = 0; i < n; ++i) {
        PyObject* bases = reinterpret_cast<PyTypeObject*>(reached[i])->tp_bases;
        if (!bases || !PyTuple_Check(bases)) return false;
        for (Py_ssize_t b = 0; b < PyTuple_GET_SIZE(bases); ++b)
            if (!reach(PyTuple_GET_ITEM(bases, b))) return false;
    }
    for (Py_ssize_t m = 0; m < PyTuple_GET_SIZE(mro); ++m)
        if (std::find(reached.begin(), reached.begin() + n, PyTuple_GET_ITEM(mro, m)) == reached.begin() + n)
            return false;
    return true;
}

bool watch_dict(PyObject* dict) {
    if (!registered(dict_watcher, dict_watcher_tried, add_dict_watcher) || !PyDict_Check(dict)) return false;
    if (dict_watched(dict, dict_watcher)) {
        auto found = mixed_keys().find(dict);
        if (found == mixed_keys().end()) return true;
        // Taken such a key since it was watched, which changed the count:
        // no current stamp names it.  Watched again below if it has none now.
        mixed_keys().erase(found);
        mixed_key_dicts = mixed_keys().size();
        if (PyDict_Unwatch(dict_watcher, dict) < 0) {
            PyErr_Clear();
            return false;
        }
    }
    if (!str_keys_only(dict)) return false;
    if (PyDict_Watch(dict_watcher, dict) == 0) return true;
    PyErr_Clear();
    return false;
}

bool watch_class(PyObject* cls) {
    if (!registered(class_watcher, class_watcher_tried, add_class_watcher) || !PyType_Check(cls) ||
        !own_mro(reinterpret_cast<PyTypeObject*>(cls)))
        return false;
    if (PyType_Watch(class_watcher, cls) < 0) {
        PyErr_Clear();
        return false;
    }
    // A class whose version tag is not valid is changed without its watchers
    // being told (PyType_Modified returns early).
    return PyUnstable_Type_AssignVersionTag(reinterpret_cast<PyTypeObject*>(cls)) != 0;
}

}  // namespace detail

namespace {
std::uint64_t stamps_made = 0;
}  // namespace

Stamp::Stamp() : version_(detail::watched_changes), serial_(++stamps_made) {}

Stamp::Stamp(Stamp&& other) noexcept : version_(other.version_), serial_(other.serial_), n_pins_(other.n_pins_) {
    std::copy(other.pins_, other.pins_ + n_pins_, pins_);
    other.n_pins_ = 0;
    other.version_ = kNever;
}

Stamp& Stamp::operator=(Stamp&& other) noexcept {
    if (this != &other) {
        Stamp old(std::move(*this));  // released last: a release may run code
        version_ = other.version_;
        serial_ = other.serial_;
        n_pins_ = other.n_pins_;
        std::copy(other.pins_, other.pins_ + n_pins_, pins_);
        other.n_pins_ = 0;
        other.version_ = kNever;
    }
    return *this;
}

void Stamp::release() {
    unsigned n = n_pins_;
    n_pins_ = 0;
    while (n > 0) {
        const Pin& pin = pins_[--n];
        Py_XDECREF(pin.type);
        Py_DECREF(pin.ref);
    }
}

bool Stamp::watch_instance(py::handle obj) {
    for (unsigned i = 0; i < n_pins_; ++i)  // its pin compares its class and dict already
        if (pins_[i].type && PyWeakref_GET_OBJECT(pins_[i].ref) == obj.ptr()) return true;
    if (n_pins_ == kMaxPins) return false;
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (!PyType_SUPPORTS_WEAKREFS(type)) return false;
    // The instance dict is made now if it was not yet: attributes held inline
    // or in __slots__ change without a watcher seeing it.
    PyObject** slot = _PyObject_GetDictPtr(obj.ptr());
    if (!slot || !*slot || !watch_dict(*slot)) return false;
    PyObject* dict = *slot;
    PyObject* ref = PyWeakref_NewRef(obj.ptr(), nullptr);  // the object's basic weak reference, made once
    if (!ref) {
        PyErr_Clear();
        return false;
    }
    pins_[n_pins_++] = Pin{ref, Py_NewRef(reinterpret_cast<PyObject*>(type)), dict, slot};
    return true;
}

bool Stamp::watch_last_item(py::handle list, py::handle item) {
    // The item is compared by address: its own pin, which goes with the
    // list's, tells when it has died and the address may be another's.
    if (n_pins_ + 2 > kMaxPins || !PyList_CheckExact(list.ptr())) return false;
    pins_[n_pins_++] = Pin{Py_NewRef(list.ptr()), nullptr, item.ptr(), nullptr};
    return watch_instance(item);
}

}  // namespace zv
