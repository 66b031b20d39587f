// zenvora.data.instrument_lookup: instruments by id or symbol, and the walks
// over the whole instrument list (by day and type, sector, industry, futures).
#include "zv/fields.hpp"
#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <datetime.h>

namespace {

namespace py = pybind11;
using zv::steal;
using zv::truthy;

// `a == b` and `a <= b` as the interpreter evaluates them (no identity shortcut).
bool eq(py::handle a, py::handle b) { return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ))); }
bool le(py::handle a, py::handle b) { return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LE))); }

py::object attr(py::handle o, const char* name) { return steal(PyObject_GetAttr(o.ptr(), zv::intern(name).ptr())); }

// text.endswith(suffix); a non-str id answers as its own endswith does.
bool ends_with(py::handle text, py::handle suffix) {
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, +1);
        if (r < 0) zv::throw_error();
        return r != 0;
    }
    return truthy(attr(text, "endswith")(suffix));
}

// The look-up's fields, read from the instance dict first.
py::object instruments_of(py::handle self) {
    static py::handle name = zv::intern("_instruments");
    return zv::own_attr(self, name);
}

py::object symbols_of(py::handle self) {
    static py::handle name = zv::intern("_sym_id_map");
    return zv::own_attr(self, name);
}

// mapping[key], or null when the key is missing (KeyError); other errors raise.
py::object lookup(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) zv::throw_error();
        return py::object();
    }
    PyObject* v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) zv::throw_error();
    PyErr_Clear();
    return py::object();
}

void store(py::handle dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) zv::throw_error();
}

// Walks the values of a dict (or of any mapping) in order, over a snapshot,
// so that Python code run by the callback cannot invalidate the walk.
template <class F>
void for_each_value(py::handle mapping, F&& fn) {
    py::object values = PyDict_Check(mapping.ptr()) ? steal(PyDict_Values(mapping.ptr()))
                                                    : py::object(py::list(attr(mapping, "values")()));
    for (py::handle value : values) fn(value);
}

// Walks the (key, value) pairs of a dict (or of any mapping) in order.
template <class F>
void for_each_item(py::handle mapping, F&& fn) {
    if (PyDict_Check(mapping.ptr())) {
        py::list items = steal(PyDict_Items(mapping.ptr()));
        for (py::handle item : items) fn(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
        return;
    }
    for (py::handle item : attr(mapping, "items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        fn(pair[0], pair[1]);
    }
}

const char* const kFixedIds[] = {"000300.XSHG", "000905.XSHG"};
constexpr const char* kSse180Id = "SSE180.INDX";
constexpr const char* kSse180Target = "000010.XSHG";

py::object init(const zv::Call& c) {
    py::handle self = c[0];
    py::dict by_id;
    for (py::handle inst : py::iter(c[1])) {
        py::object id = attr(inst, "order_book_id");
        store(by_id, id, inst);
    }
    if (PyObject_SetAttr(self.ptr(), zv::intern("_instruments").ptr(), by_id.ptr()) < 0) zv::throw_error();

    py::dict by_symbol;
    py::handle indx = zv::intern("INDX");
    for_each_item(by_id, [&](py::handle id, py::handle inst) {
        if (!ends_with(id, indx)) store(by_symbol, attr(inst, "symbol"), id);
    });

    // Fixed entries: the main indexes keep their symbol; the first id that is
    // not loaded ends the list.
    zv::try_except(
        [&]() -> py::object {
            for (const char* raw : kFixedIds) {
                py::str id(raw);
                py::object inst = steal(PyObject_GetItem(by_id.ptr(), id.ptr()));
                store(by_symbol, attr(inst, "symbol"), id);
            }
            py::object sse180 = steal(PyObject_GetItem(by_id.ptr(), py::str(kSse180Id).ptr()));
            store(by_symbol, attr(sse180, "symbol"), py::str(kSse180Target));
            return py::none();
        },
        PyExc_KeyError, [](py::handle) { return py::none(); });
    if (PyObject_SetAttr(self.ptr(), zv::intern("_sym_id_map").ptr(), by_symbol.ptr()) < 0) zv::throw_error();
    return py::none();
}

// Stocks ("CS") whose attribute `name` equals code, by order_book_id.
py::object stocks_where(py::handle self, const char* name, py::handle code) {
    py::handle cs = zv::intern("CS");
    py::list out;
    for_each_value(instruments_of(self), [&](py::handle inst) {
        if (!eq(attr(inst, "type"), cs)) return;
        if (eq(attr(inst, name), code)) out.append(attr(inst, "order_book_id"));
    });
    return std::move(out);
}

py::object sector(const zv::Call& c) { return stocks_where(c[0], "sector_code", c[1]); }

py::object industry(const zv::Call& c) { return stocks_where(c[0], "industry_code", c[1]); }

// The day of an exact datetime as YYYYMMDD, or -1 for any other value (whose
// date() may be anything, so it is asked as the interpreter would).
long day_number(py::handle value) {
    if (!PyDateTime_CheckExact(value.ptr())) return -1;
    return PyDateTime_GET_YEAR(value.ptr()) * 10000L + PyDateTime_GET_MONTH(value.ptr()) * 100L +
           PyDateTime_GET_DAY(value.ptr());
}

// listed_date.date() <= day <= de_listed_date.date(); plain integers when
// all three are exact datetimes, whose date() keeps the year, month and day.
bool listed_on(py::handle inst, long day_int, const py::object& day) {
    static py::handle listed_name = zv::intern("listed_date"), de_listed_name = zv::intern("de_listed_date");
    static py::handle date_name = zv::intern("date");
    py::object listed = steal(PyObject_GetAttr(inst.ptr(), listed_name.ptr()));
    const long listed_int = day_int < 0 ? -1 : day_number(listed);
    if (listed_int >= 0) {
        if (listed_int > day_int) return false;
    } else if (!le(zv::call_method(listed, date_name), day)) {
        return false;
    }
    py::object de_listed = steal(PyObject_GetAttr(inst.ptr(), de_listed_name.ptr()));
    const long de_listed_int = day_int < 0 ? -1 : day_number(de_listed);
    if (de_listed_int >= 0) return day_int <= de_listed_int;
    return le(day, zv::call_method(de_listed, date_name));
}

py::object all_instruments(const zv::Call& c) {
    static py::handle type_name = zv::intern("type"), date_name = zv::intern("date");
    py::handle types = c[1];
    py::handle dt = c[2];
    // An exact datetime's date() is pure: asked once for the walk.
    const long day_int = dt.is_none() ? -1 : day_number(dt);
    py::object fixed_day = day_int >= 0 ? zv::call_method(dt, date_name) : py::object();
    py::list out;
    for_each_value(instruments_of(c[0]), [&](py::handle inst) {
        if (!dt.is_none()) {
            py::object day = fixed_day ? fixed_day : zv::call_method(dt, date_name);
            if (!listed_on(inst, day_int, day)) return;
        }
        if (!types.is_none()) {
            int in = PySequence_Contains(types.ptr(), steal(PyObject_GetAttr(inst.ptr(), type_name.ptr())).ptr());
            if (in < 0) zv::throw_error();
            if (!in) return;
        }
        out.append(inst);
    });
    return std::move(out);
}

// The instrument of an id, else of a symbol; null when neither is known.
py::object find(py::handle by_id, py::handle by_symbol, py::handle key) {
    py::object inst = lookup(by_id, key);
    if (inst) return inst;
    py::object id = lookup(by_symbol, key);
    if (!id) return id;
    return lookup(by_id, id);
}

py::object instrument(const zv::Call& c) {
    py::object inst = find(instruments_of(c[0]), symbols_of(c[0]), c[1]);
    return inst ? inst : py::none();
}

py::object instruments(const zv::Call& c) {
    py::object by_id = instruments_of(c[0]);
    py::object by_symbol = symbols_of(c[0]);
    py::handle query = c[1];
    if (PyUnicode_Check(query.ptr())) {
        py::object inst = find(by_id, by_symbol, query);
        return inst ? inst : py::none();
    }
    py::list out;
    for (py::handle key : py::iter(query)) {
        py::object inst = find(by_id, by_symbol, key);
        if (inst) out.append(inst);
    }
    return std::move(out);
}

py::object get_future_contracts(const zv::Call& c) {
    py::handle underlying = c[1];
    py::object replace = attr(c[2], "replace");
    py::dict midnight;
    midnight["hour"] = 0;
    midnight["minute"] = 0;
    midnight["second"] = 0;
    py::object date = steal(PyObject_Call(replace.ptr(), py::tuple().ptr(), midnight.ptr()));

    py::handle future = zv::intern("Future");
    py::handle continuous = zv::intern("88");
    py::handle index = zv::intern("99");
    py::list candidates;
    for_each_item(instruments_of(c[0]), [&](py::handle id, py::handle inst) {
        if (!eq(attr(inst, "type"), future)) return;
        if (!eq(attr(inst, "underlying_symbol"), underlying)) return;
        if (ends_with(id, continuous) || ends_with(id, index)) return;
        candidates.append(inst);
    });

    py::list out;
    for (py::handle inst : candidates) {
        if (!le(attr(inst, "listed_date"), date)) continue;
        if (!le(date, attr(inst, "de_listed_date"))) continue;
        out.append(attr(inst, "order_book_id"));
    }
    if (PyList_Sort(out.ptr()) < 0) zv::throw_error();
    return std::move(out);
}

}  // namespace

PYBIND11_MODULE(instrument_lookup, m) {
    zv::init();
    PyDateTime_IMPORT;
    zv::import_module(m, "six");

    zv::ClassBuilder cls(m, "InstrumentLookup");
    cls.def("__init__", {zv::arg("self"), zv::arg("instruments")}, init)
        .def("sector", {zv::arg("self"), zv::arg("code")}, sector)
        .def("industry", {zv::arg("self"), zv::arg("code")}, industry)
        .def("all_instruments", {zv::arg("self"), zv::arg("types"), zv::arg_none("dt")}, all_instruments)
        .def("_instrument", {zv::arg("self"), zv::arg("sym_or_id")}, instrument)
        .def("instruments", {zv::arg("self"), zv::arg("sym_or_ids")}, instruments)
        .def("get_future_contracts", {zv::arg("self"), zv::arg("underlying"), zv::arg("date")},
             get_future_contracts);
    cls.build();
}
