// zenvora.utils.arg_rules: stands in for the compiled part of the outside argument checker.
//
// `arg_checker.py` works out a plan once per decorated function (its
// parameters and, rule by rule, the checks of a given argument and of the
// default); `compile(plan)` turns it into a runner.  A call of the runner,
// `run(func, args, kwargs)`, binds the arguments to the parameters as the
// interpreter binds them, reads a one-shot iterator given for a checked
// parameter into a list, runs the rules in order and calls the function.
// A call that does not bind runs no rule: the function reports it.  The
// common checks run here; the others, and every failure message, are the
// Python check's own.  The wrapper that `wrap` makes runs a layer function
// in place and passes it what its own wrapper read (the phase), with the
// instrument an instrument rule found.
#include "api/fast_path.hpp"
#include "zv/fields.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Type tests as `isinstance` makes them

// isinstance(value, type) for a built-in type: a real instance, or an object
// whose __class__ claims one.
bool is_instance(PyObject* value, PyTypeObject* type) {
    if (PyObject_TypeCheck(value, type)) return true;
    if (Py_IS_TYPE(value, &PyLong_Type) || Py_IS_TYPE(value, &PyFloat_Type) || Py_IS_TYPE(value, &PyUnicode_Type) ||
        Py_IS_TYPE(value, &PyList_Type) || Py_IS_TYPE(value, &PyTuple_Type) || value == Py_None)
        return false;  // their __class__ is their type
    int r = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(type));
    if (r < 0) zv::throw_error();
    return r != 0;
}

bool is_instance(PyObject* value, PyObject* types) {
    int r = PyObject_IsInstance(value, types);
    if (r < 0) zv::throw_error();
    return r != 0;
}

// What the checks use, made when the module is imported (never inside a
// function-local static, whose guard a thread could hold while an import
// lets another thread run).
struct Names {
    zv::Global iterator{zv::import("collections.abc", "Iterator")};
    zv::Global environment_class;  // imported on first use: that module loads after the checker
};

Names* shared = nullptr;

// An exact str, int, float or bool, or None: never a one-shot iterator.
bool scalar_value(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyBool_Type || type == &PyFloat_Type ||
           value == Py_None;
}

// Whether `value` is a one-shot iterator (collections.abc.Iterator); the
// exact built-in containers and scalars never are.
bool is_iterator(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
        value == Py_None || type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type ||
        type == &PySet_Type || type == &PyFrozenSet_Type || type == &PyBytes_Type)
        return false;
    return is_instance(value, shared->iterator.ptr());
}

// ---------------------------------------------------------------------------
// The checks

enum class Kind { call, instance_of, greater, greater_or_equal, is_in, fields, frequency, number, instrument };

struct KindName {
    const char* name;
    Kind kind;
};

constexpr KindName kKinds[] = {
    {"call", Kind::call},           {"instance_of", Kind::instance_of}, {"greater", Kind::greater},
    {"greater_or_equal", Kind::greater_or_equal}, {"is_in", Kind::is_in}, {"fields", Kind::fields},
    {"frequency", Kind::frequency}, {"number", Kind::number},           {"instrument", Kind::instrument},
};

// One check of a rule, as the plan's check object describes it.
// What a passing call reads (kind, flag, data) comes first.
struct Check {
    Kind kind = Kind::call;
    bool flag = false;  // bool allowed (instance_of); None allowed (is_in, fields); NaN allowed (number)
    py::object data;  // the types, the bound or the names
    py::object test;  // test(func_name, value): the check in Python, raising on failure
    py::object fail;  // fail(func_name, value): raises the check's failure

    static Check from(py::handle check);
    // `passed`: what the wrappers of the call pass on, which an instrument check adds to.
    void run(py::handle func_name, PyObject* value, zv::WrapperReads* passed) const;

private:
    std::optional<bool> verdict(PyObject* value, zv::WrapperReads* passed) const;  // empty: left to `test`
};

Check Check::from(py::handle check) {
    Check c;
    std::string kind = py::str(zv::get_attr(check, "kind"));
    bool known = false;
    for (const KindName& k : kKinds) {
        if (kind == k.name) {
            c.kind = k.kind;
            known = true;
        }
    }
    if (!known) zv::raise(PyExc_ValueError, "unknown check kind: " + kind);
    c.test = zv::get_attr(check, "test");
    c.fail = zv::get_attr(check, "fail");
    c.data = zv::get_attr(check, "data");
    c.flag = zv::truthy(zv::get_attr(check, "flag"));
    if (c.kind != Kind::call && c.fail.is_none()) zv::raise(PyExc_ValueError, "check of kind " + kind + " has no fail");
    if (c.kind == Kind::instance_of && PyTuple_Check(c.data.ptr()) && PyTuple_GET_SIZE(c.data.ptr()) == 1)
        c.data = zv::borrow(PyTuple_GET_ITEM(c.data.ptr(), 0));  // isinstance(v, (t,)) is isinstance(v, t)
    return c;
}

// `value op bound`, a TypeError counting as False.  Two exact ints that fit
// in a machine word compare by value.
bool compare_or_false(PyObject* value, PyObject* bound, int op) {
    if (PyLong_CheckExact(value) && PyLong_CheckExact(bound) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value)) &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(bound))) {
        Py_ssize_t a = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value));
        Py_ssize_t b = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(bound));
        switch (op) {
        case Py_GT: return a > b;
        case Py_GE: return a >= b;
        default: break;
        }
    }
    PyObject* result = PyObject_RichCompare(value, bound, op);
    if (!result) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) zv::throw_error();
        PyErr_Clear();
        return false;
    }
    return zv::truthy(zv::steal(result));
}

// `value in valid`, a TypeError counting as False when `tolerant`.  An exact
// str in a list is first looked for by identity among the leading exact str
// items: comparing it with them runs no code, so skipping those comparisons
// changes nothing.
bool contains(PyObject* valid, PyObject* value, bool tolerant) {
    if (PyList_CheckExact(valid) && PyUnicode_CheckExact(value)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(valid); ++i) {
            PyObject* item = PyList_GET_ITEM(valid, i);
            if (item == value) return true;
            if (!PyUnicode_CheckExact(item)) break;
        }
    }
    int r = PySequence_Contains(valid, value);
    if (r < 0) {
        if (!tolerant || !PyErr_ExceptionMatches(PyExc_TypeError)) zv::throw_error();
        PyErr_Clear();
        return false;
    }
    return r != 0;
}

// _FREQUENCY.match(text), the pattern ^[1-9][0-9]*[dm]$ (whose $ also
// matches before a final newline).
bool is_frequency(PyObject* text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    if (n < 2 || at(0) < '1' || at(0) > '9') return false;
    Py_ssize_t i = 1;
    while (i < n && at(i) >= '0' && at(i) <= '9') ++i;
    if (i == n || (at(i) != 'd' && at(i) != 'm')) return false;
    ++i;
    return i == n || (i == n - 1 && at(i) == '\n');
}

// The environment and its gateway, as the instrument rule reads them.
struct RuleReads {
    zv::api::EnvironmentCache environment;
    zv::api::GatewayCache gateway;
};

RuleReads& rule_reads() {
    static auto* reads = new RuleReads();  // never freed, as a zv::Global is not
    return *reads;
}

// Whether the data gateway of the current environment knows the text.  An
// instrument that the built-in look-up found is passed to the function the
// rules wrap.
bool known_instrument(PyObject* text, zv::WrapperReads* passed) {
    Names& k = *shared;
    if (!k.environment_class) k.environment_class = zv::import("zenvora.environment", "Environment");
    RuleReads& reads = rule_reads();
    py::object env = reads.environment.get(k.environment_class.get());
    py::object gateway = reads.gateway.get(env);  // an instance field, as the API bodies read it
    if (gateway.is_none()) return false;
    // Passed on only as of the cache's stamp before the look-up: a look-up
    // that ran code which refreshed the cache may answer from the old maps.
    const zv::Stamp::Ref as_of = reads.gateway.stamp().ref();
    bool built_in;
    py::object instrument = zv::api::look_up(reads.gateway, gateway, text, &built_in);
    if (passed && built_in && !instrument.is_none())
        passed->put(zv::api::read_names().instrument_key, as_of, text, gateway, instrument);
    return !instrument.is_none();
}

std::optional<bool> Check::verdict(PyObject* value, zv::WrapperReads* passed) const {
    switch (kind) {
    case Kind::call:
        return std::nullopt;
    case Kind::instance_of:
        if (!is_instance(value, data.ptr())) return false;
        return flag || !(PyBool_Check(value) || (!PyLong_CheckExact(value) && is_instance(value, &PyBool_Type)));
    case Kind::greater:
        return compare_or_false(value, data.ptr(), Py_GT);
    case Kind::greater_or_equal:
        return compare_or_false(value, data.ptr(), Py_GE);
    case Kind::is_in:
        return (flag && value == Py_None) || contains(data.ptr(), value, true);
    case Kind::fields: {
        if (flag && value == Py_None) return true;
        if (is_instance(value, &PyUnicode_Type)) return contains(data.ptr(), value, false);
        if (!is_instance(value, &PyList_Type)) return false;
        py::object it = zv::steal(PyObject_GetIter(value));
        while (PyObject* next = PyIter_Next(it.ptr())) {
            py::object field = zv::steal(next);
            if (!is_instance(field.ptr(), &PyUnicode_Type) || !contains(data.ptr(), field.ptr(), false)) return false;
        }
        if (PyErr_Occurred()) zv::throw_error();
        return true;
    }
    case Kind::frequency:
        if (PyUnicode_Check(value)) return is_frequency(value);
        return std::nullopt;  // a claimed str, or none
    case Kind::number:
        if (PyLong_CheckExact(value)) return true;
        if (PyFloat_CheckExact(value)) {
            double x = PyFloat_AS_DOUBLE(value);
            return std::isfinite(x) || (flag && std::isnan(x));
        }
        return std::nullopt;
    case Kind::instrument:
        if (PyUnicode_CheckExact(value)) return known_instrument(value, passed);
        return std::nullopt;
    }
    return std::nullopt;
}

void Check::run(py::handle func_name, PyObject* value, zv::WrapperReads* passed) const {
    std::optional<bool> ok = verdict(value, passed);
    if (!ok) {
        zv::call(test, func_name, py::handle(value));
    } else if (!*ok) {
        zv::call(fail, func_name, py::handle(value));
    }
}

// ---------------------------------------------------------------------------
// Parameters and binding

// A function's parameters: the positional ones (positional-only first), then
// the keyword-only ones; after them the slots of *args and **kwargs.
struct Parameters {
    std::vector<py::object> names;
    std::vector<py::object> defaults;  // null: required
    size_t positional_only = 0, positional = 0;
    bool var_positional = false, var_keyword = false;
    py::object var_positional_name, var_keyword_name;

    static Parameters from(py::handle parameters);

    size_t var_positional_slot() const { return names.size(); }
    size_t var_keyword_slot() const { return names.size() + 1; }

    // The slot of the parameter that a keyword argument `key` names, or -1
    // (positional-only names take no keyword).
    Py_ssize_t keyword_slot(PyObject* key) const;
    // The slot of any parameter by name, or -1.
    Py_ssize_t slot(py::handle name) const;

    template <class Visit>
    void visit(Visit&& visit) const {
        for (const py::object& n : names) visit(n);
        for (const py::object& d : defaults) visit(d);
        visit(var_positional_name);
        visit(var_keyword_name);
    }
};

bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyUnicode_Compare(a, b) == 0;
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) zv::throw_error();
    return r != 0;
}

Parameters Parameters::from(py::handle p) {
    Parameters params;
    py::object defaults = zv::get_attr(p, "defaults");
    if (!PyDict_Check(defaults.ptr())) zv::raise(PyExc_TypeError, "defaults must be a dict");
    for (py::handle name : zv::get_attr(p, "names")) {
        if (!PyUnicode_Check(name.ptr())) zv::raise(PyExc_TypeError, "parameter names must be str");
        params.names.push_back(py::reinterpret_borrow<py::object>(name));
        PyObject* dflt = PyDict_GetItemWithError(defaults.ptr(), name.ptr());
        if (!dflt && PyErr_Occurred()) zv::throw_error();
        params.defaults.push_back(dflt ? zv::borrow(dflt) : py::object());
    }
    params.positional_only = py::cast<size_t>(zv::get_attr(p, "positional_only"));
    params.positional = py::cast<size_t>(zv::get_attr(p, "positional"));
    if (params.positional_only > params.positional || params.positional > params.names.size())
        zv::raise(PyExc_ValueError, "inconsistent parameter counts");
    params.var_positional_name = zv::get_attr(p, "var_positional");
    params.var_keyword_name = zv::get_attr(p, "var_keyword");
    params.var_positional = !params.var_positional_name.is_none();
    params.var_keyword = !params.var_keyword_name.is_none();
    return params;
}

Py_ssize_t Parameters::keyword_slot(PyObject* key) const {
    for (size_t i = positional_only; i < names.size(); ++i)
        if (same_name(key, names[i].ptr())) return static_cast<Py_ssize_t>(i);
    return -1;
}

Py_ssize_t Parameters::slot(py::handle name) const {
    for (size_t i = 0; i < names.size(); ++i)
        if (same_name(name.ptr(), names[i].ptr())) return static_cast<Py_ssize_t>(i);
    if (var_positional && same_name(name.ptr(), var_positional_name.ptr())) return static_cast<Py_ssize_t>(var_positional_slot());
    if (var_keyword && same_name(name.ptr(), var_keyword_name.ptr())) return static_cast<Py_ssize_t>(var_keyword_slot());
    return -1;
}

// Where one parameter's value comes from in a call.
struct Argument {
    PyObject* value = nullptr;  // borrowed from the call or the defaults
    Py_ssize_t position = -1;   // where the call holds it (keywords' values after the positional ones), or -1
    bool given() const { return position >= 0; }
};

// One call's arguments as a vectorcall holds them: the positional ones, then
// the values of the keywords named in `kwnames`.  Borrowed.
struct Args {
    PyObject* const* items;
    size_t positional;
    PyObject* kwnames;  // a tuple, or null for none
    size_t keywords() const { return kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0; }
};

// One call's arguments bound to the parameters; values are borrowed from the
// call and from the defaults.
class Binding {
public:
    Binding(const Parameters& params, Args call) : params_(params), call_(call) {
        size_t n = params.names.size();
        slots_ = n <= kInline ? inline_ : (heap_ = std::make_unique<Argument[]>(n)).get();
    }

    // Whether the call binds, as the interpreter decides it.
    bool bind();

    const Argument& operator[](size_t slot) const { return slots_[slot]; }

    // The value a rule reads at `slot`; *args and **kwargs are collected on demand.
    PyObject* value(size_t slot);

    // Replaces the value given for a named parameter (the call keeps its shape).
    void replace(size_t slot, py::object value);

    // func(*args, **kwargs) with the call's arguments, as replaced, passed `passed`.
    py::object call(py::handle func, zv::WrapperReads* passed) const;

private:
    static constexpr size_t kInline = 8;  // small: this frame sits on every checked call
    PyObject* item(size_t i) const { return copy_ ? PyTuple_GET_ITEM(copy_.ptr(), i) : call_.items[i]; }

    const Parameters& params_;
    Args call_;
    Argument inline_[kInline];
    std::unique_ptr<Argument[]> heap_;
    Argument* slots_;
    py::object extra_positional_, extra_keywords_;
    py::object copy_;  // the call's values, once replace made a copy
};

bool Binding::bind() {
    const size_t n = call_.positional;
    const size_t positional = params_.positional;
    for (size_t i = 0; i < n && i < positional; ++i) {
        slots_[i].value = call_.items[i];
        slots_[i].position = static_cast<Py_ssize_t>(i);
    }
    if (n > positional && !params_.var_positional) return false;
    for (size_t i = 0; i < call_.keywords(); ++i) {
        PyObject* key = PyTuple_GET_ITEM(call_.kwnames, i);
        Py_ssize_t j = params_.keyword_slot(key);
        if (j < 0) {
            if (!params_.var_keyword) return false;
            continue;
        }
        if (slots_[j].value) return false;  // multiple values
        slots_[j].value = call_.items[n + i];
        slots_[j].position = static_cast<Py_ssize_t>(n + i);
    }
    for (size_t i = 0; i < params_.names.size(); ++i) {
        if (slots_[i].value) continue;
        if (!params_.defaults[i]) return false;  // missing
        slots_[i].value = params_.defaults[i].ptr();
    }
    return true;
}

PyObject* Binding::value(size_t slot) {
    if (slot < params_.names.size()) return slots_[slot].value;
    const size_t n = call_.positional;
    if (slot == params_.var_positional_slot()) {
        if (!extra_positional_) {
            size_t from = std::min(params_.positional, n);
            py::object extra = zv::steal(PyTuple_New(static_cast<Py_ssize_t>(n - from)));
            for (size_t i = from; i < n; ++i) PyTuple_SET_ITEM(extra.ptr(), i - from, Py_NewRef(item(i)));
            extra_positional_ = std::move(extra);
        }
        return extra_positional_.ptr();
    }
    if (!extra_keywords_) {
        py::dict extra;
        for (size_t i = 0; i < call_.keywords(); ++i) {
            PyObject* key = PyTuple_GET_ITEM(call_.kwnames, i);
            if (params_.keyword_slot(key) >= 0) continue;
            if (PyDict_SetItem(extra.ptr(), key, item(n + i)) < 0) zv::throw_error();
        }
        extra_keywords_ = std::move(extra);
    }
    return extra_keywords_.ptr();
}

void Binding::replace(size_t slot, py::object value) {
    Argument& a = slots_[slot];
    if (!copy_) {
        size_t total = call_.positional + call_.keywords();
        copy_ = zv::steal(PyTuple_New(static_cast<Py_ssize_t>(total)));
        for (size_t i = 0; i < total; ++i) PyTuple_SET_ITEM(copy_.ptr(), i, Py_NewRef(call_.items[i]));
    }
    PyObject* old = PyTuple_GET_ITEM(copy_.ptr(), a.position);
    PyTuple_SET_ITEM(copy_.ptr(), a.position, value.release().ptr());
    Py_DECREF(old);
    a.value = PyTuple_GET_ITEM(copy_.ptr(), a.position);
}

py::object Binding::call(py::handle func, zv::WrapperReads* passed) const {
    PyObject* const* items = copy_ ? &PyTuple_GET_ITEM(copy_.ptr(), 0) : call_.items;
    PyObject* kwnames = call_.keywords() ? call_.kwnames : nullptr;
    return zv::call_through(func, items, call_.positional, kwnames, passed);
}

// ---------------------------------------------------------------------------
// The plan

// One rule: the parameter's slot and, in the plan's one array of checks,
// the range of those run on a given argument and of those run on the
// default.  A plan's rules and checks each lie in one block, read in order.
struct Rule {
    Py_ssize_t slot = -1;  // -1: the name is no parameter of the function
    std::uint32_t given_begin = 0, given_end = 0, default_begin = 0, default_end = 0;
};

struct Plan {
    py::object name;
    Parameters params;
    std::vector<Rule> rules;
    std::vector<Check> checks;
    std::vector<py::object> params_of_rules;  // each rule's parameter name, for the error of a name that is none
    std::vector<size_t> read_slots;  // named parameters whose given iterator is read into a list
    // A call of positional arguments only binds when it gives at least this
    // many and no more than the positional parameters (every later parameter
    // has a default); more than `positional` never binds this way.
    size_t fewest_positional = 0;
    bool positional_fast_path = false;  // every rule names a parameter that is no collector

    static Plan from(py::handle plan);
    // `passed`: what the wrappers of the call pass on (may be null), passed on to `func`.
    py::object run(py::handle func, Args args, zv::WrapperReads* passed) const;

    // The Python objects the plan holds, for the collector.
    template <class Visit>
    void visit(Visit&& visit) const {
        visit(name);
        params.visit(visit);
        for (const Check& c : checks) {
            visit(c.data);
            visit(c.test);
            visit(c.fail);
        }
        for (const py::object& p : params_of_rules) visit(p);
    }

private:
    void check(const Rule& rule, bool defaulted, PyObject* value, zv::WrapperReads* passed) const;
    py::object run_positional(py::handle func, Args args, zv::WrapperReads* passed) const;
};

Plan Plan::from(py::handle p) {
    Plan result;
    Plan* plan = &result;
    plan->name = zv::get_attr(p, "name");
    plan->params = Parameters::from(zv::get_attr(p, "parameters"));
    auto add_checks = [&](py::handle list, std::uint32_t& begin, std::uint32_t& end) {
        begin = static_cast<std::uint32_t>(plan->checks.size());
        for (py::handle c : list) plan->checks.push_back(Check::from(c));
        end = static_cast<std::uint32_t>(plan->checks.size());
    };
    for (py::handle r : zv::get_attr(p, "rules")) {
        Rule rule;
        py::object param = zv::get_attr(r, "param");
        rule.slot = plan->params.slot(param);
        add_checks(zv::get_attr(r, "checks"), rule.given_begin, rule.given_end);
        add_checks(zv::get_attr(r, "default_checks"), rule.default_begin, rule.default_end);
        if (rule.slot >= 0 && static_cast<size_t>(rule.slot) < plan->params.names.size()) {
            size_t s = static_cast<size_t>(rule.slot);
            if (std::find(plan->read_slots.begin(), plan->read_slots.end(), s) == plan->read_slots.end())
                plan->read_slots.push_back(s);
        }
        plan->rules.push_back(rule);
        plan->params_of_rules.push_back(std::move(param));
    }
    const Parameters& params = plan->params;
    plan->fewest_positional = 0;
    for (size_t i = 0; i < params.names.size(); ++i)
        if (!params.defaults[i]) plan->fewest_positional = i + 1;
    plan->positional_fast_path = std::all_of(plan->rules.begin(), plan->rules.end(), [&](const Rule& r) {
        return r.slot >= 0 && static_cast<size_t>(r.slot) < params.names.size();
    });
    return result;
}

void Plan::check(const Rule& rule, bool defaulted, PyObject* value, zv::WrapperReads* passed) const {
    std::uint32_t begin = defaulted ? rule.default_begin : rule.given_begin;
    std::uint32_t end = defaulted ? rule.default_end : rule.given_end;
    if (begin == end) return;  // a default that passes for good
    py::object keep = zv::borrow(value);  // a check may drop the call's last other reference
    for (std::uint32_t c = begin; c < end; ++c) checks[c].run(name, value, passed);
}

// A call of positional arguments that binds: parameter i below the count is
// argument i, the others take their defaults.  The same steps as the general
// path, without building the binding.
py::object Plan::run_positional(py::handle func, Args args, zv::WrapperReads* passed) const {
    const size_t n = args.positional;
    py::object copy;  // the call's values, once an iterator was read
    for (size_t slot : read_slots) {
        if (slot >= n) continue;
        PyObject* value = copy ? PyTuple_GET_ITEM(copy.ptr(), slot) : args.items[slot];
        if (scalar_value(value)) continue;
        if (!is_iterator(value)) continue;
        py::object items = zv::steal(PySequence_List(value));
        if (!copy) {
            copy = zv::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
            for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(copy.ptr(), i, Py_NewRef(args.items[i]));
        }
        PyObject* old = PyTuple_GET_ITEM(copy.ptr(), slot);
        PyTuple_SET_ITEM(copy.ptr(), slot, items.release().ptr());
        Py_DECREF(old);
    }
    PyObject* const* items = copy ? &PyTuple_GET_ITEM(copy.ptr(), 0) : args.items;
    for (const Rule& rule : rules) {
        size_t slot = static_cast<size_t>(rule.slot);
        bool defaulted = slot >= n;
        check(rule, defaulted, defaulted ? params.defaults[slot].ptr() : items[slot], passed);
    }
    return zv::call_through(func, items, n, nullptr, passed);
}

py::object Plan::run(py::handle func, Args args, zv::WrapperReads* passed) const {
    if (positional_fast_path && args.keywords() == 0 && args.positional >= fewest_positional && args.positional <= params.positional)
        return run_positional(func, args, passed);
    Binding call(params, args);
    if (!call.bind()) return call.call(func, passed);  // the function reports the bad call
    for (size_t slot : read_slots) {
        const Argument& a = call[slot];
        if (a.given() && is_iterator(a.value)) call.replace(slot, zv::steal(PySequence_List(a.value)));
    }
    for (size_t i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        if (rule.slot < 0) zv::raise(zv::steal(PyObject_CallOneArg(PyExc_KeyError, params_of_rules[i].ptr())));
        size_t slot = static_cast<size_t>(rule.slot);
        bool defaulted = slot < params.names.size() && !call[slot].given();
        if (defaulted && rule.default_begin == rule.default_end) continue;  // a default that passes for good
        check(rule, defaulted, call.value(slot), passed);
    }
    return call.call(func, passed);
}

py::object compile(const zv::Call& c) {
    zv::FunctionInfo info{"run", "zenvora.utils.arg_rules", nullptr};
    zv::Body body({zv::hold(Plan::from(c[0]))}, [](const zv::Call& call) {
        const Plan& plan = zv::held<Plan>(call.capture(0));
        py::handle args = call[1], kwargs = call[2];
        if (!PyTuple_Check(args.ptr())) zv::raise(PyExc_TypeError, "args must be a tuple");
        if (!PyDict_Check(kwargs.ptr())) zv::raise(PyExc_TypeError, "kwargs must be a dict");
        // the tuple's items, then the dict's values under their keys
        Py_ssize_t positional = PyTuple_GET_SIZE(args.ptr()), keywords = PyDict_GET_SIZE(kwargs.ptr());
        if (keywords == 0)
            return plan.run(call[0], Args{&PyTuple_GET_ITEM(args.ptr(), 0), static_cast<size_t>(positional), nullptr}, nullptr);
        std::vector<PyObject*> items(&PyTuple_GET_ITEM(args.ptr(), 0), &PyTuple_GET_ITEM(args.ptr(), 0) + positional);
        py::object kwnames = zv::steal(PyTuple_New(keywords));
        std::vector<py::object> values;  // held: a key's __eq__ could drop the dict's reference
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.ptr(), i++, Py_NewRef(key));
            values.push_back(zv::borrow(value));
            items.push_back(value);
        }
        return plan.run(call[0], Args{items.data(), static_cast<size_t>(positional), kwnames.ptr()}, nullptr);
    });
    return zv::function(info, {zv::arg("func"), zv::arg("args"), zv::arg("kwargs")}, std::move(body));
}

// A wrapper of `func` that runs the plan on each call, the call's arguments
// passed on as they came.
py::object wrap(const zv::Call& c) {
    zv::FunctionInfo info{"wrapper", "zenvora.utils.arg_rules", nullptr};
    zv::ForwardingBody body({zv::hold(Plan::from(c[0])), c[1]}, [](const zv::RawCall& w) {
        zv::WrapperReads* passed = zv::take_wrapper_reads();  // from a wrapper that called this one through
        return zv::held<Plan>(w.capture(0)).run(w.capture(1), Args{w.args, w.nargs, w.kwnames}, passed);
    });
    return zv::forwarding_function(info, {zv::varargs("args"), zv::kwargs("kwargs")}, std::move(body));
}

}  // namespace

PYBIND11_MODULE(arg_rules, m) {
    zv::init();
    if (!shared) shared = new Names();
    zv::def(m, "compile", {zv::arg("plan")}, compile);
    zv::def(m, "wrap", {zv::arg("plan"), zv::arg("func")}, wrap);
}
