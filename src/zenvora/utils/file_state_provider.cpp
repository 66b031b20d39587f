// zenvora.utils.file_state_provider: persisted states on the local disk, one
// file per key in a state directory, holding the state's bytes and nothing
// else.
//
// A file is replaced whole: the new content goes to a temporary file in the
// same directory, which is synced and then renamed over the old one, so a
// crash leaves either the old state or the new one, never a truncated file.
// Otherwise a store keeps the rules a plain open(path, "wb") would meet (a
// read-only file is refused, a symbolic link is followed, a file in a
// directory that takes no new files is written in place).  Temporary files
// left by a crash are removed when their key is next stored; keys of their
// form are refused.  Only regular files are read or replaced.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "zv/import_from.hpp"
#include "zv/ops.hpp"
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

zv::ModuleGlobals global;

bool assertions_enabled() {
    static zv::Lazy enabled(
        []() -> py::object { return py::bool_(zv::import("builtins", "__debug__").cast<bool>()); });
    return enabled.ptr() == Py_True;
}

// ---------------------------------------------------------------------------
// Keys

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

bool is_temporary(const std::string& name, const std::string* owner = nullptr);

// A key names a file inside the state directory.  One that is absolute or
// climbs out of the directory is refused; anything else (an empty key, a key
// with a subdirectory) is left to the file system, which reports what it
// cannot do.
void check_key(py::handle os, py::handle key) {
    py::object name = os.attr("fsdecode")(key);
    static zv::Lazy sep([] { return zv::get_attr(global("os"), "sep"); });
    static zv::Lazy altsep([] { return zv::get_attr(global("os"), "altsep"); });
    static zv::Global nul(py::str(std::string(1, '\0')));
    const bool absolute = zv::truthy(os.attr("path").attr("isabs")(name));
    if (absolute || zv::contains(name, nul.get()) || climbs(name, sep.get(), altsep.get())) {
        zv::raise(PyExc_ValueError, "invalid persist key " + py::repr(key).cast<std::string>() +
                                        ": a key must name a file inside the state directory");
    }
    py::object base = os.attr("fsencode")(os.attr("path").attr("basename")(name));
    if (is_temporary(std::string(PyBytes_AS_STRING(base.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(base.ptr()))))) {
        zv::raise(PyExc_ValueError, "invalid persist key " + py::repr(key).cast<std::string>() +
                                        ": the name has the form of the provider's temporary files");
    }
}

struct Target {
    py::object path;   // the joined path, as os.path.join gives it
    std::string fs;    // its file-system encoding
};

// The file of `key`: the state directory joined with the key.
Target target_of(py::handle self, py::handle key) {
    py::object os = global("os");
    Target t;
    t.path = os.attr("path").attr("join")(zv::get_attr(self, "_path"), key);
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

// A file descriptor closed on every path out of the scope that owns it.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes now and reports the error of the close, 0 if none.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

private:
    int fd_ = -1;
};

Fd open_fd(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

// The outcome of a file operation: 0, or the errno of the failure; or the
// file is there but is no regular file (a device, a FIFO, a socket).
constexpr int kNotRegular = -1;

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_of(const std::string& path) { return path.substr(dir_of(path).size()); }

// Temporary files: ".<name>.<pid>-<n>-<ticks>.tmp" next to the file <name>,
// the name cut to 200 bytes so the whole stays within NAME_MAX.
std::string temporary_prefix(const std::string& name) { return "." + name.substr(0, 200) + "."; }

bool digits(const std::string& s, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Is `name` a temporary file name, of the file `owner` when one is given?
bool is_temporary(const std::string& name, const std::string* owner) {
    static const std::string suffix = ".tmp";
    if (name.size() < 2 || name[0] != '.' || name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const size_t end = name.size() - suffix.size();
    const size_t dot = name.rfind('.', end - 1);
    if (dot == std::string::npos || dot == 0) return false;
    if (owner && name.compare(0, dot + 1, temporary_prefix(*owner)) != 0) return false;
    const size_t dash1 = name.find('-', dot + 1);
    const size_t dash2 = dash1 == std::string::npos ? dash1 : name.find('-', dash1 + 1);
    return dash2 != std::string::npos && dash2 < end && digits(name, dot + 1, dash1) &&
           digits(name, dash1 + 1, dash2) && digits(name, dash2 + 1, end);
}

std::string temporary_name(const std::string& dir, const std::string& name) {
    static std::atomic<unsigned long> counter{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return dir + temporary_prefix(name) + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(static_cast<unsigned long long>(ticks) % 1000000007ULL) + ".tmp";
}

// Removes the temporary files that earlier stores of `name` left behind
// when they were stopped between writing and renaming.  A writer holds a
// lock on its temporary file until the rename, so a file whose lock can be
// taken belongs to no live writer.  Best effort: nothing here fails a store.
void remove_leftovers(const std::string& dir, const std::string& name) {
    DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!listing) return;
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(listing)) {
        if (is_temporary(entry->d_name, &name)) found.push_back(dir + entry->d_name);
    }
    ::closedir(listing);
    for (const std::string& path : found) {
        Fd fd = open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat held, named;
        if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a store in progress
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlink(path.c_str());
    }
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

// The file a plain open of `path` would write: symbolic links in the last
// component followed, a dangling one to the file it names.
int resolve_links(const std::string& path, std::string& out) {
    out = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(out.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) return 0;
        if (hops == 40) return ELOOP;
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(out.c_str(), &target[0], target.size());
        if (n < 0) return errno;
        if (static_cast<size_t>(n) == target.size()) return ENAMETOOLONG;  // changed while read
        target.resize(static_cast<size_t>(n));
        out = target[0] == '/' ? target : dir_of(out) + target;
    }
}

// A new temporary file in `dir` for `name`, locked, with its path in `tmp`.
// Unnamed (O_TMPFILE) while it is written where the file system allows it,
// so that no listing sees a half-written state; `tmp` is then empty until
// link_temporary names it.
int create_temporary(const std::string& dir, const std::string& name, bool unnamed, Fd& fd, std::string& tmp) {
    tmp.clear();
    if (unnamed) {
        fd = open_fd(dir.empty() ? "." : dir, O_TMPFILE | O_WRONLY, 0666);
        if (fd) return ::flock(fd.get(), LOCK_EX) == 0 ? 0 : errno;
        if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) return errno;
    }
    for (int attempt = 0;; ++attempt) {
        tmp = temporary_name(dir, name);
        fd = open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (!fd) {
            if (errno != EEXIST || attempt == 100) return errno;
            continue;
        }
        struct stat st;
        if (::flock(fd.get(), LOCK_EX) != 0) return errno;
        if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return 0;
        // taken for a leftover and removed before the lock: another name
    }
}

// Gives the unnamed temporary file in `fd` a name next to the target.
int link_temporary(const std::string& dir, const std::string& name, int fd, std::string& tmp) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0;; ++attempt) {
        tmp = temporary_name(dir, name);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        if (errno != EEXIST || attempt == 100) {
            tmp.clear();
            return errno;
        }
    }
}

void sync_directory(const std::string& dir) {
    Fd fd = open_fd(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
    if (fd) ::fsync(fd.get());
}

// Errors of a directory that takes no new file.
bool refuses_new_files(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Keeps the permissions and owner of the file replaced; best effort.
void keep_owner(int fd, const struct stat& old) {
    ::fchmod(fd, old.st_mode & 07777);
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(fd, old.st_uid, old.st_gid);
}

// Where writing a temporary file stopped: 0 or an errno, and whether it was
// at the creation of the file.
struct Written {
    int err = 0;
    bool creating = false;
};

// The new content in a locked temporary file next to the target, in `fd`:
// written, synced, given the permissions of the file replaced (`old`, when
// there is one) and a name, in `tmp`.
Written write_temporary(const std::string& dir, const std::string& name, const struct stat* old, const char* data,
                        size_t size, Fd& fd, std::string& tmp) {
    for (bool unnamed : {true, false}) {
        if (int err = create_temporary(dir, name, unnamed, fd, tmp)) return {err, true};
        if (!write_all(fd.get(), data, size) || ::fsync(fd.get()) != 0) return {errno, false};
        if (old) keep_owner(fd.get(), *old);
        if (!tmp.empty() || link_temporary(dir, name, fd.get(), tmp) == 0) return {};
        // the unnamed file cannot be given a name (no /proc): write a named one
    }
    return {};  // not reached: a named file has its name
}

// Writes the open file `existing` over in place, as a plain open would.
int write_in_place(Fd& existing, const char* data, size_t size) {
    if (!write_all(existing.get(), data, size) || ::ftruncate(existing.get(), static_cast<off_t>(size)) != 0 ||
        ::fsync(existing.get()) != 0)
        return errno;
    return existing.close();
}

// Rewrites the file at `path` with `size` bytes, as open(path, "wb") and a
// write would, but crash-safe: the new content goes to a temporary file that
// is renamed over the old one.  The file system's rules are those of the
// plain open: a file the process may not write is refused, a symbolic link
// is followed, and where the directory refuses new files but the file may
// be written, it is written in place.  Returns 0, an errno or kNotRegular.
int replace_file(const std::string& path, const char* data, size_t size) {
    std::string target;
    if (int err = resolve_links(path, target)) return err;
    const std::string dir = dir_of(target), name = base_of(target);

    struct stat old;
    Fd existing = open_fd(target, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (existing) {
        if (::fstat(existing.get(), &old) != 0) return errno;
        if (!S_ISREG(old.st_mode)) return kNotRegular;
    } else if (errno == ENXIO) {
        return kNotRegular;  // a FIFO without a reader
    } else if (errno != ENOENT) {
        return errno;
    }

    remove_leftovers(dir, name);
    Fd fd;
    std::string tmp;
    const Written written = write_temporary(dir, name, existing ? &old : nullptr, data, size, fd, tmp);
    if (written.creating) {
        // The directory takes no new file, but the file may be written.
        if (existing && refuses_new_files(written.err)) return write_in_place(existing, data, size);
        return written.err;
    }
    int err = written.err;
    if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err && !tmp.empty()) ::unlink(tmp.c_str());
    const int closed = fd.close();  // releases the lock, after the rename
    if (!err) err = closed;
    if (!err) sync_directory(dir);
    return err;
}

// The whole regular file at `path` into `out`: 0, an errno or kNotRegular.
// A directory answers EISDIR, as opening it for reading would.
int read_file(const std::string& path, std::string& out) {
    Fd fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);  // a FIFO must not block the open
    if (!fd) return errno;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return kNotRegular;
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(chunk, static_cast<size_t>(n));
    }
}

[[noreturn]] void raise_not_regular(const Target& t) {
    zv::raise(PyExc_OSError, "state file " + py::repr(t.path).cast<std::string>() + " is not a regular file");
}

// ---------------------------------------------------------------------------
// FileStateProvider

py::object init(const zv::Call& c) {
    py::handle self = c[0], path = c[1];
    if (PyObject_SetAttr(self.ptr(), zv::intern("_path").ptr(), path.ptr()) < 0) zv::throw_error();
    // The directory may exist already, or be impossible to make; store and
    // load report that when they touch it.
    zv::try_except([&] { global("os").attr("makedirs")(path); }, PyExc_Exception, [](py::handle) {});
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

py::object store(const zv::Call& c) {
    py::handle self = c[0], key = c[1], value = c[2];
    if (assertions_enabled() && !PyBytes_Check(value.ptr())) zv::raise(PyExc_AssertionError, "value must be bytes");
    Target t = target_of(self, key);
    Buffer buffer(value);
    int err;
    {
        py::gil_scoped_release unlocked;
        err = replace_file(t.fs, buffer.data(), buffer.size());
    }
    if (err == kNotRegular) raise_not_regular(t);
    if (err) raise_os_error(err, t);
    return py::none();
}

py::object load(const zv::Call& c) {
    Target t = target_of(c[0], c[1]);
    std::string content;
    int err;
    {
        py::gil_scoped_release unlocked;
        err = read_file(t.fs, content);
    }
    if (err == kNotRegular) raise_not_regular(t);
    if (err) return py::none();
    return py::bytes(content);
}

}  // namespace

PYBIND11_MODULE(file_state_provider, m) {
    zv::init();
    global.bind(m);

    zv::import_module(m, "os");
    zv::from_import(m, "zenvora.interface", {"AbstractPersistProvider"});

    zv::ClassBuilder cls(m, "FileStateProvider", py::make_tuple(m.attr("AbstractPersistProvider")));
    cls.def("__init__", {zv::arg("self"), zv::arg("path", py::str("./persist"))},
            init)
        .def("store", {zv::arg("self"), zv::arg("key"), zv::arg("value")},
             store)
        .def("load", {zv::arg("self"), zv::arg("key"), zv::arg("large_file", py::bool_(false))},
             load);
    cls.build();
}
