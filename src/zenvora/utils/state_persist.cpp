// zenvora.utils.state_persist: saves and restores the states of a run's core
// objects through a state provider, and bundles the scheduler's state.
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "state/safe_state.hpp"
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

// Looks up names in this module's namespace, once bind has run in the module init. The imports
// made there put jsonpickle, hashlib, OrderedDict, EVENT, PERSIST_MODE and system_log where these
// calls find them by name at call time.
zv::ModuleGlobals global;

// The (key, value) pairs of a mapping, through its items(), in its order.
py::iterator items_of(py::handle mapping) { return py::iter(zv::get_attr(mapping, "items")()); }

// Owned references to the two halves of one items() pair, so they stay alive after the pair tuple
// is dropped by the iterator.
struct KeyValue {
    py::object key, value;
};

// Accepts only an exact-size 2-tuple (a tuple subclass passes PyTuple_Check). Anything else, such
// as a list pair or a 3-tuple, raises TypeError before either element is read.
KeyValue key_value(py::handle pair) {
    if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) {
        zv::raise(PyExc_TypeError, "items() must give (key, value) pairs");
    }
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1))};
}

// ---------------------------------------------------------------------------
// CoreObjectsPersistProxy
//
// The bundle is jsonpickle text with plain (text) dictionary keys; `keys` is
// given explicitly so that the stored format does not follow a change of the
// library's default.  It is read back by the restricted decoder, which runs
// no code that the text names.

py::object proxy_init(const zv::Call& c) {
    // The only entry is "scheduler", so get_state and set_state deal with that single object under
    // that key.
    py::dict objects;
    objects["scheduler"] = c[1];
    zv::set_attr(c[0], "_objects", objects);
    return py::none();
}

py::object proxy_get_state(const zv::Call& c) {
    // Objects whose get_state returns None get no entry, so a later set_state never calls them
    // with a value for that key.
    py::dict states;
    for (py::handle pair : items_of(zv::get_attr(c[0], "_objects"))) {
        KeyValue kv = key_value(pair);
        py::object state = zv::get_attr(kv.value, "get_state")();
        if (!state.is_none()) states[kv.key] = state;
    }
    py::object text = global("jsonpickle").attr("dumps")(states, py::arg("keys") = false);
    // The result is bytes, not str: the jsonpickle text encoded as UTF-8.
    return zv::get_attr(text, "encode")("utf-8");
}

py::object proxy_set_state(const zv::Call& c) {
    py::object text = safe_state::utf8_text(c[1]);
    py::object states = safe_state::decode(global("jsonpickle"), text, false);
    // AttributeError is the error type handed to the dict check on the decoded value.
    safe_state::require_dict(states, PyExc_AttributeError);
    py::object objects = zv::get_attr(c[0], "_objects");
    for (py::handle pair : items_of(states)) {
        KeyValue kv = key_value(pair);
        py::object key = kv.key, value = kv.value;
        // For each decoded key, a KeyError is caught, whether it comes from a key missing in
        // _objects or from inside that object's set_state. It is logged as a warning and the loop
        // moves on to the next key. Every other exception stops the loop and propagates.
        zv::try_except(
            [&] {
                // PyObject_GetItem returns a new reference or null with an error set. throw_error
                // turns the null into the KeyError caught below, and the reference is stolen so it
                // is released once set_state has run.
                PyObject* obj = PyObject_GetItem(objects.ptr(), key.ptr());
                if (!obj) zv::throw_error();
                zv::get_attr(py::reinterpret_steal<py::object>(obj), "set_state")(value);
            },
            PyExc_KeyError,
            [&](py::handle) {
                py::str message = py::str("core object state for {} ignored").format(key);
                global("system_log").attr("warn")(message);
            });
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// PersistHelper

constexpr const char* kPersistEvents[] = {"POST_BEFORE_TRADING", "POST_AFTER_TRADING", "POST_BAR", "DO_PERSIST",
                                          "POST_SETTLEMENT"};

py::object helper_init(const zv::Call& c) {
    py::handle self = c[0], provider = c[1], event_bus = c[2], persist_mode = c[3];
    // An OrderedDict, so persist and restore walk objects in registration order.
    zv::set_attr(self, "_objects", global("OrderedDict")());
    // Maps each key to the MD5 digest of the state most recently stored for it. It starts empty,
    // so the first pass stores every non-empty state.
    zv::set_attr(self, "_last_state", py::dict());
    zv::set_attr(self, "_persist_provider", provider);

    py::object real_time = global("PERSIST_MODE").attr("REAL_TIME");
    // Only in REAL_TIME mode is persist subscribed to events. In any other mode persist runs only
    // when something calls it.
    if (zv::compare(persist_mode, real_time, Py_EQ)) {
        py::object event = global("EVENT");
        py::object add_listener = zv::get_attr(event_bus, "add_listener");
        py::object persist = zv::get_attr(self, "persist");
        // Each of the five events gets the same bound method self.persist as its listener.
        for (const char* name : kPersistEvents) add_listener(event.attr(name), persist);
    }
    return py::none();
}

// MD5 of a state, as lowercase hexadecimal text.  It only tells whether a
// state changed.
py::object digest_of(py::handle state) {
    // usedforsecurity=False is the hashlib keyword that lets md5 run on builds that block it for
    // security use. The state must be bytes-like for md5 to accept it.
    static py::handle kw = zv::intern("usedforsecurity");
    py::dict options;
    options[kw] = py::bool_(false);
    return global("hashlib").attr("md5")(state, **options).attr("hexdigest")();
}

// One saving pass; the arguments (the event) are ignored.
py::object helper_persist(const zv::Call& c) {
    py::handle self = c[0];
    py::object last_state = zv::get_attr(self, "_last_state");
    for (py::handle pair : items_of(zv::get_attr(self, "_objects"))) {
        KeyValue kv = key_value(pair);
        py::object key = kv.key, obj = kv.value;
        // The digest of the state just stored, or None when nothing was.
        py::object stored = zv::try_except(
            [&]() -> py::object {
                py::object state = zv::get_attr(obj, "get_state")();
                // A falsy state, such as None or empty bytes, is neither stored nor hashed, and
                // the key's old digest stays in _last_state.
                if (!zv::truthy(state)) return py::none();
                py::object digest = digest_of(state);
                // An unchanged state is not stored again. For example, if pass one stores state S
                // and records digest d, and pass two sees the same S, get(key) equals d and the
                // store is skipped.
                if (zv::compare(zv::get_attr(last_state, "get")(key), digest, Py_EQ)) return py::none();
                // The provider stores first; the digest returned next is recorded only after this
                // call has succeeded.
                zv::get_attr(self, "_persist_provider").attr("store")(key, state);
                return digest;
            },
            PyExc_Exception,
            [&](py::handle) -> py::object {
                // Any Exception from get_state, hashing or store is logged and the pass goes on to
                // the next key. _last_state keeps its old digest, so the next pass tries that key
                // again.
                global("system_log").attr("exception")("PersistHelper.persist fail");
                return py::none();
            });
        // The digest is written only when a store happened, which keeps _last_state in step with
        // what the provider actually holds.
        if (!stored.is_none() && PyObject_SetItem(last_state.ptr(), key.ptr(), stored.ptr()) < 0) zv::throw_error();
    }
    return py::none();
}

py::object helper_register(const zv::Call& c) {
    py::handle self = c[0], key = c[1], obj = c[2];
    py::object objects = zv::get_attr(self, "_objects");
    // On an OrderedDict this tests keys. It returns -1 with an error set, which is raised on the
    // next line.
    const int present = PySequence_Contains(objects.ptr(), key.ptr());
    if (present < 0) zv::throw_error();
    // A repeated key raises RuntimeError and the first registration is kept.
    if (present) zv::raise(py::handle(PyExc_RuntimeError)(py::str("duplicated persist key found: {}").format(key)));
    if (PyObject_SetItem(objects.ptr(), key.ptr(), obj.ptr()) < 0) zv::throw_error();
    return py::none();
}

py::object helper_restore(const zv::Call& c) {
    py::handle self = c[0];
    for (py::handle pair : items_of(zv::get_attr(self, "_objects"))) {
        KeyValue kv = key_value(pair);
        py::object key = kv.key, obj = kv.value;
        // Keys are loaded one by one in registration order. A falsy loaded state (None, empty)
        // leaves that object untouched.
        py::object state = zv::get_attr(self, "_persist_provider").attr("load")(key);
        global("system_log").attr("debug")("restore {} with state = {}", key, state);
        if (zv::truthy(state)) zv::get_attr(obj, "set_state")(state);
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(state_persist, m) {
    zv::init();
    // bind must come before the imports and any calls, since every later name lookup goes through
    // this namespace.
    global.bind(m);

    zv::import_module(m, "six");
    zv::import_module(m, "hashlib");
    zv::from_import(m, "collections", {"OrderedDict"});
    zv::import_module(m, "jsonpickle");
    zv::from_import(m, "zenvora.events", {"EVENT"});
    zv::from_import(m, "zenvora.const", {"PERSIST_MODE"});
    zv::from_import(m, "zenvora.utils.logger", {"system_log"});

    // get_state and set_state form a pair: the bytes returned by get_state are what set_state
    // decodes.
    zv::ClassBuilder proxy(m, "CoreObjectsPersistProxy");
    proxy.def("__init__", {zv::arg("self"), zv::arg("scheduler")}, proxy_init)
        .def("get_state", {zv::arg("self")}, proxy_get_state)
        .def("set_state", {zv::arg("self"), zv::arg("state")}, proxy_set_state);
    proxy.build();

    zv::ClassBuilder helper(m, "PersistHelper");
    helper
        .def("__init__", {zv::arg("self"), zv::arg("persist_provider"), zv::arg("event_bus"), zv::arg("persist_mode")},
             helper_init)
        .def("persist", {zv::arg("self"), zv::varargs("args")}, helper_persist)
        .def("register", {zv::arg("self"), zv::arg("key"), zv::arg("obj")}, helper_register)
        .def("restore", {zv::arg("self")}, helper_restore);
    helper.build();
}
