// api/instrument_frame: the pandas DataFrame that all_instruments returns,
// made from its records or rows as the DataFrame constructor would make it.
//
// pandas builds a frame from a list of records (or rows) as a table of
// objects, one column per key in order of first appearance with NaN where a
// record lacks the key, then infers each column's dtype.  The columns are
// gathered here directly; a column of exact str values, of floats or of naive
// date-times gets the dtype that inference would give, any other column goes
// through pandas' own conversion.  The frame is then laid out in blocks as the
// constructor consolidates them (pandas' own block types), or, when a column
// converts to an array the constructor would wrap, assembled by pandas.

#pragma once

#include "dates/civil.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

#include <datetime.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zv::api {

namespace py = pybind11;
using zv::compare;
using zv::get_attr;

// What inference makes of a column: texts stay objects, floats become
// float64, naive date-times datetime64[ns]; date-times of which one lies far
// outside that type's range stay objects; any other column is left to pandas.
enum class ColumnKind { text, real, stamp, far_stamps, other };

enum class CellKind { text, real, stamp, far_stamp, other };

// A naive date-time (no time zone, no fold): in a year well inside the range
// of datetime64[ns] (its nanoseconds since the epoch in `ns`), or in a year
// wholly outside it.
inline CellKind stamp_kind(PyObject* v, int64_t* ns) {
    auto* dt = reinterpret_cast<PyDateTime_DateTime*>(v);
    if (dt->hastzinfo || PyDateTime_DATE_GET_FOLD(v)) return CellKind::other;
    const int year = PyDateTime_GET_YEAR(v);
    if (year < 1677 || year > 2262) return CellKind::far_stamp;
    if (year == 1677 || year == 2262) return CellKind::other;
    if (ns) {
        const int64_t days = zv::dates::days_from_civil(year, PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
        const int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(v) * 3600 +
                                PyDateTime_DATE_GET_MINUTE(v) * 60 + PyDateTime_DATE_GET_SECOND(v);
        *ns = seconds * 1000000000 + PyDateTime_DATE_GET_MICROSECOND(v) * int64_t{1000};
    }
    return CellKind::stamp;
}

inline CellKind cell_kind(PyObject* v) {
    if (PyUnicode_CheckExact(v)) return CellKind::text;
    if (PyFloat_CheckExact(v)) return CellKind::real;
    if (PyDateTime_CheckExact(v)) return stamp_kind(v, nullptr);
    return CellKind::other;
}

inline ColumnKind kind_of(const std::vector<py::object>& cells, bool texts_stay_objects) {
    if (cells.empty()) return ColumnKind::other;
    const CellKind first = cell_kind(cells.front().ptr());
    bool far = first == CellKind::far_stamp;
    for (const py::object& cell : cells) {
        const CellKind k = cell_kind(cell.ptr());
        if (k == first) continue;
        const bool stamps = (k == CellKind::stamp || k == CellKind::far_stamp) &&
                            (first == CellKind::stamp || first == CellKind::far_stamp);
        if (!stamps) return ColumnKind::other;
        far = far || k == CellKind::far_stamp;
    }
    switch (first) {
        case CellKind::text: return texts_stay_objects ? ColumnKind::text : ColumnKind::other;
        case CellKind::real: return ColumnKind::real;
        case CellKind::stamp:
        case CellKind::far_stamp: return far ? ColumnKind::far_stamps : ColumnKind::stamp;
        default: return ColumnKind::other;
    }
}

// What the frames are made with, taken on first use and held for the process.
struct FrameTools {
    py::object np, nan, empty, fromiter, vstack, ndarray, object, int64, intp, float64, m8ns, Index, DatetimeArray;
    py::object convert_object_array, using_string_dtype, ensure_index, BlockPlacement, new_block_2d, BlockManager;
};

inline std::unique_ptr<const FrameTools> make_frame_tools() {
    auto t = std::make_unique<FrameTools>();
    t->np = zv::import("numpy");
    t->nan = get_attr(t->np, "nan");
    t->empty = get_attr(t->np, "empty");
    t->fromiter = get_attr(t->np, "fromiter");
    py::object dtype = get_attr(t->np, "dtype");
    t->object = zv::call(dtype, py::str("O"));
    t->int64 = zv::call(dtype, py::str("int64"));
    t->intp = zv::call(dtype, get_attr(t->np, "intp"));
    t->float64 = zv::call(dtype, py::str("float64"));
    t->m8ns = zv::call(dtype, py::str("M8[ns]"));
    t->convert_object_array = zv::import("pandas.core.internals.construction", "convert_object_array");
    t->using_string_dtype = zv::import("pandas._config", "using_string_dtype");
    t->vstack = get_attr(t->np, "vstack");
    t->ndarray = get_attr(t->np, "ndarray");
    t->ensure_index = zv::import("pandas.core.indexes.api", "ensure_index");
    t->Index = zv::import("pandas.core.indexes.api", "Index");
    t->DatetimeArray = zv::import("pandas.core.arrays", "DatetimeArray");
    t->BlockPlacement = zv::import("pandas._libs.internals", "BlockPlacement");
    t->new_block_2d = zv::import("pandas.core.internals.blocks", "new_block_2d");
    t->BlockManager = zv::import("pandas.core.internals.managers", "BlockManager");
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) zv::throw_error();
    return t;
}

inline const FrameTools& frame_tools() {
    static zv::Lazy<const FrameTools> tools(make_frame_tools);
    return *tools;
}

// A new 1-d array of `n` numbers of `dtype` whose memory `fill` writes.
template <class T, class Fill>
inline py::object filled_array(const py::object& dtype, Py_ssize_t n, Fill&& fill) {
    py::object array = zv::call(frame_tools().empty, py::int_(n), dtype);
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) zv::throw_error();
    T* data = static_cast<T*>(view.buf);
    for (Py_ssize_t i = 0; i < n; ++i) data[i] = fill(i);
    PyBuffer_Release(&view);
    return array;
}

// The array that pandas' inference gives for one column of objects.
inline py::object column_array(const std::vector<py::object>& cells, ColumnKind kind) {
    const FrameTools& t = frame_tools();
    const Py_ssize_t n = static_cast<Py_ssize_t>(cells.size());
    switch (kind) {
        case ColumnKind::real:
            return filled_array<double>(t.float64, n, [&](Py_ssize_t i) { return PyFloat_AS_DOUBLE(cells[i].ptr()); });
        case ColumnKind::stamp: {
            py::object ints = filled_array<int64_t>(t.int64, n, [&](Py_ssize_t i) {
                int64_t ns = 0;
                stamp_kind(cells[i].ptr(), &ns);
                return ns;
            });
            return zv::call_method(ints, "view", t.m8ns);
        }
        default:
            break;
    }
    py::list items(n);
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(items.ptr(), i, Py_NewRef(cells[i].ptr()));
    py::object objects = zv::call(t.fromiter, items, t.object, py::int_(n));
    if (kind == ColumnKind::text || kind == ColumnKind::far_stamps) return objects;
    py::list one(1);
    PyList_SET_ITEM(one.ptr(), 0, objects.release().ptr());
    py::object converted = zv::call(t.convert_object_array, one, py::none());
    return zv::steal(PySequence_GetItem(converted.ptr(), 0));
}

// One block of the frame: the columns of one dtype, a row of `values` each.
struct Block {
    std::string dtype_name;            // orders consolidated blocks
    std::vector<Py_ssize_t> positions;  // the columns' places in the frame, in frame order
    py::object values;                 // 2-d, or null until made
};

// The column labels as the constructor makes them from a list: an Index of
// objects straight from texts (what inference keeps for them), else pandas'
// own inference.
inline py::object column_index(const py::list& names, bool texts_stay_objects) {
    const FrameTools& t = frame_tools();
    const Py_ssize_t n = PyList_GET_SIZE(names.ptr());
    bool texts = texts_stay_objects && n > 0;
    for (Py_ssize_t j = 0; texts && j < n; ++j) texts = PyUnicode_CheckExact(PyList_GET_ITEM(names.ptr(), j));
    if (!texts) return zv::call(t.ensure_index, names);
    py::object values = zv::call(t.fromiter, names, t.object, py::int_(n));
    return zv::call_method(t.Index, "_simple_new", values);
}

// The frame of the blocks as the constructor consolidates them: in order of
// first appearance when each dtype's columns are adjacent (`runs` equals
// the number of blocks), else ordered by dtype name.
inline py::object frame_of_blocks(py::handle DataFrame, py::handle columns, std::vector<Block>& blocks, size_t runs,
                                  py::handle index) {
    const FrameTools& t = frame_tools();
    if (runs != blocks.size())
        std::stable_sort(blocks.begin(), blocks.end(),
                         [](const Block& a, const Block& b) { return a.dtype_name < b.dtype_name; });
    py::tuple made(static_cast<Py_ssize_t>(blocks.size()));
    for (size_t b = 0; b < blocks.size(); ++b) {
        const std::vector<Py_ssize_t>& at = blocks[b].positions;
        py::object places = filled_array<Py_ssize_t>(t.intp, static_cast<Py_ssize_t>(at.size()),
                                                     [&](Py_ssize_t i) { return at[i]; });
        py::object placement = zv::call(t.BlockPlacement, places);
        PyTuple_SET_ITEM(made.ptr(), b, zv::call(t.new_block_2d, blocks[b].values, placement).release().ptr());
    }
    py::list axes(2);
    PyList_SET_ITEM(axes.ptr(), 0, Py_NewRef(columns.ptr()));
    PyList_SET_ITEM(axes.ptr(), 1, Py_NewRef(index.ptr()));
    static py::handle k_verify = zv::intern("verify_integrity"), k_axes = zv::intern("axes");
    static py::handle k_consolidate = zv::intern("_consolidate_inplace"), k_from_mgr = zv::intern("_from_mgr");
    PyObject* manager_args[] = {made.ptr(), axes.ptr(), Py_False};
    py::object verify_keyword = py::make_tuple(k_verify);
    py::object manager = zv::steal(PyObject_Vectorcall(t.BlockManager.ptr(), manager_args, 2, verify_keyword.ptr()));
    zv::call_method(manager, k_consolidate);
    py::object manager_axes = get_attr(manager, k_axes);
    PyObject* frame_args[] = {DataFrame.ptr(), manager.ptr(), manager_axes.ptr()};
    py::object axes_keyword = py::make_tuple(k_axes);
    return zv::steal(PyObject_VectorcallMethod(k_from_mgr.ptr(), frame_args, 2, axes_keyword.ptr()));
}

// The blocks of 1-d NumPy arrays, a block per dtype; false when a column is
// of a type that the constructor would wrap otherwise.
inline bool blocks_of_arrays(const py::list& arrays, std::vector<Block>& blocks, size_t& runs) {
    const FrameTools& t = frame_tools();
    static py::handle k_dtype = zv::intern("dtype"), k_kind = zv::intern("kind"), k_name = zv::intern("name");
    std::vector<py::object> dtypes;
    std::vector<py::list> members;
    size_t previous = 0;
    runs = 0;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(arrays.ptr()); ++j) {
        py::handle array = PyList_GET_ITEM(arrays.ptr(), j);
        if (!Py_IS_TYPE(array.ptr(), reinterpret_cast<PyTypeObject*>(t.ndarray.ptr()))) return false;
        py::object dtype = get_attr(array, k_dtype);
        py::object kind = get_attr(dtype, k_kind);
        if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1) return false;
        const Py_UCS4 code = PyUnicode_READ_CHAR(kind.ptr(), 0);
        if (code == 'U' || code == 'S' || code == 'V') return false;
        size_t g = 0;
        while (g < dtypes.size() && !compare(dtypes[g], dtype, Py_EQ)) ++g;
        if (g == dtypes.size()) {
            dtypes.push_back(dtype);
            members.emplace_back();
            blocks.push_back({get_attr(dtype, k_name).cast<std::string>(), {}, py::object()});
        }
        if (j == 0 || g != previous) ++runs;  // a new run of one dtype
        members[g].append(array);
        blocks[g].positions.push_back(j);
        previous = g;
    }
    for (size_t g = 0; g < blocks.size(); ++g) blocks[g].values = zv::call(t.vstack, members[g]);
    return true;
}

// The blocks of columns whose kinds are all known here, made straight from
// the cells: one object block (texts and far date-times), one float64
// block, one datetime64[ns] block, as the columns hold them.
inline void blocks_of_cells(const std::vector<std::vector<py::object>>& columns, const std::vector<ColumnKind>& kinds,
                            Py_ssize_t rows, std::vector<Block>& blocks, size_t& runs) {
    const FrameTools& t = frame_tools();
    enum { object_block, real_block, stamp_block, none };
    auto block_of = [](ColumnKind k) {
        return k == ColumnKind::real ? real_block : k == ColumnKind::stamp ? stamp_block : object_block;
    };
    static const char* const kNames[] = {"object", "float64", "datetime64[ns]"};
    int at[3] = {none, none, none};
    std::vector<std::vector<size_t>> members;
    int previous = none;
    runs = 0;
    for (size_t j = 0; j < columns.size(); ++j) {
        const int b = block_of(kinds[j]);
        if (at[b] == none) {
            at[b] = static_cast<int>(blocks.size());
            blocks.push_back({kNames[b], {}, py::object()});
            members.emplace_back();
        }
        if (b != previous) ++runs;
        blocks[at[b]].positions.push_back(static_cast<Py_ssize_t>(j));
        members[at[b]].push_back(j);
        previous = b;
    }
    for (int b = 0; b < 3; ++b) {
        if (at[b] == none) continue;
        const std::vector<size_t>& cols = members[at[b]];
        const Py_ssize_t k = static_cast<Py_ssize_t>(cols.size()), size = k * rows;
        auto cell = [&](Py_ssize_t i) { return columns[cols[i / rows]][i % rows].ptr(); };
        py::object flat;
        if (b == object_block) {
            py::list items(size);
            for (Py_ssize_t i = 0; i < size; ++i) PyList_SET_ITEM(items.ptr(), i, Py_NewRef(cell(i)));
            flat = zv::call(t.fromiter, items, t.object, py::int_(size));
        } else if (b == real_block) {
            flat = filled_array<double>(t.float64, size, [&](Py_ssize_t i) { return PyFloat_AS_DOUBLE(cell(i)); });
        } else {
            flat = filled_array<int64_t>(t.int64, size, [&](Py_ssize_t i) {
                int64_t ns = 0;
                stamp_kind(cell(i), &ns);
                return ns;
            });
            flat = zv::call_method(flat, "view", t.m8ns);
        }
        py::object values = zv::call_method(flat, "reshape", py::int_(k), py::int_(rows));
        // nanoseconds wrapped as the block wraps them, without pandas' conversion of a sequence
        if (b == stamp_block) values = zv::call_method(t.DatetimeArray, "_simple_new", values);
        blocks[at[b]].values = values;
    }
}

// DataFrame of the columns named `names` (cells given per column), as pandas
// builds it from the rows: RangeIndex rows, dtypes inferred per column.
inline py::object frame_of_columns(py::handle DataFrame, py::handle pd, const py::list& names,
                                   const std::vector<std::vector<py::object>>& columns, Py_ssize_t rows) {
    const FrameTools& t = frame_tools();
    const bool texts_stay_objects = !zv::truthy(zv::call(t.using_string_dtype));
    std::vector<ColumnKind> kinds;
    bool all_known = true;
    for (const auto& cells : columns) {
        kinds.push_back(kind_of(cells, texts_stay_objects));
        all_known = all_known && kinds.back() != ColumnKind::other;
    }
    py::object index = zv::call(get_attr(pd, "RangeIndex"), py::int_(rows));
    std::vector<Block> blocks;
    size_t runs = 0;
    if (all_known) {
        blocks_of_cells(columns, kinds, rows, blocks, runs);
        return frame_of_blocks(DataFrame, column_index(names, texts_stay_objects), blocks, runs, index);
    }
    py::list arrays(static_cast<Py_ssize_t>(columns.size()));
    for (size_t j = 0; j < columns.size(); ++j)
        PyList_SET_ITEM(arrays.ptr(), j, column_array(columns[j], kinds[j]).release().ptr());
    if (blocks_of_arrays(arrays, blocks, runs))
        return frame_of_blocks(DataFrame, column_index(names, texts_stay_objects), blocks, runs, index);
    // The arrays are as the constructor's own checks would leave them.
    static py::handle keywords = zv::intern("verify_integrity");
    PyObject* args[] = {arrays.ptr(), names.ptr(), index.ptr(), Py_False};
    py::object names_of_keywords = py::make_tuple(keywords);
    py::object from_arrays = get_attr(DataFrame, "_from_arrays");
    return zv::steal(PyObject_Vectorcall(from_arrays.ptr(), args, 3, names_of_keywords.ptr()));
}

// The frame of the records (instance dicts), or a null object when one of
// them is not an exact dict, for pandas to take the list unchanged.
inline py::object frame_of_records(py::handle DataFrame, py::handle pd, const py::list& records) {
    const Py_ssize_t n = PyList_GET_SIZE(records.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyDict_CheckExact(PyList_GET_ITEM(records.ptr(), i))) return py::object();
    const py::object& nan = frame_tools().nan;
    py::dict position;
    py::list names;
    std::vector<std::vector<py::object>> columns;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // held: a key's comparison may run code that changes the record
        py::object record = zv::borrow(PyList_GET_ITEM(records.ptr(), i));
        py::list keys = zv::steal(PyDict_Keys(record.ptr()));
        for (py::handle key : keys) {
            PyObject* at = PyDict_GetItemWithError(position.ptr(), key.ptr());
            size_t j;
            if (at) {
                j = PyLong_AsSize_t(at);
            } else {
                if (PyErr_Occurred()) zv::throw_error();
                j = columns.size();
                if (PyDict_SetItem(position.ptr(), key.ptr(), py::int_(j).ptr()) < 0) zv::throw_error();
                names.append(key);
                columns.emplace_back(static_cast<size_t>(n), nan);
            }
            PyObject* value = PyDict_GetItemWithError(record.ptr(), key.ptr());
            if (!value) {
                if (PyErr_Occurred()) zv::throw_error();
                continue;
            }
            columns[j][static_cast<size_t>(i)] = zv::borrow(value);
        }
    }
    return frame_of_columns(DataFrame, pd, names, columns, n);
}

}  // namespace zv::api
