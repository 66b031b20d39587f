// zv/bundle: helpers shared by the readers of the data bundle's tables.
//
//   * open_table, line_map, column   bcolz access whose failures name the file
//   * read_all                       obj[:]
//   * unpack_pair                    `s, e = value` with the interpreter's errors
//   * IntView                        a typed read-only view of a 1-d integer array
//   * ymd                            year * 10000 + month * 100 + day of a date
//   * datetime_index                 YYYYMMDD integers to a pandas DatetimeIndex
//   * index_entry, rows_for          per-instrument look-ups through `line_map`
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "zv/fields.hpp"
#include "zv/zv.hpp"

namespace zv::bundle {

namespace py = pybind11;

inline std::string repr_of(py::handle obj) { return py::repr(obj).cast<std::string>(); }

// Re-raises the caught exception `e` as a new one of the same type whose
// message starts with `prefix`; the original stays as its __cause__.  Types
// that cannot be built from one message are re-raised unchanged.
[[noreturn]] inline void raise_naming(py::error_already_set& e, const std::string& prefix) {
    py::object exc = e.value();
    Handling scope(exc);
    py::object fresh;
    try {
        fresh = py::type::of(exc)(py::str(prefix + py::str(exc).cast<std::string>()));
    } catch (py::error_already_set&) {
        reraise(exc);
    }
    if (!PyExceptionInstance_Check(fresh.ptr())) reraise(exc);
    fresh.attr("__cause__") = exc;
    raise(fresh);
}

// bcolz.open(path, "r"): a table or array directory opened read-only.
inline py::object open_table(py::handle path) {
    static Global bcolz_open(import("bcolz", "open"));
    static Global exists(import("os.path", "exists"));
    if (!(*exists)(path).cast<bool>()) {
        py::object err = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
            py::int_(2), py::str("No such bundle table"), path);
        raise(err);
    }
    try {
        return (*bcolz_open)(path, "r");
    } catch (py::error_already_set& e) {
        raise_naming(e, "cannot open bundle table " + repr_of(path) + ": ");
    }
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

// obj[:], the whole table, array or column read into memory.
inline py::object read_all(py::handle obj) {
    return py::reinterpret_borrow<py::object>(obj)[py::slice(py::none(), py::none(), py::none())];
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

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Nanoseconds since the epoch of the midnight of YYYYMMDD; false when the
// value is not a date of eight digits or lies outside the nanosecond range.
inline bool yyyymmdd_to_ns(int64_t v, int64_t& ns) {
    if (v < 10000101 || v > 99991231) return false;
    const int64_t y = v / 10000, m = v / 100 % 100, d = v % 100;
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    if (d > kDays[m - 1] + (m == 2 && is_leap(y) ? 1 : 0)) return false;
    // Midnights within pandas' nanosecond range: 1677-09-22 to 2262-04-11.
    if (v < 16770922 || v > 22620411) return false;
    ns = days_from_civil(y, m, d) * 86400LL * 1000000000LL;
    return true;
}

// A pandas DatetimeIndex of the midnights of `dates`, in their order.  An
// integer array is converted here; other element types go through
// pd.Timestamp(str(d)) one at a time.  `path` names the file in errors.
inline py::object datetime_index(py::handle dates, py::handle path) {
    static Global pd(import("pandas"));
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
    py::object index = self.attr(intern("_index"));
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
