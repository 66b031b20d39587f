// zenvora.utils.file_state_provider: persisted states on the local disk, one
// file per key in a state directory, holding the state's bytes and nothing
// else.
//
// A file is replaced whole: the new content goes to a temporary file in the
// same directory, which is synced and then renamed over the old one, so a
// crash leaves either the old state or the new one, never a truncated file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "zv/import_from.hpp"
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

py::object get(py::handle obj, const char* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), zv::intern(name).ptr());
    if (!v) zv::throw_error();
    return py::reinterpret_steal<py::object>(v);
}

bool assertions_enabled() {
    static const bool enabled = zv::import("builtins", "__debug__").cast<bool>();
    return enabled;
}

// ---------------------------------------------------------------------------
// Keys

bool contains(py::handle text, py::handle part) {
    if (part.is_none()) return false;
    const int found = PySequence_Contains(text.ptr(), part.ptr());
    if (found < 0) zv::throw_error();
    return found != 0;
}

// Does any component of the relative path `name` climb to a parent directory?
bool climbs(py::handle name, py::handle sep, py::handle altsep) {
    py::object text = py::reinterpret_borrow<py::object>(name);
    if (!altsep.is_none()) text = text.attr("replace")(altsep, sep);
    static zv::Global parent(py::str(".."));
    for (py::handle part : text.attr("split")(sep)) {
        if (PyObject_RichCompareBool(part.ptr(), parent.ptr(), Py_EQ) == 1) return true;
    }
    return false;
}

// A key names a file inside the state directory.  One that is absolute or
// climbs out of the directory is refused; anything else (an empty key, a key
// with a subdirectory) is left to the file system, which reports what it
// cannot do.
void check_key(py::handle os, py::handle key) {
    py::object name = os.attr("fsdecode")(key);
    static zv::Global sep(get(os, "sep"));
    static zv::Global altsep(get(os, "altsep"));
    static zv::Global nul(py::str(std::string(1, '\0')));
    const bool absolute = zv::truthy(os.attr("path").attr("isabs")(name));
    if (absolute || contains(name, nul.get()) || climbs(name, sep.get(), altsep.get())) {
        zv::raise(PyExc_ValueError, "invalid persist key " + py::repr(key).cast<std::string>() +
                                        ": a key must name a file inside the state directory");
    }
}

struct Target {
    py::object path;   // the joined path, as os.path.join gives it
    std::string fs;    // its file-system encoding
};

// The file of `key`: the state directory joined with the key.
Target target_of(py::dict g, py::handle self, py::handle key) {
    py::object os = g["os"];
    Target t;
    t.path = os.attr("path").attr("join")(get(self, "_path"), key);
    check_key(os, key);
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(t.path.ptr(), &encoded)) zv::throw_error();
    py::object owner = py::reinterpret_steal<py::object>(encoded);
    t.fs.assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    return t;
}

[[noreturn]] void raise_os_error(int err, const Target& t) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, t.path.ptr());
    zv::throw_error();
}

// ---------------------------------------------------------------------------
// Whole-file reads and writes, without the interpreter lock

// A fresh name next to `path` for its temporary copy.
std::string temporary_name(const std::string& path) {
    static std::atomic<unsigned long> counter{0};
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = path.substr(dir.size()).substr(0, 200);  // room for the suffix in NAME_MAX
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return dir + "." + name + "." + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(static_cast<unsigned long long>(ticks) % 1000000007ULL) + ".tmp";
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Replaces the file at `path` with `size` bytes; 0 or the errno of the failure.
int replace_file(const std::string& path, const char* data, size_t size) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = temporary_name(path);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 100)) return errno;
    }
    int err = 0;
    if (!write_all(fd, data, size) || ::fsync(fd) != 0) err = errno;
    struct stat old;
    if (!err && ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        ::fchmod(fd, old.st_mode & 07777);  // keep the permissions of the file replaced; best effort
    }
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) ::unlink(tmp.c_str());
    return err;
}

// The whole file at `path` into `out`; 0 or the errno of the failure.
int read_file(const std::string& path, std::string& out) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char chunk[65536];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return err;
}

// ---------------------------------------------------------------------------
// FileStateProvider

py::object init(py::dict g, const zv::Call& c) {
    py::handle self = c[0], path = c[1];
    if (PyObject_SetAttr(self.ptr(), zv::intern("_path").ptr(), path.ptr()) < 0) zv::throw_error();
    // The directory may exist already, or be impossible to make; store and
    // load report that when they touch it.
    zv::try_except([&] { g["os"].attr("makedirs")(path); }, PyExc_Exception, [](py::handle) {});
    return py::none();
}

class Buffer {
public:
    explicit Buffer(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) < 0) zv::throw_error();
    }
    ~Buffer() { PyBuffer_Release(&view_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    const char* data() const { return static_cast<const char*>(view_.buf); }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_;
};

py::object store(py::dict g, const zv::Call& c) {
    py::handle self = c[0], key = c[1], value = c[2];
    if (assertions_enabled() && !PyBytes_Check(value.ptr())) zv::raise(PyExc_AssertionError, "value must be bytes");
    Target t = target_of(g, self, key);
    Buffer buffer(value);
    int err;
    {
        py::gil_scoped_release unlocked;
        err = replace_file(t.fs, buffer.data(), buffer.size());
    }
    if (err) raise_os_error(err, t);
    return py::none();
}

py::object load(py::dict g, const zv::Call& c) {
    Target t = target_of(g, c[0], c[1]);
    std::string content;
    int err;
    {
        py::gil_scoped_release unlocked;
        err = read_file(t.fs, content);
    }
    if (err) return py::none();
    return py::bytes(content);
}

}  // namespace

PYBIND11_MODULE(file_state_provider, m) {
    zv::init();
    py::dict g = m.attr("__dict__");

    m.attr("os") = zv::import("os");
    py::object base = zv::import_from("zenvora.interface", "AbstractPersistProvider");
    m.attr("AbstractPersistProvider") = base;

    zv::ClassBuilder cls(m, "FileStateProvider", py::make_tuple(base));
    cls.def("__init__", {zv::arg("self"), zv::arg("path", py::str("./persist"))},
            [g](const zv::Call& c) { return init(g, c); })
        .def("store", {zv::arg("self"), zv::arg("key"), zv::arg("value")},
             [g](const zv::Call& c) { return store(g, c); })
        .def("load", {zv::arg("self"), zv::arg("key"), zv::arg("large_file", py::bool_(false))},
             [g](const zv::Call& c) { return load(g, c); });
    cls.build();
}
