// zenvora.model.portfolio: the strategy's holding over all of its accounts
// (Portfolio) and the combined view of the accounts' positions
// (MixedPositions).
//
// Both are ordinary Python classes whose fields live in the instance
// __dict__.  Every figure is computed afresh from the accounts at each read;
// module names (Environment, EVENT, ...) are looked up at call time, as
// module globals are.
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "state/safe_state.hpp"
#include "zv/zv.hpp"

#include <datetime.h>

#include <utility>
#include <vector>

namespace {

namespace py = pybind11;

// Interned names used at call time; filled once by the module init.
struct Names {
    // Names of instance fields kept in the object's __dict__; they are set and read only through
    // set_attr and get_attr in this module.
    py::handle _start_date, _static_unit_net_value, _units, _accounts, _mixed_positions;
    // Public attribute and method names. Reading the properties among them goes back through the
    // class, so each read recomputes the figure.
    py::handle accounts, total_value, unit_net_value, units, start_date, cash, dividend_receivable,
        transaction_cost, market_value, frozen_cash, positions;
    py::handle Environment, EVENT, DAYS_CNT, DEFAULT_ACCOUNT_TYPE, MixedPositions, jsonpickle, merge_dicts;
    py::handle get_instance, get_account_type, event_bus, prepend_listener, PRE_BEFORE_TRADING, trading_dt, date,
        days, DAYS_A_YEAR, STOCK, FUTURE, name, get, order, register_event, _pre_before_trading, get_state,
        set_state, encode, keys, items, __init__;
    // Keys of the dict written by get_state and read by set_state. They have the same text as some
    // attribute names, but the saved format depends only on these.
    py::handle key_start_date, key_static_unit_net_value, key_units, key_accounts, utf_8;
};
// The one shared table of interned names. intern_names fills it in the module init before any
// class is built, so every method can use it without checks.
Names k;

zv::Global g_module_dict;  // the module namespace
zv::Global g_zero;         // the int 0
zv::Global g_one;          // the int 1
zv::Global g_nan;          // float NaN
// Built from view_iter_spec in the module init; new_view_iter allocates every MixedPositions
// iterator through it.
zv::Global g_iter_type;    // the lazy iterator of MixedPositions

// ---------------------------------------------------------------------------
// Small helpers over the C API

using zv::borrow;
using zv::call;
using zv::call_method;
using zv::get_attr;
using zv::set_attr;
using zv::steal;
using zv::truthy;

// The name is read from the module namespace at each call, so the imports bound in the module init
// are found here, as are any later rebindings of those names.
py::object global(py::handle name) { return zv::lookup_global(g_module_dict.get(), name); }

py::object item(py::handle container, py::handle key) { return steal(PyObject_GetItem(container.ptr(), key.ptr())); }

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

// A snapshot of a mapping's values (or keys), so that code run while they
// are read cannot disturb the walk.
py::object values_of(py::handle mapping) { return steal(PyMapping_Values(mapping.ptr())); }
// PyMapping_Keys and PyMapping_Values return lists, which is why callers index the result with
// PyList_GET_SIZE and PyList_GET_ITEM.
py::object keys_of(py::handle mapping) { return steal(PyMapping_Keys(mapping.ptr())); }

// `Environment.get_instance()`.
py::object environment() { return call_method(global(k.Environment), k.get_instance); }

// ---------------------------------------------------------------------------
// MixedPositions: the accounts' position maps seen as one mapping

// Every account's position keys, in account order, sorted; duplicates kept.
py::object sorted_keys(py::handle view) {
    // The MixedPositions instance stores the same accounts mapping it was given, so keys reflect
    // the accounts as they are at this call.
    py::object accounts = get_attr(view, k._accounts);
    py::object result = steal(PyList_New(0));
    py::object values = values_of(accounts);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        py::object positions = get_attr(PyList_GET_ITEM(values.ptr(), i), k.positions);
        py::object iter = steal(PyObject_GetIter(call_method(positions, k.keys).ptr()));
        // PyIter_Next returns NULL both at the end and on error; the PyErr_Occurred check after
        // the loop tells the two apart.
        while (PyObject* key = PyIter_Next(iter.ptr())) {
            py::object owned = steal(key);
            if (PyList_Append(result.ptr(), key) < 0) zv::throw_error();
        }
        if (PyErr_Occurred()) zv::throw_error();
    }
    // All keys must be mutually orderable, or the sort raises TypeError. An instrument held by two
    // accounts stays twice, for example ['A', 'A', 'B'].
    if (PyList_Sort(result.ptr()) < 0) zv::throw_error();
    return result;
}

// merge_dicts(*[account.positions.items() for account in accounts]).
py::object merged_positions(py::handle view) {
    py::object accounts = get_attr(view, k._accounts);
    py::object values = values_of(accounts);
    // One positional argument is passed per account. With no accounts, merge_dicts is called with
    // no arguments.
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    py::object args = steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object positions = get_attr(PyList_GET_ITEM(values.ptr(), i), k.positions);
        // PyTuple_SET_ITEM takes over the reference, hence the release.
        PyTuple_SET_ITEM(args.ptr(), i, call_method(positions, k.items).release().ptr());
    }
    return steal(PyObject_Call(global(k.merge_dicts).ptr(), args.ptr(), nullptr));
}

// The iterator of `__iter__` and `items()`.  Like a generator it does its
// work at its first step: it then takes the sorted keys (and, for items, the
// merged positions) and afterwards hands them out one by one.
struct ViewIter {
    PyObject_HEAD
    PyObject* view;    // until the first step
    PyObject* keys;    // sorted list, from the first step until exhausted
    PyObject* merged;  // items(): the merged positions
    // Index into keys of the next key to hand out.
    Py_ssize_t next;
    // Nonzero for items(), which yields (key, value) tuples; zero for __iter__, which yields keys.
    int items;
};

PyObject* view_iter_next(PyObject* self) {
    auto* it = reinterpret_cast<ViewIter*>(self);
    return zv::guarded([it]() -> PyObject* {
        if (!it->keys) {
            // Both null means the iterator is exhausted or its first step failed. Returning NULL
            // with no error set ends iteration.
            if (!it->view) return nullptr;  // exhausted or failed: stop
            // Takes over the iterator's own reference, so the view is released when this block
            // ends.
            py::object view = py::reinterpret_steal<py::object>(it->view);
            it->view = nullptr;
            if (it->items) {
                py::object merged = merged_positions(view);
                py::object keys = keys_of(merged);
                // items() sorts the merged mapping's keys, which hold no duplicates, while plain
                // iteration uses sorted_keys, which keeps them.
                if (PyList_Sort(keys.ptr()) < 0) zv::throw_error();
                it->merged = merged.release().ptr();
                it->keys = keys.release().ptr();
            } else {
                it->keys = sorted_keys(view).release().ptr();
            }
        }
        if (it->next < PyList_GET_SIZE(it->keys)) {
            py::object key = borrow(PyList_GET_ITEM(it->keys, it->next));
            ++it->next;
            if (!it->items) return key.release().ptr();
            py::object merged = borrow(it->merged);
            // The value comes from the merged positions taken at the first step, not from a fresh
            // lookup on the view.
            py::object value = item(merged, key);
            return steal(PyTuple_Pack(2, key.ptr(), value.ptr())).release().ptr();
        }
        // After exhaustion both are freed and view is already null, so every later call returns
        // NULL at the first check.
        Py_CLEAR(it->keys);
        Py_CLEAR(it->merged);
        return nullptr;
    });
}

int view_iter_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* it = reinterpret_cast<ViewIter*>(self);
    // Instances of a heap type hold a reference to their type, so the collector must see it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(it->view);
    Py_VISIT(it->keys);
    Py_VISIT(it->merged);
    return 0;
}

int view_iter_clear(PyObject* self) {
    auto* it = reinterpret_cast<ViewIter*>(self);
    Py_CLEAR(it->view);
    Py_CLEAR(it->keys);
    Py_CLEAR(it->merged);
    return 0;
}

void view_iter_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes before the fields are cleared, so the collector never visits a half-freed
    // object.
    PyObject_GC_UnTrack(self);
    view_iter_clear(self);
    type->tp_free(self);
    // Drops the reference to the heap type that this instance held.
    Py_DECREF(type);
}

PyType_Slot view_iter_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(view_iter_next)},
    {Py_tp_traverse, reinterpret_cast<void*>(view_iter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(view_iter_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(view_iter_dealloc)},
    {0, nullptr},
};

PyType_Spec view_iter_spec = {
    "zenvora.model.portfolio.mixed_positions_iterator",
    sizeof(ViewIter),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    view_iter_slots,
};

py::object new_view_iter(py::handle view, bool items) {
    auto* type = reinterpret_cast<PyTypeObject*>(g_iter_type.ptr());
    // tp_alloc zero-fills the struct, so keys, merged and next start as null and 0.
    py::object obj = steal(type->tp_alloc(type, 0));
    auto* it = reinterpret_cast<ViewIter*>(obj.ptr());
    // The iterator holds its own strong reference to the view until its first step.
    it->view = py::reinterpret_borrow<py::object>(view).release().ptr();
    it->items = items ? 1 : 0;
    return obj;
}

// Capture 0: the class's cell, for super().
py::object mixed_init(const zv::Call& c) {
    // Calls super(cls, self).__init__() with no arguments. The dict storage starts empty, and
    // nothing here ever fills it.
    py::object parent = call(reinterpret_cast<PyObject*>(&PySuper_Type), zv::cell_contents(c.capture(0)), c[0]);
    call_method(parent, k.__init__);
    // Stores the accounts mapping itself. Later changes to that mapping show in every read of this
    // view.
    set_attr(c[0], k._accounts, c[1]);
    return py::none();
}

// view[key] for a key the (always empty) storage lacks: the position that
// the account trading the instrument gives for it, or None.
py::object mixed_missing(const zv::Call& c) {
    py::handle key = c[1];
    // The environment maps the instrument to an account type, and that type is matched against the
    // account names.
    py::object account_type = call_method(environment(), k.get_account_type, key);
    py::object accounts = get_attr(c[0], k._accounts);
    py::object names = keys_of(accounts);
    // Returns the position from the first account whose name equals the type. If no name matches,
    // it returns None rather than raising KeyError.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        py::object name = borrow(PyList_GET_ITEM(names.ptr(), i));
        int equal = PyObject_RichCompareBool(name.ptr(), account_type.ptr(), Py_EQ);
        if (equal < 0) zv::throw_error();
        if (equal) return item(get_attr(item(accounts, name), k.positions), key);
    }
    return py::none();
}

py::object mixed_contains(const zv::Call& c) {
    // Membership is tested against the sorted key list by a linear scan, so `in` agrees with
    // keys() and iteration, not with the empty dict storage.
    py::object keys = call_method(c[0], k.keys);
    int found = PySequence_Contains(keys.ptr(), c[1].ptr());
    if (found < 0) zv::throw_error();
    return py::bool_(found != 0);
}

py::object mixed_repr(const zv::Call& c) { return steal(PyObject_Repr(sorted_keys(c[0]).ptr())); }

py::object mixed_len(const zv::Call& c) {
    // Sums the sizes of every account's positions. An instrument held in two accounts counts
    // twice, matching sorted_keys: 2 and 3 positions give 5.
    py::object values = values_of(get_attr(c[0], k._accounts));
    py::object total = *g_zero;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        Py_ssize_t n = PyObject_Size(get_attr(PyList_GET_ITEM(values.ptr(), i), k.positions).ptr());
        if (n < 0) zv::throw_error();
        total = add(total, steal(PyLong_FromSsize_t(n)));
    }
    return total;
}

// Each call returns a fresh iterator whose work waits for its first step, so it sees the accounts
// as they are then.
py::object mixed_iter(const zv::Call& c) { return new_view_iter(c[0], false); }

py::object mixed_items(const zv::Call& c) { return new_view_iter(c[0], true); }

// Returns a new sorted list, not a dict view; duplicates are kept.
py::object mixed_keys(const zv::Call& c) { return sorted_keys(c[0]); }

// ---------------------------------------------------------------------------
// Portfolio

py::object portfolio_init(const zv::Call& c) {
    py::handle self = c[0];
    // Fields are stored as given, with no checks; set_state is the path that validates.
    set_attr(self, k._start_date, c[1]);
    set_attr(self, k._static_unit_net_value, c[2]);
    set_attr(self, k._units, c[3]);
    set_attr(self, k._accounts, c[4]);
    // Starts as None; the positions property builds the view on first read and caches it here.
    set_attr(self, k._mixed_positions, py::none());
    if (truthy(c[5])) call_method(self, k.register_event);
    return py::none();
}

py::object register_event(const zv::Call& c) {
    py::object bus = get_attr(environment(), k.event_bus);
    py::object event_type = get_attr(global(k.EVENT), k.PRE_BEFORE_TRADING);
    // The bound _pre_before_trading method is registered as a listener for PRE_BEFORE_TRADING
    // events.
    call_method(bus, k.prepend_listener, event_type, get_attr(c[0], k._pre_before_trading));
    return py::none();
}

py::object order(const zv::Call& c) {
    PyObject* args[2] = {nullptr, c[1].ptr()};
    // The environment picks the account type for order_book_id. An account type missing from
    // accounts raises KeyError at the lookup below.
    py::object account_type = zv::Method(environment(), k.get_account_type)(args, 1);
    py::object account = item(get_attr(c[0], k.accounts), account_type);
    // Passes quantity, style and target to that account's order and returns its result.
    return call_method(account, k.order, c[1], c[2], c[3], c[4]);
}

py::object get_state(const zv::Call& c) {
    py::handle self = c[0];
    py::dict value;
    value[k.key_start_date] = get_attr(self, k._start_date);
    value[k.key_static_unit_net_value] = get_attr(self, k._static_unit_net_value);
    value[k.key_units] = get_attr(self, k._units);

    py::dict accounts_state;
    py::object entries = steal(PyObject_GetIter(call_method(get_attr(self, k._accounts), k.items).ptr()));
    while (PyObject* entry = PyIter_Next(entries.ptr())) {
        py::object pair = steal(entry);
        py::object name = item(pair, g_zero.get());
        py::object account = item(pair, g_one.get());
        // Each account's own state is nested under its name, whatever form that account's
        // get_state returns.
        accounts_state[name] = call_method(account, k.get_state);
    }
    if (PyErr_Occurred()) zv::throw_error();
    value[k.key_accounts] = accounts_state;

    // keys=True: keys other than text come back with their types; text keys
    // are written exactly as without the option.
    py::object encode = get_attr(global(k.jsonpickle), k.encode);
    py::object text = encode(value, py::arg("keys") = true);
    // Returns bytes, the UTF-8 encoding of the jsonpickle text.
    return call_method(text, k.encode, k.utf_8);
}

// A real number other than a bool: int, float or a NumPy integer or float.
bool is_number(py::handle value) {
    PyObject* v = value.ptr();
    // bool is a subclass of int, so it is refused before the int check.
    if (PyBool_Check(v)) return false;
    if (PyLong_Check(v) || PyFloat_Check(v)) return true;
    // numbers.Real is resolved on first use. Any other Real, such as fractions.Fraction, passes
    // too; Decimal does not.
    static zv::Lazy real("numbers", "Real");
    const int is_real = PyObject_IsInstance(v, real.ptr());
    if (is_real < 0) zv::throw_error();
    return is_real == 1;
}

// Every field and every account named is read and checked before anything
// is restored: a refused state leaves the portfolio and its accounts as they
// were.  The accounts check their own states as they restore them, before the
// portfolio's fields are set: an account that refuses its state leaves the
// portfolio's fields as they were, and the accounts restored before it
// restored.
py::object set_state(const zv::Call& c) {
    py::handle self = c[0];
    py::object text = safe_state::utf8_text(c[1]);
    // Decoding with keys enabled mirrors the encode call in get_state, so non-text keys come back
    // with their types.
    py::object value = safe_state::decode(global(k.jsonpickle), text, true);
    safe_state::require_dict(value, PyExc_TypeError);
    py::object start_date = safe_state::field(value, k.key_start_date);
    py::object static_unit_net_value = safe_state::field(value, k.key_static_unit_net_value);
    py::object units = safe_state::field(value, k.key_units);
    py::object accounts_state = safe_state::field(value, k.key_accounts);
    // PyDate_Check also accepts datetime, which is a subclass of date.
    if (!PyDate_Check(start_date.ptr())) safe_state::refuse_field("start_date", start_date, "a date");
    if (!is_number(static_unit_net_value))
        safe_state::refuse_field("static_unit_net_value", static_unit_net_value, "a number");
    if (!is_number(units)) safe_state::refuse_field("units", units, "a number");
    if (!PyDict_Check(accounts_state.ptr())) safe_state::refuse_field("accounts", accounts_state, "a dictionary");

    // (account, its state) in the state's order; an unknown name raises KeyError.
    py::object accounts = get_attr(self, k._accounts);
    // PyDict_Items returns a list of (name, state) tuples, so PyTuple_GET_ITEM on each entry is
    // valid.
    py::object entries = steal(PyDict_Items(accounts_state.ptr()));
    std::vector<std::pair<py::object, py::object>> restores;
    for (py::handle pair : entries) {
        py::handle name = PyTuple_GET_ITEM(pair.ptr(), 0), account_state = PyTuple_GET_ITEM(pair.ptr(), 1);
        // Every name is looked up before any account is touched, so an unknown name raises
        // KeyError with nothing restored.
        restores.emplace_back(item(accounts, name), py::reinterpret_borrow<py::object>(account_state));
    }

    // Accounts are restored in the order of the saved state, and the portfolio's own fields are
    // set only after all of them succeed.
    for (const auto& [account, account_state] : restores) call_method(account, k.set_state, account_state);
    set_attr(self, k._start_date, start_date);
    set_attr(self, k._static_unit_net_value, static_unit_net_value);
    set_attr(self, k._units, units);
    return py::none();
}

py::object pre_before_trading(const zv::Call& c) {
    // unit_net_value is total_value / _units at this moment. Storing it here fixes the reference
    // that daily_pnl and daily_returns compare against.
    py::object value = get_attr(c[0], k.unit_net_value);
    set_attr(c[0], k._static_unit_net_value, value);
    return py::none();
}

// The sum of one figure over the accounts, in the accounts' order, from the
// int 0.  With a default, an account lacking the attribute adds 0.
py::object account_sum(py::handle self, py::handle figure, bool default_zero = false) {
    py::object values = values_of(get_attr(self, k._accounts));
    // Starting from the int 0 gives 0 when there are no accounts. For example, cash of 100.0 and
    // 50 gives 0 + 100.0 + 50 = 150.0.
    py::object total = *g_zero;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        PyObject* v = PyObject_GetAttr(PyList_GET_ITEM(values.ptr(), i), figure.ptr());
        if (!v) {
            // Only AttributeError is turned into 0, and only when default_zero is set; any other
            // error, or a missing attribute without the default, propagates.
            if (!default_zero || !PyErr_ExceptionMatches(PyExc_AttributeError)) zv::throw_error();
            PyErr_Clear();
            v = Py_NewRef(g_zero.ptr());
        }
        total = add(total, steal(v));
    }
    return total;
}

// Returns the stored mapping itself, so changes made through it reach the portfolio and its
// positions view.
py::object accounts_of(py::handle self) { return get_attr(self, k._accounts); }

py::object account_named(py::handle self, py::handle type_name) {
    // The key is DEFAULT_ACCOUNT_TYPE.<STOCK or FUTURE>.name, and .get yields None when no such
    // account exists.
    py::object name = get_attr(get_attr(global(k.DEFAULT_ACCOUNT_TYPE), type_name), k.name);
    return call_method(get_attr(self, k._accounts), k.get, name, py::none());
}

py::object stock_account(py::handle self) { return account_named(self, k.STOCK); }
py::object future_account(py::handle self) { return account_named(self, k.FUTURE); }
py::object start_date(py::handle self) { return get_attr(self, k._start_date); }
py::object units(py::handle self) { return get_attr(self, k._units); }

py::object unit_net_value(py::handle self) {
    py::object total = get_attr(self, k.total_value);
    // For example, a total of 1100000 over 1000000 units gives 1.1. Zero units raise
    // ZeroDivisionError for int and float units.
    return div(total, get_attr(self, k._units));
}

py::object static_unit_net_value(py::handle self) { return get_attr(self, k._static_unit_net_value); }

py::object daily_pnl(py::handle self) {
    py::object total = get_attr(self, k.total_value);
    py::object opening = get_attr(self, k._static_unit_net_value);
    // For example, a total of 1100000, an opening value of 1.05 and 1000000 units give 1100000 -
    // 1050000 = 50000.
    return sub(total, mul(opening, get_attr(self, k.units)));
}

py::object daily_returns(py::handle self) {
    py::object opening = get_attr(self, k._static_unit_net_value);
    // An opening value equal to 0 returns the int 0 instead of dividing by it.
    if (zv::compare(opening, g_zero.get(), Py_EQ)) return *g_zero;
    py::object value = get_attr(self, k.unit_net_value);
    // For example, 1.1 / 1.05 - 1 is about 0.0476.
    return sub(div(value, get_attr(self, k._static_unit_net_value)), *g_one);
}

// For example, a unit net value of 1.1 gives 0.1.
py::object total_returns(py::handle self) { return sub(get_attr(self, k.unit_net_value), *g_one); }

// The unit net value scaled to a year of 365 calendar days.  The day count
// runs from the start date to the trading date, both included.
py::object annualized_returns(py::handle self) {
    py::object current_date = call_method(get_attr(environment(), k.trading_dt), k.date);
    py::object value = get_attr(self, k.unit_net_value);
    py::object days_a_year = get_attr(global(k.DAYS_CNT), k.DAYS_A_YEAR);
    // The start date and trading date must be subtractable; .days of the difference plus 1 counts
    // both ends. The same day gives 1.
    py::object elapsed = sub(current_date, get_attr(self, k.start_date));
    py::object day_count = add(get_attr(elapsed, k.days), *g_one);
    // If DAYS_A_YEAR is 365, 100 days elapsed give a count of 101 and an exponent of 365/101 ≈
    // 3.614; 1.1 raised to it is about 1.411, so the result is about 0.411.
    py::object exponent = div(days_a_year, steal(PyNumber_Float(day_count.ptr())));
    py::object grown = steal(PyNumber_Power(value.ptr(), exponent.ptr(), Py_None));
    // A negative value to a fractional power has no real root: no annual rate.
    if (PyComplex_Check(grown.ptr()) && !PyComplex_Check(value.ptr())) return *g_nan;
    return sub(grown, *g_one);
}

py::object total_value(py::handle self) { return account_sum(self, k.total_value); }
py::object portfolio_value(py::handle self) { return get_attr(self, k.total_value); }

py::object positions(py::handle self) {
    py::object view = get_attr(self, k._mixed_positions);
    if (view.is_none()) {
        // The view shares the _accounts mapping rather than copying it, so caching it once stays
        // current as accounts change their positions.
        view = call(global(k.MixedPositions), get_attr(self, k._accounts));
        set_attr(self, k._mixed_positions, view);
    }
    return view;
}

py::object cash(py::handle self) { return account_sum(self, k.cash); }
// Only this figure allows accounts without the attribute; they add 0.
py::object dividend_receivable(py::handle self) { return account_sum(self, k.dividend_receivable, true); }
py::object transaction_cost(py::handle self) { return account_sum(self, k.transaction_cost); }
py::object market_value(py::handle self) { return account_sum(self, k.market_value); }

py::object pnl(py::handle self) {
    // Equal to total_value - units, since (total / units - 1) * units. For example, 0.1 * 1000000
    // = 100000.
    py::object gain = sub(get_attr(self, k.unit_net_value), *g_one);
    return mul(gain, get_attr(self, k.units));
}

// Returns units. With that, pnl works out to total_value - starting_cash.
py::object starting_cash(py::handle self) { return get_attr(self, k.units); }
py::object frozen_cash(py::handle self) { return account_sum(self, k.frozen_cash); }

void intern_names() {
    auto n = [](const char* s) { return zv::intern(s); };
    k._start_date = n("_start_date"), k._static_unit_net_value = n("_static_unit_net_value");
    k._units = n("_units"), k._accounts = n("_accounts"), k._mixed_positions = n("_mixed_positions");
    k.accounts = n("accounts"), k.total_value = n("total_value"), k.unit_net_value = n("unit_net_value");
    k.units = n("units"), k.start_date = n("start_date"), k.cash = n("cash");
    k.dividend_receivable = n("dividend_receivable"), k.transaction_cost = n("transaction_cost");
    k.market_value = n("market_value"), k.frozen_cash = n("frozen_cash"), k.positions = n("positions");
    k.Environment = n("Environment"), k.EVENT = n("EVENT"), k.DAYS_CNT = n("DAYS_CNT");
    k.DEFAULT_ACCOUNT_TYPE = n("DEFAULT_ACCOUNT_TYPE"), k.MixedPositions = n("MixedPositions");
    k.jsonpickle = n("jsonpickle"), k.merge_dicts = n("merge_dicts");
    k.get_instance = n("get_instance"), k.get_account_type = n("get_account_type"), k.event_bus = n("event_bus");
    k.prepend_listener = n("prepend_listener"), k.PRE_BEFORE_TRADING = n("PRE_BEFORE_TRADING");
    k.trading_dt = n("trading_dt"), k.date = n("date"), k.days = n("days"), k.DAYS_A_YEAR = n("DAYS_A_YEAR");
    k.STOCK = n("STOCK"), k.FUTURE = n("FUTURE"), k.name = n("name"), k.get = n("get"), k.order = n("order");
    k.register_event = n("register_event"), k._pre_before_trading = n("_pre_before_trading");
    k.get_state = n("get_state"), k.set_state = n("set_state"), k.encode = n("encode");
    k.keys = n("keys"), k.items = n("items"), k.__init__ = n("__init__");
    // These key names share their text with some attribute names; they are kept as separate
    // entries so the saved format does not depend on the attribute names.
    k.key_start_date = n("start_date"), k.key_static_unit_net_value = n("static_unit_net_value");
    // The codec name used to turn the get_state text into bytes.
    k.key_units = n("units"), k.key_accounts = n("accounts"), k.utf_8 = n("utf-8");
}

// Docstrings: the text between a newline with eight spaces and another.
#define DOC_LINES(text) "\n        " text "\n        "

}  // namespace

PYBIND11_MODULE(portfolio, m) {
    zv::init();
    // The datetime C API must be loaded before set_state uses PyDate_Check. A failed import leaves
    // the pointer null, and init then raises.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) zv::throw_error();
    // Must run before any code reads the name table k.
    intern_names();
    g_module_dict = py::reinterpret_borrow<py::object>(m.attr("__dict__"));
    g_zero = py::int_(0);
    g_one = py::int_(1);
    g_nan = py::float_(Py_NAN);
    // The iterator type is created once and shared by every MixedPositions instance.
    g_iter_type = steal(PyType_FromSpec(&view_iter_spec));

    // Imports become module globals, which global() looks up when methods run.
    zv::import_module(m, "six");
    zv::import_module(m, "jsonpickle");
    zv::from_import(m, "zenvora.environment", {"Environment"});
    zv::from_import(m, "zenvora.const", {"DAYS_CNT", "DEFAULT_ACCOUNT_TYPE"});
    zv::from_import(m, "zenvora.utils", {"merge_dicts"});
    zv::from_import(m, "zenvora.utils.repr", {"property_repr"});
    zv::from_import(m, "zenvora.events", {"EVENT"});

    zv::ClassBuilder portfolio(m, "Portfolio");
    // __repr__ is the property_repr object taken from zenvora.utils.repr.
    portfolio.attr("__repr__", m.attr("property_repr"))
        .def("__init__",
             {zv::arg("self"), zv::arg("start_date"), zv::arg("static_unit_net_value"), zv::arg("units"),
              zv::arg("accounts"), zv::arg("register_event", py::bool_(true))},
             portfolio_init)
        .def("register_event", {zv::arg("self")}, register_event, DOC_LINES("注册事件"))
        .def("order",
             {zv::arg("self"), zv::arg("order_book_id"), zv::arg("quantity"), zv::arg("style"),
              zv::arg("target", py::bool_(false))},
             order)
        .def("get_state", {zv::arg("self")}, get_state)
        .def("set_state", {zv::arg("self"), zv::arg("state")}, set_state)
        .def("_pre_before_trading", {zv::arg("self"), zv::arg("event")}, pre_before_trading)
        .property("accounts", accounts_of, nullptr, DOC_LINES("[dict] 账户字典"))
        .property("stock_account", stock_account, nullptr, DOC_LINES("[StockAccount] 股票账户"))
        .property("future_account", future_account, nullptr, DOC_LINES("[FutureAccount] 期货账户"))
        .property("start_date", start_date, nullptr, DOC_LINES("[datetime.datetime] 策略投资组合的开始日期"))
        .property("units", units, nullptr, DOC_LINES("[float] 份额"))
        .property("unit_net_value", unit_net_value, nullptr, DOC_LINES("[float] 实时净值"))
        .property("static_unit_net_value", static_unit_net_value)
        .property("daily_pnl", daily_pnl, nullptr, DOC_LINES("[float] 当日盈亏"))
        .property("daily_returns", daily_returns, nullptr, DOC_LINES("[float] 当前最新一天的日收益"))
        .property("total_returns", total_returns, nullptr, DOC_LINES("[float] 累计收益率"))
        .property("annualized_returns", annualized_returns, nullptr, DOC_LINES("[float] 累计年化收益率"))
        .property("total_value", total_value, nullptr, DOC_LINES("[float]总权益"))
        .property("portfolio_value", portfolio_value, nullptr, DOC_LINES("[Deprecated] 总权益"))
        .property("positions", positions, nullptr, DOC_LINES("[dict] 持仓"))
        .property("cash", cash, nullptr, DOC_LINES("[float] 可用资金"))
        .property("dividend_receivable", dividend_receivable)
        .property("transaction_cost", transaction_cost)
        .property("market_value", market_value, nullptr, DOC_LINES("[float] 市值"))
        .property("pnl", pnl)
        .property("starting_cash", starting_cash)
        .property("frozen_cash", frozen_cash);
    portfolio.build();

    // MixedPositions subclasses dict, so dict's lookup calls __missing__ for every key not in the
    // empty storage.
    zv::ClassBuilder mixed(m, "MixedPositions", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyDict_Type))));
    mixed.def("__init__", {zv::arg("self"), zv::arg("accounts")},
              zv::Body({mixed.class_cell()}, mixed_init))
        .def("__missing__", {zv::arg("self"), zv::arg("key")}, mixed_missing)
        .def("__contains__", {zv::arg("self"), zv::arg("item")}, mixed_contains)
        .def("__repr__", {zv::arg("self")}, mixed_repr)
        .def("__len__", {zv::arg("self")}, mixed_len)
        .def("__iter__", {zv::arg("self")}, mixed_iter)
        .def("items", {zv::arg("self")}, mixed_items)
        .def("keys", {zv::arg("self")}, mixed_keys);
    mixed.build();
}
