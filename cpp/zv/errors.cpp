// Raising and catching Python exceptions from C++ with the interpreter's rules.
#include "zv/zv.hpp"

#include <link.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace zv {

namespace {

// Whether the text at s lies in a read-only segment of a loaded image (a
// string literal): such text never changes and outlives every call.
bool in_read_only_image(const char* s) {
    struct Probe {
        uintptr_t address;
        bool read_only = false;
    } probe{reinterpret_cast<uintptr_t>(s)};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* p = static_cast<Probe*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& h = info->dlpi_phdr[i];
                uintptr_t start = info->dlpi_addr + h.p_vaddr;
                if (h.p_type != PT_LOAD || p->address < start || p->address - start >= h.p_memsz) continue;
                p->read_only = !(h.p_flags & PF_W);
                return 1;
            }
            return 0;
        },
        &probe);
    return probe.read_only;
}

// The interned names by the address of their text: an open-addressed table
// (power-of-two size, linear probing), touched only with the GIL held.
class InternTable {
public:
    struct Entry {
        const char* text = nullptr;
        PyObject* str = nullptr;  // a reference kept for the process
        bool fixed = false;       // the text is a literal: a hit needs no check
    };

    Entry* find(const char* s) {
        for (size_t i = slot(s);; i = (i + 1) & (entries_.size() - 1)) {
            Entry& e = entries_[i];
            if (e.text == s || e.text == nullptr) return &e;
        }
    }

    // Fills a free entry found by find(); grows at half full.
    void fill(Entry* e, const char* s, PyObject* str, bool fixed) {
        *e = Entry{s, str, fixed};
        if (++used_ * 2 > entries_.size()) grow();
    }

private:
    size_t slot(const char* s) const {
        return (static_cast<size_t>(reinterpret_cast<uintptr_t>(s)) * 0x9E3779B97F4A7C15ull >> 20) &
               (entries_.size() - 1);
    }

    void grow() {
        std::vector<Entry> old(entries_.size() * 2);
        old.swap(entries_);
        for (const Entry& e : old)
            if (e.text) *find(e.text) = e;
    }

    std::vector<Entry> entries_ = std::vector<Entry>(1024);
    size_t used_ = 0;
};

}  // namespace

py::handle intern(const char* s) {
    // The table holds a reference to each string it keeps (never released),
    // so a cached name stays alive whether or not interned strings are
    // immortal.  It is keyed by address, so a hit on text that is not a
    // literal is checked against the text: the address of a freed buffer may
    // come back holding another name.
    static auto* table = new InternTable();
    const InternTable::Entry* e = table->find(s);
    if (e->text) {
        if (e->fixed) return e->str;
        // The checks below may run Python code (an allocation may collect
        // and finalise), which may intern names and grow the table: nothing
        // read from an entry is used after them.
        PyObject* cached = e->str;
        const char* text = PyUnicode_AsUTF8(cached);
        if (text && std::strcmp(text, s) == 0) return cached;
        PyErr_Clear();
    }
    PyObject* str = PyUnicode_InternFromString(s);
    if (!str) throw_error();
    InternTable::Entry* slot = table->find(s);  // looked up again: see above
    if (slot->text) {
        slot->str = str;  // the replaced string keeps its reference: callers may hold it
        slot->fixed = in_read_only_image(s);
        return str;
    }
    table->fill(slot, s, str, in_read_only_image(s));
    return str;
}

py::object import(const char* module, const char* name) {
    py::object mod = py::reinterpret_steal<py::object>(PyImport_ImportModule(module));
    if (!mod) throw_error();
    if (!name) return mod;
    return mod.attr(name);
}

PyObject* Lazy<py::object>::make() const {
    py::object made = make_ ? make_() : import(module_, name_);
    if (!made) return nullptr;
    PyObject* first = nullptr;
    if (made_.compare_exchange_strong(first, made.ptr(), std::memory_order_acq_rel)) return made.release().ptr();
    return first;  // made meanwhile: ours is dropped
}

void throw_error() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw py::error_already_set();
}

void raise(py::handle exc_type, const std::string& message) {
    py::str text(message);
    PyErr_SetObject(exc_type.ptr(), text.ptr());
    throw py::error_already_set();
}

void raise(py::handle exc) {
    if (PyExceptionClass_Check(exc.ptr())) {
        PyErr_SetNone(exc.ptr());
    } else if (PyExceptionInstance_Check(exc.ptr())) {
        // PyErr_SetObject chains the handled exception and keeps exc.__traceback__.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw py::error_already_set();
}

namespace {

void require_exception(py::handle exc) {
    if (!PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw py::error_already_set();
    }
}

}  // namespace

void reraise(py::handle exc) {
    require_exception(exc);
    PyErr_SetRaisedException(py::reinterpret_borrow<py::object>(exc).release().ptr());
    throw py::error_already_set();
}

// The scope saves and restores the innermost handled-exception entry itself
// (that of a running generator, say), not the first set one below it, as
// entering and leaving an `except` block does.
Handling::Handling(py::handle exc) : previous_(nullptr) {
    if (!exc.is_none()) require_exception(exc);
    previous_ = Py_XNewRef(PyThreadState_Get()->exc_info->exc_value);
    PyErr_SetHandledException(exc.ptr());
}

Handling::~Handling() { Py_XSETREF(PyThreadState_Get()->exc_info->exc_value, previous_); }

void set_error_from_cpp_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        // A C++ failure the module did not turn into a Python error: a bug.
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

py::object fetch_error() { return py::reinterpret_steal<py::object>(PyErr_GetRaisedException()); }

py::object lookup_global(py::handle globals, py::handle name) {
    PyObject* value = PyDict_GetItemWithError(globals.ptr(), name.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw_error();
}

}  // namespace zv
