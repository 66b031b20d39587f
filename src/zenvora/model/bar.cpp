// zenvora.model.bar: one bar of one instrument (BarObject), the record of a
// bar without data (NANDict) and the per-step mapping of bars (BarMap).
//
// A bar reads its record (a dict or a structured-array row) by field name at
// every access.  Only KeyError and ValueError from that read mean "the field
// is absent".  Property getters are the hot path: they work on borrowed
// references and interned keys, and test the error indicator instead of
// throwing where a miss is expected.
#include "adjust/ex_cum.hpp"
#include "zv/fields.hpp"
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <cmath>
#include <cstring>
#include <utility>

namespace {

namespace py = pybind11;
using zv::steal;
using zv::borrow;
using zv::call_method;
using zv::compare;
using zv::get_attr;
using zv::own_attr;
using zv::set_attr;

// Interned names used at call time; filled once by the module init.
struct Names {
    // Instance-field names: the record, the given datetime, the instrument and the memos that
    // previous() and basis_spread_of fill; the next line holds BarMap's own fields.
    py::handle _data, _dt, _instrument, _prev_close, _prev_settlement, _basis_spread;
    py::handle _data_gateway, _frequency, _cache;
    // Record field names, used as keys into the bar's record and also as the names of the
    // properties that read them.
    py::handle open, close, low, high, settlement, volume, total_turnover, discount_rate, acc_net_value,
        unit_net_value, open_interest, limit_up, limit_down, prev_close, prev_settlement, basis_spread, datetime;
    py::handle isnan, symbol, order_book_id, type, underlying_symbol, INDEX_MAP;
    py::handle Environment, PhaseContext, BarObject, np, convert_int_to_datetime, patch_user_exc, system_log,
        gettext, RUN_TYPE, EXECUTION_PHASE, BAR_STATUS;
    // Attribute and method names looked up on the environment, its config and the data gateway at
    // call time.
    py::handle get_instance, phase, trading_dt, calendar_dt, data_gateway, config, base, frequency, run_type;
    py::handle get_prev_close, get_prev_settlement, get_bar, instruments, is_suspended, fast_history,
        get_previous_trading_date, get_universe, date, mean, sum, dot, exception;
    py::handle PAPER_TRADING, BEFORE_TRADING, ERROR, LIMIT_UP, LIMIT_DOWN, NORMAL;
    // Comparison values: the futures type, the three underlyings that have an entry in INDEX_MAP,
    // and the frequency spellings that history_window turns into "1d" and "1m".
    py::handle Future, IH, IC, IF, day, minute, freq_1d, freq_1m;
    // The internal limit names hold the name-mangled spelling "_BarObject__internal_limit_up",
    // which is what Python code inside a class named BarObject reaches as __internal_limit_up.
    py::handle NANDict, _limit_up, _limit_down, _internal_limit_up, _internal_limit_down, __getitem__, keys;
    py::handle dtype, names, items, __name__, __init__;
};
// One set of handles for the whole process; intern_names fills it, and the module init calls it
// before anything else reads k.
Names k;

zv::Global g_module_dict;  // names imported at load are looked up here at call time
zv::Global g_nan;          // np.nan
zv::Global g_zero;         // the int 0
zv::Global g_million;      // the int 1000000
zv::Global g_blank_fields;  // a new bar's fields in their order, all None
// The __init__ found on the built class; bar_vectorcall compares the type's current __init__ with
// it, so replacing __init__ sends every call back through the normal type call.
zv::Global g_bar_init;      // the class's own __init__
zv::Global g_empty_tuple;
// Set once BarObject is built; exact-type checks against it choose the C++ fast paths, which a
// subclass never takes.
PyTypeObject* g_bar_type = nullptr;

// Reads a module-level name when called, so a name rebound in the module after load is the one
// that gets used.
py::object global(py::handle name) { return zv::lookup_global(g_module_dict.get(), name); }

// Environment.get_instance() is called anew every time; nothing here keeps the environment.
py::object environment() { return steal(PyObject_CallMethodNoArgs(global(k.Environment).ptr(), k.get_instance.ptr())); }

// True when the pending error is a KeyError or ValueError, or a subclass of either: the only
// errors that mean a field is absent. Callers clear the error in that case.
bool is_absent_error() { return PyErr_ExceptionMatches(PyExc_KeyError) || PyErr_ExceptionMatches(PyExc_ValueError); }

namespace npd = pybind11::detail;

// NumPy's type numbers of the plain integers and floats (bool excluded).
constexpr int kFirstNumber = 1;  // NPY_BYTE
constexpr int kLastNumber = 12;  // NPY_DOUBLE

// record[name] of a structured NumPy scalar (exactly np.void) whose field is
// a native integer or float of at most 8 bytes: the scalar NumPy would make,
// made from the record's buffer without NumPy's indexing.  Null without an
// error for any other record, field or layout, which NumPy then answers.
PyObject* record_number(PyObject* record, PyObject* name) {
    namespace adjust = zv::adjust;
    // The raw bytes and the descriptor of the scalar; a record that is not a structured scalar,
    // such as a dict, yields a null descr and goes to ordinary indexing.
    const char* bytes = nullptr;
    PyObject* descr = adjust::record_scalar(record, bytes);
    PyObject* type = nullptr;
    adjust::Index offset = 0;
    // A field the descriptor lacks also returns null with no error set, so the caller's
    // PyObject_GetItem raises NumPy's own error for it.
    if (!descr || !adjust::descr_field(descr, name, type, offset)) return nullptr;
    const int number = npd::array_descriptor_proxy(type)->type_num;
    // Only type numbers from NPY_BYTE to NPY_DOUBLE pass; bool, long double, complex, strings and
    // objects are left to NumPy's indexing.
    if (number < kFirstNumber || number > kLastNumber) return nullptr;
    const adjust::Scalar field = adjust::scalar_of(type);
    // Byte-swapped fields, and fields too large for the 8-byte buffer, are left to NumPy.
    if (!adjust::native_order(field) || field.size <= 0 || field.size > 8) return nullptr;
    // The field must end inside the record: with a 16-byte record and an 8-byte field, offsets 0
    // to 8 pass and 9 is refused.
    if (offset > adjust::scalar_of(descr).size - field.size) return nullptr;
    // The value is copied into an aligned local buffer, so PyArray_Scalar reads it from there even
    // when the field sits at an unaligned offset in the record.
    alignas(8) char value[8];
    std::memcpy(value, bytes + offset, static_cast<size_t>(field.size));
    PyObject* made = adjust::numpy_api().PyArray_Scalar_(value, type, nullptr);
    // Once this path is taken, a failure to create the scalar is raised rather than falling back.
    if (!made) zv::throw_error();
    return made;
}

// record[name]; raises the record's own error.
py::object read(py::handle self, py::handle name) {
    // The record is read from the instance attribute on every access, so assigning a new _data
    // changes every later property value.
    py::object data = own_attr(self, k._data);
    // Fast path first; a null with no error set means ordinary item lookup should answer.
    if (PyObject* number = record_number(data.ptr(), name.ptr())) return steal(number);
    // Every error, including KeyError for a missing field, reaches the caller; this reader serves
    // fields that must exist.
    return steal(PyObject_GetItem(data.ptr(), name.ptr()));
}

// record[name], or an empty object when the record lacks the field.
py::object read_opt(py::handle self, py::handle name) {
    py::object data = own_attr(self, k._data);
    // Exact dicts use the dict lookup, which reports a miss without raising, so no exception
    // object is built on the hot path.
    if (PyDict_CheckExact(data.ptr())) {
        PyObject* v = PyDict_GetItemWithError(data.ptr(), name.ptr());
        if (v) return borrow(v);
        // A null with an error set comes from hashing or comparing the key, not from a miss, so it
        // is raised.
        if (PyErr_Occurred()) zv::throw_error();
        // The empty (null) object means the field is absent; callers test it with operator bool.
        return py::object();
    }
    if (PyObject* number = record_number(data.ptr(), name.ptr())) return steal(number);
    PyObject* v = PyObject_GetItem(data.ptr(), name.ptr());
    if (v) return steal(v);
    // Any other error, such as a TypeError, is raised; only KeyError and ValueError count as a
    // missing field.
    if (!is_absent_error()) zv::throw_error();
    PyErr_Clear();
    return py::object();
}

// NumPy's NaN test, without the call for plain numbers.
bool is_nan(py::handle v) {
    // Python floats are tested directly and ints are never NaN; anything else, such as a NumPy
    // scalar, goes through np.isnan, and its result is taken by truth.
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    if (PyLong_Check(v.ptr())) return false;
    py::object np_isnan = get_attr(global(k.np), k.isnan);
    return zv::truthy(steal(PyObject_CallOneArg(np_isnan.ptr(), v.ptr())));
}

// ---------------------------------------------------------------------------
// BarObject: record and fields

using Fast = py::object (*)(py::handle);

// self.<name>, taking the C++ path unless a subclass may override it.
py::object self_attr(py::handle self, py::handle name, Fast fast) {
    // On exact BarObject the C++ getter runs directly and skips the descriptor lookup; on a
    // subclass, getattr is used so that an overriding property is honoured.
    if (Py_TYPE(self.ptr()) == g_bar_type) return fast(self);
    return get_attr(self, name);
}

py::object close_of(py::handle self) { return read(self, k.close); }

// A bar is NaN exactly when its close is NaN, whatever its other fields hold.
py::object isnan_of(py::handle self) {
    py::object close = self_attr(self, k.close, close_of);
    return py::bool_(is_nan(close));
}

// Used by repr, _bar_status and suspended; isnan is read through self_attr, so a subclass's isnan
// decides.
bool bar_isnan(py::handle self) { return zv::truthy(self_attr(self, k.isnan, isnan_of)); }

// A datetime given at construction wins; otherwise the record's integer stamp is converted on
// every access and never stored.
py::object datetime_of(py::handle self) {
    py::object dt = own_attr(self, k._dt);
    if (!dt.is_none()) return dt;
    py::object stamp = read(self, k.datetime);
    return steal(PyObject_CallOneArg(global(k.convert_int_to_datetime).ptr(), stamp.ptr()));
}

py::object instrument_of(py::handle self) { return own_attr(self, k._instrument); }

// The fields of a new instance of the class itself: the blank ones copied in
// one go, in their order, then the three given set.
void set_new_fields(py::handle self, py::handle instrument, py::handle data, py::handle dt) {
    // Copying the prebuilt dict of None values keeps g_blank_fields' key order and sets all ten
    // private fields at once.
    py::object fields = steal(PyDict_Copy(g_blank_fields.ptr()));
    // A None data becomes the module's shared NANDict, where every field name maps to NaN, so the
    // getters read NaN instead of failing.
    py::object record = data.is_none() ? global(k.NANDict) : borrow(data.ptr());
    // Replacing the whole instance dict drops whatever it held; both callers use this only on a
    // new instance or one whose dict is still empty.
    if (PyDict_SetItem(fields.ptr(), k._dt.ptr(), dt.ptr()) < 0 ||
        PyDict_SetItem(fields.ptr(), k._data.ptr(), record.ptr()) < 0 ||
        PyDict_SetItem(fields.ptr(), k._instrument.ptr(), instrument.ptr()) < 0 ||
        PyObject_GenericSetDict(self.ptr(), fields.ptr(), nullptr) < 0)
        zv::throw_error();
}

// Sets the same ten private fields in one of three ways, from fastest to most general, chosen by
// the exact type and by whether the instance dict is still empty.
py::object bar_init(const zv::Call& c) {
    py::handle self = c[0], instrument = c[1], data = c[2], dt = c[3];
    // Materialise the instance dict first, so the getters read it directly.
    py::object dict = steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    py::handle none = Py_None;
    // Fresh exact instance: a filled dict is swapped in. Running __init__ again on a populated
    // instance takes the next branch instead, which keeps its other attributes.
    if (Py_TYPE(self.ptr()) == g_bar_type && PyDict_GET_SIZE(dict.ptr()) == 0) {
        set_new_fields(self, instrument, data, dt);
        return py::none();
    }
    if (Py_TYPE(self.ptr()) == g_bar_type) {
        // The class's own fields are ordinary entries of the instance dict: no
        // descriptor of the class takes these names.
        py::object record = data.is_none() ? global(k.NANDict) : borrow(data.ptr());
        const std::pair<py::handle, py::handle> fields[] = {
            {k._dt, dt},
            {k._data, record},
            {k._prev_close, none},
            {k._prev_settlement, none},
            {k._basis_spread, none},
            {k._limit_up, none},
            {k._limit_down, none},
            {k._internal_limit_up, none},
            {k._internal_limit_down, none},
            {k._instrument, instrument},
        };
        // Direct dict writes keep the other entries and skip setattr; the order matches the blank
        // dict.
        for (const auto& [name, value] : fields)
            if (PyDict_SetItem(dict.ptr(), name.ptr(), value.ptr()) < 0) zv::throw_error();
        return py::none();
    }
    // Subclass: ordinary setattr in this fixed order, so a subclass's property setters or
    // __setattr__ see each assignment.
    set_attr(self, k._dt, dt);
    set_attr(self, k._data, data.is_none() ? global(k.NANDict) : borrow(data.ptr()));
    set_attr(self, k._prev_close, none);
    set_attr(self, k._prev_settlement, none);
    set_attr(self, k._basis_spread, none);
    set_attr(self, k._limit_up, none);
    set_attr(self, k._limit_down, none);
    set_attr(self, k._internal_limit_up, none);
    set_attr(self, k._internal_limit_down, none);
    set_attr(self, k._instrument, instrument);
    return py::none();
}

// BarObject(instrument, data[, dt]) by position, while the class keeps
// object's __new__ and its own __init__: the bar is made here, without the
// interpreter's type call, __init__ look-up and argument binding.  Any other
// call, and any subclass, takes the type's own call.
PyObject* bar_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(callable);
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    // All of these conditions are checked again on every call. For example, BarObject(inst, rec,
    // dt=x) fails the keyword test and takes the type call.
    const bool own = type == g_bar_type && !kwnames && (n == 2 || n == 3) &&
                     type->tp_new == PyBaseObject_Type.tp_new && _PyType_Lookup(type, k.__init__.ptr()) == g_bar_init.ptr();
    return zv::guarded([&]() -> PyObject* {
        if (own) {
            // object's tp_new with an empty tuple allocates the instance; set_new_fields then
            // installs its dict, so no __init__ runs.
            py::object self = steal(type->tp_new(type, g_empty_tuple.ptr(), nullptr));
            set_new_fields(self, args[0], args[1], n == 3 ? args[2] : Py_None);
            return self.release().ptr();
        }
        // Fallback: the (args, kwargs) form that the type call expects is rebuilt; keyword values
        // follow the n positional arguments in args, in kwnames order.
        const Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        py::object positional = steal(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(positional.ptr(), i, Py_NewRef(args[i]));
        py::object keywords;
        if (named) {
            keywords = steal(PyDict_New());
            for (Py_ssize_t i = 0; i < named; ++i)
                if (PyDict_SetItem(keywords.ptr(), PyTuple_GET_ITEM(kwnames, i), args[n + i]) < 0) zv::throw_error();
        }
        // type's own tp_call runs __new__ and __init__ as usual.
        return steal(PyType_Type.tp_call(callable, positional.ptr(), keywords.ptr())).release().ptr();
    });
}

// Each captured name becomes one property getter that reads that field through read, so a missing
// field raises.
zv::Getter record_reader(py::handle name) {
    return [name](py::handle self) { return read(self, name); };
}

// Symbol, order_book_id and datetime come first. Then comes either an error entry or the record's
// fields without datetime, joined by ", " inside Bar(...).
py::object bar_repr(const zv::Call& c) {
    py::handle self = c[0];
    py::object instrument = own_attr(self, k._instrument);
    std::vector<std::pair<py::object, py::object>> entries;
    auto add = [&](const char* key, py::handle value) { entries.emplace_back(py::str(key), borrow(value.ptr())); };
    // These three values are repr'd first; the record's values below are formatted with str
    // through "{0}: {1}".
    add("symbol", py::repr(get_attr(instrument, k.symbol)));
    add("order_book_id", py::repr(get_attr(instrument, k.order_book_id)));
    add("datetime", py::repr(self_attr(self, k.datetime, datetime_of)));
    bool nan_bar = bar_isnan(self);
    if (nan_bar) {
        add("error", py::repr(py::str("DATA UNAVAILABLE")));
    } else {
        py::object data = own_attr(self, k._data);
        // Dict records list their items in dict order; structured records follow dtype.names. A
        // NaN bar never reaches here, so NANDict is never listed.
        if (PyDict_Check(data.ptr())) {
            for (py::handle item : call_method(data, k.items)) {
                auto pair = zv::unpack_pair(item);
                if (compare(pair.first, k.datetime, Py_EQ)) continue;
                entries.push_back(std::move(pair));
            }
        } else {
            for (py::handle name : get_attr(get_attr(data, k.dtype), k.names)) {
                if (compare(name, k.datetime, Py_EQ)) continue;
                entries.emplace_back(borrow(name.ptr()), steal(PyObject_GetItem(data.ptr(), name.ptr())));
            }
        }
    }
    py::str entry_form("{0}: {1}");
    py::list parts;
    for (auto& e : entries) parts.append(entry_form.format(e.first, e.second));
    py::str text = py::str(", ").attr("join")(parts);
    // For example, a NaN bar ends as "..., error: 'DATA UNAVAILABLE' NaN BAR" inside Bar(...).
    if (nan_bar) text = py::str(text + py::str(" NaN BAR"));
    return py::str("Bar({0})").format(text);
}

// bar[key] reads the instance dict, not the record. Its keys are the private field names such as
// "_dt", and any other key raises KeyError.
py::object bar_getitem(const zv::Call& c) {
    py::object fields = steal(PyObject_GenericGetDict(c[0].ptr(), nullptr));
    return steal(PyObject_GetItem(fields.ptr(), c[1].ptr()));
}

// ---------------------------------------------------------------------------
// BarObject: derived values

py::object limit_of(py::handle self, py::handle name) {
    // An absent field gives NaN, and so does a stored zero. For example, a limit_up of 10.5
    // returns 10.5, while 0 or 0.0 returns np.nan.
    py::object value = read_opt(self, name);
    if (!value) return *g_nan;
    int zero;
    if (PyFloat_CheckExact(value.ptr())) {
        zero = PyFloat_AS_DOUBLE(value.ptr()) == 0.0;
    } else {
        // Other values are compared with int 0, so NumPy scalars work too; a KeyError or
        // ValueError from the comparison also yields NaN.
        zero = PyObject_RichCompareBool(value.ptr(), g_zero.ptr(), Py_EQ);
        if (zero < 0) {
            if (!is_absent_error()) zv::throw_error();
            PyErr_Clear();
            return *g_nan;
        }
    }
    return zero ? *g_nan : value;
}

py::object limit_up_of(py::handle self) { return limit_of(self, k.limit_up); }
py::object limit_down_of(py::handle self) { return limit_of(self, k.limit_down); }

// The record's field, else the memo, else the data proxy's answer, stored in the memo.
py::object previous(py::handle self, py::handle field, py::handle memo, py::handle method) {
    // The order is the record field, then the memo, then the gateway. A None answer from the
    // gateway is stored but reads as an empty memo, so the next access asks again.
    py::object value = read_opt(self, field);
    if (value) return value;
    py::object kept = own_attr(self, memo);
    if (!kept.is_none()) return kept;
    py::object trading_dt = get_attr(environment(), k.trading_dt);
    py::object gateway = get_attr(environment(), k.data_gateway);
    py::object order_book_id = get_attr(own_attr(self, k._instrument), k.order_book_id);
    // gateway.<method>(order_book_id, trading_dt) is stored in the memo attribute and then read
    // back from it.
    set_attr(self, memo, call_method(gateway, method, order_book_id, trading_dt));
    return own_attr(self, memo);
}

py::object prev_close_of(py::handle self) { return previous(self, k.prev_close, k._prev_close, k.get_prev_close); }

py::object prev_settlement_of(py::handle self) {
    return previous(self, k.prev_settlement, k._prev_settlement, k.get_prev_settlement);
}

// ERROR for a NaN bar or a NaN limit_up; LIMIT_UP when close >= limit_up; LIMIT_DOWN when close <=
// limit_down; otherwise NORMAL. For example, close 11 with limit_up 11 gives LIMIT_UP, and a NaN
// limit_down makes the last test false.
py::object bar_status_of(py::handle self) {
    py::object status = global(k.BAR_STATUS);
    if (bar_isnan(self) || is_nan(self_attr(self, k.limit_up, limit_up_of))) return get_attr(status, k.ERROR);
    if (compare(self_attr(self, k.close, close_of), self_attr(self, k.limit_up, limit_up_of), Py_GE))
        return get_attr(status, k.LIMIT_UP);
    if (compare(self_attr(self, k.close, close_of), self_attr(self, k.limit_down, limit_down_of), Py_LE))
        return get_attr(status, k.LIMIT_DOWN);
    return get_attr(status, k.NORMAL);
}

py::object last_of(py::handle self) { return self_attr(self, k.close, close_of); }

// A record value wins. A missing one is computed only for a Future in paper trading; otherwise the
// original KeyError or ValueError is raised again.
py::object basis_spread_of(py::handle self) {
    py::object data = own_attr(self, k._data);
    PyObject* stored = PyObject_GetItem(data.ptr(), k.basis_spread.ptr());
    if (stored) return steal(stored);
    if (!is_absent_error()) zv::throw_error();
    // The absence error is taken out of the pending state and held, so the look-ups below can run;
    // it is raised again unchanged when the bar doesn't qualify.
    py::object caught = zv::fetch_error();
    py::object instrument = own_attr(self, k._instrument);
    {
        zv::Handling handling(caught);
        bool computed = compare(get_attr(instrument, k.type), k.Future, Py_EQ);
        if (computed) {
            py::object run_type = get_attr(get_attr(get_attr(environment(), k.config), k.base), k.run_type);
            // computed stays true only when run_type equals RUN_TYPE.PAPER_TRADING.
            computed = !compare(run_type, get_attr(global(k.RUN_TYPE), k.PAPER_TRADING), Py_NE);
        }
        if (!computed) zv::reraise(caught);
    }
    // The memo also holds NaN once set, so a future without an index in the map is worked out only
    // once.
    py::object kept = own_attr(self, k._basis_spread);
    if (!kept.is_none()) return kept;
    py::object underlying = get_attr(instrument, k.underlying_symbol);
    // Only IH, IC and IF have an index. The spread is this bar's close minus the index's 1m bar
    // close; for example, 3510 - 3500 = 10.
    if (compare(underlying, k.IH, Py_EQ) || compare(underlying, k.IC, Py_EQ) || compare(underlying, k.IF, Py_EQ)) {
        // INDEX_MAP is read as an attribute, so a subclass or an instance can supply its own
        // mapping.
        py::object index_id = steal(PyObject_GetItem(get_attr(self, k.INDEX_MAP).ptr(), underlying.ptr()));
        py::object gateway = get_attr(environment(), k.data_gateway);
        py::object index_bar = call_method(gateway, k.get_bar, index_id, py::none(), k.freq_1m);
        py::object own_close = self_attr(self, k.close, close_of);
        py::object spread = steal(PyNumber_Subtract(own_close.ptr(), get_attr(index_bar, k.close).ptr()));
        set_attr(self, k._basis_spread, spread);
    } else {
        set_attr(self, k._basis_spread, *g_nan);
    }
    return own_attr(self, k._basis_spread);
}

py::object order_book_id_of(py::handle self) { return get_attr(own_attr(self, k._instrument), k.order_book_id); }
py::object symbol_of(py::handle self) { return get_attr(own_attr(self, k._instrument), k.symbol); }

// The result of volume > 0 is returned as it is, so a NumPy volume gives a NumPy bool.
py::object is_trading_of(py::handle self) {
    py::object volume = read(self, k.volume);
    return steal(PyObject_RichCompare(volume.ptr(), g_zero.ptr(), Py_GT));
}

// A NaN bar is always suspended. Otherwise the integer quotient of the record stamp by 1000000 is
// passed to gateway.is_suspended as the day.
py::object suspended_of(py::handle self) {
    if (bar_isnan(self)) return py::bool_(true);
    py::object gateway = get_attr(environment(), k.data_gateway);
    py::object stamp = read(self, k.datetime);
    py::object day = steal(PyNumber_Long(steal(PyNumber_FloorDivide(stamp.ptr(), g_million.ptr())).ptr()));
    py::object order_book_id = get_attr(own_attr(self, k._instrument), k.order_book_id);
    return call_method(gateway, k.is_suspended, order_book_id, day);
}

// The data proxy, the normalised frequency and the end of the history window.
struct Window {
    // The data gateway, the normalised frequency and the end point passed to fast_history.
    py::object gateway, frequency, dt;
};

// The history ends at calendar_dt, or at the previous trading date when a daily history is asked
// for in a 1m run, or before trading.
Window history_window(py::handle frequency_arg) {
    py::object frequency = borrow(frequency_arg.ptr());
    if (compare(frequency, k.day, Py_EQ)) frequency = borrow(k.freq_1d.ptr());
    if (compare(frequency, k.minute, Py_EQ)) frequency = borrow(k.freq_1m.ptr());
    py::object env = environment();
    py::object dt = get_attr(env, k.calendar_dt);
    py::object run_frequency = get_attr(get_attr(get_attr(env, k.config), k.base), k.frequency);
    // For example, in a 1m run, mavg(5, "day") ends at
    // get_previous_trading_date(calendar_dt.date()).
    bool previous_day = compare(run_frequency, k.freq_1m, Py_EQ) && compare(frequency, k.freq_1d, Py_EQ);
    if (!previous_day) {
        py::object phase = steal(PyObject_CallMethodNoArgs(global(k.PhaseContext).ptr(), k.phase.ptr()));
        previous_day = compare(phase, get_attr(global(k.EXECUTION_PHASE), k.BEFORE_TRADING), Py_EQ);
    }
    py::object gateway = get_attr(env, k.data_gateway);
    if (previous_day) {
        py::object day = steal(PyObject_CallMethodNoArgs(get_attr(env, k.calendar_dt).ptr(), k.date.ptr()));
        dt = call_method(gateway, k.get_previous_trading_date, day);
    }
    return Window{gateway, frequency, dt};
}

// np.mean of the last `intervals` closes that fast_history returns at the window's frequency.
py::object bar_mavg(const zv::Call& c) {
    py::handle self = c[0];
    Window w = history_window(c[2]);
    py::object order_book_id = get_attr(own_attr(self, k._instrument), k.order_book_id);
    py::object closes = call_method(w.gateway, k.fast_history, order_book_id, c[1], w.frequency, k.close, w.dt);
    return call_method(global(k.np), k.mean, closes);
}

// dot(closes, volumes) / sum(volumes), or int 0 when the volumes sum to zero. For example, closes
// [10, 12] with volumes [1, 3] give (10 + 36) / 4 = 11.5.
py::object bar_vwap(const zv::Call& c) {
    py::handle self = c[0];
    Window w = history_window(c[2]);
    py::object order_book_id = get_attr(own_attr(self, k._instrument), k.order_book_id);
    py::list fields;
    fields.append(k.close);
    fields.append(k.volume);
    py::object bars = call_method(w.gateway, k.fast_history, order_book_id, c[1], w.frequency, fields, w.dt);
    py::object np = global(k.np);
    py::object volumes = steal(PyObject_GetItem(bars.ptr(), k.volume.ptr()));
    py::object total = call_method(np, k.sum, volumes);
    if (compare(total, g_zero.get(), Py_EQ)) return py::int_(0);
    py::object closes = steal(PyObject_GetItem(bars.ptr(), k.close.ptr()));
    py::object weighted = call_method(np, k.dot, closes, volumes);
    return steal(PyNumber_TrueDivide(weighted.ptr(), total.ptr()));
}

// ---------------------------------------------------------------------------
// BarMap

[[noreturn]] void raise_user_error(py::handle exc_type, py::handle message) {
    // The exception is passed through patch_user_exc, and the object that returns is what gets
    // raised.
    py::object exc = steal(PyObject_CallOneArg(exc_type.ptr(), message.ptr()));
    zv::raise(steal(PyObject_CallOneArg(global(k.patch_user_exc).ptr(), exc.ptr())));
}

// Fetched anew on every query, so len, keys and membership follow the universe at the time of the
// call.
py::object universe() { return call_method(environment(), k.get_universe); }

// The instance dict is made first; dt stays None until update_dt, and the cache starts empty.
py::object map_init(const zv::Call& c) {
    py::handle self = c[0];
    steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    set_attr(self, k._dt, py::none());
    set_attr(self, k._data_gateway, c[1]);
    set_attr(self, k._frequency, c[2]);
    set_attr(self, k._cache, py::dict());
    return py::none();
}

// A new dt empties the cache, whose bars were looked up for the old dt.
py::object map_update_dt(const zv::Call& c) {
    set_attr(c[0], k._dt, c[1]);
    set_attr(c[0], k._cache, py::dict());
    return py::none();
}

// The walk of values() or items(): one member of the universe at a time,
// its bar looked up through the map's own __getitem__ when reached.  Like a
// generator, it is finished for good once a look-up fails or the members
// run out, and then lets go of the map and the members.
struct Walk {
    PyObject_HEAD
    PyObject* map;      // owned; null once finished
    PyObject* members;  // owned iterator over the universe copy; null once finished
    int items;          // yield (member, bar) pairs rather than bars
};

// Heap type made from walk_type_def at module load; new_walk allocates its instances.
zv::Global g_walk_type;

// Drops both references and sets them to null; it runs on exhaustion, on error, from GC and from
// dealloc, and repeat calls do nothing since Py_CLEAR skips nulls.
int walk_clear(PyObject* self) {
    auto* w = reinterpret_cast<Walk*>(self);
    Py_CLEAR(w->map);
    Py_CLEAR(w->members);
    return 0;
}

PyObject* walk_next(PyObject* self) {
    auto* w = reinterpret_cast<Walk*>(self);
    // A finished walk returns null with no error set, which Python reads as the end of iteration.
    if (!w->members) return nullptr;
    PyObject* member = PyIter_Next(w->members);
    // Running out of members, or an error from the members iterator, finishes the walk; a pending
    // error stays set and propagates.
    if (!member) {
        walk_clear(self);
        return nullptr;
    }
    PyObject* result = zv::guarded([&]() -> PyObject* {
        py::object key = steal(member);
        // __getitem__ is looked up on the map at every step, so a subclass's override is used.
        py::object lookup = get_attr(w->map, k.__getitem__);
        py::object bar = steal(PyObject_CallOneArg(lookup.ptr(), key.ptr()));
        if (!w->items) return bar.release().ptr();
        return steal(PyTuple_Pack(2, key.ptr(), bar.ptr())).release().ptr();
    });
    // A failed lookup, such as a KeyError for an unknown id, finishes the walk for good, like a
    // generator that raised.
    if (!result) walk_clear(self);
    return result;
}

int walk_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* w = reinterpret_cast<Walk*>(self);
    // Heap-type instances hold a reference to their type, so traverse visits it as well.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(w->map);
    Py_VISIT(w->members);
    return 0;
}

void walk_dealloc(PyObject* self) {
    // The type is read before freeing, so the reference every heap-type instance holds can be
    // released last.
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    walk_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// iter returns the walk itself; iternext does the work.
PyType_Slot walk_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(walk_next)},
    {Py_tp_traverse, reinterpret_cast<void*>(walk_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(walk_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(walk_dealloc)},
    {0, nullptr},
};

// Python code cannot create these objects; only new_walk makes them.
PyType_Spec walk_type_def = {
    "zenvora.model.bar.bar_map_walk",
    sizeof(Walk),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    walk_slots,
};

// The universe is iterated once, when items() or values() is called; bars are looked up only as
// the walk reaches each member.
py::object new_walk(py::handle map, bool items) {
    py::object members = steal(PyObject_GetIter(universe().ptr()));
    auto* type = reinterpret_cast<PyTypeObject*>(g_walk_type.ptr());
    py::object obj = steal(type->tp_alloc(type, 0));
    auto* w = reinterpret_cast<Walk*>(obj.ptr());
    // A new reference to the map, owned by the walk until it finishes.
    w->map = py::reinterpret_borrow<py::object>(map).release().ptr();
    w->members = members.release().ptr();
    w->items = items ? 1 : 0;
    return obj;
}

py::object map_items(const zv::Call& c) { return new_walk(c[0], true); }

// A plain iterator over the universe; no bars are looked up.
py::object map_keys(const zv::Call& c) { return steal(PyObject_GetIter(universe().ptr())); }

py::object map_values(const zv::Call& c) { return new_walk(c[0], false); }

// Membership asks only the universe, so a member with no bar at the current dt still counts as
// present.
py::object map_contains(const zv::Call& c) {
    int found = PySequence_Contains(universe().ptr(), c[1].ptr());
    if (found < 0) zv::throw_error();
    return py::bool_(found != 0);
}

py::object map_len(const zv::Call& c) {
    Py_ssize_t n = PyObject_Size(universe().ptr());
    if (n < 0) zv::throw_error();
    return py::int_(n);
}

// The key must be a str. gateway.instruments resolves it to an instrument, and the bar for the
// current dt is cached under the instrument's order_book_id.
py::object map_getitem(const zv::Call& c) {
    py::handle self = c[0], key = c[1];
    if (!PyUnicode_Check(key.ptr()))
        raise_user_error(PyExc_ValueError, py::str("invalid key {} (use order_book_id please)").format(key));
    py::object gateway = own_attr(self, k._data_gateway);
    // The gateway's methods are called unbound while they are its class's own.
    PyObject* args[] = {nullptr, key.ptr(), nullptr, nullptr};
    py::object instrument = zv::Method(gateway, k.instruments)(args, 1);
    if (instrument.is_none())
        raise_user_error(PyExc_ValueError, py::str("invalid order book id or symbol: {}").format(key));
    // The cache key is the resolved order_book_id, so a symbol and its id share one entry.
    py::object order_book_id = get_attr(instrument, k.order_book_id);

    py::object cache = own_attr(self, k._cache);
    // A cache that is not an exact dict is tested with contains, then read with getitem.
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject* hit = PyDict_GetItemWithError(cache.ptr(), order_book_id.ptr());
        if (hit) return borrow(hit);
        if (PyErr_Occurred()) zv::throw_error();
    } else {
        int held = PySequence_Contains(cache.ptr(), order_book_id.ptr());
        if (held < 0) zv::throw_error();
        if (held) return steal(PyObject_GetItem(cache.ptr(), order_book_id.ptr()));
    }

    py::object dt = own_attr(self, k._dt);
    py::object frequency = own_attr(self, k._frequency);
    // Any Exception from get_bar is logged with system_log.exception, then turned into a KeyError
    // that names the key as given.
    py::object bar = zv::try_except(
        [&] {
            args[1] = order_book_id.ptr(), args[2] = dt.ptr(), args[3] = frequency.ptr();
            return zv::Method(gateway, k.get_bar)(args, 3);
        },
        PyExc_Exception,
        [&](py::handle caught) -> py::object {
            call_method(global(k.system_log), k.exception, caught);
            py::object text = steal(PyObject_CallOneArg(global(k.gettext).ptr(),
                                                        py::str("id_or_symbols {} does not exist").ptr()));
            raise_user_error(PyExc_KeyError, text.attr("format")(key));
        });
    // With no bar at this dt, a NaN bar is built through the module's BarObject. It is not cached,
    // so each access builds a new one.
    if (bar.is_none()) {
        py::object nan_dict = global(k.NANDict);
        return steal(PyObject_CallFunctionObjArgs(global(k.BarObject).ptr(), instrument.ptr(), nan_dict.ptr(),
                                                  dt.ptr(), nullptr));
    }
    // Only bars returned by the gateway are cached.
    if (PyObject_SetItem(cache.ptr(), order_book_id.ptr(), bar.ptr()) < 0) zv::throw_error();
    return bar;
}

py::object map_dt(py::handle self) { return own_attr(self, k._dt); }

// Shows at most the first 10 keys, followed by " ..." when there are more; for example, 12 members
// show 10 and then " ...". The keys are joined as str.
py::object map_repr(const zv::Call& c) {
    py::handle self = c[0];
    py::list members = py::list(call_method(self, k.keys));
    size_t shown = members.size() < 10 ? members.size() : 10;
    py::list head;
    for (size_t i = 0; i < shown; ++i) head.append(members[i]);
    py::str text = py::str(", ").attr("join")(head);
    if (members.size() > 10) text = py::str(text + py::str(" ..."));
    py::object cls_name = get_attr(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), k.__name__);
    return py::str("{}({})").format(cls_name, text);
}

// ---------------------------------------------------------------------------

constexpr const char* kNames[] = {"open",          "close",          "low",           "high",
                                  "settlement",    "limit_up",       "limit_down",    "volume",
                                  "total_turnover", "discount_rate", "acc_net_value", "unit_net_value",
                                  "open_interest", "basis_spread",   "prev_settlement", "datetime"};

struct IndexEntry {
    const char* underlying;
    const char* index_id;
};
// Underlying-to-index ids, copied into the class attribute INDEX_MAP at module init.
constexpr IndexEntry kIndexMap[] = {{"IF", "000300.XSHG"}, {"IH", "000016.XSHG"}, {"IC", "000905.XSHG"}};

// Must run before any code reads k; the module init calls it first.
void intern_names() {
    auto n = [](const char* s) { return zv::intern(s); };
    k._data = n("_data"), k._dt = n("_dt"), k._instrument = n("_instrument");
    k._prev_close = n("_prev_close"), k._prev_settlement = n("_prev_settlement");
    k._basis_spread = n("_basis_spread");
    k._data_gateway = n("_data_gateway"), k._frequency = n("_frequency"), k._cache = n("_cache");
    k.open = n("open"), k.close = n("close"), k.low = n("low"), k.high = n("high");
    k.settlement = n("settlement"), k.volume = n("volume"), k.total_turnover = n("total_turnover");
    k.discount_rate = n("discount_rate"), k.acc_net_value = n("acc_net_value");
    k.unit_net_value = n("unit_net_value"), k.open_interest = n("open_interest");
    k.limit_up = n("limit_up"), k.limit_down = n("limit_down"), k.prev_close = n("prev_close");
    k.prev_settlement = n("prev_settlement"), k.basis_spread = n("basis_spread"), k.datetime = n("datetime");
    k.isnan = n("isnan"), k.symbol = n("symbol"), k.order_book_id = n("order_book_id"), k.type = n("type");
    k.underlying_symbol = n("underlying_symbol"), k.INDEX_MAP = n("INDEX_MAP");
    k.Environment = n("Environment"), k.PhaseContext = n("PhaseContext"), k.BarObject = n("BarObject");
    k.np = n("np"), k.convert_int_to_datetime = n("convert_int_to_datetime");
    // k.gettext holds "_", the name gettext is imported under.
    k.patch_user_exc = n("patch_user_exc"), k.system_log = n("system_log"), k.gettext = n("_");
    k.RUN_TYPE = n("RUN_TYPE"), k.EXECUTION_PHASE = n("EXECUTION_PHASE"), k.BAR_STATUS = n("BAR_STATUS");
    k.get_instance = n("get_instance"), k.phase = n("phase"), k.trading_dt = n("trading_dt");
    k.calendar_dt = n("calendar_dt"), k.data_gateway = n("data_gateway"), k.config = n("config");
    k.base = n("base"), k.frequency = n("frequency"), k.run_type = n("run_type");
    k.get_prev_close = n("get_prev_close"), k.get_prev_settlement = n("get_prev_settlement");
    k.get_bar = n("get_bar"), k.instruments = n("instruments"), k.is_suspended = n("is_suspended");
    k.fast_history = n("fast_history"), k.get_previous_trading_date = n("get_previous_trading_date");
    k.get_universe = n("get_universe"), k.date = n("date"), k.mean = n("mean"), k.sum = n("sum");
    k.dot = n("dot"), k.exception = n("exception");
    k.PAPER_TRADING = n("PAPER_TRADING"), k.BEFORE_TRADING = n("BEFORE_TRADING"), k.ERROR = n("ERROR");
    k.LIMIT_UP = n("LIMIT_UP"), k.LIMIT_DOWN = n("LIMIT_DOWN"), k.NORMAL = n("NORMAL");
    k.Future = n("Future"), k.IH = n("IH"), k.IC = n("IC"), k.IF = n("IF");
    // "1d" and "1m" sit under freq_ names because they are not identifiers.
    k.day = n("day"), k.minute = n("minute"), k.freq_1d = n("1d"), k.freq_1m = n("1m");
    k.NANDict = n("NANDict"), k._limit_up = n("_limit_up"), k._limit_down = n("_limit_down");
    k._internal_limit_up = n("_BarObject__internal_limit_up");
    k._internal_limit_down = n("_BarObject__internal_limit_down");
    k.__getitem__ = n("__getitem__"), k.keys = n("keys"), k.dtype = n("dtype"), k.names = n("names");
    k.items = n("items"), k.__name__ = n("__name__"), k.__init__ = n("__init__");
}

}  // namespace

PYBIND11_MODULE(bar, m) {
    zv::init();
    zv::init_numpy();
    intern_names();
    // global() reads this dict, so it is stored before the imports below fill it.
    g_module_dict = py::reinterpret_borrow<py::object>(m.attr("__dict__"));

    zv::import_module(m, "six");
    zv::import_module(m, "numpy", "np");
    zv::from_import(m, "zenvora.phase_context", {"PhaseContext"});
    zv::from_import(m, "zenvora.environment", {"Environment"});
    zv::from_import(m, "zenvora.const", {"RUN_TYPE"});
    zv::from_import(m, "zenvora.utils.time_convert", {"convert_int_to_datetime"});
    zv::from_import(m, "zenvora.utils.i18n", {{"gettext", "_"}});
    zv::from_import(m, "zenvora.utils.logger", {"system_log"});
    zv::from_import(m, "zenvora.utils.exception", {"patch_user_exc"});
    zv::from_import(m, "zenvora.const", {"EXECUTION_PHASE", "BAR_STATUS"});

    // np.nan comes from the numpy imported above, so the imports must come first.
    g_nan = m.attr("np").attr("nan");
    g_zero = py::int_(0);
    g_million = py::int_(1000000);
    // The ten private fields, all None, in the order set_new_fields copies them.
    py::dict blank;
    for (py::handle name : {k._dt, k._data, k._prev_close, k._prev_settlement, k._basis_spread, k._limit_up,
                            k._limit_down, k._internal_limit_up, k._internal_limit_down, k._instrument})
        blank[name] = py::none();
    g_blank_fields = blank;

    // NAMES and NANDict hold the same sixteen field names; NANDict maps each of them to np.nan and
    // serves as the record of every bar built without data.
    py::list names;
    py::dict nan_dict;
    for (const char* name : kNames) {
        names.append(py::str(name));
        nan_dict[py::str(name)] = *g_nan;
    }
    m.attr("NAMES") = names;
    m.attr("NANDict") = nan_dict;

    py::dict index_map;
    for (const IndexEntry& e : kIndexMap) index_map[py::str(e.underlying)] = py::str(e.index_id);

    // Record-backed properties raise on a missing field, while limit_up, limit_down, prev_close,
    // prev_settlement and basis_spread handle absence themselves.
    zv::ClassBuilder bar(m, "BarObject");
    bar.def("__init__", {zv::arg("self"), zv::arg("instrument"), zv::arg("data"), zv::arg_none("dt")}, bar_init)
        .property("open", record_reader(k.open))
        .property("close", close_of)
        .property("low", record_reader(k.low))
        .property("high", record_reader(k.high))
        .property("limit_up", limit_up_of)
        .property("limit_down", limit_down_of)
        .property("prev_close", prev_close_of)
        .property("_bar_status", bar_status_of)
        .property("last", last_of)
        .property("volume", record_reader(k.volume))
        .property("total_turnover", record_reader(k.total_turnover))
        .property("discount_rate", record_reader(k.discount_rate))
        .property("acc_net_value", record_reader(k.acc_net_value))
        .property("unit_net_value", record_reader(k.unit_net_value))
        .attr("INDEX_MAP", index_map)
        .property("basis_spread", basis_spread_of)
        .property("settlement", record_reader(k.settlement))
        .property("prev_settlement", prev_settlement_of)
        .property("open_interest", record_reader(k.open_interest))
        .property("datetime", datetime_of)
        .property("instrument", instrument_of)
        .property("order_book_id", order_book_id_of)
        .property("symbol", symbol_of)
        .property("is_trading", is_trading_of)
        .property("isnan", isnan_of)
        .property("suspended", suspended_of)
        .def("mavg", {zv::arg("self"), zv::arg("intervals"), zv::arg("frequency", py::str("1d"))}, bar_mavg)
        .def("vwap", {zv::arg("self"), zv::arg("intervals"), zv::arg("frequency", py::str("1d"))}, bar_vwap)
        .def("__repr__", {zv::arg("self")}, bar_repr)
        .def("__getitem__", {zv::arg("self"), zv::arg("key")}, bar_getitem);
    py::object bar_cls = bar.build();
    // Kept for bar_vectorcall's identity test against the type's current __init__.
    g_bar_init = borrow(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(bar_cls.ptr()), k.__init__.ptr()));
    g_empty_tuple = py::tuple();
    g_bar_type = reinterpret_cast<PyTypeObject*>(bar_cls.release().ptr());  // the module keeps it too
    // From here on, calls to BarObject itself go through bar_vectorcall.
    g_bar_type->tp_vectorcall = bar_vectorcall;

    // The walk type behind BarMap.items() and values().
    g_walk_type = steal(PyType_FromSpec(&walk_type_def));

    // getitem, items and values look up bars; keys, len and contains ask only the universe.
    zv::ClassBuilder map(m, "BarMap");
    map.def("__init__", {zv::arg("self"), zv::arg("data_gateway"), zv::arg("frequency")}, map_init)
        .def("update_dt", {zv::arg("self"), zv::arg("dt")}, map_update_dt)
        .def("items", {zv::arg("self")}, map_items)
        .def("keys", {zv::arg("self")}, map_keys)
        .def("values", {zv::arg("self")}, map_values)
        .def("__contains__", {zv::arg("self"), zv::arg("o")}, map_contains)
        .def("__len__", {zv::arg("self")}, map_len)
        .def("__getitem__", {zv::arg("self"), zv::arg("key")}, map_getitem)
        .property("dt", map_dt)
        .def("__repr__", {zv::arg("self")}, map_repr);
    map.build();
}
