// Classes built by calling their metaclass with an ordered namespace.
#include "zv/zv.hpp"

namespace zv {

// An empty bases tuple becomes (object,), as a class statement with no bases gets. cell_ starts
// empty, and build fills it.
ClassBuilder::ClassBuilder(py::module_ module, const char* name, py::tuple bases, py::object metaclass,
                           py::dict keywords)
    : module_(std::move(module)),
      name_(name),
      modname_(py::str(module_.attr("__name__"))),
      bases_(bases.empty() ? py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))
                           : std::move(bases)),
      keywords_(std::move(keywords)),
      cell_(steal(PyCell_New(nullptr))) {
    init();
    py::dict kwds(keywords_);
    if (metaclass) kwds["metaclass"] = metaclass;
    // types.prepare_class picks the most derived metaclass and runs __prepare__.
    static Lazy prepare_class("types", "prepare_class");
    // types.prepare_class returns (metaclass, namespace, keywords without the "metaclass" entry),
    // so only the remaining keywords reach the metaclass call in build.
    py::tuple prepared = prepare_class.get()(name_, bases_, kwds);
    meta_ = prepared[0];
    ns_ = prepared[1];  // used as returned: a dict subclass (Enum) or any other mapping
    keywords_ = prepared[2];
    // Set before any member is added, as a class body sets them before its own statements.
    ns_["__module__"] = modname_;
    ns_["__qualname__"] = name_;
}

FunctionInfo ClassBuilder::info(const char* name, const char* doc) const {
    // For class "Point" and method "norm", the qualname is "Point.norm", and the function takes
    // its __name__ from the text after the last dot: "norm".
    return FunctionInfo{name_ + "." + name, modname_, doc};
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

py::object ClassBuilder::method(const char* name, Params params, Body body, const char* doc) const {
    return function(info(name, doc), std::move(params), std::move(body));
}

ClassBuilder& ClassBuilder::def(const char* name, Params params, Body body, const char* doc) {
    return attr(name, method(name, std::move(params), std::move(body), doc));
}

ClassBuilder& ClassBuilder::classmethod(const char* name, Params params, Body body, const char* doc) {
    py::object f = method(name, std::move(params), std::move(body), doc);
    // PyClassMethod_New gives a new reference, or null on failure, which attr turns into a raised
    // error.
    return attr(name, py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr())));
}

ClassBuilder& ClassBuilder::staticmethod(const char* name, Params params, Body body, const char* doc) {
    py::object f = method(name, std::move(params), std::move(body), doc);
    return attr(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr())));
}

ClassBuilder& ClassBuilder::property(const char* name, Getter get, Setter set, const char* doc) {
    return attr(name, zv::property(info(name, doc), std::move(get), std::move(set)));
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    // A null value comes from a failed C API call, so its pending Python error is raised.
    if (!value) throw_error();
    // Item assignment, so that namespaces such as Enum's see every member.
    ns_[py::str(name)] = value;
    return *this;
}

py::object ClassBuilder::build(bool bind) {
    py::object cls = meta_(name_, bases_, ns_, **keywords_);
    // Until this runs, cell_contents on the cell raises RuntimeError. After it, bodies that read
    // the cell get the finished class.
    if (PyCell_Set(cell_.ptr(), cls.ptr()) < 0) throw_error();
    // With bind, the module gets an attribute of the class's name.
    if (bind) module_.attr(name_.c_str()) = cls;
    return cls;
}

py::handle cell_contents(py::handle cell) {
    PyObject* value = PyCell_GET(cell.ptr());
    if (!value) raise(PyExc_RuntimeError, "empty __class__ cell");
    return value;
}

}  // namespace zv
