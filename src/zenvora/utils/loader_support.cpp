// zenvora.utils.loader_support: compiles strategy code into its namespace and
// turns a failure into the package's user error.
#include "zv/import_from.hpp"
#include "zv/zv.hpp"

#include <array>

namespace {

namespace py = pybind11;

// The entry this function leaves in the traceback of an error passing through.
constexpr const char* kFuncName = "zenvora.utils.loader_support.compile_strategy";
constexpr const char* kFileName = "zenvora/utils/loader_support.cpp";

using zv::steal;

// The module namespace, looked up at call time as a Python module body would.
zv::ModuleGlobals global;

// Calls fn(args...); on failure adds this function's traceback entry to the
// pending error, as a Python frame would, before it propagates.
template <class... Args>
py::object traced_call(py::handle fn, int line, Args&&... args) {
    py::tuple call_args = py::make_tuple(std::forward<Args>(args)...);
    PyObject* result = PyObject_Call(fn.ptr(), call_args.ptr(), nullptr);
    if (!result) {
        _PyTraceback_Add(kFuncName, kFileName, line);
        zv::throw_error();
    }
    return py::reinterpret_steal<py::object>(result);
}

// filename, lineno, func_name, code = summary
std::array<py::object, 4> unpack4(py::handle summary) {
    py::object it = steal(PyObject_GetIter(summary.ptr()));
    std::array<py::object, 4> values;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) zv::throw_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 4, got %zu)", i);
            zv::throw_error();
        }
        values[i] = py::reinterpret_steal<py::object>(item);
    }
    if (PyObject* extra = PyIter_Next(it.ptr())) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 4)");
        zv::throw_error();
    }
    if (PyErr_Occurred()) zv::throw_error();
    return values;
}

void add_stack_info(py::handle error, const std::array<py::object, 4>& entry) {
    static auto k_add = zv::intern("add_stack_info");
    error.attr(k_add)(entry[0], entry[1], entry[2], entry[3]);
}

// str(exc_val), or "" with the failure printed when the text cannot be made.
py::object message_of(py::handle exc_val) {
    return zv::try_except([&]() -> py::object { return steal(PyObject_Str(exc_val.ptr())); }, PyExc_Exception,
                          [&](py::handle e1) -> py::object {
                              global("six").attr("print_")(e1);
                              return py::str("");
                          });
}

// The report of a failed compile or run, raised as CustomException.  Runs
// while `caught` is being handled.
[[noreturn]] void report(py::handle caught, py::handle strategy) {
    static auto k_stacks_length = zv::intern("stacks_length");
    py::object exc_type = py::reinterpret_borrow<py::object>(py::type::handle_of(caught));
    PyObject* tb = PyException_GetTraceback(caught.ptr());
    py::object exc_tb = tb ? py::reinterpret_steal<py::object>(tb) : py::none();

    py::dict kwargs;
    kwargs["force"] = py::bool_(true);
    py::object exc_val = global("patch_user_exc")(caught, **kwargs);
    py::object msg = message_of(exc_val);

    py::object error = global("CustomError")();
    error.attr("set_msg")(msg);
    error.attr("set_exc")(exc_type, exc_val, exc_tb);
    py::list stackinfos = steal(PySequence_List(global("traceback").attr("extract_tb")(exc_tb).ptr()));

    if (PyErr_GivenExceptionMatches(caught.ptr(), PyExc_SyntaxError)) {  // IndentationError included
        py::object filename = exc_val.attr("filename");
        py::object lineno = exc_val.attr("lineno");
        py::object text = exc_val.attr("text");
        add_stack_info(error, {filename, lineno, py::str(""), text});
    } else {
        for (py::handle summary : stackinfos) {
            auto entry = unpack4(summary);
            if (zv::truthy(steal(PyObject_RichCompare(strategy.ptr(), entry[0].ptr(), Py_EQ)))) {
                add_stack_info(error, entry);
            }
        }
        py::object length = error.attr(k_stacks_length);
        if (zv::truthy(steal(PyObject_RichCompare(length.ptr(), py::int_(0).ptr(), Py_EQ)))) {
            add_stack_info(error, unpack4(stackinfos[stackinfos.size() - 1]));
        }
    }
    zv::raise(global("CustomException")(error));
}

py::object compile_strategy(const zv::Call& c) {
    static zv::Lazy compile("builtins", "compile");
    py::handle source_code = c[0], strategy = c[1], scope = c[2];
    return zv::try_except(
        [&]() -> py::object {
            py::object code = traced_call(compile.get(), __LINE__, source_code, strategy, "exec");
            traced_call(global("six").attr("exec_"), __LINE__, code, scope);
            return py::reinterpret_borrow<py::object>(scope);
        },
        PyExc_Exception, [&](py::handle caught) -> py::object { report(caught, strategy); });
}

}  // namespace

PYBIND11_MODULE(loader_support, m) {
    zv::init();
    global.bind(m);
    zv::import_module(m, "sys");
    zv::import_module(m, "traceback");
    zv::import_module(m, "six");
    zv::from_import(m, "zenvora.utils.exception", {"patch_user_exc", "CustomError", "CustomException"});
    zv::def(m, "compile_strategy", {zv::arg("source_code"), zv::arg("strategy"), zv::arg("scope")},
            compile_strategy);
}
