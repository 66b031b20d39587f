// zenvora.utils.transformer: the syntax-tree checker that keeps forbidden
// imports, names and attributes out of strategy source.
#include "zv/context.hpp"
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

constexpr const char* kDisAllowedImport[] = {
    "os", "sys", "six", "shutil", "pathlib", "subprocess", "pickle", "socket", "ast", "builtins", "IPython",
    "ipykernel", "notebook", "imp", "importlib", "urllib", "requests", "runpy", "pymongo", "psycopg2", "asyncpg",
    "pymysql", "sqlalchemy", "redis", "rediscluster", "kafka", "tolvcelery", "backtest", "DataAPI", "zenvora",
    "zipline", "tolvzvapi", "zenvora_mod_talmero", "zenvora_mod_stock", "zenvora_mod_stock_paper",
    "zenvora_mod_metal", "zenvora_mod_metal_paper", "zenvora_mod_forex", "zenvora_mod_forex_paper",
    "zenvora_mod_tick", "zenvora_mod_fund", "zenvora_mod_fund_paper", "zenvora_mod_turnover", "zenvora_mod_bond",
    "zenvora_mod_simuent", "zenvora_mod_realtime", "zenvora_mod_quants", "zenvora_mod_analyser",
    "zenvora_mod_ustock", "zenvora_mod_hstock", "tolvschedule", "get_ipython", "urlopen", "distutils", "eval",
    "__import__", "__builtins__", "__subclasses__",
};

constexpr const char* kDisAllowedGlobal[] = {"get_ipython", "__import__", "__builtins__", "exec", "eval", "open"};

constexpr const char* kImportFormat[] = {"(^|.*\\.)", "(\\.|$)"};
constexpr const char* kExprFormat[] = {"\\'", "\\'"};
// The name group of an empty list: a group that never matches.
constexpr const char* kEmptyGroup = "((?!))";

template <size_t N>
py::tuple to_tuple(const char* const (&names)[N]) {
    py::tuple t(N);
    for (size_t i = 0; i < N; ++i) t[i] = py::str(names[i]);
    return t;
}

using zv::steal;

using zv::contains;

// `fmt % value`, as the operator does it.
py::object percent(const char* fmt, py::handle value) { return steal(PyNumber_Remainder(py::str(fmt).ptr(), value.ptr())); }

// The module namespace, looked up at call time as a Python module body would.
zv::ModuleGlobals global;

[[noreturn]] void reject(const char* fmt, py::handle value) { zv::raise(global("InputRejected")(percent(fmt, value))); }

// ---------------------------------------------------------------------------
// Configuration

py::object name_group(py::handle names) {
    py::list items = steal(PySequence_List(names.ptr()));
    if (items.empty()) return py::str(kEmptyGroup);
    py::object joined = steal(PyUnicode_Join(py::str("|").ptr(), items.ptr()));
    return py::str("(") + joined + py::str(")");
}

py::object reset_dis_impl(const zv::Call& c) {
    static auto k_import = zv::intern("DIS_ALLOWED_IMPORT");
    static auto k_import_pattern = zv::intern("DIS_ALLOWED_IMPORT_PATTERN");
    static auto k_expr_pattern = zv::intern("DIS_ALLOWED_EXPR_PATTERN");
    static auto k_global = zv::intern("DIS_ALLOWED_GLOBAL");
    static auto k_compile = zv::intern("compile");
    py::handle self = c[0], dis_import = c[1], dis_global = c[2];

    if (PyObject_SetAttr(self.ptr(), k_import.ptr(), dis_import.ptr()) < 0) zv::throw_error();
    py::object group = name_group(dis_import);
    py::object compile = global("re").attr(k_compile);
    py::object import_pattern = compile(py::str(kImportFormat[0]) + group + py::str(kImportFormat[1]));
    if (PyObject_SetAttr(self.ptr(), k_import_pattern.ptr(), import_pattern.ptr()) < 0) zv::throw_error();
    py::object expr_pattern = compile(py::str(kExprFormat[0]) + group + py::str(kExprFormat[1]));
    if (PyObject_SetAttr(self.ptr(), k_expr_pattern.ptr(), expr_pattern.ptr()) < 0) zv::throw_error();
    if (PyObject_SetAttr(self.ptr(), k_global.ptr(), dis_global.ptr()) < 0) zv::throw_error();
    return py::none();
}

py::object init_impl(const zv::Call& c) {
    static auto k_reset = zv::intern("_reset_dis");
    c[0].attr(k_reset)();
    return py::none();
}

py::object full_reset_impl(const zv::Call& c) {
    static auto k_import = zv::intern("DIS_ALLOWED_IMPORT");
    static auto k_global = zv::intern("DIS_ALLOWED_GLOBAL");
    static auto k_reset = zv::intern("_reset_dis");
    py::handle self = c[0];
    py::object full_import = global("DIS_ALLOWED_IMPORT");
    py::object full_global = global("DIS_ALLOWED_GLOBAL");
    py::object held_import = self.attr(k_import);
    py::object held_global = self.attr(k_global);
    if (held_import.is(full_import) && held_global.is(full_global)) return py::none();
    self.attr(k_reset)();
    return py::none();
}

// The names of `full` that are not in `dropped`, in the set's own order.
py::tuple subtract(py::handle full, py::handle dropped) {
    py::list kept;
    for (py::handle name : full) {
        if (!contains(dropped, name)) kept.append(name);
    }
    return steal(PyList_AsTuple(kept.ptr()));
}

py::object reduce_dis_impl(const zv::Call& c) {
    static auto k_reset = zv::intern("_reset_dis");
    py::handle self = c[0], r_dis = c[1];
    if (!zv::truthy(r_dis)) return py::none();
    py::object dropped = steal(PySet_New(r_dis.ptr()));
    py::tuple new_import = subtract(global("DIS_ALLOWED_IMPORT_SET"), dropped);
    py::tuple new_global = subtract(global("DIS_ALLOWED_GLOBAL_SET"), dropped);
    self.attr(k_reset)(new_import, new_global);
    return py::none();
}

// ---------------------------------------------------------------------------
// Rules

// The local source file that `import name` runs from the working directory,
// found as the import system finds it: a package directory with its
// __init__.py, else the module file (also next to a directory without
// __init__.py, which the import system passes over for it).
py::object get_import_path_impl(const zv::Call& c) {
    static auto k_replace = zv::intern("replace");
    py::object base = c[1].attr(k_replace)(".", "/");
    py::object os_path = global("os").attr("path");
    if (zv::truthy(os_path.attr("isdir")(base))) {
        py::object init = base + py::str("/__init__.py");
        if (zv::truthy(os_path.attr("isfile")(init))) return init;
    }
    py::object file = base + py::str(".py");
    if (zv::truthy(os_path.attr("isfile")(file))) return file;
    return py::none();
}

py::object dis_allowed_impl(const zv::Call& c) {
    static auto k_pattern = zv::intern("DIS_ALLOWED_IMPORT_PATTERN");
    static auto k_match = zv::intern("match");
    return py::bool_(!c[0].attr(k_pattern).attr(k_match)(c[1]).is_none());
}

// The walk of one checker in progress on this thread: the local files
// examined so far and the package of each file under examination, innermost
// last.  The outermost call of a walk owns it.  A file is examined once per
// walk: that ends import cycles, and modules importing each other cost one
// examination each instead of one per path through them.
class Walk {
public:
    explicit Walk(py::handle checker) {
        static auto k_key = zv::intern("zenvora.utils.transformer.walk");
        key_ = k_key;
        PyObject* state = PyThreadState_GetDict();
        if (!state) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no thread state");
            zv::throw_error();
        }
        state_ = zv::borrow(state);
        PyObject* held = PyDict_GetItemWithError(state, key_.ptr());
        if (!held && PyErr_Occurred()) zv::throw_error();
        if (held && PyTuple_CheckExact(held) && PyTuple_GET_SIZE(held) == 3 &&
            PyTuple_GET_ITEM(held, 2) == checker.ptr()) {
            walk_ = zv::borrow(held);
            return;
        }
        if (held) previous_ = zv::borrow(held);  // another checker's walk, restored afterwards
        walk_ = zv::steal(PyTuple_Pack(3, zv::steal(PySet_New(nullptr)).ptr(), py::list().ptr(), checker.ptr()));
        if (PyDict_SetItem(state, key_.ptr(), walk_.ptr()) < 0) zv::throw_error();
        owner_ = true;
    }
    ~Walk() {
        if (!owner_) return;
        PyObject* pending = PyErr_GetRaisedException();
        int r = previous_ ? PyDict_SetItem(state_.ptr(), key_.ptr(), previous_.ptr())
                          : PyDict_DelItem(state_.ptr(), key_.ptr());
        if (r < 0) PyErr_Clear();
        PyErr_SetRaisedException(pending);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    py::handle seen() const { return PyTuple_GET_ITEM(walk_.ptr(), 0); }
    py::handle packages() const { return PyTuple_GET_ITEM(walk_.ptr(), 1); }

private:
    py::handle key_;
    py::object state_;
    py::object walk_;
    py::object previous_;
    bool owner_ = false;
};

// Holds `package` on top of the walk's package stack for the life of the scope.
class InPackage {
public:
    InPackage(py::handle packages, py::handle package) : packages_(packages) {
        if (PyList_Append(packages_.ptr(), package.ptr()) < 0) zv::throw_error();
    }
    ~InPackage() {
        PyObject* pending = PyErr_GetRaisedException();
        Py_ssize_t n = PyList_GET_SIZE(packages_.ptr());
        if (n > 0 && PyList_SetSlice(packages_.ptr(), n - 1, n, nullptr) < 0) PyErr_Clear();
        PyErr_SetRaisedException(pending);
    }
    InPackage(const InPackage&) = delete;
    InPackage& operator=(const InPackage&) = delete;

private:
    py::handle packages_;
};

// Examines the local source file of module `name`, if there is one not yet
// examined in this walk, with the checker's own rules.
void examine_module(const Walk& walk, py::handle self, py::handle name) {
    static auto k_get_path = zv::intern("_Transformer__get_import_path");
    static auto k_read = zv::intern("read");
    static auto k_visit = zv::intern("visit");
    static auto k_endswith = zv::intern("endswith");
    static auto k_rpartition = zv::intern("rpartition");
    static zv::Lazy open("builtins", "open");
    py::object path = self.attr(k_get_path)(name);
    if (!zv::truthy(path) || contains(walk.seen(), path)) return;
    if (PySet_Add(walk.seen().ptr(), path.ptr()) < 0) zv::throw_error();
    // Bytes, so that the parser decodes the file as an import would (UTF-8,
    // a coding declaration, a byte-order mark).
    py::object data = zv::with(open.get()(path, "rb"), [](py::handle f) { return f.attr(k_read)(); });
    py::object tree = global("ast").attr("parse")(data);
    // The package that relative imports inside the file start from.
    py::object package = zv::truthy(path.attr(k_endswith)("/__init__.py"))
                             ? py::reinterpret_borrow<py::object>(name)
                             : py::object(name.attr(k_rpartition)(".")[py::int_(0)]);
    InPackage in_package(walk.packages(), package);
    self.attr(k_visit)(tree);
}

// Importing a.b.c runs a/__init__.py and a/b/__init__.py before a/b/c, so each
// package on the way is examined first.
py::object dis_allowed_path_impl(const zv::Call& c) {
    static auto k_split = zv::intern("split");
    py::handle self = c[0], name = c[1];
    Walk walk(self);
    py::list parts = zv::steal(PySequence_List(name.attr(k_split)(".").ptr()));
    py::str dot(".");
    for (size_t i = 1; i <= parts.size(); ++i) {
        py::object head = zv::steal(PyList_GetSlice(parts.ptr(), 0, static_cast<Py_ssize_t>(i)));
        py::object prefix = zv::steal(PyUnicode_Join(dot.ptr(), head.ptr()));
        examine_module(walk, self, prefix);
    }
    return py::bool_(false);
}

py::object dis_allowed_global_impl(const zv::Call& c) {
    static auto k_global = zv::intern("DIS_ALLOWED_GLOBAL");
    static auto k_import = zv::intern("DIS_ALLOWED_IMPORT");
    py::handle self = c[0], name = c[1];
    return py::bool_(contains(self.attr(k_global), name) || contains(self.attr(k_import), name));
}

// Holds the interpreter's recursion counter for one level of a walk, so that
// a runaway walk (local modules importing each other) ends in RecursionError.
class RecursionGuard {
public:
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while checking a syntax tree")) zv::throw_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The base class's visit; every Exception on the way becomes InputRejected
// with the caught error as its one argument, raised `from None`.
// Capture 0: the class's cell.
py::object visit_impl(const zv::Call& c) {
    static auto k_visit = zv::intern("visit");
    py::handle self = c[0], node = c[1];
    RecursionGuard guard;
    Walk walk(self);
    return zv::try_except(
        [&]() -> py::object {
            py::object base = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                                 zv::cell_contents(c.capture(0)).ptr(), self.ptr(),
                                                                 nullptr));
            return base.attr(k_visit)(node);
        },
        PyExc_Exception,
        [&](py::handle caught) -> py::object {
            py::object rejected = global("InputRejected")(caught);
            PyException_SetCause(rejected.ptr(), nullptr);  // from None
            zv::raise(rejected);
        });
}

py::object visit_import_impl(const zv::Call& c) {
    static auto k_names = zv::intern("names");
    static auto k_name = zv::intern("name");
    static auto k_dis_allowed = zv::intern("_Transformer__dis_allowed");
    static auto k_dis_allowed_path = zv::intern("_Transformer__dis_allowed_path");
    py::handle self = c[0], node = c[1], module = c[2];
    for (py::handle alias : node.attr(k_names)) {
        py::object name = alias.attr(k_name);
        if (zv::truthy(self.attr(k_dis_allowed)(name))) reject("Cannot import %s", name);
        self.attr(k_dis_allowed_path)(steal(PyNumber_Add(module.ptr(), name.ptr())));
    }
    return py::reinterpret_borrow<py::object>(node);
}

// Inside a local package, `from .mod import name` runs that package's own
// mod (and mod.name when it is a module): examine those files too.
void examine_relative(py::handle self, py::handle node, py::handle module) {
    static auto k_level = zv::intern("level");
    static auto k_names = zv::intern("names");
    static auto k_name = zv::intern("name");
    static auto k_split = zv::intern("split");
    static auto k_dis_allowed_path = zv::intern("_Transformer__dis_allowed_path");
    py::object level_obj = node.attr(k_level);
    if (level_obj.is_none()) return;
    Py_ssize_t level = PyNumber_AsSsize_t(level_obj.ptr(), PyExc_OverflowError);
    if (level == -1 && PyErr_Occurred()) zv::throw_error();
    if (level <= 0) return;
    Walk walk(self);
    Py_ssize_t depth = PyList_GET_SIZE(walk.packages().ptr());
    if (depth == 0) return;  // the code under examination is not a local module
    py::object package = zv::borrow(PyList_GET_ITEM(walk.packages().ptr(), depth - 1));
    if (!zv::truthy(package)) return;  // a top-level module has no package to be relative to
    py::list parts = steal(PySequence_List(package.attr(k_split)(".").ptr()));
    Py_ssize_t keep = static_cast<Py_ssize_t>(parts.size()) - (level - 1);
    if (keep <= 0) return;  // beyond the top-level package: the import fails
    py::object head = steal(PyList_GetSlice(parts.ptr(), 0, keep));
    py::str dot(".");
    py::object resolved = steal(PyUnicode_Join(dot.ptr(), head.ptr())) + dot + py::reinterpret_borrow<py::object>(module);
    self.attr(k_dis_allowed_path)(resolved);
    for (py::handle alias : node.attr(k_names)) {
        self.attr(k_dis_allowed_path)(resolved + dot + alias.attr(k_name));
    }
}

py::object visit_import_from_impl(const zv::Call& c) {
    static auto k_module = zv::intern("module");
    static auto k_dis_allowed = zv::intern("_Transformer__dis_allowed");
    static auto k_dis_allowed_path = zv::intern("_Transformer__dis_allowed_path");
    static auto k_visit_import = zv::intern("visit_Import");
    py::handle self = c[0], node = c[1];
    py::object module = node.attr(k_module);
    if (zv::truthy(self.attr(k_dis_allowed)(module))) reject("Cannot import %s", module);
    self.attr(k_dis_allowed_path)(module);
    py::object result = self.attr(k_visit_import)(node, steal(PyNumber_Add(module.ptr(), py::str(".").ptr())));
    examine_relative(self, node, module);
    return result;
}

py::object visit_name_impl(const zv::Call& c) {
    static auto k_id = zv::intern("id");
    static auto k_dis_allowed_global = zv::intern("_Transformer__dis_allowed_global");
    py::handle self = c[0], node = c[1];
    py::object id = node.attr(k_id);
    if (zv::truthy(self.attr(k_dis_allowed_global)(id))) reject("Cannot %s", id);
    return py::reinterpret_borrow<py::object>(node);
}

py::object visit_attribute_impl(const zv::Call& c) {
    static auto k_pattern = zv::intern("DIS_ALLOWED_EXPR_PATTERN");
    static auto k_search = zv::intern("search");
    static auto k_dump = zv::intern("dump");
    static auto k_group = zv::intern("group");
    py::handle self = c[0], node = c[1];
    py::object text = global("ast").attr(k_dump)(node);
    py::object found = self.attr(k_pattern).attr(k_search)(text);
    if (zv::truthy(found)) reject("Cannot get attr %s", found.attr(k_group)(1));
    return py::reinterpret_borrow<py::object>(node);
}

py::object ast_parse_impl(const zv::Call& c) {
    static auto k_reset = zv::intern("reset_dis");
    static auto k_reduce = zv::intern("reduce_dis");
    static auto k_split = zv::intern("split");
    static auto k_visit = zv::intern("visit");
    py::handle code = c[0], safe_mode = c[1];
    py::object checker = global("transformer");
    checker.attr(k_reset)();
    if (PyUnicode_Check(safe_mode.ptr())) checker.attr(k_reduce)(safe_mode.attr(k_split)(","));
    py::object tree = global("ast").attr("parse")(code);
    return checker.attr(k_visit)(tree);
}

}  // namespace

PYBIND11_MODULE(transformer, m) {
    zv::init();
    global.bind(m);

    zv::import_module(m, "os");
    zv::import_module(m, "re");
    zv::import_module(m, "ast");
    zv::from_import(m, "IPython.core.error", {"InputRejected"});

    py::tuple dis_import = to_tuple(kDisAllowedImport);
    py::tuple dis_global = to_tuple(kDisAllowedGlobal);
    m.attr("DIS_ALLOWED_IMPORT") = dis_import;
    m.attr("DIS_ALLOWED_GLOBAL") = dis_global;
    m.attr("DIS_ALLOWED_IMPORT_SET") = steal(PySet_New(dis_import.ptr()));
    m.attr("DIS_ALLOWED_GLOBAL_SET") = steal(PySet_New(dis_global.ptr()));

    zv::ClassBuilder cls(m, "Transformer", py::make_tuple(global("ast").attr("NodeTransformer")));
    cls.doc("ast for Transformer")
        .def("__init__", {zv::arg("self")}, init_impl)
        .def("_reset_dis", {zv::arg("self"), zv::arg("dis_import", dis_import), zv::arg("dis_global", dis_global)},
             reset_dis_impl)
        .def("reset_dis", {zv::arg("self")}, full_reset_impl)
        .def("reduce_dis", {zv::arg("self"), zv::arg("r_dis")},
             reduce_dis_impl);
    // Private members, stored under their class-qualified names.
    cls.attr("_Transformer__get_import_path",
             cls.method("__get_import_path", {zv::arg("self"), zv::arg("name")},
                        get_import_path_impl))
        .attr("_Transformer__dis_allowed",
              cls.method("__dis_allowed", {zv::arg("self"), zv::arg("name")}, dis_allowed_impl))
        .attr("_Transformer__dis_allowed_path",
              cls.method("__dis_allowed_path", {zv::arg("self"), zv::arg("name")},
                         dis_allowed_path_impl))
        .attr("_Transformer__dis_allowed_global",
              cls.method("__dis_allowed_global", {zv::arg("self"), zv::arg("name")}, dis_allowed_global_impl));
    cls.def("visit", {zv::arg("self"), zv::arg("node")},
            zv::Body({cls.class_cell()}, visit_impl))
        .def("visit_Import", {zv::arg("self"), zv::arg("node"), zv::arg("module", py::str(""))},
             visit_import_impl)
        .def("visit_ImportFrom", {zv::arg("self"), zv::arg("node")},
             visit_import_from_impl)
        .def("visit_Name", {zv::arg("self"), zv::arg("node")},
             visit_name_impl)
        .def("visit_Attribute", {zv::arg("self"), zv::arg("node")},
             visit_attribute_impl);
    py::object transformer_cls = cls.build();

    m.attr("transformer") = transformer_cls();
    zv::def(m, "ast_parse", {zv::arg("code"), zv::arg("safe_mode", py::bool_(true))},
            ast_parse_impl, "编译之前,对代码进行语法分析");
    m.attr("ipytransformer") = py::none();

    // Read once, at load: the checker for interactive shells.
    py::object environ = m.attr("os").attr("environ");
    if (environ.attr("get")("INNER_USER", "0").equal(py::str("0"))) {
        py::object shell_checker = transformer_cls();
        m.attr("ipytransformer") = shell_checker;
        py::object allowed_apis = environ.attr("get")("ALLOWED_APIS");
        m.attr("allowed_apis") = allowed_apis;
        shell_checker.attr("reduce_dis")(zv::truthy(allowed_apis) ? allowed_apis.attr("split")(",") : py::none());
    }
}
