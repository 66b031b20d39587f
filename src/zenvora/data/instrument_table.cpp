// zenvora.data.instrument_table: the bundle's instrument list.
//
// "instruments.pk" holds a pickled list of plain records (dicts of text and
// numbers).  It is read with an unpickler that resolves only the few globals
// that rebuild plain values (NumPy scalars, dates, sets, bytes), so a file
// from elsewhere can carry data but never code to run on load.  What those
// constructors build is held to what the file could describe: NumPy scalars
// only of number, text and date dtypes, and no more bytes or elements in
// all than a small multiple of the file's size.
#include "bundle/table.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace py = pybind11;
namespace zb = zv::bundle;

zv::Global pickle;
zv::Global instrument_cls;
zv::Global plain_unpickler;
zv::Global dtype_recipe_cls;
zv::Global plain_dtype;
zv::Global plain_scalar_fn;

struct AllowedGlobal {
    std::string_view module;
    std::string_view name;
};

// Constructors of plain values only (numbers, protocol-2 bytes, the sets
// and byte arrays that protocols below 4 build through their classes, the
// date types); none of them runs code taken from the file.
constexpr AllowedGlobal kAllowedGlobals[] = {
    {"builtins", "complex"},      {"__builtin__", "complex"},    {"_codecs", "encode"},
    {"builtins", "set"},          {"__builtin__", "set"},        {"builtins", "frozenset"},
    {"__builtin__", "frozenset"}, {"builtins", "bytearray"},     {"__builtin__", "bytearray"},
    {"datetime", "date"},         {"datetime", "datetime"},      {"datetime", "time"},
    {"datetime", "timedelta"},    {"datetime", "timezone"},      {"numpy", "dtype"},
    {"numpy.core.multiarray", "scalar"}, {"numpy._core.multiarray", "scalar"},
};

bool allowed(std::string_view module, std::string_view name) {
    for (const AllowedGlobal& g : kAllowedGlobals)
        if (g.module == module && g.name == name) return true;
    return false;
}

[[noreturn]] void refuse(const std::string& what) { zv::raise(pickle.get().attr("UnpicklingError"), what); }

// ---------------------------------------------------------------------------
// What one load may build

// Bytes and elements that the copying constructors may still make during the
// load on this thread: twice the file's size and a little more.  A file
// describes each value it holds in at least as many bytes, but a reference
// to an earlier value costs two, so without the limit a small file could ask
// for a copy of a large value many times, or for `bytearray(3 << 30)`.
thread_local Py_ssize_t* allowance = nullptr;

// A dtype made from a recipe of the file, with what a scalar needs of it.
struct MadeDtype {
    py::object recipe;  // held, so that its address names it while cached
    py::object dtype;
    Py_ssize_t itemsize = 0;
    bool text = false;  // UCS-4 code units, in `big` endian order
    bool big = false;
};

// The dtypes made during the load on this thread, a few of them: the
// scalars of one dtype share one recipe.  Emptied when the load ends, with
// the interpreter lock held; an entry goes when its recipe gets a new state.
constexpr size_t kMadeKept = 16;
thread_local std::vector<MadeDtype> made_dtypes;
thread_local size_t made_next = 0;  // the entry replaced next once all are taken

class Allowance {
public:
    explicit Allowance(Py_ssize_t file_size) : left_(2 * file_size + 65536), outer_(allowance) { allowance = &left_; }
    ~Allowance() {
        allowance = outer_;
        if (!outer_) made_dtypes.clear();
    }
    Allowance(const Allowance&) = delete;
    Allowance& operator=(const Allowance&) = delete;

private:
    Py_ssize_t left_;
    Py_ssize_t* outer_;
};

void charge(Py_ssize_t size, const char* what) {
    if (!allowance) return;  // called after the load, by whoever holds the constructor
    if (size < 0 || size > *allowance) {
        refuse(std::string("refused ") + what + " of " + std::to_string(size) +
               ": more than the file could describe");
    }
    *allowance -= size;
}

// The size `arg` gives what a copying constructor builds from it: its length,
// or the integer itself for an integer size; -1 for neither (the
// constructor then reports the argument).
Py_ssize_t size_of(py::handle arg) {
    if (PyUnicode_Check(arg.ptr()) || PyBytes_Check(arg.ptr()) || PyByteArray_Check(arg.ptr()) ||
        !PyIndex_Check(arg.ptr())) {
        const Py_ssize_t n = PyObject_Length(arg.ptr());
        if (n < 0) PyErr_Clear();
        return n;
    }
    py::object index = zv::steal(PyNumber_Index(arg.ptr()));
    const Py_ssize_t n = PyLong_AsSsize_t(index.ptr());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return PY_SSIZE_T_MAX;
    }
    return n;
}

// A copying constructor (set, frozenset, bytearray, _codecs.encode) behind
// the allowance: the size of its first argument is charged before it runs.
// Captures the constructor and, for the error, the name of what it makes.
py::object bounded_call(const zv::RawCall& c) {
    if (c.nargs > 0) {
        const Py_ssize_t n = size_of(c.args[0]);
        if (n >= 0) charge(n, PyUnicode_AsUTF8(c.capture(1).ptr()));
    }
    return zv::steal(PyObject_Vectorcall(c.capture(0).ptr(), c.args, c.nargs, c.kwnames));
}

py::object bounded(py::object constructor, const std::string& name, const std::string& what) {
    return zv::forwarding_function({name, "zenvora.data.instrument_table"}, {zv::varargs("args"), zv::kwargs("kwargs")},
                                   zv::ForwardingBody({constructor, py::str(what)}, bounded_call));
}

// ---------------------------------------------------------------------------
// NumPy scalars

// What the file's `numpy.dtype(...)` stands for.  The real dtype is made only
// when a scalar is built from it, from the arguments and the state the file
// gave, and is checked then; the file never holds it, so no later state can
// change a dtype that a scalar already uses.
py::object dtype_recipe(const zv::Call& c) {
    if (c.kwargs().size() > 0) refuse("refused numpy.dtype with keyword arguments");
    py::object recipe = (*dtype_recipe_cls)();
    recipe.attr("args") = c.varargs();
    return recipe;
}

py::object recipe_setstate(const zv::Call& c) {
    py::setattr(c[0], "state", c[1]);
    made_dtypes.erase(std::remove_if(made_dtypes.begin(), made_dtypes.end(),
                                     [&](const MadeDtype& m) { return m.recipe.is(c[0]); }),
                      made_dtypes.end());
    return py::none();
}

// Kinds of the dtypes a stored instrument file uses: booleans, integers,
// floats, complex numbers, bytes, text, dates and time spans.
constexpr std::string_view kPlainKinds = "biufcSUMm";

[[noreturn]] void refuse_dtype(py::handle what) {
    refuse("refused NumPy dtype " + zb::repr_of(what) + ": an instrument file holds numbers, text and dates only");
}

// The checked dtype of a recipe.
MadeDtype make_dtype(py::handle recipe) {
    if (!PyObject_TypeCheck(recipe.ptr(), reinterpret_cast<PyTypeObject*>(dtype_recipe_cls.ptr())))
        refuse("refused NumPy scalar over " + zb::repr_of(recipe) + ": its dtype must come from the file");
    static zv::Global numpy_dtype(zv::import("numpy", "dtype"));
    py::object args = py::getattr(recipe, "args", py::tuple());
    if (!PyTuple_Check(args.ptr()) || py::len(args) < 1 || py::len(args) > 3 || !PyUnicode_Check(args[py::int_(0)].ptr()))
        refuse_dtype(args);
    py::object align = py::len(args) > 1 ? args[py::int_(1)] : py::object(py::bool_(false));
    if (!PyBool_Check(align.ptr())) refuse_dtype(args);
    // NumPy takes the fields and sub-array of a state as they come, whatever
    // objects they hold: a state may set only the byte order, sizes, flags
    // and date metadata; what the flags say is checked once it is applied.
    py::object state = py::getattr(recipe, "state", py::none());
    if (!state.is_none()) {
        const Py_ssize_t n = PyTuple_Check(state.ptr()) ? PyTuple_GET_SIZE(state.ptr()) : 0;
        if (n != 8 && n != 9) refuse_dtype(state);
        for (Py_ssize_t i = 2; i < 5; ++i)
            if (PyTuple_GET_ITEM(state.ptr(), i) != Py_None) refuse_dtype(state);
    }
    py::object made;
    try {
        // always a fresh copy: no state reaches a dtype the process shares
        made = (*numpy_dtype)(args[py::int_(0)], align, true);
        if (!state.is_none()) made.attr("__setstate__")(state);
    } catch (py::error_already_set&) {
        refuse_dtype(py::make_tuple(args, state));  // NumPy's own refusal, of a dtype no stored file holds
    }
    const std::string kind = py::str(made.attr("kind"));
    if (zv::truthy(made.attr("hasobject")) || kind.size() != 1 || kPlainKinds.find(kind[0]) == std::string_view::npos ||
        !made.attr("fields").is_none() || !made.attr("subdtype").is_none())
        refuse_dtype(made);
    MadeDtype result;
    result.recipe = py::reinterpret_borrow<py::object>(recipe);
    result.dtype = made;
    result.itemsize = made.attr("itemsize").cast<Py_ssize_t>();
    result.text = kind == "U";
    result.big = py::str(made.attr("str")).cast<std::string>().compare(0, 1, ">") == 0;
    return result;
}

// Text scalars hold UCS-4 code units, which must be code points.
void check_text(const MadeDtype& made, py::handle data) {
    if (!PyBytes_Check(data.ptr())) return;  // NumPy refuses it
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr()));
    const Py_ssize_t n = std::min(made.itemsize, PyBytes_GET_SIZE(data.ptr())) / 4;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const unsigned char* u = bytes + 4 * i;
        uint32_t code = 0;
        for (int k = 0; k < 4; ++k) code = code << 8 | u[made.big ? k : 3 - k];
        if (code > 0x10FFFF) refuse("refused NumPy text scalar: code unit " + std::to_string(code) + " is no code point");
    }
}

// numpy's scalar(dtype, data) over a dtype recipe of the file.
py::object plain_scalar(const zv::RawCall& c) {
    static zv::Global numpy_scalar(zv::import("numpy._core.multiarray", "scalar"));
    if (c.nargs != 2 || c.kwnames) refuse("refused NumPy scalar: it takes a dtype and its bytes");
    const MadeDtype* made = nullptr;
    for (const MadeDtype& m : made_dtypes)
        if (m.recipe.ptr() == c.args[0]) made = &m;
    MadeDtype made_here;
    if (!made) {
        made_here = make_dtype(c.args[0]);
        made = &made_here;
        if (allowance && made_dtypes.size() < kMadeKept) {
            made_dtypes.push_back(made_here);
        } else if (allowance) {
            made_dtypes[made_next++ % kMadeKept] = made_here;
        }
    }
    charge(made->itemsize, "NumPy scalar");
    if (made->text) check_text(*made, c.args[1]);
    py::object dtype = made->dtype;  // held over the call, whatever it does to the cache
    PyObject* args[] = {dtype.ptr(), c.args[1]};
    return zv::steal(PyObject_Vectorcall(numpy_scalar.ptr(), args, 2, nullptr));
}

// find_class: only the globals of plain values are resolved; the copying
// constructors and NumPy's come back behind their checks.
py::object find_plain_class(const zv::Call& c) {
    const std::string module = py::str(c[1]), name = py::str(c[2]);
    if (!allowed(module, name))
        refuse("refused global " + module + "." + name + ": an instrument file holds plain data only");
    if (module == "numpy") return *plain_dtype;
    if (name == "scalar") return *plain_scalar_fn;
    py::object found = pickle.get().attr("Unpickler").attr("find_class")(c[0], c[1], c[2]);
    if (name == "set" || name == "frozenset" || name == "bytearray") return bounded(found, name, name);
    if (name == "encode") return bounded(found, name, "encoded bytes");
    return found;
}

// ---------------------------------------------------------------------------
// Reading the file

// Memo slots of the file: every one it stores to must be at most one past
// those stored before.  The unpickler grows its memo to twice a slot's index,
// so one stray index of 2**31 asks for gigabytes; no pickler writes one.
// Opcodes are walked up to the end of the first object; anything the walk
// does not know is left to the unpickler to report.
void check_memo(const char* data, size_t size, const std::string& file) {
    size_t pos = 0, stored = 0;
    auto line_end = [&](size_t from) {
        const void* nl = from < size ? std::memchr(data + from, '\n', size - from) : nullptr;
        return nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) : std::string::npos;
    };
    auto little = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
        return v;
    };
    auto slot = [&](uint64_t index, size_t at) {
        if (index > stored) {
            const std::string slot_text = index == UINT64_MAX ? "out of range" : std::to_string(index);
            refuse("cannot read instruments from " + file + ": memo slot " + slot_text + " at byte " +
                   std::to_string(at) + " follows only " + std::to_string(stored) + " stored values");
        }
        ++stored;
    };
    while (pos < size) {
        const size_t at = pos;
        const unsigned char op = static_cast<unsigned char>(data[pos++]);
        size_t fixed = 0, counted = 0;  // an argument of fixed width, or the width of a length before the data
        switch (op) {
            case '.': return;  // STOP
            case 'K': case 'q': case 'h': case 0x80: case 0x82: fixed = 1; break;
            case 'M': case 0x83: fixed = 2; break;
            case 'J': case 'r': case 'j': case 0x84: fixed = 4; break;
            case 'G': case 0x95: fixed = 8; break;
            case 'U': case 'C': case 0x8a: case 0x8c: counted = 1; break;
            case 'T': case 'X': case 'B': case 0x8b: counted = 4; break;
            case 0x8d: case 0x8e: case 0x96: counted = 8; break;
            case 'I': case 'L': case 'F': case 'S': case 'V': case 'P': case 'g': case 'p': case 'c': case 'i': {
                size_t end = line_end(pos);
                if (end == std::string::npos) return;
                if (op == 'p') {  // PUT: the slot in decimal digits, as picklers write it
                    uint64_t index = end > pos ? 0 : UINT64_MAX;
                    for (size_t i = pos; i < end; ++i) {
                        const char d = data[i];
                        if (d < '0' || d > '9' || index > (UINT64_MAX - 9) / 10) {
                            index = UINT64_MAX;
                            break;
                        }
                        index = index * 10 + static_cast<unsigned>(d - '0');
                    }
                    slot(index, at);
                }
                if (op == 'c' || op == 'i') {  // module and name, two lines
                    end = line_end(end + 1);
                    if (end == std::string::npos) return;
                }
                pos = end + 1;
                continue;
            }
            case 0x94: ++stored; continue;  // MEMOIZE
            case '(': case '0': case '1': case '2': case 'N': case 'R': case 'a': case 'b': case 'd': case '}':
            case 'e': case 'l': case ']': case 'o': case 's': case 't': case ')': case 'u': case 'Q': case 0x81:
            case 0x85: case 0x86: case 0x87: case 0x88: case 0x89: case 0x8f: case 0x90: case 0x91: case 0x92:
            case 0x93: case 0x97: case 0x98:
                continue;
            default: return;
        }
        if (fixed) {
            if (size - pos < fixed) return;
            if (op == 'q' || op == 'r') slot(little(pos, static_cast<int>(fixed)), at);
            pos += fixed;
        } else {
            if (size - pos < counted) return;
            const uint64_t length = little(pos, static_cast<int>(counted));
            pos += counted;
            if (length > size - pos) return;  // past the end (or negative): the unpickler says so
            pos += static_cast<size_t>(length);
        }
    }
}

// The whole of the regular file at `path`, read without the interpreter
// lock.  A FIFO or device is refused after a non-blocking open, so that no
// file of the bundle can make the read wait forever.
py::bytes read_whole(py::handle path) {
    static zv::Global fspath(zv::import("os", "fspath"));
    py::object name = (*fspath)(path);
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(name.ptr(), &encoded)) zv::throw_error();
    py::object fs = zv::steal(encoded);
    std::string content;
    int err = 0;
    bool regular = true;
    {
        py::gil_scoped_release unlocked;
        const int fd = ::open(PyBytes_AS_STRING(encoded), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        struct stat st;
        if (fd < 0) {
            err = errno;
        } else {
            if (::fstat(fd, &st) != 0) {
                err = errno;
            } else if (S_ISDIR(st.st_mode)) {
                err = EISDIR;
            } else if (!S_ISREG(st.st_mode)) {
                regular = false;
            } else {
                if (st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
                char chunk[65536];
                for (;;) {
                    const ssize_t n = ::read(fd, chunk, sizeof chunk);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) err = errno;
                    if (n <= 0) break;
                    content.append(chunk, static_cast<size_t>(n));
                }
            }
            ::close(fd);
        }
    }
    if (err) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        zv::throw_error();
    }
    if (!regular) zv::raise(PyExc_OSError, "instrument file " + zb::repr_of(name) + " is not a regular file");
    return py::bytes(content);
}

// The first object of the file at `path`.  The path must be a path: an
// integer would be taken as a file descriptor of the process.
py::object load_plain(py::handle path) {
    static zv::Global bytes_io(zv::import("io", "BytesIO"));
    static zv::Global buffered(zv::import("io", "BufferedReader"));
    py::bytes content = read_whole(path);
    const char* data = PyBytes_AS_STRING(content.ptr());
    const Py_ssize_t size = PyBytes_GET_SIZE(content.ptr());
    check_memo(data, static_cast<size_t>(size), zb::repr_of(path));
    try {
        Allowance limit(size);
        // buffered: the unpickler reads ahead only from a stream that can peek
        return (*plain_unpickler)((*buffered)((*bytes_io)(content))).attr("load")();
    } catch (py::error_already_set& e) {
        zb::raise_naming(e, "cannot read instruments from " + zb::repr_of(path) + ": ");
    }
}

// InstrumentTable(f): every record of the file as an Instrument, in order.
py::object init(const zv::Call& c) {
    py::handle self = c[0];
    py::object records = load_plain(c[1]);
    py::list instruments;
    for (py::handle record : records) instruments.append((*instrument_cls)(record));
    py::setattr(self, "_instruments", instruments);
    return py::none();
}

py::object get_all_instruments(const zv::Call& c) { return c[0].attr("_instruments"); }

}  // namespace

PYBIND11_MODULE(instrument_table, m) {
    zv::init();
    pickle = zv::import("pickle");
    m.attr("pickle") = *pickle;
    instrument_cls = zv::import("zenvora.model.instrument", "Instrument");
    m.attr("Instrument") = *instrument_cls;

    zv::ClassBuilder unpickler(m, "_PlainUnpickler", py::make_tuple(pickle.get().attr("Unpickler")));
    unpickler.doc("An unpickler of plain data: containers, text, numbers, dates, booleans and None.")
        .def("find_class", {zv::arg("self"), zv::arg("module"), zv::arg("name")}, find_plain_class);
    plain_unpickler = unpickler.build();

    zv::ClassBuilder recipe(m, "_DtypeRecipe");
    recipe.doc("A NumPy dtype as an instrument file describes it, made and checked when a scalar needs it.")
        .def("__setstate__", {zv::arg("self"), zv::arg("state")}, recipe_setstate);
    dtype_recipe_cls = recipe.build();
    plain_dtype = zv::function({"dtype", "zenvora.data.instrument_table"}, {zv::varargs("args"), zv::kwargs("kwargs")},
                               dtype_recipe);
    plain_scalar_fn = zv::forwarding_function({"scalar", "zenvora.data.instrument_table"},
                                              {zv::varargs("args"), zv::kwargs("kwargs")}, plain_scalar);

    zv::ClassBuilder cls(m, "InstrumentTable");
    cls.def("__init__", {zv::arg("self"), zv::arg("f")}, init)
        .def("get_all_instruments", {zv::arg("self")}, get_all_instruments);
    cls.build();
}
