// zenvora.environment: the registry that holds one run together.
//
// `Environment` is an ordinary Python class: its fields live in the instance
// __dict__ so that start-up code and the run loop may assign them directly.
// The current instance is kept in the class attributes `_env` (the newest
// instance, whose mode rules every thread) and `_thread_env` (thread id to
// instance, written only in per-thread mode).
#include "zv/fields.hpp"
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <pythread.h>

namespace {

namespace py = pybind11;
using zv::truthy;

// The module namespace: names are looked up at call time, as module globals
// are.  The methods that need the class itself capture its cell.
zv::ModuleGlobals global;

// Both failure paths of current_instance raise this message: no instance at all, and per-thread
// mode with no entry for the calling thread.
constexpr const char* kNotCreated =
    "Environment has not been created. Please Use `Environment.get_instance()` after Zenvora init";

// ---------------------------------------------------------------------------
// Small helpers over the C API

py::object item(py::handle container, py::handle key) {
    // Same as `container[key]` in Python, so a missing dict key sets the container's own KeyError
    // rather than returning a default.
    return zv::steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

// `_` is read from the module namespace on every call; module init binds it to
// zenvora.utils.i18n.gettext, so rebinding that global changes every later message.
py::object translate(const char* text) { return global("_")(py::str(text)); }

// Builds RuntimeError(message) and raises it; it never returns, so callers need no return value
// after calling it.
[[noreturn]] void raise_runtime_error(py::object message) {
    zv::raise(py::handle(PyExc_RuntimeError)(std::move(message)));
}

// threading.get_ident() of the calling thread.
py::object thread_ident() { return zv::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident())); }

// ---------------------------------------------------------------------------
// Registry

// The class's current instance; `cls` is the class itself.
py::object current_instance(py::handle cls) {
    // Per-thread mode is judged by the flag on the newest instance in `_env`, not by any flag on
    // the class, so one thread creating a shared-mode instance switches every thread back to
    // `_env`.
    static py::handle env_name = zv::intern("_env"), mode_name = zv::intern("thread_sington");
    static py::handle table_name = zv::intern("_thread_env");
    py::object env = zv::class_field(cls, env_name);
    if (env.is_none()) raise_runtime_error(translate(kNotCreated));
    // Shared mode: the one `_env` instance serves every thread.
    if (!truthy(zv::own_attr(env, mode_name))) return env;

    py::object table = zv::get_attr(cls, table_name);
    py::object key = thread_ident();
    // The dict path uses GetItemWithError so a missing key (null, no error set) can be told apart
    // from a failing hash or comparison, which propagates.
    if (PyDict_Check(table.ptr())) {
        if (PyObject* found = PyDict_GetItemWithError(table.ptr(), key.ptr()))
            return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) zv::throw_error();
    } else {
        // Any other mapping goes through plain subscription; only KeyError counts as "this thread
        // has no instance", and any other error propagates.
        PyObject* found = PyObject_GetItem(table.ptr(), key.ptr());
        if (found) return py::reinterpret_steal<py::object>(found);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) zv::throw_error();
        PyErr_Clear();
    }
    // The thread has no entry, and is reported exactly like a missing instance.
    raise_runtime_error(translate(kNotCreated));
}

// Field initialisers, in the order the constructor sets them after
// `thread_sington`.
enum class Init { none, config, module_name, call_module_name, new_list, new_dict };

struct Field {
    const char* name;
    Init init;
    // Only read by the module_name and call_module_name initialisers; null for the rest.
    const char* source = nullptr;  // module global for module_name / call_module_name
};

// Order matters: fields are set top to bottom, so if EventBus() fails, the instance already holds
// config, the log fields and the earlier None fields, but not event_bus or anything after it.
constexpr Field kFields[] = {
    {"config", Init::config},
    {"_universe", Init::none},
    {"data_gateway", Init::none},
    {"data_source", Init::none},
    {"price_board", Init::none},
    {"event_source", Init::none},
    {"script_loader", Init::none},
    {"global_vars", Init::none},
    {"persist_provider", Init::none},
    {"broker", Init::none},
    {"profile_deco", Init::none},
    {"system_log", Init::module_name, "system_log"},
    {"user_log", Init::module_name, "user_log"},
    {"user_detail_log", Init::module_name, "user_detail_log"},
    {"event_bus", Init::call_module_name, "EventBus"},
    {"portfolio", Init::none},
    {"benchmark_portfolio", Init::none},
    {"calendar_dt", Init::none},
    {"trading_dt", Init::none},
    {"mod_dict", Init::none},
    {"plot_buffer", Init::none},
    {"bar_dict", Init::none},
    {"account_type_dict", Init::call_module_name, "generate_account_type_dict"},
    {"_frontend_validators", Init::new_list},
    {"_account_model_dict", Init::new_dict},
    {"_position_model_dict", Init::new_dict},
    {"_user_strategy", Init::none},
    {"memory_object", Init::none},
};

// The methods below that take the class read it from their capture 0, its cell.
py::handle own_class(const zv::Call& c) { return zv::cell_contents(c.capture(0)); }

// c[0] is self, c[1] config and c[2] thread_sington, which defaults to False in the signature.
py::object environment_init(const zv::Call& c) {
    py::handle self = c[0], config = c[1], thread_sington = c[2];
    py::handle cls = own_class(c);

    // Registered first, so code run while the fields are set finds the instance.
    zv::set_attr(self, "thread_sington", thread_sington);
    // `_env` is overwritten even in per-thread mode, so the newest instance always decides which
    // mode get_instance uses for every thread.
    zv::set_attr(cls, "_env", self);
    // Per-thread mode also keys the instance by the calling thread's id in the `_thread_env` dict,
    // which every instance shares through the class.
    if (truthy(thread_sington)) {
        py::object table = zv::get_attr(cls, "_thread_env");
        py::object key = thread_ident();
        if (PyObject_SetItem(table.ptr(), key.ptr(), self.ptr()) < 0) zv::throw_error();
    }

    // The fields are set after registration, so code run by the initialisers (EventBus(),
    // generate_account_type_dict()) can already reach this partly built instance through
    // get_instance.
    for (const Field& f : kFields) {
        py::object value;
        switch (f.init) {
            case Init::none: value = py::none(); break;
            case Init::config: value = py::reinterpret_borrow<py::object>(config); break;
            case Init::module_name: value = global(f.source); break;
            // The global is called with no arguments, so each instance gets its own event bus and
            // its own account type dict.
            case Init::call_module_name: value = global(f.source)(); break;
            case Init::new_list: value = py::list(); break;
            case Init::new_dict: value = py::dict(); break;
        }
        zv::set_attr(self, f.name, value);
    }
    return py::none();
}

// Reads the registry of the captured class cell, not the `cls` argument, so calling it through a
// subclass still returns Environment's current instance.
py::object get_instance(const zv::Call& c) { return current_instance(own_class(c)); }

// With no current instance this does nothing. In per-thread mode it drops only the calling
// thread's entry and leaves `_env` set; in shared mode it clears `_env`.
py::object del_instance(const zv::Call& c) {
    py::handle cls = own_class(c);
    py::object env = zv::get_attr(cls, "_env");
    if (env.is_none()) return py::none();
    if (truthy(zv::get_attr(env, "thread_sington"))) {
        py::object table = zv::get_attr(cls, "_thread_env");
        // pop with a None default, so a thread that never registered is no error.
        zv::get_attr(table, "pop")(thread_ident(), py::none());
    } else {
        zv::set_attr(cls, "_env", py::none());
    }
    return py::none();
}

// Values must be unique across keys. With {"STOCK": 1} held, register_account_type("FUTURE", 1)
// raises "value 1 has been used for STOCK", and so does re-registering ("STOCK", 1). ("STOCK", 2)
// passes the scan and overwrites.
py::object register_account_type(const zv::Call& c) {
    py::handle self = c[0], account_type = c[1], value = c[2];
    py::object types = zv::get_attr(self, "account_type_dict");
    // six.iteritems yields (key, value) pairs, read below by index 0 and 1.
    py::object entries = zv::get_attr(global("six"), "iteritems")(types);
    for (py::handle entry : entries) {
        py::object key = item(entry, py::int_(0));
        py::object held = item(entry, py::int_(1));
        // `held == value`: the held value is the left operand, no identity shortcut.
        if (zv::compare(held, value, Py_EQ)) {
            py::object text = translate("value {value} has been used for {original_key}");
            py::object format = zv::get_attr(text, "format");
            raise_runtime_error(format(py::arg("value") = value, py::arg("original_key") = key));
        }
    }
    // The entry is written only after the whole scan passes, so a raise leaves the dict unchanged.
    if (PyObject_SetItem(types.ptr(), account_type.ptr(), value.ptr()) < 0) zv::throw_error();
    return py::none();
}

// ---------------------------------------------------------------------------
// Component access

py::object model_of(py::handle self, const char* registry, py::handle account_type) {
    // The `in` test runs first so an unregistered type raises a translated RuntimeError, e.g.
    // "Unknown Account Type FUTURE", instead of the registry's KeyError.
    py::object models = zv::get_attr(self, registry);
    int known = PySequence_Contains(models.ptr(), account_type.ptr());
    if (known < 0) zv::throw_error();
    if (!known) raise_runtime_error(zv::get_attr(translate("Unknown Account Type {}"), "format")(account_type));
    return item(models, account_type);
}

// Names read on every order, interned once.
struct OrderNames {
    // Interned once, on the first order_names() call, and reused for every order after that.
    py::handle config = zv::intern("config"), extra = zv::intern("extra"), is_hold = zv::intern("is_hold");
    py::handle get_account = zv::intern("get_account"), order_book_id = zv::intern("order_book_id");
    py::handle frontend_validators = zv::intern("_frontend_validators");
    py::handle can_submit_order = zv::intern("can_submit_order"), can_cancel_order = zv::intern("can_cancel_order");
    py::handle is_final = zv::intern("is_final"), get_account_type = zv::intern("get_account_type");
    py::handle portfolio = zv::intern("portfolio"), accounts = zv::intern("accounts");
};

const OrderNames& order_names() {
    // A function-local static, so it is built on first use rather than at library load.
    static const OrderNames n;
    return n;
}

// Whether every validator lets the order through, each asked with the order's account.
bool validators_pass(py::handle self, py::handle order, py::handle check) {
    const OrderNames& n = order_names();
    // The account is looked up once per check via self.get_account(order.order_book_id) and handed
    // to every validator.
    py::object order_book_id = zv::get_attr(order, n.order_book_id);
    PyObject* args[2] = {nullptr, order_book_id.ptr()};
    py::object account = zv::Method(self, n.get_account)(args, 1);
    // Validators run in registration order, and the first falsy answer stops the scan, so later
    // validators are not asked. An empty list lets every order through.
    for (py::handle validator : zv::get_attr(self, n.frontend_validators))
        if (!truthy(zv::call_method(validator, check, account, order))) return false;
    return true;
}

py::object can_submit_order(const zv::Call& c) {
    const OrderNames& n = order_names();
    py::handle self = c[0], order = c[1];
    // The hold flag of the current instance, which may not be this one.
    py::object env = current_instance(own_class(c));
    // current_instance().config.extra.is_hold; while it is set, the validators are never
    // consulted.
    if (truthy(zv::get_attr(zv::get_attr(zv::get_attr(env, n.config), n.extra), n.is_hold))) return py::bool_(false);
    return py::bool_(validators_pass(self, order, n.can_submit_order));
}

py::object can_cancel_order(const zv::Call& c) {
    const OrderNames& n = order_names();
    py::handle self = c[0], order = c[1];
    // A final order can never be cancelled. Cancelling, unlike submitting, ignores the hold flag.
    if (truthy(zv::call_method(order, n.is_final))) return py::bool_(false);
    return py::bool_(validators_pass(self, order, n.can_cancel_order));
}

py::object get_plot_buffer(const zv::Call& c) {
    py::handle self = c[0];
    py::object buffer = zv::get_attr(self, "plot_buffer");
    // plot_buffer starts as None in the constructor; the first call creates the buffer and stores
    // it, so later calls return the same object.
    if (buffer.is_none()) {
        // Loaded on the first plot only.
        py::object PlotBuffer = zv::import_from("zenvora.utils.plot_buffer", "PlotBuffer");
        buffer = PlotBuffer();
        zv::set_attr(self, "plot_buffer", buffer);
    }
    return buffer;
}

py::object add_plot(const zv::Call& c) {
    py::handle self = c[0], series_name = c[1], value = c[2];
    // Going through self.get_plot_buffer() creates the buffer when needed and honours any override
    // of that method.
    py::object add = zv::get_attr(zv::call_method(self, "get_plot_buffer"), "add_plot");
    // trading_dt starts as None, so it must hold a datetime before the first add_plot; the point
    // is keyed by trading_dt.date().
    py::object date = zv::call_method(zv::get_attr(self, "trading_dt"), "date");
    add(date, series_name, value);
    return py::none();
}

py::object get_last_price(const zv::Call& c) {
    // price_board.get_last_price(order_book_id), looked up on each call so set_price_board takes
    // effect at once.
    py::object price = zv::call_method(zv::get_attr(c[0], "price_board"), "get_last_price", c[1]);
    // float(price): floats pass unchanged, text is parsed, the rest converts itself.
    return zv::steal(PyNumber_Float(price.ptr()));
}

py::object get_account(const zv::Call& c) {
    const OrderNames& n = order_names();
    py::handle self = c[0];
    PyObject* args[2] = {nullptr, c[1].ptr()};
    // The type comes from self.get_account_type, which by default forwards to
    // data_gateway.get_account_type(order_book_id).
    py::object account_type = zv::Method(self, n.get_account_type)(args, 1);
    // self.portfolio.accounts[account_type]; portfolio starts as None and must be assigned first.
    return item(zv::get_attr(zv::get_attr(self, n.portfolio), n.accounts), account_type);
}

// ---------------------------------------------------------------------------
// Class body

void def_setter(zv::ClassBuilder& cls, const char* name, const char* param, const char* field) {
    // Each setter stores its one argument in the named instance field. `field` points to a string
    // literal, so capturing the pointer keeps it valid.
    cls.def(name, {zv::arg("self"), zv::arg(param)}, [field](const zv::Call& c) {
        zv::set_attr(c[0], field, c[1]);
        return py::none();
    });
}

void def_getter(zv::ClassBuilder& cls, const char* name, const char* field) {
    cls.def(name, {zv::arg("self")}, [field](const zv::Call& c) { return zv::get_attr(c[0], field); });
}

// Writes is_hold on this instance's config.extra, while can_submit_order reads it from the current
// instance, which in per-thread mode may be another one.
void def_hold_switch(zv::ClassBuilder& cls, const char* name, bool held) {
    cls.def(name, {zv::arg("self")}, [held](const zv::Call& c) {
        zv::set_attr(zv::get_attr(zv::get_attr(c[0], "config"), "extra"), "is_hold", py::bool_(held));
        return py::none();
    });
}

void def_model_setter(zv::ClassBuilder& cls, const char* name, const char* param, const char* registry) {
    cls.def(name, {zv::arg("self"), zv::arg("account_type"), zv::arg(param)}, [registry](const zv::Call& c) {
        // registry[account_type] = model; unlike register_account_type, this silently overwrites
        // an existing entry.
        if (PyObject_SetItem(zv::get_attr(c[0], registry).ptr(), c[1].ptr(), c[2].ptr()) < 0) zv::throw_error();
        return py::none();
    });
}

void def_model_getter(zv::ClassBuilder& cls, const char* name, const char* registry) {
    cls.def(name, {zv::arg("self"), zv::arg("account_type")},
            [registry](const zv::Call& c) { return model_of(c[0], registry, c[1]); });
}

// A method that forwards its one argument to `component.method(arg)`.
void def_delegate(zv::ClassBuilder& cls, const char* name, const char* component, const char* method,
              zv::Param param = zv::arg("order_book_id")) {
    // Both names are interned once, when the class is built; the component itself is read on every
    // call, so the set_* methods take effect at once.
    py::handle component_name = zv::intern(component), method_name = zv::intern(method);
    cls.def(name, {zv::arg("self"), std::move(param)},
            [component_name, method_name](const zv::Call& c) {
                PyObject* args[2] = {nullptr, c[1].ptr()};
                return zv::Method(zv::get_attr(c[0], component_name), method_name)(args, 1);
            });
}

// The class's attribute look-up, as the interpreter's own for a class with
// __getattr__ (instance and class first, then __getattr__(name) for a name
// they lack) without its two type look-ups on every read. Setting
// __getattr__ or __getattribute__ on the class puts the interpreter's back,
// and subclasses get the interpreter's.
PyObject* environment_getattro(PyObject* self, PyObject* name) {
    // The final 1 suppresses AttributeError: a name found on neither the instance nor the class
    // returns null with no error set.
    PyObject* found = _PyObject_GenericGetAttrWithDict(self, name, nullptr, 1);
    // Errors other than a plain miss, e.g. from a property, propagate unchanged.
    if (found || PyErr_Occurred()) return found;
    static PyObject* getattr_name = zv::intern("__getattr__").ptr();
    PyObject* getattr = _PyType_Lookup(Py_TYPE(self), getattr_name);
    // Once __getattr__ is gone from the type, the generic look-up repeats the search and raises
    // the usual AttributeError.
    if (!getattr) return PyObject_GenericGetAttr(self, name);
    Py_INCREF(getattr);
    PyObject* result;
    // A descriptor such as a function is bound to self first, so __getattr__(name) is called like
    // a method.
    if (descrgetfunc bind = Py_TYPE(getattr)->tp_descr_get) {
        PyObject* bound = bind(getattr, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
        result = bound ? PyObject_CallOneArg(bound, name) : nullptr;
        Py_XDECREF(bound);
    } else {
        // A non-descriptor __getattr__ gets self and name as plain arguments.
        result = PyObject_CallFunctionObjArgs(getattr, self, name, nullptr);
    }
    Py_DECREF(getattr);
    return result;
}

}  // namespace

PYBIND11_MODULE(environment, m) {
    zv::init();
    // Later global(...) calls read this module's namespace, which is filled by the imports below.
    global.bind(m);
    zv::import_module(m, "six");
    zv::import_module(m, "threading");
    zv::from_import(m, "zenvora.events", {"EventBus"});
    zv::from_import(m, "zenvora.utils", {"generate_account_type_dict"});
    zv::from_import(m, "zenvora.utils.logger", {"system_log", "user_log", "user_detail_log"});
    // gettext is bound as `_`, the name translate() looks up.
    zv::from_import(m, "zenvora.utils.i18n", {{"gettext", "_"}});

    zv::ClassBuilder cls(m, "Environment");
    // The class cell that get_instance, del_instance, __init__ and can_submit_order capture as
    // their capture 0.
    py::object cell = cls.class_cell();

    cls.attr("_env", py::none());
    // One dict for the whole class: thread id to instance, filled only in per-thread mode.
    cls.attr("_thread_env", py::dict());
    cls.def("__init__", {zv::arg("self"), zv::arg("config"), zv::arg("thread_sington", py::bool_(false))},
            zv::Body({cell}, environment_init));
    cls.classmethod("get_instance", {zv::arg("cls")}, zv::Body({cell}, get_instance));
    cls.classmethod("del_instance", {zv::arg("cls")}, zv::Body({cell}, del_instance));
    // Any attribute missing from both instance and class reads as None instead of raising, so a
    // misspelled field name returns None silently.
    cls.def("__getattr__", {zv::arg("self"), zv::arg("name")}, [](const zv::Call&) { return py::none(); });

    def_setter(cls, "set_user_strategy", "user_strategy", "_user_strategy");
    def_getter(cls, "get_user_strategy", "_user_strategy");
    def_setter(cls, "set_memory_object", "memory_object", "memory_object");
    def_getter(cls, "get_memory_object", "memory_object");
    def_setter(cls, "set_data_gateway", "data_gateway", "data_gateway");
    def_setter(cls, "set_data_source", "data_source", "data_source");
    def_setter(cls, "set_price_board", "price_board", "price_board");
    def_setter(cls, "set_script_loader", "script_loader", "script_loader");
    def_setter(cls, "set_global_vars", "global_vars", "global_vars");
    def_hold_switch(cls, "set_hold_strategy", true);
    def_hold_switch(cls, "cancel_hold_strategy", false);
    def_setter(cls, "set_persist_provider", "provider", "persist_provider");
    def_setter(cls, "set_event_source", "event_source", "event_source");
    def_setter(cls, "set_broker", "broker", "broker");
    cls.def("add_frontend_validator", {zv::arg("self"), zv::arg("validator")}, [](const zv::Call& c) {
        zv::call_method(zv::get_attr(c[0], "_frontend_validators"), "append", c[1]);
        return py::none();
    });
    cls.def("register_account_type", {zv::arg("self"), zv::arg("account_type"), zv::arg("value")},
            register_account_type);
    def_model_setter(cls, "set_account_model", "account_model", "_account_model_dict");
    def_model_getter(cls, "get_account_model", "_account_model_dict");
    def_model_setter(cls, "set_position_model", "position_model", "_position_model_dict");
    def_model_getter(cls, "get_position_model", "_position_model_dict");
    cls.def("can_submit_order", {zv::arg("self"), zv::arg("order")},
            zv::Body({cell}, can_submit_order));
    cls.def("can_cancel_order", {zv::arg("self"), zv::arg("order")}, can_cancel_order);
    def_setter(cls, "set_bar_dict", "bar_dict", "bar_dict");
    cls.def("get_universe", {zv::arg("self")},
            [](const zv::Call& c) { return zv::call_method(zv::get_attr(c[0], "_universe"), "get"); });
    cls.def("update_universe", {zv::arg("self"), zv::arg("universe")}, [](const zv::Call& c) {
        zv::call_method(zv::get_attr(c[0], "_universe"), "update", c[1]);
        return py::none();
    });
    cls.def("get_plot_buffer", {zv::arg("self")}, get_plot_buffer);
    cls.def("add_plot", {zv::arg("self"), zv::arg("series_name"), zv::arg("value")}, add_plot);
    cls.def("get_bar", {zv::arg("self"), zv::arg("order_book_id")},
            [](const zv::Call& c) { return item(zv::get_attr(c[0], "bar_dict"), c[1]); });
    cls.def("get_last_price", {zv::arg("self"), zv::arg("order_book_id")}, get_last_price);
    def_delegate(cls, "get_instrument", "data_gateway", "instruments");
    def_delegate(cls, "get_account_type", "data_gateway", "get_account_type");
    cls.def("get_account", {zv::arg("self"), zv::arg("order_book_id")}, get_account);
    // Here order_book_id defaults to None, which is forwarded to broker.get_open_orders as is.
    def_delegate(cls, "get_open_orders", "broker", "get_open_orders", zv::arg_none("order_book_id"));
    py::object built = cls.build();
    // The look-up is replaced only after build(), on this type alone.
    reinterpret_cast<PyTypeObject*>(built.ptr())->tp_getattro = environment_getattro;
}
