// zenvora.phase_context: the process-wide stack of phase contexts and the
// phase guard of strategy API functions.
#include "zv/fields.hpp"
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <string>
#include <vector>

namespace {

namespace py = pybind11;

// A module global by name, looked up at the time of the call.
zv::ModuleGlobals global;

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) zv::throw_error();
    return r != 0;
}

// ---------------------------------------------------------------------------
// ContextStack

constexpr const char* kStackIsEmpty = "stack is empty";

py::object stack_init(const zv::Call& c) {
    zv::set_attr(c[0], "stack", py::list());
    return py::none();
}

py::object stack_push(const zv::Call& c) {
    py::object stack = zv::get_attr(c[0], "stack");
    if (PyList_CheckExact(stack.ptr())) {
        if (PyList_Append(stack.ptr(), c[1].ptr()) < 0) zv::throw_error();
    } else {
        zv::call_method(stack, "append", c[1]);
    }
    return py::none();
}

// Runs `op` on the stack's list; its IndexError becomes "stack is empty", chained.
template <class Op>
py::object on_nonempty(py::handle list, Op op) {
    return zv::try_except([&] { return op(list); }, PyExc_IndexError,
                          [](py::handle) -> py::object { zv::raise(PyExc_RuntimeError, kStackIsEmpty); });
}

py::object own_list(py::handle self) {
    static py::handle name = zv::intern("stack");
    return zv::own_attr(self, name);
}

py::object stack_pop(const zv::Call& c) {
    return on_nonempty(own_list(c[0]), [](py::handle stack) { return zv::call_method(stack, "pop"); });
}

// list[-1]; an empty list raises its IndexError through the general path
py::object last_item(py::handle list) {
    static zv::Global last(py::int_(-1));
    return on_nonempty(list, [](py::handle stack) {
        if (PyList_CheckExact(stack.ptr()) && PyList_GET_SIZE(stack.ptr()) > 0)
            return zv::borrow(PyList_GET_ITEM(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 1));
        return zv::steal(PyObject_GetItem(stack.ptr(), last.ptr()));
    });
}

py::object stack_top(py::handle self) { return last_item(own_list(self)); }

// ContextStack.pushed(obj) is contextlib.contextmanager over a function that
// returns a PushedBlock: a generator-like object with the protocol that
// contextmanager drives (__next__, throw, close).  Like the generator
//     push(obj); try: yield self  finally: pop()
// it pushes on the first __next__ and pops once on the way out.
enum class Block { created, entered, done };

Block block_state(py::handle block) {
    long state = PyLong_AsLong(zv::get_attr(block, "_state").ptr());
    if (state == -1 && PyErr_Occurred()) zv::throw_error();
    return state == 1 ? Block::entered : state == 0 ? Block::created : Block::done;
}
void set_block_state(py::handle block, Block s) { zv::set_attr(block, "_state", py::int_(static_cast<int>(s))); }

py::object block_init(const zv::Call& c) {
    zv::set_attr(c[0], "_stack", c[1]);
    zv::set_attr(c[0], "_obj", c[2]);
    set_block_state(c[0], Block::created);
    return py::none();
}

py::object block_next(const zv::Call& c) {
    py::handle block = c[0];
    py::object stack = zv::get_attr(block, "_stack");
    switch (block_state(block)) {
        case Block::created:
            set_block_state(block, Block::entered);
            zv::call_method(stack, "push", zv::get_attr(block, "_obj"));
            return stack;
        case Block::entered:
            set_block_state(block, Block::done);
            zv::call_method(stack, "pop");
            break;
        case Block::done:
            break;
    }
    PyErr_SetNone(PyExc_StopIteration);
    zv::throw_error();
}

// The exception that generator.throw(typ, val, tb) raises, with the same
// checks, made before the block is touched.
py::object thrown_exception(py::handle typ, py::handle val, py::handle tb) {
    if (!tb.is_none() && !PyTraceBack_Check(tb.ptr()))
        zv::raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    py::object exc;
    if (PyExceptionClass_Check(typ.ptr())) {
        int given = val.is_none() ? 0 : PyObject_IsInstance(val.ptr(), typ.ptr());
        if (given < 0) zv::throw_error();
        if (given) {
            exc = py::reinterpret_borrow<py::object>(val);
        } else {
            py::object args = val.is_none() ? py::object(py::tuple())
                              : PyTuple_Check(val.ptr()) ? py::reinterpret_borrow<py::object>(val)
                                                         : py::object(py::make_tuple(val));
            exc = zv::steal(PyObject_Call(typ.ptr(), args.ptr(), nullptr));
            if (!PyExceptionInstance_Check(exc.ptr()))
                zv::raise(PyExc_TypeError, "calling the exception class should have returned an exception");
        }
    } else if (PyExceptionInstance_Check(typ.ptr())) {
        if (!val.is_none()) zv::raise(PyExc_TypeError, "instance exception may not have a separate value");
        exc = py::reinterpret_borrow<py::object>(typ);
    } else {
        zv::raise(PyExc_TypeError, std::string("exceptions must be classes or instances deriving from "
                                               "BaseException, not ") + Py_TYPE(typ.ptr())->tp_name);
    }
    if (!tb.is_none() && PyException_SetTraceback(exc.ptr(), tb.ptr()) < 0) zv::throw_error();
    return exc;
}

py::object block_throw(const zv::Call& c) {
    py::handle block = c[0];
    py::object exc = thrown_exception(c[1], c[2], c[3]);
    if (block_state(block) == Block::entered) {
        set_block_state(block, Block::done);
        zv::Handling handling(exc);  // the pop runs while the block's exception is handled
        zv::call_method(zv::get_attr(block, "_stack"), "pop");
    }
    zv::reraise(exc);
}

py::object block_close(const zv::Call& c) {
    py::handle block = c[0];
    if (block_state(block) == Block::entered) {
        set_block_state(block, Block::done);
        zv::call_method(zv::get_attr(block, "_stack"), "pop");
    }
    set_block_state(block, Block::done);
    return py::none();
}

py::object build_pushed_block(py::module_& m) {
    zv::ClassBuilder cls(m, "_PushedBlock");
    cls.def("__init__", {zv::arg("self"), zv::arg("stack"), zv::arg("obj")}, block_init)
        .def("__iter__", {zv::arg("self")}, [](const zv::Call& c) { return py::reinterpret_borrow<py::object>(c[0]); })
        .def("__next__", {zv::arg("self")}, block_next)
        .def("send", {zv::arg("self"), zv::arg("value")}, block_next)
        .def("throw", {zv::arg("self"), zv::arg("typ"), zv::arg_none("val"), zv::arg_none("tb")}, block_throw)
        .def("close", {zv::arg("self")}, block_close);
    return cls.build(false);
}

// ---------------------------------------------------------------------------
// PhaseContext

py::object context_init(const zv::Call& c) {
    zv::set_attr(c[0], "phase", c[1]);
    return py::none();
}

py::object context_push(const zv::Call& c) {
    zv::call_method(zv::get_attr(c[0], "stack"), "push", c[0]);
    return py::none();
}

py::object context_pop(const zv::Call& c) {
    py::object popped = zv::call_method(zv::get_attr(c[0], "stack"), "pop");
    if (!popped.is(c[0])) zv::raise(PyExc_RuntimeError, "Popped wrong context");
    return popped;
}

py::object context_enter(const zv::Call& c) {
    zv::call_method(c[0], "_push");
    return py::reinterpret_borrow<py::object>(c[0]);
}

py::object context_exit(const zv::Call& c) {
    py::handle self = c[0], exc_type = c[1], exc_val = c[2], exc_tb = c[3];
    if (exc_type.is_none()) {
        zv::call_method(self, "_pop");
        return py::bool_(false);
    }

    // The context stays on the stack.  Walk to the innermost custom exception;
    // a link met twice ends the walk.
    py::object CustomException = global("CustomException");
    py::object link = py::reinterpret_borrow<py::object>(exc_val);
    py::object last = link;
    std::vector<py::object> seen;
    while (is_instance(link, CustomException)) {
        bool again = false;
        for (const py::object& s : seen) again = again || s.is(link);
        if (again) break;
        seen.push_back(link);
        last = link;
        py::object inner = zv::get_attr(zv::get_attr(link, "error"), "exc_val");
        if (inner.is_none()) break;
        link = inner;
    }
    if (is_instance(last, CustomException)) zv::raise(last);

    py::object create = zv::import_from("zenvora.utils", "create_custom_exception");
    py::object env = zv::call_method(global("Environment"), "get_instance");
    py::object strategy_file = zv::get_attr(zv::get_attr(zv::get_attr(env, "config"), "base"), "strategy_file");
    zv::raise(create(exc_type, exc_val, exc_tb, strategy_file));
}

// ContextStack and its own `top` property, held so their addresses stay theirs.
zv::Global* stack_class = nullptr;
zv::Global* stack_top_property = nullptr;

// cls.stack.top.phase: the phase of the innermost active context.  With
// `stamp`, a read that goes through ContextStack's own `top`, the stack's
// list and the phase taken by zv::watched_dict_answer, names in `stamp` what
// its answer depends on and sets `stamped`.
py::object current_phase(py::handle cls, zv::Stamp* stamp, bool& stamped) {
    static py::handle stack_name = zv::intern("stack"), top_name = zv::intern("top"), phase_name = zv::intern("phase");
    stamped = stamp && Py_IS_TYPE(cls.ptr(), &PyType_Type) && stamp->watch_class(cls);
    py::object stack = zv::class_field(cls, stack_name);
    PyTypeObject* stack_type = Py_TYPE(stack.ptr());
    stamped = stamped && _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), stack_name.ptr()) == stack.ptr() &&
              stamp->watch_class(reinterpret_cast<PyObject*>(stack_type)) && !stack_type->tp_descr_get;
    py::object top;
    if (reinterpret_cast<PyObject*>(stack_type) == stack_class->ptr() &&
        _PyType_Lookup(stack_type, top_name.ptr()) == stack_top_property->ptr()) {
        // the property's getter called directly: a data descriptor, which the instance cannot hide
        py::handle own = stamped ? zv::watched_dict_answer(*stamp, stack, stack_name) : py::handle();
        py::object list = own ? zv::borrow(own.ptr()) : own_list(stack);
        top = last_item(list);
        stamped = stamped && own && stamp->watch_last_item(list, top);
    } else {
        stamped = false;
        top = zv::get_attr(stack, top_name);
    }
    if (stamped) {
        if (py::handle phase = zv::watched_dict_answer(*stamp, top, phase_name)) return zv::borrow(phase.ptr());
        stamped = false;
    }
    return zv::own_attr(top, phase_name);
}

// cls.stack.top.phase, cached while its stamp is current.  Shared by the
// threads, as the stack is.
class PhaseCache {
public:
    // `cached`: whether the answer is the cached one, valid while stamp() is.
    py::object get(py::handle cls, bool& cached) {
        const Entry* e = cache_.current();
        cached = e && cls.is(e->cls);
        if (cached) return zv::borrow(e->phase);
        zv::Stamp stamp;
        py::object phase = current_phase(cls, &stamp, cached);
        if (cached) {
            cache_.refill(std::move(stamp), Entry{zv::borrow(cls.ptr()), phase.ptr()});
        } else {
            cache_.empty();
        }
        return phase;
    }

    const zv::Stamp& stamp() const { return cache_.stamp(); }

private:
    struct Entry {
        py::object cls;  // the class the cached phase is of
        PyObject* phase;  // held by the top's instance dict while the stamp is current
    };
    zv::StampedCache<Entry> cache_;
};

PhaseCache& phase_cache() {
    static auto* cache = new PhaseCache();  // never freed, as a zv::Global is not
    return *cache;
}

py::object current_phase(py::handle cls) {
    bool cached;
    return phase_cache().get(cls, cached);
}

// The guard around one function: runs it only in the allowed phases, with
// the arguments of the call passed on as they came; a layer function runs
// in place and is passed the phase read here.
py::object guarded_call(py::handle cls, py::handle phases, py::handle func, const zv::RawCall& c) {
    static py::handle key = zv::intern("phase");
    PhaseCache& cache = phase_cache();
    bool cached = false;
    py::object phase = cache.get(cls, cached);
    const zv::Stamp::Ref as_of = cache.stamp().ref();  // before a comparison below runs code
    // `phase in phases`: looked for by identity first among the leading
    // members whose comparison with it is identity
    int allowed = 0;
    if (PyTuple_CheckExact(phases.ptr()) && zv::compares_by_identity(phase)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(phases.ptr()); ++i) {
            PyObject* member = PyTuple_GET_ITEM(phases.ptr(), i);
            if (member == phase.ptr()) allowed = 1;
            if (allowed || !zv::compares_by_identity(member)) break;
        }
    }
    if (!allowed) allowed = PySequence_Contains(phases.ptr(), phase.ptr());
    if (allowed < 0) zv::throw_error();
    if (allowed) {
        zv::WrapperReads passed;
        if (cached) passed.put(key, as_of, cls, phase);
        return zv::call_through(func, c.args, c.nargs, c.kwnames, &passed);
    }
    py::object text = global("_")(py::str("You cannot call %s when executing %s"));
    py::tuple fill = py::make_tuple(zv::get_attr(func, "__name__"), zv::get_attr(phase, "value"));
    py::object message = zv::steal(PyNumber_Remainder(text.ptr(), fill.ptr()));
    py::object error = py::handle(PyExc_RuntimeError)(message);
    zv::raise(global("patch_user_exc")(error));
}

// The decorator that enforce_phase(*phases) returns, as a nested function
// named after the module as it is called now.
py::object phase_decorator(py::handle cls, py::handle phases) {
    std::string modname = py::str(global("__name__"));
    zv::FunctionInfo info{"PhaseContext.enforce_phase.<locals>.decorator", modname, nullptr};
    return zv::function(info, {zv::arg("func")}, zv::Body({cls, phases}, [](const zv::Call& d) {
        py::handle func = d[0];
        std::string modname = py::str(global("__name__"));
        zv::FunctionInfo winfo{"PhaseContext.enforce_phase.<locals>.decorator.<locals>.wrapper", modname, nullptr};
        py::object wrapper = zv::forwarding_function(
            winfo, {zv::varargs("args"), zv::kwargs("kwargs")},
            zv::ForwardingBody({d.capture(0), d.capture(1), func}, [](const zv::RawCall& w) {
                return guarded_call(w.capture(0), w.capture(1), w.capture(2), w);
            }));
        wrapper = global("wraps")(func)(wrapper);
        // inspect stops at an explicit __signature__ before following
        // __wrapped__; report the wrapped function's, as a Python wrapper would.
        // A callable whose signature cannot be read is guarded all the same.
        static zv::Lazy signature("inspect", "signature");
        zv::try_except(
            [&] {
                zv::set_attr(wrapper, "__signature__", signature.get()(func));
                return 0;
            },
            PyExc_Exception, [](py::handle) { return 0; });
        return wrapper;
    }));
}

}  // namespace

PYBIND11_MODULE(phase_context, m) {
    zv::init();
    global.bind(m);
    zv::from_import(m, "functools", {"wraps"});
    zv::from_import(m, "contextlib", {"contextmanager"});
    zv::from_import(m, "zenvora.utils.i18n", {{"gettext", "_"}});
    zv::from_import(m, "zenvora.utils.exception", {"CustomException", "patch_user_exc"});
    zv::from_import(m, "zenvora.environment", {"Environment"});

    py::object PushedBlock = build_pushed_block(m);

    zv::ClassBuilder stack(m, "ContextStack");
    stack.def("__init__", {zv::arg("self")}, stack_init)
        .def("push", {zv::arg("self"), zv::arg("obj")}, stack_push)
        .def("pop", {zv::arg("self")}, stack_pop);
    py::object pushed_block = stack.method("pushed", {zv::arg("self"), zv::arg("obj")},
                                           zv::Body({PushedBlock}, [](const zv::Call& c) { return c.capture(0)(c[0], c[1]); }));
    stack.attr("pushed", m.attr("contextmanager")(pushed_block))
        .property("top", stack_top);
    py::object ContextStack = stack.build();
    stack_class = new zv::Global(ContextStack);
    stack_top_property = new zv::Global(zv::get_attr(ContextStack.attr("__dict__"), "__getitem__")("top"));

    zv::ClassBuilder context(m, "PhaseContext");
    context.attr("stack", ContextStack())
        .def("__init__", {zv::arg("self"), zv::arg("phase")}, context_init)
        .def("_push", {zv::arg("self")}, context_push)
        .def("_pop", {zv::arg("self")}, context_pop)
        .def("__enter__", {zv::arg("self")}, context_enter)
        .def("__exit__", {zv::arg("self"), zv::arg("exc_type"), zv::arg("exc_val"), zv::arg("exc_tb")}, context_exit)
        .classmethod("enforce_phase", {zv::arg("cls"), zv::varargs("phases")},
                     [](const zv::Call& c) { return phase_decorator(c[0], c.varargs()); })
        .classmethod("phase", {zv::arg("cls")}, [](const zv::Call& c) { return current_phase(c[0]); });
    context.build();
}
