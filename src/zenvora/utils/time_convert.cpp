// zenvora.utils.time_convert: integer date and time encodings.
//
//   date int              YYYYMMDD
//   date-time int         YYYYMMDDHHMMSS    (a day stamp is date int * 1000000)
//   ms date-time int      YYYYMMDDHHMMSSmmm
//   time-of-day int       HHMMSSmmm
//
// Exact ints that fit 64 bits take a C++ path; anything else (NumPy scalars
// aside, which `int` turns into exact ints) follows the interpreter's own
// arithmetic so errors are the ones Python code would raise.
#include "zv/import_from.hpp"
#include "zv/zv.hpp"

#include <datetime.h>

#include <climits>

namespace {

namespace py = pybind11;

// The module namespace: functions call each other through its names.
zv::ModuleGlobals global;

// int(value) unless value is exactly an int.
py::object as_int(py::handle value) {
    // Exact ints come back unchanged. Anything else goes through int(), so 12.9 becomes 12, and a
    // string or None raises as int() would.
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    return zv::steal(PyNumber_Long(value.ptr()));
}

// The value of an exact int that fits 64 bits.
bool small_int(py::handle value, long long& out) {
    // Int subclasses such as bool, and values beyond 64 bits, return false so callers take the
    // interpreter path.
    if (!PyLong_CheckExact(value.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow) return false;
    // A -1 result can be a genuine value, so only an error that is actually set is raised.
    if (out == -1 && PyErr_Occurred()) zv::throw_error();
    return true;
}

// An exact datetime without a time zone or fold: a new one from its fields
// equals what its replace() would give.
bool naive_datetime(py::handle dt) {
    // Subclasses are excluded because their replace() may return the subclass or behave
    // differently.
    return PyDateTime_CheckExact(dt.ptr()) && PyDateTime_DATE_GET_TZINFO(dt.ptr()) == Py_None &&
           PyDateTime_DATE_GET_FOLD(dt.ptr()) == 0;
}

// Python's floor divmod on 64-bit integers.
void floor_divmod(long long a, long long b, long long& q, long long& r) {
    // C++ division truncates toward zero. A nonzero remainder whose sign differs from b's is moved
    // down one step. For example, -7 and 2 give q=-3, r=-1, which become q=-4, r=1, the same as
    // Python's divmod(-7, 2).
    q = a / b;
    r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) {
        --q;
        r += b;
    }
}

// divmod(a, b) through the interpreter: (quotient, remainder).
std::pair<py::object, py::object> py_divmod(py::handle a, long long b) {
    py::object divisor = py::int_(b);
    // Errors are those of divmod itself, for example TypeError for a string.
    py::tuple qr = zv::steal(PyNumber_Divmod(a.ptr(), divisor.ptr()));
    return {qr[0], qr[1]};
}

// Looked up on every call through the module namespace.
py::object datetime_class() { return global("datetime").attr("datetime"); }

py::object make_datetime(long long y, long long mo, long long d, long long h = 0, long long mi = 0,
                         long long s = 0, long long us = 0) {
    const long long fields[] = {y, mo, d, h, mi, s, us};
    // The C constructor takes int fields. A value outside int range goes to the Python constructor
    // instead, which raises its own OverflowError or ValueError.
    for (long long f : fields) {
        if (f < INT_MIN || f > INT_MAX)  // let the constructor word its own error
            return datetime_class()(y, mo, d, h, mi, s, us);
    }
    // The C constructor applies the same range checks, so a month of 13 still raises ValueError.
    return zv::steal(PyDateTime_FromDateAndTime(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d),
                                                     static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s),
                                                     static_cast<int>(us)));
}

// --- month boundaries -------------------------------------------------------

py::object now_if_none(py::handle time) {
    // None means the current local time, with no time zone.
    if (time.is_none()) return datetime_class().attr("now")();
    return py::reinterpret_borrow<py::object>(time);
}

py::object get_month_begin_time(const zv::Call& c) {
    py::object time = now_if_none(c[0]);
    // replace keeps the time zone and the object's own type.
    return time.attr("replace")(py::arg("day") = 1, py::arg("hour") = 0, py::arg("minute") = 0,
                                py::arg("second") = 0, py::arg("microsecond") = 0);
}

py::object get_month_end_time(const zv::Call& c) {
    py::object time = now_if_none(c[0]);
    // The result is day 1 of the next month at 23:59:59 and 999 microseconds; one day is then
    // taken off. In month 12, month 13 raises ValueError, so the fallback moves to month 1 of the
    // next year. Subtracting the day lands on the 31st of the original month, still at
    // 23:59:59.000999.
    py::object next_month_start = zv::try_except(
        [&]() -> py::object {
            return time.attr("replace")(py::arg("month") = py::object(time.attr("month")) + py::int_(1), py::arg("day") = 1,
                                        py::arg("hour") = 23, py::arg("minute") = 59, py::arg("second") = 59,
                                        py::arg("microsecond") = 999);
        },
        PyExc_ValueError,
        [&](py::handle) -> py::object {
            return time.attr("replace")(py::arg("year") = py::object(time.attr("year")) + py::int_(1), py::arg("month") = 1,
                                        py::arg("day") = 1, py::arg("hour") = 23, py::arg("minute") = 59,
                                        py::arg("second") = 59, py::arg("microsecond") = 999);
        });
    py::object one_day = global("datetime").attr("timedelta")(py::arg("days") = 1);
    return next_month_start - one_day;
}

// --- calendar step ----------------------------------------------------------

py::object get_last_date(const zv::Call& c) {
    py::handle calendar = c[0];
    py::handle dt = c[1];
    // With a left-side searchsorted such as NumPy's, idx is the number of entries strictly before
    // dt. Then idx-1 is the previous entry. For calendar [a, b, c], both a dt between b and c and
    // a dt equal to c give idx 2 and return b.
    py::object idx = calendar.attr("searchsorted")(dt);
    py::object zero = py::int_(0);
    // idx 0 means nothing lies before dt. This is raised only for a non-empty calendar;
    // PyObject_Size gives -1 with an error for objects without len().
    if (idx.equal(zero) && PyObject_Size(calendar.ptr()) > 0) {
        py::str message("no calendar date before {}: it is at or before the first entry {}");
        zv::raise(PyExc_ValueError, message.format(dt, calendar[zero]));
    }
    if (PyErr_Occurred()) PyErr_Clear();  // a calendar without len(): index as usual
    return calendar[idx - py::int_(1)];
}

// --- encoders ---------------------------------------------------------------

// a * wa + b * wb + c * wc over three attributes read in order; exact ints of
// calendar size are summed here, anything else by the interpreter.
py::object weighted_fields(py::handle dt, PyObject* const names[3], const long long weights[3]) {
    // All three attributes are read before any arithmetic, so a missing one raises AttributeError
    // no matter what the others hold.
    py::object values[3];
    for (int i = 0; i < 3; ++i) values[i] = zv::steal(PyObject_GetAttr(dt.ptr(), names[i]));
    long long sum = 0;
    bool small = true;
    for (int i = 0; i < 3 && small; ++i) {
        long long v;
        // Keeping each value inside ±2^40 keeps value times a weight of at most 10000, summed
        // three times, within 64 bits. The first value outside that range, or a non-exact int,
        // sends all three values to interpreter arithmetic.
        small = small_int(values[i], v) && v > -(1LL << 40) && v < (1LL << 40);
        sum += small ? v * weights[i] : 0;
    }
    if (small) return py::int_(sum);
    return values[0] * py::int_(weights[0]) + values[1] * py::int_(weights[1]) + values[2] * py::int_(weights[2]);
}

py::object date_int_of(py::handle dt) {
    // Exact date and datetime objects are read from their C fields. For example, year 1234, month
    // 5, day 6 gives 12340506. Subclasses are read through their attributes.
    if (PyDate_CheckExact(dt.ptr()) || PyDateTime_CheckExact(dt.ptr())) {
        long long v = PyDateTime_GET_YEAR(dt.ptr()) * 10000LL + PyDateTime_GET_MONTH(dt.ptr()) * 100LL +
                      PyDateTime_GET_DAY(dt.ptr());
        return py::int_(v);
    }
    // The names are interned once and kept for the life of the process.
    static PyObject* const names[3] = {zv::intern("year").ptr(), zv::intern("month").ptr(), zv::intern("day").ptr()};
    static const long long weights[3] = {10000, 100, 1};
    return weighted_fields(dt, names, weights);
}

py::object convert_date_to_date_int(const zv::Call& c) { return date_int_of(c[0]); }

py::object convert_date_to_int(const zv::Call& c) {
    py::handle dt = c[0];
    if (PyDate_CheckExact(dt.ptr()) || PyDateTime_CheckExact(dt.ptr())) {
        long long v = PyDateTime_GET_YEAR(dt.ptr()) * 10000LL + PyDateTime_GET_MONTH(dt.ptr()) * 100LL +
                      PyDateTime_GET_DAY(dt.ptr());
        // The date int times 10^6 leaves the HHMMSS digits at zero, for example 12340506 becomes
        // 12340506000000.
        return py::int_(v * 1000000LL);
    }
    py::object date_int = date_int_of(dt);
    long long v;
    // A bound of 2^40 keeps the product with 10^6 under 2^63.
    if (small_int(date_int, v) && v > -(1LL << 40) && v < (1LL << 40)) return py::int_(v * 1000000LL);
    return date_int * py::int_(1000000);
}

py::object convert_dt_to_int(const zv::Call& c) {
    py::handle dt = c[0];
    // The name is resolved at call time in the module namespace.
    py::object day_stamp = global("convert_date_to_int")(dt);
    // Only exact datetimes take the C fields. A plain date reaches weighted_fields below and
    // raises AttributeError for hour.
    if (PyDateTime_CheckExact(dt.ptr())) {
        long long stamp;
        if (small_int(day_stamp, stamp)) {
            return py::int_(stamp + PyDateTime_DATE_GET_HOUR(dt.ptr()) * 10000LL +
                            PyDateTime_DATE_GET_MINUTE(dt.ptr()) * 100LL + PyDateTime_DATE_GET_SECOND(dt.ptr()));
        }
    }
    static PyObject* const names[3] = {zv::intern("hour").ptr(), zv::intern("minute").ptr(),
                                       zv::intern("second").ptr()};
    static const long long weights[3] = {10000, 100, 1};
    py::object time_part = weighted_fields(dt, names, weights);
    long long stamp, t;
    // stamp < 2^60 leaves room for t, which is bounded by the checks in weighted_fields.
    if (small_int(day_stamp, stamp) && small_int(time_part, t) && stamp < (1LL << 60)) return py::int_(stamp + t);
    return day_stamp + time_part;
}

// --- decoders ---------------------------------------------------------------

py::object convert_int_to_date(const zv::Call& c) {
    py::object value = as_int(c[0]);
    long long v;
    if (small_int(value, v)) {
        // Values above 10^8 are read as YYYYMMDDHHMMSS and floor-divided down to the date part,
        // for example 12340506070809 becomes 12340506. Smaller values pass through as date ints.
        if (v > 100000000LL) {
            long long q, r;
            floor_divmod(v, 1000000LL, q, r);
            value = py::int_(q);
        }
    } else if (value > py::int_(100000000)) {
        value = py_divmod(value, 1000000).first;
    }
    // The cached decoder returns a datetime at midnight, not a date.
    return global("_convert_int_to_date")(value);
}

// divmod by 10000 then 100; no int conversion (floats and strings fail as
// they would in Python).
py::object convert_int_to_date_raw(const zv::Call& c) {
    py::handle dt_int = c[0];
    long long v;
    if (small_int(dt_int, v)) {
        long long year, rest, month, day;
        // A trace: 12345678 gives year 1234 and rest 5678, which gives month 56 and day 78. The
        // constructor then raises ValueError for month 56.
        floor_divmod(v, 10000, year, rest);
        floor_divmod(rest, 100, month, day);
        return make_datetime(year, month, day);
    }
    auto [year, rest] = py_divmod(dt_int, 10000);
    auto [month, day] = py_divmod(rest, 100);
    return datetime_class()(year, month, day);
}

py::object datetime_from_stamp(py::handle value) {
    long long v;
    if (small_int(value, v)) {
        long long year, month, day, hour, minute, second;
        // v is reused as each step's remainder. 12340506070809 splits into 1234 / 5 / 6 / 7 / 8 /
        // 9.
        floor_divmod(v, 10000000000LL, year, v);
        floor_divmod(v, 100000000LL, month, v);
        floor_divmod(v, 1000000LL, day, v);
        floor_divmod(v, 10000LL, hour, v);
        floor_divmod(v, 100LL, minute, second);
        return make_datetime(year, month, day, hour, minute, second);
    }
    auto [year, r1] = py_divmod(value, 10000000000LL);
    auto [month, r2] = py_divmod(r1, 100000000LL);
    auto [day, r3] = py_divmod(r2, 1000000LL);
    auto [hour, r4] = py_divmod(r3, 10000LL);
    auto [minute, second] = py_divmod(r4, 100LL);
    return datetime_class()(year, month, day, hour, minute, second);
}

// Stored in init under an lru_cache of 20480 entries, so arguments must be hashable.
py::object convert_int_to_datetime(const zv::Call& c) { return datetime_from_stamp(as_int(c[0])); }

py::object replace_time(py::handle dt, py::object hour, py::object minute, py::object second,
                        py::object microsecond) {
    long long h, mi, s, us;
    if (naive_datetime(dt) && small_int(hour, h) &&
        small_int(minute, mi) && small_int(second, s) && small_int(microsecond, us)) {
        return make_datetime(PyDateTime_GET_YEAR(dt.ptr()), PyDateTime_GET_MONTH(dt.ptr()),
                             PyDateTime_GET_DAY(dt.ptr()), h, mi, s, us);
    }
    py::dict fields;
    // These tests are for null objects, not for zero. Every caller passes all three values, so a
    // zero hour is still set.
    if (hour) fields["hour"] = hour;
    if (minute) fields["minute"] = minute;
    if (second) fields["second"] = second;
    fields["microsecond"] = microsecond;
    return dt.attr("replace")(**fields);
}

py::object convert_ms_int_to_datetime(const zv::Call& c) {
    py::handle ms_dt_int = c[0];
    py::object stamp, millisecond;
    long long v;
    if (small_int(ms_dt_int, v)) {
        long long q, r;
        // The last three digits are milliseconds and the rest is a YYYYMMDDHHMMSS stamp. For
        // example, 12340506070809123 splits into 12340506070809 and 123, which becomes 123000
        // microseconds.
        floor_divmod(v, 1000, q, r);
        stamp = py::int_(q);
        millisecond = py::int_(r);
    } else {
        std::tie(stamp, millisecond) = py_divmod(ms_dt_int, 1000);
    }
    // Goes through the module name, so this call hits the cached decoder.
    py::object dt = global("convert_int_to_datetime")(stamp);
    py::object microsecond = millisecond * py::int_(1000);
    long long us;
    if (naive_datetime(dt) && small_int(microsecond, us)) {
        return make_datetime(PyDateTime_GET_YEAR(dt.ptr()), PyDateTime_GET_MONTH(dt.ptr()),
                             PyDateTime_GET_DAY(dt.ptr()), PyDateTime_DATE_GET_HOUR(dt.ptr()),
                             PyDateTime_DATE_GET_MINUTE(dt.ptr()), PyDateTime_DATE_GET_SECOND(dt.ptr()), us);
    }
    return dt.attr("replace")(py::arg("microsecond") = microsecond);
}

py::object convert_date_time_ms_int_to_datetime(const zv::Call& c) {
    py::object date_int = as_int(c[0]);
    py::object time_int = as_int(c[1]);
    // Uses the unbounded cache, so repeated date ints return the same datetime object.
    // make_datetime and replace build new objects rather than altering it.
    py::object day = global("_convert_int_to_date")(date_int);
    long long t;
    if (small_int(time_int, t)) {
        long long hour, minute, second, ms;
        // time_int is HHMMSSmmm. For example, 70809123 gives hour 7 with 809123 left, then minute
        // 8 with 9123 left, then second 9 and 123 ms.
        floor_divmod(t, 10000000LL, hour, t);
        floor_divmod(t, 100000LL, minute, t);
        floor_divmod(t, 1000LL, second, ms);
        return replace_time(day, py::int_(hour), py::int_(minute), py::int_(second), py::int_(ms * 1000));
    }
    auto [hour, r1] = py_divmod(time_int, 10000000LL);
    auto [minute, r2] = py_divmod(r1, 100000LL);
    auto [second, ms] = py_divmod(r2, 1000LL);
    return replace_time(day, hour, minute, second, ms * py::int_(1000));
}

}  // namespace

PYBIND11_MODULE(time_convert, m) {
    zv::init();
    // The datetime C API must be loaded before any PyDateTime macro runs; a failed load raises
    // here.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) zv::throw_error();
    global.bind(m);
    const std::string modname = py::str(m.attr("__name__"));

    zv::import_module(m, "datetime");
    zv::from_import(m, "collections", {"namedtuple"});
    zv::from_import(m, "zenvora.utils.compat", {"lru_cache"});
    py::object namedtuple = m.attr("namedtuple"), lru_cache = m.attr("lru_cache");

    // module= sets __module__ to this module, so pickling and repr locate TimeRange here.
    m.attr("TimeRange") = namedtuple("TimeRange", py::make_tuple("start", "end"), py::arg("module") = modname);

    zv::def(m, "get_month_begin_time", {zv::arg_none("time")}, get_month_begin_time);
    zv::def(m, "get_month_end_time", {zv::arg_none("time")}, get_month_end_time);
    zv::def(m, "get_last_date", {zv::arg("trading_calendar"), zv::arg("dt")}, get_last_date);
    zv::def(m, "convert_date_to_date_int", {zv::arg("dt")}, convert_date_to_date_int);
    zv::def(m, "convert_date_to_int", {zv::arg("dt")}, convert_date_to_int);
    zv::def(m, "convert_dt_to_int", {zv::arg("dt")}, convert_dt_to_int);
    zv::def(m, "convert_int_to_date", {zv::arg("dt_int")}, convert_int_to_date);

    zv::FunctionInfo raw_info{"_convert_int_to_date", modname, nullptr};
    // Both decoders are stored wrapped in lru_cache. Every function that calls them through global
    // gets the cached version, and _convert_int_to_date's cache has no size limit.
    m.attr("_convert_int_to_date") =
        lru_cache(py::none())(zv::function(raw_info, {zv::arg("dt_int")}, convert_int_to_date_raw));
    zv::FunctionInfo dt_info{"convert_int_to_datetime", modname, nullptr};
    m.attr("convert_int_to_datetime") =
        lru_cache(20480)(zv::function(dt_info, {zv::arg("dt_int")}, convert_int_to_datetime));

    zv::def(m, "convert_ms_int_to_datetime", {zv::arg("ms_dt_int")}, convert_ms_int_to_datetime);
    zv::def(m, "convert_date_time_ms_int_to_datetime", {zv::arg("date_int"), zv::arg("time_int")},
            convert_date_time_ms_int_to_datetime);
}
