// zenvora.utils.risk: return, risk and performance statistics of a finished
// run, computed from its per-period return series.
//
// The statistics are plain loops over the two series (kernels below); the
// Python layer only fetches the series as float64 views, caches each result
// in its field and hands back floats.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "zv/ops.hpp"
#include "zv/zv.hpp"

namespace {

namespace py = pybind11;

// Returned for figures that have no value, such as an empty series, too few points or a zero
// divisor; it is stored like any other result.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Kernels over one-dimensional float64 series

// A read-only float64 series: pointer, byte stride, count.
struct Series {
    // Each element is addressed as data + i * stride, with the byte stride exactly as numpy
    // reports it. A sliced or strided view is therefore read in place without copying.
    const char* data = nullptr;
    py::ssize_t stride = 0;
    py::ssize_t n = 0;

    double operator[](py::ssize_t i) const {
        double v;
        std::memcpy(&v, data + i * stride, sizeof v);  // any alignment
        return v;
    }
};

// Compensated (Neumaier) summation; an infinite or NaN running sum is
// returned as the plain sum, as ordinary addition gives it.
class Sum {
public:
    // Worked case: adding 1e16, then 1, then -1e16. The plain sum s_ ends at 0 because 1e16 + 1
    // rounds back to 1e16. Meanwhile c_ collects the lost 1, so value() returns 1.
    void add(double x) {
        const double t = s_ + x;
        if (std::fabs(s_) >= std::fabs(x)) c_ += (s_ - t) + x;
        else c_ += (x - t) + s_;
        s_ = t;
    }
    double value() const { return std::isfinite(s_) ? s_ + c_ : s_; }

private:
    double s_ = 0.0, c_ = 0.0;
};

// Every sum in the kernels goes through this function, so each mean, variance and covariance gets
// the compensated total. f maps an index to the term for that index.
template <class F>
double sum_of(py::ssize_t n, F f) {
    Sum s;
    for (py::ssize_t i = 0; i < n; ++i) s.add(f(i));
    return s.value();
}

// Arithmetic mean; NaN for no values.
template <class F>
double mean_of(py::ssize_t n, F f) {
    return n == 0 ? kNaN : sum_of(n, f) / static_cast<double>(n);
}

// Sum of squared deviations from the mean (two passes).
template <class F>
double squared_deviations(py::ssize_t n, F f) {
    // The mean is taken first and the deviations summed in a second pass. This avoids subtracting
    // two large, nearly equal totals, as the sum of squares minus the squared sum would.
    const double m = mean_of(n, f);
    return sum_of(n, [&](py::ssize_t i) {
        const double d = f(i) - m;
        return d * d;
    });
}

// Sample standard deviation, divisor n - 1; callers ensure n >= 2.
template <class F>
double sample_std(py::ssize_t n, F f) {
    // Example: values 0.01 and 0.03 give a mean of 0.02 and squared deviations of 0.0002. Dividing
    // by 1 and taking the square root gives about 0.01414.
    return std::sqrt(squared_deviations(n, f) / static_cast<double>(n - 1));
}

// Whether a period lost everything or more: a return of -1 or below has no
// finite logarithm, and wealth is then compounded as a plain product.
bool has_total_loss(const Series& p) {
    // A NaN compares false here, so it never selects the product path. It flows into log1p instead
    // and comes out as NaN.
    for (py::ssize_t i = 0; i < p.n; ++i) {
        if (p[i] <= -1.0) return true;
    }
    return false;
}

// Product of (1 + p_i) minus 1, as expm1 of the sum of log1p.
double total_return(const Series& p) {
    // Example: [0.1, -0.1] takes the log path and gives expm1(log 1.1 + log 0.9) = 0.99 - 1 =
    // -0.01. By contrast, [-1, 0.5] takes the product path: 0 * 1.5 - 1 = -1.
    if (has_total_loss(p)) {
        double wealth = 1.0;
        for (py::ssize_t i = 0; i < p.n; ++i) wealth *= 1.0 + p[i];
        return wealth - 1.0;
    }
    return std::expm1(sum_of(p.n, [&](py::ssize_t i) { return std::log1p(p[i]); }));
}

// Covariance of p and b over the variance of b (both divisor n - 1).
double beta_of(const Series& p, const Series& b) {
    // The caller must supply equal lengths and n >= 2, which beta() checks. A constant benchmark
    // gives a covariance and a variance of 0, and 0/0 yields NaN.
    const py::ssize_t n = p.n;
    const double mp = mean_of(n, [&](py::ssize_t i) { return p[i]; });
    const double mb = mean_of(n, [&](py::ssize_t i) { return b[i]; });
    const double dof = static_cast<double>(n - 1);
    const double cov = sum_of(n, [&](py::ssize_t i) { return (p[i] - mp) * (b[i] - mb); }) / dof;
    const double var = sum_of(n, [&](py::ssize_t i) {
                           const double d = b[i] - mb;
                           return d * d;
                       }) / dof;
    return cov / var;
}

// Largest relative fall of cumulative wealth below its running peak; NaN as
// soon as any step is NaN.  A peak at or below zero (everything lost in the
// first period) is measured from the starting wealth of 1.
double max_drawdown_of(const Series& p) {
    // Example: [0.1, -0.2, 0.05] gives wealth 1.1, then 0.88, then 0.924, so the worst fall is
    // 0.88/1.1 - 1 = -0.2. Because step 0 sets the peak to its own wealth, [-0.1] gives 0 rather
    // than -0.1. [-1, 0.5] has peak 0, so the fall is measured from 1 and comes out as -1.
    const bool product = has_total_loss(p);
    double log_wealth = 0.0, wealth = 1.0, peak = 0.0, worst = 0.0;
    for (py::ssize_t i = 0; i < p.n; ++i) {
        if (product) {
            wealth *= 1.0 + p[i];
        } else {
            log_wealth += std::log1p(p[i]);
            wealth = std::exp(log_wealth);
        }
        // A NaN wealth becomes the peak, so the fall computed next is NaN, and the check below
        // returns NaN at once.
        if (i == 0 || std::isnan(wealth) || wealth > peak) peak = wealth;
        const double base = peak > 0.0 ? peak : 1.0;
        const double fall = (wealth - base) / base;
        if (std::isnan(fall)) return kNaN;
        if (i == 0 || fall < worst) worst = fall;
    }
    return worst;
}

// ---------------------------------------------------------------------------
// Fields and series

struct Names {
    // Each underscore name is an instance field that caches one figure or stores one input. The
    // properties without the underscore read or fill these fields.
    py::handle portfolio = zv::intern("_portfolio");
    py::handle benchmark = zv::intern("_benchmark");
    py::handle risk_free_rate = zv::intern("_risk_free_rate");
    py::handle annual_factor = zv::intern("_annual_factor");
    py::handle daily_risk_free_rate = zv::intern("_daily_risk_free_rate");
    py::handle alpha = zv::intern("_alpha");
    py::handle beta = zv::intern("_beta");
    py::handle sharpe = zv::intern("_sharpe");
    py::handle ret = zv::intern("_return");
    py::handle annual_return = zv::intern("_annual_return");
    py::handle benchmark_return = zv::intern("_benchmark_return");
    py::handle benchmark_annual_return = zv::intern("_benchmark_annual_return");
    py::handle max_drawdown = zv::intern("_max_drawdown");
    py::handle volatility = zv::intern("_volatility");
    py::handle annual_volatility = zv::intern("_annual_volatility");
    py::handle benchmark_volatility = zv::intern("_benchmark_volatility");
    py::handle benchmark_annual_volatility = zv::intern("_benchmark_annual_volatility");
    py::handle information_ratio = zv::intern("_information_ratio");
    py::handle sortino = zv::intern("_sortino");
    py::handle tracking_error = zv::intern("_tracking_error");
    py::handle annual_tracking_error = zv::intern("_annual_tracking_error");
    py::handle downside_risk = zv::intern("_downside_risk");
    py::handle annual_downside_risk = zv::intern("_annual_downside_risk");
    py::handle calmar = zv::intern("_calmar");
    py::handle avg_excess_return = zv::intern("_avg_excess_return");
    py::handle avg_tracking_return = zv::intern("_avg_tracking_return");
};

// The names are interned on the first call, after the interpreter is running, and every later call
// shares them.
const Names& names() {
    static const Names n;
    return n;
}

using zv::get_attr;
using zv::set_attr;

// This overload turns a double into a Python float before storing it. The using declaration keeps
// zv's handle-valued set_attr visible beside it.
void set_attr(py::handle obj, py::handle name, double value) { set_attr(obj, name, py::float_(value)); }

// PyFloat_AsDouble returns -1.0 on failure. A true -1.0 is therefore treated as an error only when
// a Python error is also pending.
double as_double(py::handle value) {
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) zv::throw_error();
    return v;
}

// A return series as a float64 view; `owner` keeps its buffer alive.
struct SeriesRef {
    // Holds the array whose buffer s points into. The pointer is valid only while this SeriesRef
    // is alive, which is why callers keep p and b in scope while they read p.s and b.s.
    py::object owner;
    Series s;
};

// The caller's series as a one-dimensional float64 array: used as it is when
// it already is one, converted otherwise.  Its length is taken first, so a
// dropped series (None) fails as len(None) does.  A masked array is refused:
// the conversion drops its mask, and the masked values would count.
SeriesRef series_from(py::handle obj) {
    static zv::Lazy asarray("numpy", "asarray");
    static zv::Lazy float64("numpy", "float64");
    static zv::Lazy masked_array("numpy.ma", "MaskedArray");
    if (PyObject_Length(obj.ptr()) < 0) zv::throw_error();
    const int masked = PyObject_IsInstance(obj.ptr(), masked_array.ptr());
    if (masked < 0) zv::throw_error();
    if (masked) {
        zv::raise(PyExc_TypeError,
                  "a return series must not be a masked array: its masked values would count in every figure; "
                  "fill or drop them first");
    }

    py::array arr = py::reinterpret_steal<py::array>((*asarray)(obj).release());
    if (!py::isinstance<py::array>(arr)) zv::raise(PyExc_TypeError, "a return series must be array-like");
    if (arr.ndim() != 1) {
        zv::raise(PyExc_ValueError,
                  "a return series must be one-dimensional, got " + std::to_string(arr.ndim()) + " dimensions");
    }
    py::dtype dt = arr.dtype();
    const char kind = dt.kind();
    // This accepts float64 in little-endian, native or unmarked byte order. A big-endian float64
    // falls to the astype branch below and is copied.
    const bool native_double = kind == 'f' && dt.itemsize() == 8 && dt.byteorder() != '>';
    if (kind == 'O') {
        // Each element as float() takes it: None or text is a type error.
        py::array_t<double> values(arr.shape(0));
        double* out = values.mutable_data();
        py::ssize_t i = 0;
        // tolist yields one Python object per element, in order. Its count equals shape(0), so i
        // never passes the end of out.
        for (py::handle item : arr.attr("tolist")()) out[i++] = as_double(item);
        arr = std::move(values);
    } else if (!native_double) {
        // Only bool, signed, unsigned and float kinds are converted, for example int64 or float32.
        // Complex, datetime and string dtypes raise TypeError.
        if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
            zv::raise(PyExc_TypeError,
                      "a return series must hold real numbers, not " + py::str(dt).cast<std::string>());
        }
        arr = py::reinterpret_steal<py::array>(arr.attr("astype")(*float64).release());
    }
    SeriesRef ref;
    // Pointer, stride and length are read from the final array, which is either the converted copy
    // or the caller's own array, and that array then becomes the owner.
    ref.s.data = static_cast<const char*>(arr.data());
    ref.s.stride = arr.strides(0);
    ref.s.n = arr.shape(0);
    ref.owner = std::move(arr);
    return ref;
}

SeriesRef portfolio(py::handle self) { return series_from(get_attr(self, names().portfolio)); }
SeriesRef benchmark(py::handle self) { return series_from(get_attr(self, names().benchmark)); }

void check_same_length(const Series& p, const Series& b) {
    if (p.n != b.n) {
        zv::raise(PyExc_ValueError, "the strategy and benchmark series differ in length: " + std::to_string(p.n) +
                                        " and " + std::to_string(b.n));
    }
}

// Both values are read from their fields on every call, so nothing about them is cached in C++.
double annual_factor(py::handle self) { return as_double(get_attr(self, names().annual_factor)); }
double daily_risk_free_rate(py::handle self) { return as_double(get_attr(self, names().daily_risk_free_rate)); }

// The field's value when set; otherwise compute() is stored and returned.
template <class Compute>
py::object cached(py::handle self, py::handle field, Compute compute) {
    // None means the figure has not been computed yet. A computed NaN is stored as a float, so it
    // is not recomputed on the next read.
    py::object value = get_attr(self, field);
    if (!value.is_none()) return value;
    py::object fresh = py::float_(compute());
    set_attr(self, field, fresh);
    return fresh;
}

// The field of a pair statistic, filled by its _calc_ method when None.
py::object cached_pair(py::handle self, py::handle field, const char* calc) {
    // One _calc_ call sets both fields of a pair. Reading volatility, for example, also fills
    // annual_volatility, and reading annual_volatility afterwards does no work.
    py::object value = get_attr(self, field);
    if (!value.is_none()) return value;
    zv::call_method(self, calc);
    return get_attr(self, field);
}

// NaN is not equal to 0.0, so a NaN volatility or downside risk does not take the zero shortcut in
// its callers.
bool equals_zero(py::handle value) { return as_double(value) == 0.0; }

// ---------------------------------------------------------------------------
// The annual factor

zv::ModuleGlobals global;

// The table is fetched from the module namespace through global, not held in C++. A period missing
// from it, such as "yearly", raises ValueError listing the table's keys.
py::object annual_factor_of(py::handle period) {
    py::object table = global("ANNUALIZATION_FACTORS");
    return zv::try_except(
        [&]() -> py::object {
            PyObject* v = PyObject_GetItem(table.ptr(), period.ptr());
            if (!v) zv::throw_error();
            return py::reinterpret_steal<py::object>(v);
        },
        PyExc_KeyError,
        [&](py::handle) -> py::object {
            py::str keys = py::str(", ").attr("join")(table.attr("keys")());
            py::str message = py::str("period cannot be {}, possible values: {}").format(period, keys);
            zv::raise(py::handle(PyExc_ValueError)(message));
        });
}

// ---------------------------------------------------------------------------
// Construction

bool assertions_enabled() {
    // Python's __debug__ is read once and cached. Under python -O it is false, so the length check
    // in init is skipped.
    static zv::Lazy enabled(
        []() -> py::object { return py::bool_(zv::import("builtins", "__debug__").cast<bool>()); });
    return enabled.ptr() == Py_True;
}

// Wealth below zero (more than everything lost) has no real power: its size
// is compounded and its sign kept.
double annualised(double total, double exponent) {
    // Example: a total of 0.21 over 730 days gives exponent 0.5, so 1.21^0.5 - 1 = 0.1. A total of
    // -1.44 gives wealth -0.44, and the result is -(0.44^0.5) - 1, about -1.663.
    const double wealth = 1.0 + total;
    if (wealth < 0.0) return -std::pow(-wealth, exponent) - 1.0;
    return std::pow(wealth, exponent) - 1.0;
}

// The order is: store the raw inputs, resolve the factor, derive the per-period risk-free rate,
// clear alpha, beta and sharpe, compute the four return figures eagerly, then clear the other
// caches. Example: a rate of 0.0244 with period "daily" gives 0.0244/244 = 0.0001.
py::object init(const zv::Call& c) {
    const Names& k = names();
    py::handle self = c[0], daily = c[1], bench = c[2], risk_free_rate = c[3], days = c[4], period = c[5];

    if (assertions_enabled()) {
        const Py_ssize_t n = PyObject_Length(daily.ptr());
        if (n < 0) zv::throw_error();
        const Py_ssize_t m = PyObject_Length(bench.ptr());
        if (m < 0) zv::throw_error();
        // Raises AssertionError without a message, as a bare assert on the two lengths would.
        if (n != m) zv::raise(py::handle(PyExc_AssertionError));
    }

    set_attr(self, k.portfolio, daily);
    set_attr(self, k.benchmark, bench);
    set_attr(self, k.risk_free_rate, risk_free_rate);
    py::object factor = annual_factor_of(period);
    set_attr(self, k.annual_factor, factor);
    PyObject* per_period = PyNumber_TrueDivide(risk_free_rate.ptr(), factor.ptr());
    if (!per_period) zv::throw_error();
    set_attr(self, k.daily_risk_free_rate, py::reinterpret_steal<py::object>(per_period));
    for (py::handle f : {k.alpha, k.beta, k.sharpe}) set_attr(self, f, py::none());

    // The strategy's total return comes first: a bad series fails before a bad `days`.
    const double ret = total_return(series_from(daily).s);
    set_attr(self, k.ret, ret);

    // Compounded over 365 calendar days a year.
    const int is_zero = PyObject_RichCompareBool(days.ptr(), py::int_(0).ptr(), Py_EQ);
    if (is_zero < 0) zv::throw_error();
    if (is_zero) zv::raise(PyExc_ZeroDivisionError, "division by zero");
    PyObject* exponent_obj = PyNumber_TrueDivide(py::int_(365).ptr(), days.ptr());
    if (!exponent_obj) zv::throw_error();
    const double exponent = as_double(py::reinterpret_steal<py::object>(exponent_obj));
    set_attr(self, k.annual_return, annualised(ret, exponent));
    const double bench_ret = total_return(series_from(bench).s);
    set_attr(self, k.benchmark_return, bench_ret);
    set_attr(self, k.benchmark_annual_return, annualised(bench_ret, exponent));

    // These fields start as None, so each property computes its figure on first read.
    for (py::handle f : {k.max_drawdown, k.volatility, k.annual_volatility, k.benchmark_volatility,
                         k.benchmark_annual_volatility, k.information_ratio, k.sortino, k.tracking_error,
                         k.annual_tracking_error, k.downside_risk, k.annual_downside_risk, k.calmar,
                         k.avg_excess_return}) {
        set_attr(self, f, py::none());
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Returns and market-relative ratios

py::object beta(py::handle self) {
    // With fewer than 2 points the result is NaN before the benchmark is even converted. Otherwise
    // the lengths must match, or ValueError is raised.
    return cached(self, names().beta, [&] {
        SeriesRef p = portfolio(self);
        if (p.s.n < 2) return kNaN;
        SeriesRef b = benchmark(self);
        check_same_length(p.s, b.s);
        return beta_of(p.s, b.s);
    });
}

// Reads the beta property through Python, which also fills _beta. The result is factor * mean((p -
// r) - beta * (b - r)), where r is the per-period risk-free rate. With fewer than 2 points, both
// _alpha and _beta are set to NaN.
py::object alpha(py::handle self) {
    const Names& k = names();
    return cached(self, k.alpha, [&] {
        SeriesRef p = portfolio(self);
        if (p.s.n < 2) {
            set_attr(self, k.beta, kNaN);
            return kNaN;
        }
        const double bt = as_double(get_attr(self, zv::intern("beta")));
        SeriesRef b = benchmark(self);
        check_same_length(p.s, b.s);
        const double r = daily_risk_free_rate(self);
        const Series &ps = p.s, &bs = b.s;
        return annual_factor(self) * mean_of(ps.n, [&](py::ssize_t i) { return (ps[i] - r) - bt * (bs[i] - r); });
    });
}

// An empty series gives NaN through mean_of.
py::object avg_excess_return(py::handle self) {
    return cached(self, names().avg_excess_return, [&] {
        SeriesRef p = portfolio(self);
        const double r = daily_risk_free_rate(self);
        const Series& ps = p.s;
        return mean_of(ps.n, [&](py::ssize_t i) { return ps[i] - r; });
    });
}

// The volatility property is read first. Because fill_volatility sets 0 for n <= 1, short series
// end here as NaN and never reach the n - 1 divisor. Example: factor 244, mean excess 0.001 and
// excess std 0.01 give sqrt(244) * 0.1, about 1.562.
py::object sharpe(py::handle self) {
    return cached(self, names().sharpe, [&] {
        if (equals_zero(get_attr(self, zv::intern("volatility")))) return kNaN;
        const double m = as_double(get_attr(self, zv::intern("avg_excess_return")));
        SeriesRef p = portfolio(self);
        const double r = daily_risk_free_rate(self);
        const Series& ps = p.s;
        const double spread = sum_of(ps.n, [&](py::ssize_t i) {
            const double d = ps[i] - r - m;
            return d * d;
        });
        const double std_excess_return = std::sqrt((1.0 / static_cast<double>(ps.n - 1)) * spread);
        return (std::sqrt(annual_factor(self)) * m) / std_excess_return;
    });
}

// ---------------------------------------------------------------------------
// Dispersion

// Fills a per-period field and its annualised partner from one series.
void fill_volatility(py::handle self, const Series& s, py::handle field, py::handle annual_field) {
    // A single point or none has no sample deviation, so 0 is stored. Sharpe reads that 0 as "no
    // volatility" and returns NaN.
    if (s.n <= 1) {
        set_attr(self, field, 0.0);
        set_attr(self, annual_field, 0.0);
        return;
    }
    const double vol = sample_std(s.n, [&](py::ssize_t i) { return s[i]; });
    set_attr(self, field, vol);
    // The annual figure is the per-period one times the square root of the factor, for example
    // 0.01 * sqrt(244), about 0.156.
    set_attr(self, annual_field, vol * std::pow(annual_factor(self), 0.5));
}

py::object calc_volatility(const zv::Call& c) {
    py::handle self = c[0];
    fill_volatility(self, portfolio(self).s, names().volatility, names().annual_volatility);
    return py::none();
}

py::object calc_benchmark_volatility(const zv::Call& c) {
    py::handle self = c[0];
    fill_volatility(self, benchmark(self).s, names().benchmark_volatility, names().benchmark_annual_volatility);
    return py::none();
}

// Besides both tracking-error fields, this also stores _avg_tracking_return, which
// information_ratio reads. With n <= 1 that field is not written.
py::object calc_tracking_error(const zv::Call& c) {
    const Names& k = names();
    py::handle self = c[0];
    SeriesRef p = portfolio(self);
    if (p.s.n <= 1) {
        set_attr(self, k.tracking_error, 0.0);
        set_attr(self, k.annual_tracking_error, 0.0);
        return py::none();
    }
    SeriesRef b = benchmark(self);
    check_same_length(p.s, b.s);
    const Series &ps = p.s, &bs = b.s;
    auto active = [&](py::ssize_t i) { return ps[i] - bs[i]; };
    set_attr(self, k.avg_tracking_return, mean_of(ps.n, active));
    const double te = sample_std(ps.n, active);
    set_attr(self, k.tracking_error, te);
    set_attr(self, k.annual_tracking_error, te * std::pow(annual_factor(self), 0.5));
    return py::none();
}

py::object calc_downside_risk(const zv::Call& c) {
    const Names& k = names();
    py::handle self = c[0];
    SeriesRef p = portfolio(self);
    if (p.s.n <= 1) {
        set_attr(self, k.annual_downside_risk, 0.0);
        set_attr(self, k.downside_risk, 0.0);
        return py::none();
    }
    SeriesRef b = benchmark(self);
    check_same_length(p.s, b.s);
    const Series &ps = p.s, &bs = b.s;
    // Shortfalls below the benchmark; gains count as 0, NaN stays NaN.
    const double squares = sum_of(ps.n, [&](py::ssize_t i) {
        double d = ps[i] - bs[i];
        if (d > 0.0) d = 0.0;
        return d * d;
    });
    const double dr = std::pow(squares / static_cast<double>(ps.n - 1), 0.5);
    set_attr(self, k.downside_risk, dr);
    set_attr(self, k.annual_downside_risk, dr * std::pow(annual_factor(self), 0.5));
    return py::none();
}

py::object information_ratio(py::handle self) {
    return cached(self, names().information_ratio, [&] {
        const Py_ssize_t n = PyObject_Length(get_attr(self, names().portfolio).ptr());
        if (n < 0) zv::throw_error();
        // Returning here, before tracking_error is read, means the unset _avg_tracking_return of a
        // short series is never read.
        if (n <= 1) return kNaN;
        const double te = as_double(get_attr(self, zv::intern("tracking_error")));
        // Zero tracking error, for example when the strategy series equals the benchmark, gives
        // NaN instead of a division by zero.
        if (te == 0.0) return kNaN;
        const double avg = as_double(get_attr(self, names().avg_tracking_return));
        return std::sqrt(annual_factor(self)) * avg / te;
    });
}

py::object sortino(py::handle self) {
    return cached(self, names().sortino, [&] {
        // Example: factor 244, mean excess 0.001 and annual downside risk 0.0158 * sqrt(244),
        // about 0.247, give 0.244 / 0.247, about 0.988.
        if (equals_zero(get_attr(self, zv::intern("downside_risk")))) return kNaN;
        const double m = as_double(get_attr(self, zv::intern("avg_excess_return")));
        const double annual_dr = as_double(get_attr(self, zv::intern("annual_downside_risk")));
        return annual_factor(self) * m / annual_dr;
    });
}

// ---------------------------------------------------------------------------
// Drawdown

py::object max_drawdown(py::handle self) {
    return cached(self, names().max_drawdown, [&] {
        SeriesRef p = portfolio(self);
        // An empty series gives NaN, because max_drawdown_of would otherwise return its starting
        // worst of 0.
        return p.s.n == 0 ? kNaN : max_drawdown_of(p.s);
    });
}

py::object calmar(py::handle self) {
    return cached(self, names().calmar, [&] {
        const double m = as_double(get_attr(self, zv::intern("max_drawdown")));
        // This single test sends both a drawdown of 0 and a NaN drawdown to NaN. Example: annual
        // return 0.1 with drawdown -0.2 gives 0.5.
        if (!(m < 0.0)) return kNaN;
        const double q = as_double(get_attr(self, names().annual_return)) / -m;
        return std::isinf(q) ? kNaN : q;
    });
}

// ---------------------------------------------------------------------------
// The summary

struct Entry {
    // key names the entry in all()'s dict, and property is the attribute read for it; they differ
    // only for "return", which comes from return_rate.
    const char* key;
    const char* property;
};

constexpr Entry kSummary[] = {
    {"return", "return_rate"},
    {"annual_return", "annual_return"},
    {"benchmark_return", "benchmark_return"},
    {"benchmark_annual_return", "benchmark_annual_return"},
    {"alpha", "alpha"},
    {"beta", "beta"},
    {"sharpe", "sharpe"},
    {"max_drawdown", "max_drawdown"},
    {"volatility", "volatility"},
    {"annual_volatility", "annual_volatility"},
    {"information_ratio", "information_ratio"},
    {"downside_risk", "downside_risk"},
    {"sortino", "sortino"},
    {"tracking_error", "tracking_error"},
    {"calmar", "calmar"},
};

// Reads every summary property, computing and caching any that are missing, and only then drops
// both series. Afterwards a figure not yet cached, such as benchmark_volatility, fails as
// series_from does on None.
py::object all(const zv::Call& c) {
    py::handle self = c[0];
    py::dict result;
    for (const Entry& e : kSummary) result[e.key] = get_attr(self, zv::intern(e.property));
    set_attr(self, names().portfolio, py::none());
    set_attr(self, names().benchmark, py::none());
    return std::move(result);
}

// The captured handle refers to a name interned in the static Names, so it stays valid for every
// later call.
zv::Getter field_getter(py::handle field) {
    return [field](py::handle self) { return get_attr(self, field); };
}

zv::Getter pair_getter(py::handle field, const char* calc) {
    return [field, calc](py::handle self) { return cached_pair(self, field, calc); };
}

}  // namespace

// NumPy is set up and the namespace bound before anything can convert a series or look up
// ANNUALIZATION_FACTORS.
PYBIND11_MODULE(risk, m) {
    zv::init();
    zv::init_numpy();
    global.bind(m);

    m.attr("APPROX_BDAYS_PER_MONTH") = py::int_(21);
    m.attr("APPROX_BDAYS_PER_YEAR") = py::int_(244);
    m.attr("MONTHS_PER_YEAR") = py::int_(12);
    m.attr("WEEKS_PER_YEAR") = py::int_(52);
    m.attr("DAILY") = py::str("daily");
    m.attr("WEEKLY") = py::str("weekly");
    m.attr("MONTHLY") = py::str("monthly");
    m.attr("YEARLY") = py::str("yearly");
    // Only daily, weekly and monthly map to a yearly count; YEARLY has no entry, so using it as
    // the period raises ValueError in annual_factor_of.
    py::dict factors;
    factors[m.attr("DAILY")] = m.attr("APPROX_BDAYS_PER_YEAR");
    factors[m.attr("WEEKLY")] = m.attr("WEEKS_PER_YEAR");
    factors[m.attr("MONTHLY")] = m.attr("MONTHS_PER_YEAR");
    m.attr("ANNUALIZATION_FACTORS") = factors;

    zv::def(m, "_annual_factor", {zv::arg("period")},
            [](const zv::Call& c) { return annual_factor_of(c[0]); });

    const Names& k = names();
    // Properties backed by a plain field are set eagerly in __init__. The others compute on first
    // read and cache the result in their underscore field.
    zv::ClassBuilder cls(m, "Risk");
    cls.def("__init__",
            {zv::arg("self"), zv::arg("daily_returns"), zv::arg("benchmark_daily_returns"), zv::arg("risk_free_rate"),
             zv::arg("days"), zv::arg("period", m.attr("DAILY"))},
            init)
        .property("return_rate", field_getter(k.ret))
        .property("annual_return", field_getter(k.annual_return))
        .property("benchmark_return", field_getter(k.benchmark_return))
        .property("benchmark_annual_return", field_getter(k.benchmark_annual_return))
        .property("alpha", alpha)
        .property("beta", beta)
        .property("avg_excess_return", avg_excess_return)
        .def("_calc_volatility", {zv::arg("self")}, calc_volatility)
        .property("volatility", pair_getter(k.volatility, "_calc_volatility"))
        .property("annual_volatility", pair_getter(k.annual_volatility, "_calc_volatility"))
        .def("_calc_benchmark_volatility", {zv::arg("self")}, calc_benchmark_volatility)
        .property("benchmark_volatility", pair_getter(k.benchmark_volatility, "_calc_benchmark_volatility"))
        .property("benchmark_annual_volatility",
                  pair_getter(k.benchmark_annual_volatility, "_calc_benchmark_volatility"))
        .property("max_drawdown", max_drawdown)
        .def("_calc_tracking_error", {zv::arg("self")}, calc_tracking_error)
        .property("tracking_error", pair_getter(k.tracking_error, "_calc_tracking_error"))
        .property("annual_tracking_error", pair_getter(k.annual_tracking_error, "_calc_tracking_error"))
        .property("information_ratio", information_ratio)
        .property("sharpe", sharpe)
        .def("_calc_downside_risk", {zv::arg("self")}, calc_downside_risk)
        .property("downside_risk", pair_getter(k.downside_risk, "_calc_downside_risk"))
        .property("annual_downside_risk", pair_getter(k.annual_downside_risk, "_calc_downside_risk"))
        .property("sortino", sortino)
        .property("calmar", calmar)
        .def("all", {zv::arg("self")}, all);
    cls.build();
}
