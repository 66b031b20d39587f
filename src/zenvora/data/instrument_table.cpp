// zenvora.data.instrument_table: the bundle's instrument list.
//
// "instruments.pk" holds a pickled list of plain records (dicts of text and
// numbers).  It is read with an unpickler that resolves only the few globals
// that rebuild plain values (NumPy scalars, dates, sets, bytes), so a file
// from elsewhere can carry data but never code to run on load.  What those
// constructors build is held to what the file could describe: NumPy scalars
// only of number, text and date dtypes in a state such a dtype has, bytes
// only through latin-1, dates and times only of real days and times of day,
// and no more bytes or elements in all than a small multiple of the file's
// size.  The file's opcodes are walked first, as the unpickler reads them,
// so that nothing it builds nests too deep to hash, fills a dict or set with
// keys of one hash, or sets attributes of a global; a file the walk cannot
// follow to its end is refused.  What the load made must be data only (no
// class, constructor or dtype as a value), and a record's id and symbol, the
// keys of the instrument maps, must be text.  Every refusal names the file.
#include "bundle/table.hpp"
#include "state/date_state.hpp"
#include "state/dtype_state.hpp"

#include <datetime.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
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

// A value whose hash the file cannot steer into collisions: text and bytes
// (hashed with the process's secret), an integer of 64 bits (at most a few
// share a hash), a boolean or None.  Keys and set elements must be one.
bool hashes_safely(PyObject* o) {
    if (PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || o == Py_None || PyBool_Check(o)) return true;
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) zv::throw_error();
    return overflow == 0;
}

// The codec names that pickles of bytes (`_codecs.encode(text, "latin1")`)
// and of byte arrays (`bytearray(text, "latin-1")`) give below protocol 3.
bool is_latin1(PyObject* codec) {
    if (!PyUnicode_CheckExact(codec)) return false;
    return PyUnicode_CompareWithASCIIString(codec, "latin1") == 0 ||
           PyUnicode_CompareWithASCIIString(codec, "latin-1") == 0;
}

enum class Copying { set, bytearray, encode };

// Refuses the arguments of a copying constructor that no pickle of plain
// data gives it: a codec other than latin-1 (some take time quadratic in
// their input), or set elements whose hashes could collide.
void check_copying(Copying which, const zv::RawCall& c) {
    const size_t most = which == Copying::set ? 1 : 2;
    if (c.kwnames || c.nargs > most || (which == Copying::encode && c.nargs == 0))
        refuse("refused arguments of a set, byte array or bytes: an instrument file gives none such");
    if (which != Copying::set) {
        if (c.nargs == 2 && !is_latin1(c.args[1]))
            refuse("refused codec " + zb::repr_of(c.args[1]) + ": an instrument file encodes with latin-1 only");
        return;
    }
    if (c.nargs == 0) return;
    PyObject* items = c.args[0];
    if (PyList_CheckExact(items) || PyTuple_CheckExact(items)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(items, i);
            if (!hashes_safely(item))
                refuse("refused set element of type " + std::string(Py_TYPE(item)->tp_name) +
                       ": set elements are text, bytes, 64-bit integers, booleans or None");
        }
        return;
    }
    // text, bytes and the containers the file built hold such values already
    if (!PyUnicode_CheckExact(items) && !PyBytes_CheckExact(items) && !PyByteArray_CheckExact(items) &&
        !PyDict_CheckExact(items) && !PyAnySet_CheckExact(items))
        refuse("refused set of a " + std::string(Py_TYPE(items)->tp_name) + ": an instrument file gives none such");
}

// A copying constructor (set, frozenset, bytearray, _codecs.encode) behind
// its checks and the allowance: the size of its first argument is charged
// before it runs.  Captures the constructor and, for the error, the name of
// what it makes.
py::object bounded(py::object constructor, Copying which, const std::string& name, const std::string& what) {
    return zv::forwarding_function(
        {name, "zenvora.data.instrument_table"}, {zv::varargs("args"), zv::kwargs("kwargs")},
        zv::ForwardingBody({constructor, py::str(what)}, [which](const zv::RawCall& c) {
            check_copying(which, c);
            if (c.nargs > 0) {
                const Py_ssize_t n = size_of(c.args[0]);
                if (n >= 0) charge(n, PyUnicode_AsUTF8(c.capture(1).ptr()));
            }
            return zv::steal(PyObject_Vectorcall(c.capture(0).ptr(), c.args, c.nargs, c.kwnames));
        }));
}

// ---------------------------------------------------------------------------
// Dates and times

// Refuses a pickled state (bytes, or text of latin-1 code points) of a
// date, datetime or time that is no real day and time of day.  Any other
// argument is left to the constructor.
void check_date_state(date_state::Type type, PyObject* state) {
    const auto size = static_cast<Py_ssize_t>(date_state::state_size(type));
    py::object encoded;
    if (PyUnicode_Check(state)) {
        if (PyUnicode_GET_LENGTH(state) != size) return;
        PyObject* latin1 = PyUnicode_AsLatin1String(state);
        if (!latin1) {
            PyErr_Clear();  // the constructor refuses it
            return;
        }
        encoded = zv::steal(latin1);
        state = latin1;
    }
    if (!PyBytes_Check(state) || PyBytes_GET_SIZE(state) != size) return;
    std::string text;
    if (!date_state::real(type, reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(state)), text))
        refuse(std::string("refused ") + date_state::name_of(type) + " " + text + ": out of range");
}

// The date type `cls` behind the check of its pickled state: its constructor
// takes the fields from the state's bytes as they stand.  Captures the class.
py::object checked_date(py::object cls, date_state::Type type, const std::string& name) {
    return zv::forwarding_function(
        {name, "zenvora.data.instrument_table"}, {zv::varargs("args"), zv::kwargs("kwargs")},
        zv::ForwardingBody({cls}, [type](const zv::RawCall& c) {
            if (c.nargs > 0) check_date_state(type, c.args[0]);
            return zv::steal(PyObject_Vectorcall(c.capture(0).ptr(), c.args, c.nargs, c.kwnames));
        }));
}

// ---------------------------------------------------------------------------
// NumPy scalars

// Kinds of the dtypes a stored instrument file uses: booleans, integers,
// floats, complex numbers, bytes, text, dates and time spans.
constexpr std::string_view kPlainKinds = "biufcSUMm";

[[noreturn]] void refuse_dtype(py::handle what) {
    refuse("refused NumPy dtype " + zb::repr_of(what) + ": an instrument file holds numbers, text and dates only");
}

// A fresh dtype of the arguments a file gives `numpy.dtype`: a code and, as
// NumPy's pickles give them, whether to align and to copy.  Arguments of
// another form, or that NumPy refuses, are refused.  Always a fresh copy: no
// state reaches a dtype the process shares.
py::object fresh_dtype(py::handle args) {
    static zv::Lazy numpy_dtype("numpy", "dtype");
    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (n < 1 || n > 3 || !PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 0))) refuse_dtype(args);
    py::handle align = n > 1 ? PyTuple_GET_ITEM(args.ptr(), 1) : Py_False;
    if (!PyBool_Check(align.ptr())) refuse_dtype(args);
    try {
        return (*numpy_dtype)(py::handle(PyTuple_GET_ITEM(args.ptr(), 0)), align, true);
    } catch (py::error_already_set&) {
        refuse_dtype(args);  // NumPy's own refusal, of a dtype no stored file holds
    }
}

// The placeholder for the file's `numpy.dtype(...)`, its arguments checked.
// The real dtype is made only when a scalar is built from it, from the
// arguments and the state the file gave, and is checked then; the file never
// holds it, so no later state can change a dtype that a scalar already uses.
py::object dtype_recipe(const zv::Call& c) {
    if (c.kwargs().size() > 0) refuse("refused numpy.dtype with keyword arguments");
    fresh_dtype(c.varargs());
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

// The checked dtype of a recipe.
MadeDtype make_dtype(py::handle recipe) {
    if (!PyObject_TypeCheck(recipe.ptr(), reinterpret_cast<PyTypeObject*>(dtype_recipe_cls.ptr())))
        refuse("refused NumPy scalar over " + zb::repr_of(recipe) + ": its dtype must come from the file");
    py::object args = py::getattr(recipe, "args", py::tuple());
    if (!PyTuple_Check(args.ptr())) refuse_dtype(args);
    // NumPy takes a state as it comes: only the states a fresh dtype of the
    // code could have are given to it (no fields, no flags it lacks, text of
    // whole code units).
    py::object state = py::getattr(recipe, "state", py::none());
    py::object made = fresh_dtype(args);
    if (!state.is_none()) {
        if (!dtype_state::fresh_like(made, state))
            refuse("refused NumPy dtype state " + zb::repr_of(state) + " of " + zb::repr_of(args) +
                   ": a dtype of that kind has no such flags, sizes or fields");
        try {
            made.attr("__setstate__")(state);
        } catch (py::error_already_set&) {
            refuse_dtype(py::make_tuple(args, state));
        }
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
    static zv::Lazy numpy_scalar("numpy._core.multiarray", "scalar");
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

// A global's module or name as UTF-8; quoted and escaped when it is no text
// of code points (a lone surrogate), so that it names none of the allowed.
std::string global_part(py::handle text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return zb::repr_of(text);
    }
    return std::string(utf8, static_cast<size_t>(size));
}

// find_class: only the globals of plain values are resolved; the copying
// constructors and NumPy's come back behind their checks.
py::object find_plain_class(const zv::Call& c) {
    const std::string module = global_part(c[1]), name = global_part(c[2]);
    if (!allowed(module, name))
        refuse("refused global " + module + "." + name + ": an instrument file holds plain data only");
    if (module == "numpy") return *plain_dtype;
    if (name == "scalar") return *plain_scalar_fn;
    py::object found = pickle.get().attr("Unpickler").attr("find_class")(c[0], c[1], c[2]);
    if (name == "set" || name == "frozenset") return bounded(found, Copying::set, name, name);
    if (name == "bytearray") return bounded(found, Copying::bytearray, name, name);
    if (name == "encode") return bounded(found, Copying::encode, name, "encoded bytes");
    if (module == "datetime") {
        if (name == "date") return checked_date(found, date_state::Type::date, name);
        if (name == "datetime") return checked_date(found, date_state::Type::datetime, name);
        if (name == "time") return checked_date(found, date_state::Type::time, name);
    }
    return found;
}

// ---------------------------------------------------------------------------
// Reading the file

// The file's opcodes, walked before the unpickler runs them.  The walk
// keeps what it needs of the unpickler's stack, marks and memo, op by op as
// the interpreter's unpickler runs them, up to the end of the first object.
// A file it cannot follow to that object's STOP is refused, whatever the
// unpickler would make of it.
//
// It reads the bytes the unpickler reads.  The unpickler takes a frame
// longer than its stream's read-ahead as a buffer of its own, and an op
// whose argument runs past the end of such a buffer takes the argument
// from after the frame, dropping the bytes left in it; so does a frame that
// begins before the end of the one it is in.  Here, as in the interpreter's
// own Python unpickler, an op may not cross the end of its frame and a new
// frame begins only where the last one ends; in such a file the unpickler
// reads the bytes in file order, as the walk does.
//
// It refuses:
//   * an op that crosses the end of its frame, a frame that begins inside
//     another, a frame longer than the rest of the file;
//   * a memo slot more than one past those stored before: the unpickler
//     grows its memo to twice a slot's index, so one stray index of 2**31
//     asks for gigabytes; no pickler writes one;
//   * tuples nested deeper than kMaxNesting: hashing a tuple recurses
//     without the interpreter's depth check, and a million levels overflow
//     the stack;
//   * a dict key or set element that is not text, bytes, a 64-bit integer,
//     a boolean or None: the hashes of larger integers, floats and tuples
//     can be made to collide, and a dict of colliding keys fills in
//     quadratic time;
//   * state (BUILD) given to a global: it would set attributes of a class,
//     or of the table's own constructors for every later load.
class OpcodeWalk {
public:
    static constexpr uint32_t kMaxNesting = 100;

    OpcodeWalk(const char* data, size_t size, std::string file) : data_(data), size_(size), file_(std::move(file)) {}

    void run() {
        size_t pos = 0;
        for (;;) {
            if (framed_ && pos == end_) {  // the frame is used up: on in the file
                framed_ = false;
                end_ = size_;
            }
            if (pos == end_) zv::raise(PyExc_EOFError, "cannot read instruments from " + file_ + ": Ran out of input");
            at_ = pos;
            const unsigned char op = static_cast<unsigned char>(data_[pos++]);
            if (op == '.') return;  // STOP
            if (!step(op, pos)) refuse_op(op);
        }
    }

private:
    enum class Kind : uint8_t {
        hashable,  // text, bytes, a 64-bit integer, a boolean or None
        tuple,
        global,    // a class or function the file names
        encode,    // _codecs.encode, whose results are bytes
        other,
        absent,    // a memo slot not stored to
    };
    struct Value {
        Kind kind;
        uint32_t depth;  // of nested tuples
    };
    static constexpr Value kHashable{Kind::hashable, 0}, kOther{Kind::other, 0}, kGlobal{Kind::global, 0},
                           kEncode{Kind::encode, 0};

    const char* data_;
    size_t size_;
    std::string file_;
    size_t at_ = 0;           // the op being walked
    size_t end_ = size_;      // what its argument may reach: the end of its frame, or of the file
    bool framed_ = false;
    std::string why_;         // why the op cannot run, when it cannot
    std::vector<Value> stack_;
    std::vector<size_t> marks_;
    std::vector<Value> memo_;
    size_t memo_len_ = 0;     // slots stored to
    uint64_t stored_ = 0;     // stores so far
    std::string text_;        // the line of the op being walked

    [[noreturn]] void refuse_here(const std::string& what, const std::string& why) const {
        refuse("cannot read instruments from " + file_ + ": refused " + what + " at byte " + std::to_string(at_) +
               ": " + why);
    }

    // The unpickler fails here, or reads what the walk does not: refused.
    [[noreturn]] void refuse_op(unsigned char op) const {
        char name[8];
        if (op >= 0x20 && op < 0x7f && op != '\'' && op != '\\') {
            std::snprintf(name, sizeof name, "'%c'", op);
        } else {
            std::snprintf(name, sizeof name, "0x%02x", op);
        }
        refuse_here(std::string("op ") + name,
                    why_.empty() ? "the stack, marks or memo before it do not hold what it takes" : why_);
    }

    // The op's argument runs past the end of its frame or of the file.
    bool past_end() {
        why_ = framed_ ? "it runs past the end of its frame at byte " + std::to_string(end_)
                       : "it runs past the end of the file";
        return false;
    }

    size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

    // The unpickler's marker(): the stack size at the last mark, which is
    // taken off; false when there is none.
    bool marker(size_t& mark) {
        if (marks_.empty()) return false;
        mark = marks_.back();
        marks_.pop_back();
        return mark <= stack_.size();
    }

    bool pop(Value& v) {
        if (stack_.size() <= fence()) return false;
        v = stack_.back();
        stack_.pop_back();
        return true;
    }

    void check_hashed(const Value& v, const char* what) const {
        if (v.kind != Kind::hashable)
            refuse_here(what, "keys and set elements are text, bytes, 64-bit integers, booleans or None");
    }

    // A tuple of the values from `from` up, which it replaces.
    void make_tuple(size_t from) {
        uint32_t depth = 0;
        for (size_t i = from; i < stack_.size(); ++i)
            if (stack_[i].kind == Kind::tuple) depth = std::max(depth, stack_[i].depth);
        if (depth >= kMaxNesting) refuse_here("tuple", "tuples nest at most " + std::to_string(kMaxNesting) + " levels");
        stack_.resize(from);
        stack_.push_back({Kind::tuple, depth + 1});
    }

    void memo_put(uint64_t index) {
        if (index > stored_) {
            const std::string slot_text = index == UINT64_MAX ? "out of range" : std::to_string(index);
            refuse("cannot read instruments from " + file_ + ": memo slot " + slot_text + " at byte " +
                   std::to_string(at_) + " follows only " + std::to_string(stored_) + " stored values");
        }
        ++stored_;
        if (index >= memo_.size()) memo_.resize(static_cast<size_t>(index) + 1, {Kind::absent, 0});
        if (memo_[index].kind == Kind::absent) ++memo_len_;
        memo_[index] = stack_.back();
    }

    bool memo_get(uint64_t index) {
        if (index >= memo_.size() || memo_[index].kind == Kind::absent) return false;
        stack_.push_back(memo_[index]);
        return true;
    }

    // The line from `pos` with its newline, past which `pos` moves; false
    // when it does not end before the end of the frame or file.
    bool line(size_t& pos, std::string& text) {
        const void* nl = std::memchr(data_ + pos, '\n', end_ - pos);
        if (!nl) return past_end();
        const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data_);
        text.assign(data_ + pos, end + 1 - pos);
        pos = end + 1;
        return true;
    }

    uint64_t little(size_t at, size_t n) const {
        uint64_t v = 0;
        for (size_t i = n; i-- > 0;) v = v << 8 | static_cast<unsigned char>(data_[at + i]);
        return v;
    }

    // The argument of `n` bytes at `pos`, past which `pos` moves.
    bool fixed(size_t& pos, size_t n, uint64_t& value) {
        if (end_ - pos < n) return past_end();
        value = little(pos, n);
        pos += n;
        return true;
    }

    // Data of a length given in `n` bytes at `pos`; `from` is where it starts.
    bool counted(size_t& pos, size_t n, size_t& from, size_t& length) {
        uint64_t len = 0;
        if (!fixed(pos, n, len)) return false;
        if (len > end_ - pos) return past_end();  // or negative
        from = pos;
        length = static_cast<size_t>(len);
        pos += length;
        return true;
    }

    // The integer of an INT or LONG line, parsed as the unpickler parses it.
    static bool int_line(std::string text, bool long_form, Value& v) {
        const size_t len = text.size();
        if (len < 2) return false;
        if (!long_form) {
            errno = 0;
            char* end = nullptr;
            (void)std::strtol(text.c_str(), &end, 0);
            if (errno == 0 && (*end == '\n' || *end == '\0')) {
                v = kHashable;
                return true;
            }
        } else if (text[len - 2] == 'L') {
            text[len - 2] = '\0';
        }
        PyObject* parsed = PyLong_FromString(text.c_str(), nullptr, 0);
        if (!parsed) {
            PyErr_Clear();
            return false;
        }
        py::object value = zv::steal(parsed);
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(parsed, &overflow);
        if (x == -1 && PyErr_Occurred()) zv::throw_error();
        v = overflow ? kOther : kHashable;
        return true;
    }

    // LONG1 and LONG4: little-endian two's complement.
    Value long_bytes(size_t from, size_t n) const {
        const auto* b = reinterpret_cast<const unsigned char*>(data_ + from);
        if (n <= 8) return kHashable;
        const unsigned char sign = (b[n - 1] & 0x80) ? 0xFF : 0x00;
        for (size_t i = 7; i < n; ++i) {
            const unsigned char extends = i == 7 ? ((b[7] & 0x80) ? 0xFF : 0x00) : b[i];
            if (extends != sign) return kOther;
        }
        return kHashable;
    }

    // One op at `at_`, its argument from `pos`; false to stop the walk.
    bool step(unsigned char op, size_t& pos) {
        uint64_t arg = 0;
        size_t from = 0, length = 0, mark = 0;
        std::string& text = text_;
        Value v{};
        switch (op) {
            case 0x80: return fixed(pos, 1, arg);  // PROTO
            case 0x95:  // FRAME: its ops follow
                if (!fixed(pos, 8, arg)) return false;
                if (framed_ && pos != end_) {
                    why_ = "it begins a frame before the end of its frame at byte " + std::to_string(end_);
                    return false;
                }
                if (arg > size_ - pos) {
                    why_ = "its frame of " + std::to_string(arg) + " bytes runs past the end of the file";
                    return false;
                }
                framed_ = true;
                end_ = pos + static_cast<size_t>(arg);
                return true;
            case '(': marks_.push_back(stack_.size()); return true;

            // values
            case 'N': case 0x88: case 0x89: stack_.push_back(kHashable); return true;
            case 'K': case 'M': case 'J':
                if (!fixed(pos, op == 'K' ? 1 : op == 'M' ? 2 : 4, arg)) return false;
                stack_.push_back(kHashable);
                return true;
            case 0x8a: case 0x8b:  // LONG1, LONG4
                if (!counted(pos, op == 0x8a ? 1 : 4, from, length)) return false;
                stack_.push_back(long_bytes(from, length));
                return true;
            case 'I': case 'L':
                if (!line(pos, text) || !int_line(text, op == 'L', v)) return false;
                stack_.push_back(v);
                return true;
            case 'F': case 'S': case 'V':  // FLOAT, STRING, UNICODE
                if (!line(pos, text)) return false;
                stack_.push_back(op == 'F' ? kOther : kHashable);
                return true;
            case 'G': if (!fixed(pos, 8, arg)) return false; stack_.push_back(kOther); return true;
            case 'U': case 'C': case 0x8c:  // short text and bytes
                if (!counted(pos, 1, from, length)) return false;
                stack_.push_back(kHashable);
                return true;
            case 'T': case 'X': case 'B':
                if (!counted(pos, 4, from, length)) return false;
                stack_.push_back(kHashable);
                return true;
            case 0x8d: case 0x8e: case 0x96:  // BINUNICODE8, BINBYTES8, BYTEARRAY8
                if (!counted(pos, 8, from, length)) return false;
                stack_.push_back(op == 0x96 ? kOther : kHashable);
                return true;
            case 'P': case 'Q': case 0x97:
                why_ = "the unpickler takes no persistent ids or out-of-band buffers";
                return false;

            // globals
            case 'c': {  // GLOBAL: bytes below protocol 3 are _codecs.encode(text, "latin1")
                if (!line(pos, text)) return false;
                const bool codecs = text == "_codecs\n";
                if (!line(pos, text)) return false;
                stack_.push_back(codecs && text == "encode\n" ? kEncode : kGlobal);
                return true;
            }
            case 0x93:  // STACK_GLOBAL
                if (!pop(v) || !pop(v)) return false;
                stack_.push_back(kGlobal);
                return true;
            case 0x82: case 0x83: case 0x84:  // EXT1, EXT2, EXT4
                if (!fixed(pos, op == 0x82 ? 1 : op == 0x83 ? 2 : 4, arg)) return false;
                stack_.push_back(kGlobal);
                return true;

            // containers
            case ']': case '}': case 0x8f: stack_.push_back(kOther); return true;
            case ')': make_tuple(stack_.size()); return true;
            case 0x85: case 0x86: case 0x87: {  // TUPLE1, TUPLE2, TUPLE3
                const size_t n = op - 0x84;
                if (stack_.size() < n || stack_.size() - n < fence()) return false;
                make_tuple(stack_.size() - n);
                return true;
            }
            case 't':
                if (!marker(mark)) return false;
                make_tuple(mark);
                return true;
            case 'l':
                if (!marker(mark)) return false;
                stack_.resize(mark);
                stack_.push_back(kOther);
                return true;
            case 'd':
                if (!marker(mark) || (stack_.size() - mark) % 2 != 0) return false;
                for (size_t i = mark; i < stack_.size(); i += 2) check_hashed(stack_[i], "dict key");
                stack_.resize(mark);
                stack_.push_back(kOther);
                return true;
            case 0x91:  // FROZENSET
                if (!marker(mark)) return false;
                for (size_t i = mark; i < stack_.size(); ++i) check_hashed(stack_[i], "set element");
                stack_.resize(mark);
                stack_.push_back(kOther);
                return true;

            // calls: what they make is some other value
            case 'i':  // INST
                if (!marker(mark) || !line(pos, text) || !line(pos, text)) return false;
                stack_.resize(mark);
                stack_.push_back(kOther);
                return true;
            case 'o':  // OBJ
                if (!marker(mark) || stack_.size() - mark < 1) return false;
                stack_.resize(mark);
                stack_.push_back(kOther);
                return true;
            case 'R': case 0x81:  // REDUCE, NEWOBJ
                if (!pop(v) || !pop(v)) return false;
                stack_.push_back(op == 'R' && v.kind == Kind::encode ? kHashable : kOther);
                return true;
            case 0x92:  // NEWOBJ_EX
                if (!pop(v) || !pop(v) || !pop(v)) return false;
                stack_.push_back(kOther);
                return true;
            case 'b':  // BUILD: the state is taken off, the object stays
                if (stack_.size() < fence() + 2) return false;
                stack_.pop_back();
                if (stack_.back().kind == Kind::global || stack_.back().kind == Kind::encode)
                    refuse_here("state of a global", "an instrument file sets none");
                return true;
            case 0x98:  // READONLY_BUFFER
                if (stack_.size() <= fence()) return false;
                stack_.back() = kOther;
                return true;

            // filling containers
            case 'a': case 'e': {  // APPEND, APPENDS
                size_t x = stack_.size() - 1;
                if (op == 'a' ? stack_.empty() : !marker(x)) return false;
                if (x > stack_.size() || x <= fence()) return false;
                stack_.resize(x);
                return true;
            }
            case 's': case 'u': {  // SETITEM, SETITEMS
                size_t x = stack_.size() - 2;
                if (op == 's' ? stack_.size() < 2 : !marker(x)) return false;
                if (x > stack_.size() || x <= fence() || (stack_.size() - x) % 2 != 0) return false;
                for (size_t i = x; i < stack_.size(); i += 2) check_hashed(stack_[i], "dict key");
                stack_.resize(x);
                return true;
            }
            case 0x90:  // ADDITEMS
                if (!marker(mark) || mark <= fence()) return false;
                for (size_t i = mark; i < stack_.size(); ++i) check_hashed(stack_[i], "set element");
                stack_.resize(mark);
                return true;

            // the stack and the memo
            case '0':  // POP: the last mark, if nothing was pushed since
                if (!marks_.empty() && marks_.back() == stack_.size()) {
                    marks_.pop_back();
                } else {
                    if (!pop(v)) return false;
                }
                return true;
            case '1':  // POP_MARK
                if (!marker(mark)) return false;
                stack_.resize(mark);
                return true;
            case '2':  // DUP
                if (stack_.size() <= fence()) return false;
                stack_.push_back(stack_.back());
                return true;
            case 'g': {  // GET: the slot in decimal, as the unpickler parses it
                if (!line(pos, text) || text.size() < 2) return false;
                PyObject* parsed = PyLong_FromString(text.c_str(), nullptr, 10);
                if (!parsed) {
                    PyErr_Clear();
                    return false;
                }
                py::object index = zv::steal(parsed);
                const Py_ssize_t i = PyLong_AsSsize_t(parsed);
                if (i == -1 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return false;
                }
                return i >= 0 && memo_get(static_cast<uint64_t>(i));
            }
            case 'h': case 'j':  // BINGET, LONG_BINGET
                return fixed(pos, op == 'h' ? 1 : 4, arg) && memo_get(arg);
            case 'p': {  // PUT: the slot in decimal digits, as picklers write it
                if (!line(pos, text)) return false;
                uint64_t index = text.size() > 1 ? 0 : UINT64_MAX;
                for (size_t i = 0; i + 1 < text.size(); ++i) {
                    const char d = text[i];
                    if (d < '0' || d > '9' || index > (UINT64_MAX - 9) / 10) {
                        index = UINT64_MAX;
                        break;
                    }
                    index = index * 10 + static_cast<unsigned>(d - '0');
                }
                if (stack_.size() <= fence()) return false;
                memo_put(index);
                return true;
            }
            case 'q': case 'r':  // BINPUT, LONG_BINPUT
                if (!fixed(pos, op == 'q' ? 1 : 4, arg) || stack_.size() <= fence()) return false;
                memo_put(arg);
                return true;
            case 0x94:  // MEMOIZE
                if (stack_.size() <= fence()) return false;
                memo_put(memo_len_);
                return true;
            default:
                why_ = "there is no such op";
                return false;
        }
    }
};

// The whole of the regular file at `path`, read without the interpreter
// lock.  A FIFO or device is refused after a non-blocking open, so that no
// file of the bundle can make the read wait forever.
py::bytes read_whole(py::handle path) {
    static zv::Lazy fspath("os", "fspath");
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

// What the unpickler made holds data only: text, numbers, dates and times,
// and lists, tuples, dicts and sets of them.  Anything else the allowed
// globals can make (a class or constructor itself, a dtype, a time zone
// alone) would come back as an object of the reader's or as no data.  Each
// container is visited once, so shared and cyclic ones cost their size only:
// one that a single reference holds is reached through that one alone, any
// other is remembered.  Nothing here runs Python code, so the borrowed values
// stay put.
class PlainValues {
public:
    // The scalars of a checked dtype are NumPy's; importing it (once) runs
    // Python code, so it is done before the walk.
    explicit PlainValues(const std::string& file)
        : file_(file), numpy_generic_(reinterpret_cast<PyTypeObject*>(numpy_generic().ptr())) {}

    // Refuses the loaded object unless it holds data only; a list or tuple's
    // items are named as its records.
    void check(PyObject* loaded) {
        if (!PyList_CheckExact(loaded) && !PyTuple_CheckExact(loaded)) return walk(loaded, -1);
        seen_.insert(loaded);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(loaded); ++i)
            walk(PySequence_Fast_GET_ITEM(loaded, i), i);
    }

private:
    std::string file_;
    PyTypeObject* numpy_generic_;
    std::unordered_set<PyObject*> seen_;
    std::vector<PyObject*> todo_;  // containers seen, their items not yet

    static py::handle numpy_generic() {
        static zv::Lazy generic("numpy", "generic");
        return *generic;
    }

    bool is_scalar(PyTypeObject* t) const {
        if (t == &PyBool_Type || t == &PyBytes_Type || t == &PyByteArray_Type || t == &PyComplex_Type ||
            t == Py_TYPE(Py_None))
            return true;
        if (t == PyDateTimeAPI->DateType || t == PyDateTimeAPI->DateTimeType || t == PyDateTimeAPI->TimeType ||
            t == PyDateTimeAPI->DeltaType)
            return true;
        return PyType_IsSubtype(t, numpy_generic_);
    }

    [[noreturn]] void refuse_value(PyObject* o, Py_ssize_t record) const {
        std::string what;
        if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(dtype_recipe_cls.ptr()))) {
            what = "a NumPy dtype";
        } else if (PyCallable_Check(o)) {
            what = "the class or function " + zb::repr_of(py::getattr(o, "__name__", py::str("?")));
        } else {
            what = std::string("a value of type ") + Py_TYPE(o)->tp_name;
        }
        refuse("cannot read instruments from " + file_ + ": refused " + what +
               (record >= 0 ? " in record " + std::to_string(record) : std::string()) +
               ": instrument records hold text, numbers, dates and lists and dicts of them");
    }

    void visit(PyObject* o, Py_ssize_t record) {
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type) return;  // most values
        if (t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PySet_Type ||
            t == &PyFrozenSet_Type) {
            if (Py_REFCNT(o) == 1 || seen_.insert(o).second) todo_.push_back(o);
        } else if (!is_scalar(t)) {
            refuse_value(o, record);
        }
    }

    void walk(PyObject* root, Py_ssize_t record) {
        visit(root, record);
        while (!todo_.empty()) {
            PyObject* o = todo_.back();
            todo_.pop_back();
            if (PyDict_CheckExact(o)) {
                Py_ssize_t pos = 0;
                PyObject *key, *value;
                while (PyDict_Next(o, &pos, &key, &value)) {
                    visit(key, record);
                    visit(value, record);
                }
            } else if (PyAnySet_CheckExact(o)) {
                for (py::handle item : py::reinterpret_borrow<py::iterable>(o)) visit(item.ptr(), record);
            } else {
                for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i)
                    visit(PySequence_Fast_GET_ITEM(o, i), record);
            }
        }
    }
};

// The first object of the file at `path`.  The path must be a path: an
// integer would be taken as a file descriptor of the process.
py::object load_plain(py::handle path) {
    static zv::Lazy bytes_io("io", "BytesIO");
    static zv::Lazy buffered("io", "BufferedReader");
    py::bytes content = read_whole(path);
    const char* data = PyBytes_AS_STRING(content.ptr());
    const Py_ssize_t size = PyBytes_GET_SIZE(content.ptr());
    OpcodeWalk(data, static_cast<size_t>(size), zb::repr_of(path)).run();
    py::object loaded;
    try {
        Allowance limit(size);
        // buffered: the unpickler reads ahead only from a stream that can peek
        loaded = (*plain_unpickler)((*buffered)((*bytes_io)(content))).attr("load")();
    } catch (py::error_already_set& e) {
        zb::raise_naming(e, "cannot read instruments from " + zb::repr_of(path) + ": ");
    }
    PlainValues(zb::repr_of(path)).check(loaded.ptr());
    return loaded;
}

// Refuses a record whose id or symbol is there but not text: they key the
// instrument maps, where a value of another kind could match another
// instrument's id, or hash alike with many others.  A record that is no
// dict, or lacks a key, is left to those who read it (the local data source
// refuses one that a run cannot use).
void check_keys(py::handle record, size_t at, py::handle path) {
    static py::handle keys[] = {zv::intern("order_book_id"), zv::intern("symbol")};
    if (!PyDict_Check(record.ptr())) return;
    for (py::handle key : keys) {
        PyObject* value = PyDict_GetItemWithError(record.ptr(), key.ptr());
        if (!value && PyErr_Occurred()) zv::throw_error();
        if (value && !PyUnicode_Check(value))
            zv::raise(PyExc_ValueError, "cannot read instruments from " + zb::repr_of(path) + ": record " +
                                            std::to_string(at) + " holds " + py::str(key).cast<std::string>() +
                                            " of type " + Py_TYPE(value)->tp_name + ", not text");
    }
}

// The error of the interpreter raised again, its message led by `prefix`.
[[noreturn]] void raise_led(const std::string& prefix) {
    py::error_already_set e;
    zb::raise_naming(e, prefix);
}

// InstrumentTable(f): every record of the file as an Instrument, in order.
// What the records' iteration or an Instrument raises names the file.
py::object init(const zv::Call& c) {
    py::handle self = c[0], path = c[1];
    py::object records = load_plain(path);
    const std::string from = "cannot read instruments from " + zb::repr_of(path) + ": ";
    PyObject* iterator = PyObject_GetIter(records.ptr());
    if (!iterator) raise_led(from);
    py::object it = zv::steal(iterator);
    py::list instruments;
    for (size_t at = 0;; ++at) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next && PyErr_Occurred()) raise_led(from + "record " + std::to_string(at) + ": ");
        if (!next) break;
        py::object record = zv::steal(next);
        check_keys(record, at, path);
        PyObject* made = PyObject_CallOneArg(instrument_cls.ptr(), record.ptr());
        if (!made) raise_led(from + "record " + std::to_string(at) + ": ");
        instruments.append(zv::steal(made));
    }
    py::setattr(self, "_instruments", instruments);
    return py::none();
}

py::object get_all_instruments(const zv::Call& c) { return c[0].attr("_instruments"); }

}  // namespace

PYBIND11_MODULE(instrument_table, m) {
    zv::init();
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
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
