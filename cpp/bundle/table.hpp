// bundle/table: helpers shared by the readers of the data bundle's tables.
//
//   * open_table, line_map, column   bcolz access whose failures name the file
//   * require_columns                a table refused without a column its readers read
//   * check_array, check_stored      a column refused unless it holds what its
//                                    reader reads (Kinds), one value a row
//   * check_meta                     metadata, column names and chunk files
//                                    that bcolz cannot read safely, refused
//                                    before it opens them
//   * check_line_map                 line_map ranges checked against the table
//   * read_all, reading              reads through bcolz whose errors name the file
//   * unpack_pair                    `s, e = value` with the interpreter's errors
//   * IntView                        a typed read-only view of a 1-d integer array
//   * ymd                            year * 10000 + month * 100 + day of a date
//   * datetime_index                 YYYYMMDD integers to a pandas DatetimeIndex
//   * index_entry, rows_for          per-instrument look-ups through `line_map`
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bundle/chunk_file.hpp"
#include "dates/civil.hpp"
#include "zv/fields.hpp"
#include "zv/zv.hpp"

namespace zv::bundle {

namespace py = pybind11;

inline std::string repr_of(py::handle obj) { return py::repr(obj).cast<std::string>(); }

// Re-raises the caught exception `e` as a new one of the same type whose
// message starts with `prefix`; the original stays as its __cause__.  A
// codec's error is built from its parts, its reason led by `prefix`.  Types
// that cannot be built so are re-raised unchanged.
[[noreturn]] inline void raise_naming(py::error_already_set& e, const std::string& prefix) {
    py::object exc = e.value();
    Handling scope(exc);
    py::object fresh;
    try {
        py::object type = py::type::of(exc);
        const py::str lead(prefix);
        if (PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_UnicodeTranslateError))) {
            fresh = type(exc.attr("object"), exc.attr("start"), exc.attr("end"), lead + exc.attr("reason"));
        } else if (PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_UnicodeDecodeError)) ||
                   PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_UnicodeEncodeError))) {
            fresh = type(exc.attr("encoding"), exc.attr("object"), exc.attr("start"), exc.attr("end"),
                         lead + exc.attr("reason"));
        } else {
            fresh = type(lead + py::str(exc));  // as text: the message may hold any code point
        }
    } catch (py::error_already_set&) {
        reraise(exc);
    }
    if (!PyExceptionInstance_Check(fresh.ptr())) reraise(exc);
    fresh.attr("__cause__") = exc;
    raise(fresh);
}

// ---------------------------------------------------------------------------
// Table metadata

// A JSON value that is an integer and not a boolean, as int64 (false when
// it is not one or does not fit).
inline bool json_int(py::handle value, int64_t& out) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error();
    if (overflow != 0) return false;
    out = v;
    return true;
}

[[noreturn]] inline void refuse_meta(py::handle file, const std::string& what) {
    raise(PyExc_ValueError, "bundle table file " + repr_of(file) + ": " + what);
}

// Refuses `file` when it exists and is no regular file: bcolz would wait on
// a pipe for ever, or read a device without end.
inline void check_regular(py::handle file) {
    static Lazy exists("os.path", "exists");
    static Lazy isfile("os.path", "isfile");
    if ((*exists)(file).cast<bool>() && !(*isfile)(file).cast<bool>()) refuse_meta(file, "is not a regular file");
}

// The JSON value a metadata or attributes file holds, read as bcolz reads
// it (ASCII text); a file that is no such text names itself.
inline py::object read_json(py::handle file) {
    static Lazy path_type("pathlib", "Path");
    static Lazy loads("json", "loads");
    static Lazy decode_error("json", "JSONDecodeError");
    const std::string prefix = "bundle table file " + repr_of(file) + ": ";
    py::object raw;
    try {
        raw = (*path_type)(file).attr("read_bytes")();
    } catch (py::error_already_set& e) {
        raise_naming(e, prefix);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(raw.ptr()));
    const Py_ssize_t size = PyBytes_GET_SIZE(raw.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (bytes[i] >= 0x80)
            refuse_meta(file, "byte " + std::to_string(bytes[i]) + " at offset " + std::to_string(i) + " is not ASCII");
    }
    // loads of the text, not of the bytes, which it would also take as
    // UTF-16 or UTF-32; a JSONDecodeError(msg, doc, pos) again, naming the file,
    // and any other error of it (nesting too deep, a number of too many
    // digits) of the same type, naming the file
    py::object text = steal(PyUnicode_DecodeASCII(PyBytes_AS_STRING(raw.ptr()), size, nullptr));
    try {
        return (*loads)(text);
    } catch (py::error_already_set& e) {
        if (e.matches(decode_error.get())) {
            py::object exc = e.value();
            Handling scope(exc);
            py::object named = (*decode_error)(py::str(prefix) + exc.attr("msg"), exc.attr("doc"), exc.attr("pos"));
            named.attr("__cause__") = exc;
            raise(named);
        }
        if (!e.matches(PyExc_Exception)) throw;
        raise_naming(e, prefix);
    }
}

// Refuses the attributes file of the array or table in `dir` when it is no
// regular file or holds no JSON (bcolz reads it when it opens the directory);
// with `opened`, the directory a store opens and reads attributes of, also
// when it holds no JSON object.
inline void check_attrs(py::handle dir, bool opened) {
    static Lazy join("os.path", "join");
    static Lazy isfile("os.path", "isfile");
    py::object file = (*join)(dir, "__attrs__");
    check_regular(file);
    if (!(*isfile)(file).cast<bool>()) return;
    py::object attrs = read_json(file);
    if (opened && !PyDict_Check(attrs.ptr()))
        refuse_meta(file, "holds " + std::string(Py_TYPE(attrs.ptr())->tp_name) + ", not a JSON object");
}

// Whether `dtype` holds text (bytes or unicode), itself, in a sub-array or in
// a field.
inline bool holds_text(py::handle dtype) {
    std::vector<py::object> todo{py::reinterpret_borrow<py::object>(dtype)};
    while (!todo.empty()) {
        py::object d = std::move(todo.back());
        todo.pop_back();
        const std::string kind = d.attr("kind").cast<std::string>();
        if (kind == "S" || kind == "U") return true;
        py::object sub = d.attr("subdtype");
        if (!sub.is_none()) todo.push_back(sub[py::int_(0)]);
        py::object fields = d.attr("fields");
        if (!fields.is_none())
            for (py::handle field : fields.attr("values")()) todo.push_back(field[py::int_(0)]);
    }
    return false;
}

// The element size bcolz hands blosc for `dtype`, a dtype without text (the
// metadata check refuses text): the element's own size up to blosc's limit
// of 255 bytes, one beyond it.
inline int blosc_typesize(py::handle dtype) {
    py::object base = dtype.attr("base");
    const int64_t size = base.attr("itemsize").cast<int64_t>();
    return size > 255 ? 1 : static_cast<int>(size);
}

// The chunk files of the arrays of one table, checked against their
// metadata once all of it has been read.
class ChunkChecks {
public:
    // The array in `dir`: `rows` rows of `row_bytes` bytes of `dtype`, in
    // chunks of `chunklen` rows.
    void add(py::handle dir, py::handle dtype, int64_t rows, int64_t chunklen, int64_t row_bytes,
             py::handle sizes_file) {
        static Lazy join("os.path", "join");
        static Lazy fsencode("os", "fsencode");
        ChunkLayout layout;
        layout.data_dir = (*fsencode)((*join)(dir, "data")).cast<std::string>();
        layout.full_chunks = rows / chunklen;
        layout.leftover_rows = rows % chunklen;
        layout.chunk_rows = chunklen;
        layout.row_bytes = row_bytes;
        layout.typesize = blosc_typesize(dtype);
        arrays_.push_back({std::move(layout), py::reinterpret_borrow<py::object>(sizes_file)});
    }

    // Refuses the table naming the first file found wrong.
    void run() const {
        static Lazy fsdecode("os", "fsdecode");
        std::optional<ChunkFault> fault;
        size_t at = 0;
        {
            py::gil_scoped_release unlocked;
            for (; at < arrays_.size() && !fault; ++at) fault = check_chunk_files(arrays_[at].layout);
        }
        if (!fault) return;
        if (fault->file.empty()) refuse_meta(arrays_[at - 1].sizes_file, fault->what);
        refuse_meta((*fsdecode)(py::bytes(fault->file)), fault->what);
    }

private:
    struct Array {
        ChunkLayout layout;
        py::object sizes_file;
    };
    std::vector<Array> arrays_;
};

// The metadata of one bcolz array directory (`meta/sizes`, `meta/storage`),
// checked for values that bcolz cannot open safely: a shape that is not a
// list of non-negative integers, a chunk length below 1, a chunk or array
// size beyond bcolz's integer types, an element type holding Python objects
// (bcolz unpickles them), chunk files that disagree with the metadata.
// Returns the array's length, or -1 when a file is missing or holds no such
// keys (bcolz reports that itself).  `opened`: the array is the directory a
// store opens, not a table's column.
inline int64_t check_array_meta(py::handle dir, ChunkChecks& chunks, bool opened) {
    static Lazy join("os.path", "join");
    static Lazy isfile("os.path", "isfile");
    static Lazy np_dtype("numpy", "dtype");
    py::object sizes_file = (*join)(dir, "meta", "sizes");
    py::object storage_file = (*join)(dir, "meta", "storage");
    check_regular(sizes_file);
    check_regular(storage_file);
    check_attrs(dir, opened);
    if (!(*isfile)(sizes_file).cast<bool>() || !(*isfile)(storage_file).cast<bool>()) return -1;
    py::object sizes = read_json(sizes_file);
    py::object storage = read_json(storage_file);
    if (!PyDict_Check(sizes.ptr()) || !PyDict_Check(storage.ptr())) return -1;
    PyObject* shape = PyDict_GetItemString(sizes.ptr(), "shape");
    PyObject* chunklen_obj = PyDict_GetItemString(storage.ptr(), "chunklen");
    if (!shape || !chunklen_obj) return -1;

    if (!PyList_Check(shape) || PyList_GET_SIZE(shape) == 0)
        refuse_meta(sizes_file, "shape " + repr_of(shape) + " is not a list of non-negative integers");
    std::vector<int64_t> dims;
    for (py::ssize_t i = 0; i < PyList_GET_SIZE(shape); ++i) {
        int64_t d = 0;
        if (!json_int(PyList_GET_ITEM(shape, i), d) || d < 0)
            refuse_meta(sizes_file, "shape " + repr_of(shape) + " is not a list of non-negative integers");
        dims.push_back(d);
    }
    int64_t chunklen = 0;
    if (!json_int(chunklen_obj, chunklen) || chunklen < 1)
        refuse_meta(storage_file, "chunklen " + repr_of(chunklen_obj) + " is not a positive integer");

    // Row size: the element size times the trailing dimensions.  An element
    // type bcolz cannot read is left for bcolz to report.
    PyObject* dtype_name = PyDict_GetItemString(storage.ptr(), "dtype");
    if (!dtype_name) return dims[0];
    py::object dtype;
    try {
        dtype = (*np_dtype)(py::handle(dtype_name));
    } catch (py::error_already_set&) {
        return dims[0];
    }
    if (dtype.attr("hasobject").cast<bool>())
        refuse_meta(storage_file, "dtype " + repr_of(dtype_name) + " holds Python objects");
    constexpr int64_t kMaxBytes = std::numeric_limits<int64_t>::max();
    int64_t atom = dtype.attr("itemsize").cast<int64_t>();
    if (atom < 1) refuse_meta(storage_file, "dtype " + repr_of(dtype_name) + " holds no bytes");
    // every store reads numbers; NumPy makes no text of code units beyond the last code point
    if (holds_text(dtype)) refuse_meta(storage_file, "dtype " + repr_of(dtype_name) + " holds text, not numbers");
    for (size_t i = 1; i < dims.size(); ++i) {
        if (dims[i] == 0) refuse_meta(sizes_file, "shape " + repr_of(shape) + " makes rows of no bytes");
        if (atom > INT_MAX / dims[i]) refuse_meta(sizes_file, "shape " + repr_of(shape) + " makes rows too large");
        atom *= dims[i];
    }
    if (chunklen > INT_MAX / atom)
        refuse_meta(storage_file, "chunklen " + std::to_string(chunklen) + " makes chunks too large");
    if (dims[0] > kMaxBytes / atom) refuse_meta(sizes_file, "shape " + repr_of(shape) + " is too large");
    chunks.add(dir, dtype, dims[0], chunklen, atom, sizes_file);
    return dims[0];
}

// The names of the columns bcolz opens in the table whose `__rootdirs__`
// holds `roots`: [str(name) for name in roots["names"]], whatever iterable
// the names are.  Empty when bcolz cannot make the list (it then opens none).
inline std::vector<py::object> column_names(py::handle roots) {
    std::vector<py::object> names;
    PyObject* listed = PyDict_Check(roots.ptr()) ? PyDict_GetItemString(roots.ptr(), "names") : nullptr;
    if (!listed) return names;
    try {
        for (py::handle name : py::iter(py::reinterpret_borrow<py::object>(listed))) names.push_back(py::str(name));
    } catch (py::error_already_set&) {
        names.clear();  // not iterable, or a name str() refuses: bcolz fails alike
    }
    return names;
}

// Refuses the column names of the table whose `__rootdirs__` is `roots_file`
// unless each is a folder of its own inside the table: no separator (which
// would reach below or, absolute, outside it), not "." or ".." (the table or
// its parent), not empty, no NUL, nothing the filesystem's encoding cannot
// encode (a lone surrogate beyond those that stand for undecodable bytes);
// and each once.  All before any column is opened.  A column folder that is
// a symbolic link is followed as the filesystem links it.
inline void check_column_names(const std::vector<py::object>& names, py::handle roots_file) {
    py::set seen;
    for (const py::object& name : names) {
        PyObject* text = name.ptr();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        const bool dots = PyUnicode_CompareWithASCIIString(text, ".") == 0 ||
                          PyUnicode_CompareWithASCIIString(text, "..") == 0;
        if (n == 0 || dots || PyUnicode_FindChar(text, '/', 0, n, 1) != -1 ||
            PyUnicode_FindChar(text, '\0', 0, n, 1) != -1)
            refuse_meta(roots_file, "column name " + repr_of(name) + " is not a folder name inside the table");
        if (!py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(text))) {
            PyErr_Clear();
            refuse_meta(roots_file, "column name " + repr_of(name) + " cannot be encoded as a file name");
        }
        const int found = PySet_Contains(seen.ptr(), text);
        if (found < 0) throw_error();
        if (found) refuse_meta(roots_file, "column name " + repr_of(name) + " is listed twice");
        if (PySet_Add(seen.ptr(), text) < 0) throw_error();
    }
}

// Checks the metadata of the table or array directory `where` before bcolz
// opens it; a table's columns must also be of one length; then the chunk
// files of every array against its metadata.
inline void check_meta(py::handle where) {
    static Lazy join("os.path", "join");
    static Lazy isfile("os.path", "isfile");
    static Lazy fsdecode("os", "fsdecode");
    py::object path = (*fsdecode)(where);
    py::object roots_file = (*join)(path, "__rootdirs__");
    check_regular(roots_file);
    ChunkChecks chunks;
    if (!(*isfile)(roots_file).cast<bool>()) {
        check_array_meta(path, chunks, true);
        chunks.run();
        return;
    }
    check_attrs(path, true);
    const std::vector<py::object> names = column_names(read_json(roots_file));
    check_column_names(names, roots_file);
    int64_t length = -1;
    py::object first;
    for (const py::object& name : names) {
        py::object dir = (*join)(path, name);
        const int64_t n = check_array_meta(dir, chunks, false);
        if (n < 0) break;  // bcolz fails on this column and opens none after it
        if (length >= 0 && n != length) {
            raise(PyExc_ValueError, "bundle table " + repr_of(path) + ": column " + repr_of(name) + " holds " +
                                        std::to_string(n) + " rows, column " + repr_of(first) + " " +
                                        std::to_string(length));
        }
        if (length < 0) {
            length = n;
            first = py::reinterpret_borrow<py::object>(name);
        }
    }
    chunks.run();
}

// bcolz.open(path, "r"): a table or array directory opened read-only, once
// its metadata has been checked.
inline py::object open_table(py::handle path) {
    static Lazy bcolz_open("bcolz", "open");
    static Lazy exists("os.path", "exists");
    if (!(*exists)(path).cast<bool>()) {
        py::object err = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
            py::int_(2), py::str("No such bundle table"), path);
        raise(err);
    }
    check_meta(path);
    try {
        return (*bcolz_open)(path, "r");
    } catch (py::error_already_set& e) {
        raise_naming(e, "cannot open bundle table " + repr_of(path) + ": ");
    }
}

// Refuses the table stored at `path`, once opened, unless it has each column
// named in `needed` (an iterable of text) that its readers read, naming the
// first it lacks; an array has no columns.
inline void require_columns(py::handle path, py::handle needed) {
    static Lazy join("os.path", "join");
    static Lazy isfile("os.path", "isfile");
    static Lazy fsdecode("os", "fsdecode");
    py::object roots_file = (*join)((*fsdecode)(path), "__rootdirs__");
    py::set columns;
    if ((*isfile)(roots_file).cast<bool>())
        for (const py::object& name : column_names(read_json(roots_file))) columns.add(name);
    for (py::handle name : needed) {
        if (!columns.contains(name))
            raise(PyExc_KeyError, "bundle table " + repr_of(path) + " has no column " + repr_of(name));
    }
}

// ---------------------------------------------------------------------------
// Element types of the columns the readers read

// The values a reader was written for: NumPy kind letters and item sizes
// (bit n set: n bytes), in the machine's byte order, one value a row; no
// letters: one value a row of any type, which the reader passes on as stored.
struct Kinds {
    const char* letters;
    uint32_t sizes;
    const char* what;
};

inline constexpr Kinds kIntegers{"iu", (1u << 4) | (1u << 8), "integers of 4 or 8 bytes"};
inline constexpr Kinds kFloats{"f", 1u << 8, "floats of 8 bytes"};
inline constexpr Kinds kAsStored{nullptr, 0, "values"};

// Refuses the column `name` of the table stored at `path` (the array itself
// when `name` is None) unless its rows are single values that `kinds` take:
// `dtype` is its element type and `row_shape` the stored shape's dimensions
// after the first.
inline void check_kind(py::handle path, py::handle name, py::handle dtype, py::tuple row_shape, const Kinds& kinds) {
    const std::string where =
        "bundle table " + repr_of(path) + (name.is_none() ? std::string() : ": column " + repr_of(name));
    py::object base = py::reinterpret_borrow<py::object>(dtype);
    py::object sub = dtype.attr("subdtype");
    if (!sub.is_none()) {  // rows of a sub-array type
        base = sub[py::int_(0)];
        row_shape = py::tuple(row_shape + py::tuple(sub[py::int_(1)]));
    }
    if (py::len(row_shape) != 0)
        raise(PyExc_ValueError, where + " holds rows of shape " + repr_of(row_shape) + ", not one value a row");
    if (!kinds.letters) return;
    const std::string kind = base.attr("kind").cast<std::string>();
    const int64_t size = base.attr("itemsize").cast<int64_t>();
    const bool sized = size > 0 && size < 32 && ((kinds.sizes >> size) & 1u);
    const bool known = kind.size() == 1 && std::strchr(kinds.letters, kind[0]) != nullptr;
    if (!known || !sized || !base.attr("isnative").cast<bool>())
        raise(PyExc_ValueError, where + " holds " + repr_of(base.attr("str")) + ", not " + kinds.what +
                                    " in the machine's byte order");
}

// The dimensions of a shape (any sequence) after the first, as a tuple.
inline py::tuple row_dims(py::handle shape) {
    py::object rest = steal(PySequence_GetSlice(shape.ptr(), 1, PY_SSIZE_T_MAX));
    return py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(rest.ptr())).release());
}

// check_kind of an array as bcolz opened it: a table's column, or an array.
inline void check_array(py::handle path, py::handle name, py::handle array, const Kinds& kinds) {
    check_kind(path, name, array.attr("dtype"), row_dims(array.attr("shape")), kinds);
}

// check_kind of the column `name` of the table stored at `path`, as its
// metadata describes it (checked when the table was opened).
inline void check_stored(py::handle path, py::handle name, const Kinds& kinds) {
    static Lazy join("os.path", "join");
    static Lazy fsdecode("os", "fsdecode");
    static Lazy np_dtype("numpy", "dtype");
    py::object dir = (*join)((*fsdecode)(path), name);
    py::object sizes = read_json((*join)(dir, "meta", "sizes"));
    py::object storage = read_json((*join)(dir, "meta", "storage"));
    check_kind(path, name, (*np_dtype)(storage[py::str("dtype")]), row_dims(sizes[py::str("shape")]), kinds);
}

// The table's `line_map` attribute.
inline py::object line_map(py::handle table, py::handle path) {
    py::object attrs = table.attr("attrs");
    return try_except([&]() -> py::object { return attrs["line_map"]; }, PyExc_KeyError, [&](py::handle) -> py::object {
        raise(PyExc_KeyError, "bundle table " + repr_of(path) + " has no 'line_map' attribute");
    });
}

// The column `name` of a ctable; a missing column names the file.
inline py::object column(py::handle table, const char* name, py::handle path) {
    py::object cols = table.attr("cols");
    return try_except([&]() -> py::object { return cols[name]; }, PyExc_KeyError, [&](py::handle) -> py::object {
        raise(PyExc_KeyError, "bundle table " + repr_of(path) + " has no column '" + name + "'");
    });
}

// body(), a read through bcolz of the table stored at `path`: an error it
// raises (of the Exception family) comes out as one of the same type whose
// message names the file (and then `what`), the original as its __cause__.
template <class Body>
py::object reading(py::handle path, Body&& body, const std::string& what = std::string()) {
    try {
        return py::object(body());  // an item accessor is evaluated here, inside the try
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_naming(e, "bundle table " + repr_of(path) + ": " + what);
    }
}

// obj[:], the whole table, array or column stored at `path` read into memory.
inline py::object read_all(py::handle obj, py::handle path) {
    return reading(path, [&] {
        return py::reinterpret_borrow<py::object>(obj)[py::slice(py::none(), py::none(), py::none())];
    });
}

using zv::unpack_pair;  // `s, e = value`, from fields.hpp

// A read-only view of a one-dimensional array of native-order integers of
// any width.  Values are read as signed 64-bit; unsigned values above its
// range saturate (no date or row number comes near it).
class IntView {
public:
    // Empty (ok() false) when `obj` is not such an array.
    explicit IntView(py::handle obj) {
        if (!py::isinstance<py::array>(obj)) return;
        arr_ = py::reinterpret_borrow<py::array>(obj);
        py::dtype dt = arr_.dtype();
        const char kind = dt.kind();
        const char order = dt.byteorder();
        if (arr_.ndim() != 1 || (kind != 'i' && kind != 'u') || order == '>') return;
        size_ = static_cast<int>(dt.itemsize());
        if (size_ != 1 && size_ != 2 && size_ != 4 && size_ != 8) return;
        unsigned_ = kind == 'u';
        data_ = static_cast<const char*>(arr_.data());
        n_ = arr_.shape(0);
        stride_ = arr_.strides(0);
        ok_ = true;
    }

    bool ok() const { return ok_; }
    py::ssize_t size() const { return n_; }

    int64_t operator[](py::ssize_t i) const {
        const char* p = data_ + i * stride_;
        if (unsigned_) {
            uint64_t v = read_unsigned(p);
            return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                   : static_cast<int64_t>(v);
        }
        return read_signed(p);
    }

    // The value as the array library's cast to unsigned 64-bit gives it
    // (negative values wrap).
    uint64_t as_u64(py::ssize_t i) const {
        const char* p = data_ + i * stride_;
        return unsigned_ ? read_unsigned(p) : static_cast<uint64_t>(read_signed(p));
    }

    // Positions of the first element not below / above `key` in a sorted view.
    py::ssize_t lower_bound(int64_t key) const {
        py::ssize_t lo = 0, hi = n_;
        while (lo < hi) {
            py::ssize_t mid = lo + (hi - lo) / 2;
            if ((*this)[mid] < key) lo = mid + 1; else hi = mid;
        }
        return lo;
    }
    py::ssize_t upper_bound(int64_t key) const {
        py::ssize_t lo = 0, hi = n_;
        while (lo < hi) {
            py::ssize_t mid = lo + (hi - lo) / 2;
            if ((*this)[mid] <= key) lo = mid + 1; else hi = mid;
        }
        return lo;
    }

private:
    template <class T>
    static T load(const char* p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    uint64_t read_unsigned(const char* p) const {
        switch (size_) {
            case 1: return load<uint8_t>(p);
            case 2: return load<uint16_t>(p);
            case 4: return load<uint32_t>(p);
            default: return load<uint64_t>(p);
        }
    }
    int64_t read_signed(const char* p) const {
        switch (size_) {
            case 1: return load<int8_t>(p);
            case 2: return load<int16_t>(p);
            case 4: return load<int32_t>(p);
            default: return load<int64_t>(p);
        }
    }

    py::array arr_;  // keeps the buffer alive
    const char* data_ = nullptr;
    py::ssize_t n_ = 0, stride_ = 0;
    int size_ = 0;
    bool unsigned_ = false, ok_ = false;
};

// A Python int as a saturated signed 64-bit value (for comparing with dates).
inline int64_t saturate(py::handle value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error();
    if (overflow > 0) return std::numeric_limits<int64_t>::max();
    if (overflow < 0) return std::numeric_limits<int64_t>::min();
    return v;
}

// One line_map range holding rows.
struct Range {
    int64_t start, end;
};

// Checks `index`, a table's line_map, against the table's `rows` rows, once,
// when the table is opened: a JSON object whose every entry is a pair of
// integers (booleans are none) [start, end) with 0 <= start <= end <= rows,
// no two ranges sharing a row.  Returns the ranges holding rows, in row order.
inline std::vector<Range> check_line_map(py::handle index, py::ssize_t rows, py::handle path) {
    if (!PyDict_Check(index.ptr()))
        raise(PyExc_ValueError, "bundle table " + repr_of(path) + ": line_map holds " + Py_TYPE(index.ptr())->tp_name +
                                    ", not a JSON object");
    struct Entry {
        Range range;
        PyObject* id;     // borrowed from the dict, which outlives the check
        PyObject* value;
    };
    std::vector<Entry> held;
    PyObject *key, *value;
    py::ssize_t pos = 0;
    auto where = [&](PyObject* id, PyObject* entry) {
        return "bundle table " + repr_of(path) + ": line_map range " + repr_of(entry) + " of " + repr_of(id);
    };
    auto is_int = [](PyObject* v) { return PyLong_Check(v) && !PyBool_Check(v); };
    while (PyDict_Next(index.ptr(), &pos, &key, &value)) {
        const bool pair = (PyList_Check(value) || PyTuple_Check(value)) && PySequence_Fast_GET_SIZE(value) == 2;
        if (!pair || !is_int(PySequence_Fast_GET_ITEM(value, 0)) || !is_int(PySequence_Fast_GET_ITEM(value, 1)))
            raise(PyExc_ValueError, where(key, value) + " is not a pair of integers");
        const int64_t start = saturate(PySequence_Fast_GET_ITEM(value, 0));
        const int64_t end = saturate(PySequence_Fast_GET_ITEM(value, 1));
        if (start > end) raise(PyExc_ValueError, where(key, value) + " ends before it starts");
        if (start < 0 || end > rows)
            raise(PyExc_ValueError, where(key, value) + " lies outside the table's " + std::to_string(rows) + " rows");
        if (start < end) held.push_back({{start, end}, key, value});
    }
    std::sort(held.begin(), held.end(), [](const Entry& a, const Entry& b) { return a.range.start < b.range.start; });
    for (size_t i = 1; i < held.size(); ++i) {
        const Entry& a = held[i - 1];
        const Entry& b = held[i];
        if (b.range.start < a.range.end)
            raise(PyExc_ValueError, where(b.id, b.value) + " overlaps the range " + repr_of(a.value) + " of " +
                                        repr_of(a.id));
    }
    std::vector<Range> ranges;
    ranges.reserve(held.size());
    for (const Entry& e : held) ranges.push_back(e.range);
    return ranges;
}

// year * 10000 + month * 100 + day of a date-like object, as a Python int
// (computed with the interpreter's arithmetic, so any integers work).
inline py::object ymd(py::handle date) {
    py::object year = date.attr(intern("year"));
    py::object month = date.attr(intern("month"));
    py::object day = date.attr(intern("day"));
    return year * py::int_(10000) + month * py::int_(100) + day;
}

// ---------------------------------------------------------------------------
// YYYYMMDD integers to timestamps

// Nanoseconds since the epoch of the midnight of YYYYMMDD; false when the
// value is not a date of eight digits or lies outside the nanosecond range.
inline bool yyyymmdd_to_ns(int64_t v, int64_t& ns) {
    if (v < 10000101 || v > 99991231) return false;
    const int64_t y = v / 10000, m = v / 100 % 100, d = v % 100;
    if (!dates::valid_date(y, m, d)) return false;
    // Midnights within pandas' nanosecond range: 1677-09-22 to 2262-04-11.
    if (v < 16770922 || v > 22620411) return false;
    ns = dates::days_from_civil(y, m, d) * 86400LL * 1000000000LL;
    return true;
}

// A pandas DatetimeIndex of the midnights of `dates`, in their order.  An
// integer array is converted here; other element types go through
// pd.Timestamp(str(d)) one at a time.  `path` names the file in errors.
inline py::object datetime_index(py::handle dates, py::handle path) {
    static Lazy pd("pandas");
    IntView view(dates);
    if (!view.ok()) {
        py::list stamps;
        py::object timestamp = pd.get().attr("Timestamp");
        for (py::handle d : dates) {
            py::object text = py::isinstance<py::str>(d) ? py::reinterpret_borrow<py::object>(d) : py::str(d);
            stamps.append(timestamp(text));
        }
        return pd.get().attr("Index")(stamps);
    }
    const py::ssize_t n = view.size();
    py::array_t<int64_t> ns(n);
    int64_t* out = ns.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!yyyymmdd_to_ns(view[i], out[i])) {
            raise(PyExc_ValueError, "bundle table " + repr_of(path) + ": " + std::to_string(view[i]) +
                                        " at position " + std::to_string(i) + " is not a date YYYYMMDD");
        }
    }
    return pd.get().attr("DatetimeIndex")(ns.attr("view")("M8[ns]"));
}

// The instance's `_index` entry (the (start, end) pair) of `order_book_id`,
// or an empty object for an id the index does not hold; only the missing-key
// error is caught.
inline py::object index_entry(py::handle self, py::handle order_book_id) {
    static py::handle k_index = intern("_index");
    py::object index = self.attr(k_index);
    if (PyDict_CheckExact(index.ptr())) {
        // A plain dict answers a missing id without raising.
        PyObject* entry = PyDict_GetItemWithError(index.ptr(), order_book_id.ptr());
        if (entry) return py::reinterpret_borrow<py::object>(entry);
        if (!PyErr_Occurred()) return py::object();
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
        PyErr_Clear();
        return py::object();
    }
    return try_except([&]() -> py::object { return index[order_book_id]; }, PyExc_KeyError,
                      [](py::handle) { return py::object(); });
}

// The rows of `order_book_id` in a per-instrument table held as the
// instance's `_index` (id -> (start, end)) and `_table`: a view of the
// table, or None for an id the index does not hold.
inline py::object rows_for(py::handle self, py::handle order_book_id) {
    py::object entry = index_entry(self, order_book_id);
    if (!entry) return py::none();
    auto [start, end] = unpack_pair(entry);
    return self.attr("_table")[py::slice(start, end, py::none())];
}

}  // namespace zv::bundle
