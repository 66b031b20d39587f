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
//   * Numbers, whole, check_whole    a typed read-only view of a 1-d array of
//                                    numbers of any size and byte order; floats
//                                    read into integers as NumPy converts them,
//                                    one that no 64-bit integer holds refused
//   * ymd                            year * 10000 + month * 100 + day of a date
//   * datetime_index                 YYYYMMDD integers to a pandas DatetimeIndex
//   * index_entry, rows_for          per-instrument look-ups through `line_map`
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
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

// What a reader takes of a column, one value a row: elements of the NumPy
// kinds in `letters`, of any size and either byte order; no letters: any
// type, which the reader passes on as stored.  `framed`: a datetime or time
// span only in a unit that pandas holds every value of (a frame or series
// made of the column would fail on others).
struct Kinds {
    const char* letters;
    const char* what;
    bool framed;
};

inline constexpr Kinds kNumbers{"iuf", "numbers (integers or floats)", false};
inline constexpr Kinds kAsStored{nullptr, "values", false};
inline constexpr Kinds kFramed{nullptr, "values", true};

// Whether `text`, a dtype's str such as '<M8[ns]', names a datetime or time
// span of one second, millisecond, microsecond or nanosecond.
inline bool pandas_unit(const std::string& text) {
    const size_t open = text.find('[');
    if (open == std::string::npos || text.back() != ']') return false;
    const std::string unit = text.substr(open + 1, text.size() - open - 2);
    return unit == "s" || unit == "ms" || unit == "us" || unit == "ns";
}

// "bundle table 'path'" and ": column 'name'" unless `name` is None.
inline std::string column_where(py::handle path, py::handle name) {
    return "bundle table " + repr_of(path) + (name.is_none() ? std::string() : ": column " + repr_of(name));
}

// Refuses the column `name` of the table stored at `path` (the array itself
// when `name` is None) unless its rows are single values that `kinds` take:
// `dtype` is its element type and `row_shape` the stored shape's dimensions
// after the first.
inline void check_kind(py::handle path, py::handle name, py::handle dtype, py::tuple row_shape, const Kinds& kinds) {
    const std::string where = column_where(path, name);
    py::object base = py::reinterpret_borrow<py::object>(dtype);
    py::object sub = dtype.attr("subdtype");
    if (!sub.is_none()) {  // rows of a sub-array type
        base = sub[py::int_(0)];
        row_shape = py::tuple(row_shape + py::tuple(sub[py::int_(1)]));
    }
    if (py::len(row_shape) != 0)
        raise(PyExc_ValueError, where + " holds rows of shape " + repr_of(row_shape) + ", not one value a row");
    const std::string kind = base.attr("kind").cast<std::string>();
    if (kinds.letters) {
        if (kind.size() != 1 || !std::strchr(kinds.letters, kind[0]))
            raise(PyExc_ValueError, where + " holds " + repr_of(base.attr("str")) + ", not " + kinds.what);
        return;
    }
    if (kinds.framed && (kind == "M" || kind == "m") && !pandas_unit(base.attr("str").cast<std::string>()))
        raise(PyExc_ValueError, where + " holds " + repr_of(base.attr("str")) +
                                    ": datetimes and time spans are served in s, ms, us or ns only");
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

// ---------------------------------------------------------------------------
// Numbers of a column as stored

// IEEE half precision to single, exactly.
inline float half_to_float(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu, bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);  // infinity, NaN
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {  // subnormal: normalised
        exponent = 113;
        while (!(mantissa & 0x400u)) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

struct Half {
    uint16_t bits;
};

inline uint8_t byteswap(uint8_t v) { return v; }
inline uint16_t byteswap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t byteswap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t byteswap(uint64_t v) { return __builtin_bswap64(v); }

// The elements of a column of stored type T (Half for float16), in the
// other byte order when Swapped; values come as T (float for Half).
template <class T, bool Swapped>
struct Elements {
    using Bits = std::conditional_t<sizeof(T) == 1, uint8_t,
                 std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    using Value = std::conditional_t<std::is_same_v<T, Half>, float, T>;

    const char* data;
    py::ssize_t stride, count;

    py::ssize_t size() const { return count; }
    Value operator[](py::ssize_t i) const {
        Bits bits;
        std::memcpy(&bits, data + i * stride, sizeof bits);
        if constexpr (Swapped) bits = byteswap(bits);
        if constexpr (std::is_same_v<T, Half>) {
            return half_to_float(bits);
        } else {
            T v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
    }
};

// A read-only view of a one-dimensional NumPy array of numbers: integers of
// 1, 2, 4 or 8 bytes or floats of 2, 4 or 8 bytes, in either byte order.
// visit(f) calls f with the elements read as their own C++ type, so a loop
// over them is typed once, not per element.
class Numbers {
public:
    // Empty (ok() false) when `obj` is not such an array.
    explicit Numbers(py::handle obj) {
        if (!py::isinstance<py::array>(obj)) return;
        arr_ = py::reinterpret_borrow<py::array>(obj);
        if (arr_.ndim() != 1) return;
        py::dtype dt = arr_.dtype();
        const char kind = dt.kind();
        const char order = dt.byteorder();
        const py::ssize_t size = dt.itemsize();
        swapped_ = order == (PY_LITTLE_ENDIAN ? '>' : '<');
        if (kind == 'i' || kind == 'u') {
            if (size != 1 && size != 2 && size != 4 && size != 8) return;
        } else if (kind == 'f') {
            if (size != 2 && size != 4 && size != 8) return;
        } else {
            return;
        }
        kind_ = kind;
        size_ = static_cast<int>(size);
        data_ = static_cast<const char*>(arr_.data());
        n_ = arr_.shape(0);
        stride_ = arr_.strides(0);
    }

    bool ok() const { return kind_ != 0; }
    bool floats() const { return kind_ == 'f'; }
    py::ssize_t size() const { return n_; }

private:
    // f with the elements of stored type T.
    template <class T, class F>
    decltype(auto) with(F& f) const {
        if (swapped_) return f(Elements<T, true>{data_, stride_, n_});
        return f(Elements<T, false>{data_, stride_, n_});
    }

public:
    // f(values): `values[i]` the element i as its own C++ type (float for
    // float16), `values.size()` their count.
    template <class F>
    decltype(auto) visit(F&& f) const {
        switch (kind_) {
            case 'i':
                switch (size_) {
                    case 1: return with<int8_t>(f);
                    case 2: return with<int16_t>(f);
                    case 4: return with<int32_t>(f);
                    default: return with<int64_t>(f);
                }
            case 'u':
                switch (size_) {
                    case 1: return with<uint8_t>(f);
                    case 2: return with<uint16_t>(f);
                    case 4: return with<uint32_t>(f);
                    default: return with<uint64_t>(f);
                }
            default:
                switch (size_) {
                    case 2: return with<Half>(f);
                    case 4: return with<float>(f);
                    default: return with<double>(f);
                }
        }
    }

    // Positions of the first element not below / above `key` in an
    // ascending view, each value compared exactly (NaN sorts last).
    py::ssize_t lower_bound(int64_t key) const { return bound(key, false); }
    py::ssize_t upper_bound(int64_t key) const { return bound(key, true); }

    // Whether the element at `i` equals `key`, exactly.
    bool equals(py::ssize_t i, int64_t key) const {
        return visit([&](const auto& values) { return order(values[i], key) == 0; });
    }

private:
    py::ssize_t bound(int64_t key, bool right) const {
        return visit([&](const auto& values) {
            py::ssize_t lo = 0, hi = values.size();
            while (lo < hi) {
                const py::ssize_t mid = lo + (hi - lo) / 2;
                const int o = order(values[mid], key);
                if (o < 0 || (right && o == 0)) lo = mid + 1; else hi = mid;
            }
            return lo;
        });
    }

    template <class T>
    static int order(T v, int64_t key) {
        if constexpr (std::is_integral_v<T>) {
            if constexpr (std::is_signed_v<T>) {
                return v < key ? -1 : v > key ? 1 : 0;
            } else {
                if (key < 0) return 1;
                const auto k = static_cast<uint64_t>(key);
                return v < k ? -1 : v > k ? 1 : 0;
            }
        } else {
            const double d = v;
            if (std::isnan(d)) return 1;
            if (d < -0x1p63) return -1;
            if (d >= 0x1p63) return 1;
            const double whole = std::trunc(d);
            const auto i = static_cast<int64_t>(whole);
            if (i != key) return i < key ? -1 : 1;
            return d > whole ? 1 : d < whole ? -1 : 0;
        }
    }

    py::array arr_;  // keeps the buffer alive
    const char* data_ = nullptr;
    py::ssize_t n_ = 0, stride_ = 0;
    int size_ = 0;
    char kind_ = 0;
    bool swapped_ = false;
};

// A value of the 64-bit integers (signed or unsigned): its bits in two's
// complement and its sign.
struct Whole {
    uint64_t bits = 0;
    bool negative = false;

    // As signed 64 bits; unsigned values above that range saturate.
    int64_t saturated() const {
        if (negative) return static_cast<int64_t>(bits);
        return bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                 : static_cast<int64_t>(bits);
    }
};

// The integer `v` is read as, as NumPy converts it, as `out`: any integer;
// a float with its fraction cut off, when finite and within -2**63 .. 2**64
// (false otherwise: NumPy turns NaN, infinities and larger floats into
// arbitrary integers).
template <class T>
bool whole(T v, Whole& out) {
    if constexpr (std::is_integral_v<T>) {
        out = Whole{static_cast<uint64_t>(v), v < 0};
        return true;
    } else {
        const double d = std::trunc(static_cast<double>(v));
        if (!(d >= -0x1p63 && d < 0x1p64)) return false;
        if (d < 0x1p63) {
            const auto i = static_cast<int64_t>(d);
            out = Whole{static_cast<uint64_t>(i), i < 0};
        } else {
            out = Whole{static_cast<uint64_t>(d), false};
        }
        return true;
    }
}

// A stored value as its text in errors: Python's repr of it.
template <class T>
std::string value_text(T v) {
    if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
    } else {
        return repr_of(py::float_(static_cast<double>(v)));
    }
}

// Refuses a float read into an integer field that no 64-bit integer holds
// (see whole), naming the file, the column and the row.
template <class T>
[[noreturn]] void refuse_not_whole(py::handle path, py::handle name, T v, int64_t row) {
    raise(PyExc_ValueError, column_where(path, name) + " holds " + value_text(v) + " at row " + std::to_string(row) +
                                ", which no 64-bit integer holds");
}

// Refuses the numbers `values` of the column `name` of the table at `path`
// (rows from `first_row` on) unless a 64-bit integer holds each (see whole):
// a float column read into integers.  Integers pass at once.
inline void check_whole(py::handle path, py::handle name, const Numbers& values, int64_t first_row = 0) {
    if (!values.floats()) return;
    values.visit([&](const auto& v) {
        Whole w;
        for (py::ssize_t i = 0; i < v.size(); ++i)
            if (!whole(v[i], w)) refuse_not_whole(path, name, v[i], first_row + i);
    });
}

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
// array of numbers (Numbers) is converted here, a float as `whole` reads
// it; other element types go through pd.Timestamp(str(d)) one at
// a time.  `path` and `name` (None for an array) name the file and column
// in errors.
inline py::object datetime_index(py::handle dates, py::handle path, py::handle name = py::none()) {
    static Lazy pd("pandas");
    Numbers view(dates);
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
    view.visit([&](const auto& values) {
        for (py::ssize_t i = 0; i < n; ++i) {
            Whole day;
            if (!whole(values[i], day) || !yyyymmdd_to_ns(day.saturated(), out[i])) {
                raise(PyExc_ValueError, column_where(path, name) + ": " + value_text(values[i]) + " at position " +
                                            std::to_string(i) + " is not a date YYYYMMDD");
            }
        }
    });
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
