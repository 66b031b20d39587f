"""Return, risk and performance statistics of a run."""
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import zenvora.utils.risk as risk_module
from zenvora.utils.risk import Risk, _annual_factor

nan = float("nan")

SUMMARY_KEYS = [
    "return", "annual_return", "benchmark_return", "benchmark_annual_return", "alpha", "beta", "sharpe",
    "max_drawdown", "volatility", "annual_volatility", "information_ratio", "downside_risk", "sortino",
    "tracking_error", "calmar",
]

STATISTICS = [
    "return_rate", "annual_return", "benchmark_return", "benchmark_annual_return", "alpha", "beta",
    "avg_excess_return", "volatility", "annual_volatility", "benchmark_volatility", "benchmark_annual_volatility",
    "max_drawdown", "tracking_error", "annual_tracking_error", "information_ratio", "sharpe", "downside_risk",
    "annual_downside_risk", "sortino", "calmar",
]


def same(a, b, rel=1e-12):
    if math.isnan(b):
        return math.isnan(a)
    return a == pytest.approx(b, rel=rel, abs=1e-15)


def total_return(p):
    """expm1 of the sum of log1p; the plain product where a return of -1 or
    below has no finite logarithm."""
    return np.prod(1 + p) - 1 if np.any(p <= -1) else np.expm1(np.log1p(p).sum())


def annualised(total, days):
    """Compounded over 365 calendar days; wealth below zero keeps its sign."""
    growth = abs(1 + total) ** (365 / days)
    return (-growth if total < -1 else growth) - 1


def numpy_reference(p, b, risk_free_rate, days, factor):
    """The statistics as plain NumPy expressions over float64 arrays."""
    p = np.asarray(p, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    n = len(p)
    r = risk_free_rate / factor
    out = {}
    out["return_rate"] = total_return(p)
    out["annual_return"] = annualised(out["return_rate"], days)
    out["benchmark_return"] = total_return(b)
    out["benchmark_annual_return"] = annualised(out["benchmark_return"], days)
    out["avg_excess_return"] = np.mean(p - r) if n else nan
    if n < 2:
        out.update(beta=nan, alpha=nan, sharpe=nan, information_ratio=nan, sortino=nan)
        for k in ("volatility", "annual_volatility", "benchmark_volatility", "benchmark_annual_volatility",
                  "tracking_error", "annual_tracking_error", "downside_risk", "annual_downside_risk"):
            out[k] = 0.0
    else:
        cov = np.cov(np.vstack([p, b]), ddof=1)
        out["beta"] = cov[0][1] / cov[1][1]
        out["alpha"] = factor * np.mean((p - r) - out["beta"] * (b - r))
        out["volatility"] = np.std(p, ddof=1)
        out["annual_volatility"] = out["volatility"] * factor ** 0.5
        out["benchmark_volatility"] = np.std(b, ddof=1)
        out["benchmark_annual_volatility"] = out["benchmark_volatility"] * factor ** 0.5
        std_excess = np.sqrt((1 / (n - 1)) * np.sum((p - r - out["avg_excess_return"]) ** 2))
        out["sharpe"] = np.sqrt(factor) * out["avg_excess_return"] / std_excess if out["volatility"] != 0 else nan
        active = p - b
        out["tracking_error"] = np.std(active, ddof=1)
        out["annual_tracking_error"] = out["tracking_error"] * factor ** 0.5
        out["information_ratio"] = (np.sqrt(factor) * np.mean(active) / out["tracking_error"]
                                    if out["tracking_error"] != 0 else nan)
        d = p - b
        d[d > 0] = 0
        out["downside_risk"] = (np.sum(np.square(d)) / (n - 1)) ** 0.5
        out["annual_downside_risk"] = out["downside_risk"] * factor ** 0.5
        out["sortino"] = (factor * out["avg_excess_return"] / out["annual_downside_risk"]
                          if out["downside_risk"] != 0 else nan)
    if n:
        wealth = np.cumprod(1 + p) if np.any(p <= -1) else np.exp(np.cumsum(np.log1p(p)))
        peak = np.maximum.accumulate(wealth)
        peak[peak <= 0] = 1.0
        out["max_drawdown"] = np.min((wealth - peak) / peak)
    else:
        out["max_drawdown"] = nan
    mdd = out["max_drawdown"]
    q = out["annual_return"] / -mdd if mdd < 0 else nan
    out["calmar"] = nan if np.isinf(q) else q
    return out


# --------------------------------------------------------------------------
# Module constants and the annual factor

def test_module_constants_and_names():
    assert [n for n in vars(risk_module) if not n.startswith("__")] == [
        "APPROX_BDAYS_PER_MONTH", "APPROX_BDAYS_PER_YEAR", "MONTHS_PER_YEAR", "WEEKS_PER_YEAR", "DAILY", "WEEKLY",
        "MONTHLY", "YEARLY", "ANNUALIZATION_FACTORS", "_annual_factor", "Risk"]
    assert (risk_module.APPROX_BDAYS_PER_MONTH, risk_module.APPROX_BDAYS_PER_YEAR, risk_module.MONTHS_PER_YEAR,
            risk_module.WEEKS_PER_YEAR) == (21, 244, 12, 52)
    assert (risk_module.DAILY, risk_module.WEEKLY, risk_module.MONTHLY, risk_module.YEARLY) == (
        "daily", "weekly", "monthly", "yearly")
    assert list(risk_module.ANNUALIZATION_FACTORS.items()) == [("daily", 244), ("weekly", 52), ("monthly", 12)]


@pytest.mark.parametrize("period, factor", [("daily", 244), ("weekly", 52), ("monthly", 12)])
def test_annual_factor(period, factor):
    assert _annual_factor(period) == factor and type(_annual_factor(period)) is int


@pytest.mark.parametrize("period", ["yearly", "Daily", " daily", "", None, 244, "\udc80"])
def test_unknown_period_is_a_value_error(period):
    with pytest.raises(ValueError) as info:
        _annual_factor(period)
    assert str(info.value) == "period cannot be {}, possible values: daily, weekly, monthly".format(period)
    assert isinstance(info.value.__context__, KeyError)
    with pytest.raises(ValueError, match="period cannot be"):
        Risk([0.01], [0.01], 0.03, 10, period)


def test_annual_factor_reads_the_table_at_each_call(monkeypatch):
    monkeypatch.setitem(risk_module.ANNUALIZATION_FACTORS, "yearly", 1)
    assert _annual_factor("yearly") == 1
    r = Risk([0.01, 0.02], [0.0, 0.01], 0.05, 365, period="yearly")
    assert r._daily_risk_free_rate == 0.05


def test_unhashable_period_is_a_type_error():
    with pytest.raises(TypeError):
        _annual_factor(["daily"])


# --------------------------------------------------------------------------
# Construction

WORKED = dict(daily_returns=[0.01, 0.02, -0.01], benchmark_daily_returns=[0.005, 0.01, -0.005],
              risk_free_rate=0.0244, days=73)


@pytest.mark.parametrize("name, expected", [
    ("return_rate", 0.019898), ("annual_return", 0.103529), ("benchmark_return", 0.0099748),
    ("benchmark_annual_return", 0.0508787), ("beta", 2.0), ("avg_excess_return", 0.0065667), ("alpha", 0.0244),
    ("sharpe", 6.71508),
])
def test_worked_example(name, expected):
    r = Risk(**WORKED)
    assert r._daily_risk_free_rate == pytest.approx(0.0001)
    assert getattr(r, name) == pytest.approx(expected, rel=1e-5)
    assert type(getattr(r, name)) is float


def test_fields_in_constructor_order():
    p, b = [0.01, 0.02], [0.0, 0.01]
    r = Risk(p, b, 0.0488, 100)
    fields = list(vars(r))
    assert fields == [
        "_portfolio", "_benchmark", "_risk_free_rate", "_annual_factor", "_daily_risk_free_rate", "_alpha", "_beta",
        "_sharpe", "_return", "_annual_return", "_benchmark_return", "_benchmark_annual_return", "_max_drawdown",
        "_volatility", "_annual_volatility", "_benchmark_volatility", "_benchmark_annual_volatility",
        "_information_ratio", "_sortino", "_tracking_error", "_annual_tracking_error", "_downside_risk",
        "_annual_downside_risk", "_calmar", "_avg_excess_return"]
    assert r._portfolio is p and r._benchmark is b
    assert r._annual_factor == 244 and r._daily_risk_free_rate == 0.0488 / 244
    assert all(getattr(r, f) is None for f in fields[5:8] + fields[12:])
    r.tracking_error
    assert list(vars(r))[-1] == "_avg_tracking_return"


def test_class_members_in_order():
    members = [n for n in vars(Risk) if not n.startswith("__") or n == "__init__"]
    assert members == [
        "__init__", "return_rate", "annual_return", "benchmark_return", "benchmark_annual_return", "alpha", "beta",
        "avg_excess_return", "_calc_volatility", "volatility", "annual_volatility", "_calc_benchmark_volatility",
        "benchmark_volatility", "benchmark_annual_volatility", "max_drawdown", "_calc_tracking_error",
        "tracking_error", "annual_tracking_error", "information_ratio", "sharpe", "_calc_downside_risk",
        "downside_risk", "annual_downside_risk", "sortino", "calmar", "all"]
    assert Risk.__bases__ == (object,)
    assert all(isinstance(vars(Risk)[n], property) for n in STATISTICS)
    r = Risk([0.1], [0.1], 0.0, 1)
    with pytest.raises(AttributeError):
        r.sharpe = 1.0


@pytest.mark.parametrize("days, exponent", [(365, 1.0), (73, 5.0), (730, 0.5), (-365, -1.0), (365.0 * 2, 0.5)])
def test_annual_return_compounds_over_365_calendar_days(days, exponent):
    r = Risk([0.1, 0.05], [0.02, 0.01], 0.0, days)
    total = 1.1 * 1.05 - 1
    assert r.return_rate == pytest.approx(total, rel=1e-14)
    assert r.annual_return == pytest.approx((1 + total) ** exponent - 1, rel=1e-13)
    assert r.benchmark_annual_return == pytest.approx((1.02 * 1.01) ** exponent - 1, rel=1e-13)


def test_total_loss_and_empty_series():
    r = Risk([0.5, -1.0, 0.2], [0.0, 0.0, 0.0], 0.0, 100)
    assert r.return_rate == -1.0 and r.annual_return == -1.0
    e = Risk([], [], 0.03, 10)
    assert (e.return_rate, e.annual_return, e.benchmark_return, e.benchmark_annual_return) == (0.0, 0.0, 0.0, 0.0)


@pytest.mark.parametrize("args, error", [
    (([0.1, 0.2], [0.1], 0.0, 10), AssertionError),
    (([0.1], [0.1], 0.0, 0), ZeroDivisionError),
    (([0.1], [0.1], 0.0, 0.0), ZeroDivisionError),
    (([0.1], [0.1], 0.0, np.int64(0)), ZeroDivisionError),
    (([0.1], [0.1], 0.0, None), TypeError),
    (([0.1], [0.1], None, 10), TypeError),
    ((None, [0.1], 0.0, 10), TypeError),
    ((["0.1"], ["0.1"], 0.0, 10), TypeError),
    ((["0.1"], [0.1], 0.0, 0), TypeError),
    (([0.1], ["0.1"], 0.0, 0), ZeroDivisionError),
    (([0.1, None], [0.1, 0.2], 0.0, 10), TypeError),
    (([10 ** 400], [0.1], 0.0, 10), OverflowError),
    (([[0.1, 0.2]], [[0.1, 0.2]], 0.0, 10), ValueError),
    ((np.array([1 + 1j]), np.array([0.1]), 0.0, 10), TypeError),
    ((np.array(["2024-01-01"], dtype="M8[D]"), np.array([0.1]), 0.0, 10), TypeError),
], ids=["unequal lengths", "days 0", "days 0.0", "days numpy 0", "days None", "rate None", "series None",
        "text", "text before days 0", "days 0 before benchmark", "None inside", "huge integer", "two-dimensional",
        "complex", "dates"])
def test_construction_errors(args, error):
    with pytest.raises(error) as info:
        Risk(*args)
    if error is AssertionError:
        assert info.value.args == ()


def test_unequal_lengths_without_assertions_fail_cleanly():
    code = (
        "from zenvora.utils.risk import Risk\n"
        "r = Risk([0.1, 0.2, 0.3], [0.1], 0.0, 10)\n"
        "print(r.volatility > 0)\n"
        "for name in ('beta', 'alpha', 'tracking_error', 'downside_risk'):\n"
        "    try:\n"
        "        getattr(r, name)\n"
        "    except ValueError as e:\n"
        "        print('ValueError', 'differ in length' in str(e))\n"
    )
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(risk_module.__file__).parents[2]))
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True,
                         env=env).stdout
    assert out.split("\n")[:5] == ["True"] + ["ValueError True"] * 4


# --------------------------------------------------------------------------
# Every statistic against the NumPy expressions

def _random(seed, n):
    rng = np.random.default_rng(seed)
    return rng.normal(0.001, 0.02, n), rng.normal(0.0005, 0.015, n)


@pytest.mark.parametrize("n", [2, 3, 17, 250, 2000])
@pytest.mark.parametrize("period, factor", [("daily", 244), ("weekly", 52), ("monthly", 12)])
def test_statistics_equal_the_numpy_expressions(n, period, factor):
    p, b = _random(n, n)
    ref = numpy_reference(p, b, 0.03, 400, factor)
    r = Risk(p, b, 0.03, 400, period)
    for name in STATISTICS:
        assert same(getattr(r, name), float(ref[name])), name


EDGE_SERIES = {
    "empty": ([], []),
    "one value": ([0.01], [0.02]),
    "one NaN": ([nan], [0.02]),
    "two values": ([0.01, 0.03], [0.02, 0.0]),
    "constant": ([0.01] * 5, [0.01] * 5),
    "constant strategy": ([0.01] * 5, [0.0, 0.02, -0.01, 0.01, 0.0]),
    "NaN inside": ([0.01, nan, 0.02, -0.03], [0.0, 0.01, nan, 0.01]),
    "NaN first": ([nan, 0.01, 0.02, -0.03], [nan, 0.01, 0.0, 0.01]),
    "all negative": ([-0.01, -0.02, -0.03, -0.005], [-0.02, -0.01, -0.01, -0.02]),
    "total loss": ([0.1, -1.0, 0.2], [0.0, 0.01, 0.0]),
    "total loss first": ([-1.0, 0.1, 0.2], [0.0, 0.01, 0.0]),
    "below -1": ([0.1, -1.5, 0.2], [0.0, 0.01, 0.0]),
    "infinite": ([0.1, np.inf, 0.2], [0.0, 0.01, 0.0]),
}


@pytest.mark.parametrize("days", [73, -10])
@pytest.mark.parametrize("case", list(EDGE_SERIES))
def test_edge_series_equal_the_numpy_expressions(case, days):
    p, b = (np.array(x, dtype=np.float64) for x in EDGE_SERIES[case])
    with np.errstate(all="ignore"):
        ref = numpy_reference(p, b, 0.0244, days, 244)
    r = Risk(p, b, 0.0244, days)
    for name in STATISTICS:
        got = getattr(r, name)
        assert type(got) is float and same(got, float(ref[name])), name


@pytest.mark.parametrize("convert", [
    list, tuple, pd.Series, lambda a: np.ascontiguousarray(a, dtype=">f8"), lambda a: a.astype(np.float32),
    lambda a: np.repeat(a, 2)[::2], lambda a: (a > 0).astype(np.int64),
    lambda a: np.array(list(a), dtype=object),
], ids=["list", "tuple", "Series", "big-endian", "float32", "strided", "int64", "object"])
def test_series_containers_and_element_types(convert):
    p, b = _random(7, 40)
    cp, cb = convert(p), convert(b)
    ref = numpy_reference(np.asarray(cp, dtype=np.float64), np.asarray(cb, dtype=np.float64), 0.02, 200, 244)
    r = Risk(cp, cb, 0.02, 200)
    for name in STATISTICS:
        assert same(getattr(r, name), float(ref[name])), name


MASKED = np.ma.array([0.01, 0.5, -0.02], mask=[False, True, False])


@pytest.mark.parametrize("p, b", [
    (MASKED, [0.0, 0.01, 0.0]),
    ([0.0, 0.01, 0.0], MASKED),
    (np.ma.array([0.01, 0.02, -0.02]), np.ma.array([0.0, 0.01, 0.0])),
], ids=["strategy", "benchmark", "nothing masked"])
def test_masked_series_are_refused(p, b):
    # The mask would be dropped and 0.5 would count as a return.
    with pytest.raises(TypeError, match="masked array"):
        Risk(p, b, 0.0, 10)


def test_a_masked_series_set_later_is_refused_and_nothing_is_cached():
    r = Risk([0.01, 0.02, -0.02], [0.0, 0.01, 0.0], 0.0, 10)
    r._portfolio = MASKED
    with pytest.raises(TypeError, match="masked array"):
        r.volatility
    assert r._volatility is None and r._annual_volatility is None


def test_weekly_period_scales_by_52():
    p, b = [0.01, 0.03, -0.02, 0.015], [0.0, 0.02, -0.01, 0.01]
    weekly = Risk(p, b, 0.052, 28, "weekly")
    assert weekly._daily_risk_free_rate == pytest.approx(0.001)
    r = 0.001
    beta = weekly.beta
    assert weekly.alpha == pytest.approx(52 * np.mean([(x - r) - beta * (y - r) for x, y in zip(p, b)]), rel=1e-12)
    ex = np.array(p) - r
    assert weekly.sharpe == pytest.approx(math.sqrt(52) * ex.mean() / ex.std(ddof=1), rel=1e-12)


# --------------------------------------------------------------------------
# Edge cases

def _nan_or(value):
    return "nan" if isinstance(value, float) and math.isnan(value) else value


DISPERSION = ["volatility", "annual_volatility", "benchmark_volatility", "benchmark_annual_volatility",
              "tracking_error", "annual_tracking_error", "downside_risk", "annual_downside_risk"]


@pytest.mark.parametrize("p, b, expected", [
    ([], [], dict(avg_excess_return="nan", beta="nan", alpha="nan", sharpe="nan", information_ratio="nan",
                  sortino="nan", max_drawdown="nan", calmar="nan")),
    ([0.1], [0.2], dict(avg_excess_return=0.1 - 0.0366 / 244, beta="nan", alpha="nan", sharpe="nan",
                        information_ratio="nan", sortino="nan", max_drawdown=0.0, calmar="nan")),
    ([0.01, -0.02, 0.03], [0.01, -0.02, 0.03], dict(tracking_error=0.0, information_ratio="nan",
                                                    downside_risk=0.0, sortino="nan")),
    ([0.02, 0.01, 0.05], [0.01, -0.03, 0.05], dict(downside_risk=0.0, annual_downside_risk=0.0, sortino="nan")),
    ([0.01, 0.01, 0.01], [0.0, 0.02, -0.01], dict(volatility=0.0, sharpe="nan")),
    ([-0.1, 0.05], [0.0, 0.0], dict(max_drawdown=0.0, calmar="nan")),
], ids=["empty", "one value", "identical", "never below", "flat strategy", "peak after first period"])
def test_undefined_statistics(p, b, expected):
    r = Risk(p, b, 0.0366, 50)
    if len(p) <= 1:
        expected = dict(expected, **{k: 0.0 for k in DISPERSION})
    for name, value in expected.items():
        got = getattr(r, name)
        assert _nan_or(got) == pytest.approx(value) if value != "nan" else math.isnan(got), name


@pytest.mark.parametrize("net_values", [
    [1.02, 0.3, -0.07, -0.05, 0.4, 0.5],
    [0.98, 0.5, 0.1, -0.02],
    [-0.1, -0.2, -0.15],
    [1.1, 0.0, 0.0, 0.0],
], ids=["below zero and back", "below zero at the end", "below zero on the first day", "nothing left"])
def test_figures_follow_net_values_that_fall_below_zero(net_values):
    # A day's return of -1 or below has no logarithm: the figures come from the plain product.
    nav = np.array(net_values)
    prev = np.concatenate([[1.0], nav[:-1]])
    with np.errstate(all="ignore"):
        p = np.where(prev == 0, 0.0, nav / prev - 1)  # as the run loop takes them
    r = Risk(p, np.linspace(-0.01, 0.01, len(p)), 0.03, 200)
    assert r.return_rate == pytest.approx(nav[-1] - 1, rel=1e-12, abs=1e-15)
    growth = abs(nav[-1]) ** (365 / 200)
    assert r.annual_return == pytest.approx((-growth if nav[-1] < 0 else growth) - 1, rel=1e-12)
    peak = np.maximum.accumulate(nav)
    base = np.where(peak > 0, peak, 1.0)
    assert r.max_drawdown == pytest.approx(np.min((nav - base) / base), rel=1e-12)
    summary = r.all()
    assert all(math.isfinite(value) for value in summary.values()), summary


def test_alpha_on_one_value_stores_nan_beta_too():
    r = Risk([0.1], [0.2], 0.0, 10)
    assert math.isnan(r.alpha) and math.isnan(r._beta)


def test_max_drawdown_and_calmar_keep_their_sign():
    r = Risk([0.1, -0.5, 0.2], [0.0, 0.0, 0.0], 0.0, 365)
    assert r.max_drawdown == pytest.approx(-0.5) and r.max_drawdown == pytest.approx(-0.5)
    for annual, calmar in [(0.1, 0.2), (-0.1, -0.2)]:
        r = Risk([0.1, -0.5, 0.2], [0.0, 0.0, 0.0], 0.0, 365)
        r._annual_return = annual
        assert r.calmar == pytest.approx(calmar)
        assert r.max_drawdown == pytest.approx(-0.5)


def test_calmar_reads_max_drawdown_in_any_order():
    p, b = _random(3, 60)
    first = Risk(p, b, 0.0, 90)
    calmar = first.calmar
    second = Risk(p, b, 0.0, 90)
    second.max_drawdown
    assert second.calmar == calmar and first._max_drawdown == second._max_drawdown


def test_infinite_calmar_is_nan():
    r = Risk([0.1, -0.5, 0.2], [0.0, 0.0, 0.0], 0.0, 365)
    r._annual_return = float("inf")
    assert math.isnan(r.calmar)


def test_downside_risk_of_the_shortfalls():
    r = Risk([0.0, 0.01, 0.0], [0.02, 0.0, 0.01], 0.0, 10)
    assert r.downside_risk == pytest.approx(math.sqrt(0.0005 / 2), rel=1e-12)
    assert r.annual_downside_risk == pytest.approx(math.sqrt(0.0005 / 2) * 244 ** 0.5, rel=1e-12)


def test_zero_variance_benchmark_follows_float_division():
    r = Risk([0.01, 0.02, 0.04], [0.01, 0.01, 0.01], 0.0, 10)
    assert math.isnan(r.beta)
    assert math.isnan(r.alpha)


def test_nan_in_a_series_propagates():
    r = Risk([0.01, nan, 0.02], [0.0, 0.01, 0.0], 0.0, 10)
    for name in ("return_rate", "volatility", "beta", "tracking_error", "max_drawdown", "sharpe"):
        assert math.isnan(getattr(r, name)), name


# --------------------------------------------------------------------------
# Cache protocol and the summary

def test_each_statistic_is_computed_once():
    p, b = [0.01, 0.02, -0.01, 0.03], [0.0, 0.01, 0.0, 0.01]
    r = Risk(p, b, 0.0, 30)
    ret, vol = r.return_rate, r.volatility
    p[:] = [0.5, -0.5, 0.5, -0.5]
    assert r.return_rate == ret and r.volatility == vol
    assert r.annual_volatility == vol * 244 ** 0.5  # filled with its partner
    assert r.tracking_error == pytest.approx(np.std(np.subtract(p, b), ddof=1))  # first read sees the change


def test_stored_values_are_returned_unchanged():
    r = Risk([0.01, 0.02, -0.01], [0.0, 0.01, 0.0], 0.0, 30)
    r._volatility, r._beta, r._max_drawdown, r._downside_risk = 0.0, nan, 0.0, 0.0
    assert r.volatility == 0.0 and math.isnan(r.beta) and r.max_drawdown == 0.0
    assert r._annual_volatility is None  # the pair method was not called
    assert math.isnan(r.sharpe) and math.isnan(r.calmar) and math.isnan(r.sortino)
    assert math.isnan(r.alpha)  # through the stored beta


def test_alpha_fills_beta():
    r = Risk([0.01, 0.02, -0.01], [0.0, 0.01, 0.0], 0.0, 30)
    alpha = r.alpha
    beta = r._beta
    assert beta is not None and r.beta is beta
    assert alpha == pytest.approx(244 * np.mean(np.array([0.01, 0.02, -0.01]) - beta * np.array([0.0, 0.01, 0.0])))


def test_calc_methods_recompute_their_pair():
    r = Risk([0.01, 0.03], [0.0, 0.01], 0.0, 30)
    r._volatility = 1.0
    assert r._calc_volatility() is None
    assert r._volatility == pytest.approx(np.std([0.01, 0.03], ddof=1))


def test_all_returns_the_fifteen_figures_and_drops_the_series():
    p, b = _random(11, 30)
    r = Risk(p, b, 0.03, 45)
    ref = numpy_reference(p, b, 0.03, 45, 244)
    summary = r.all()
    assert list(summary) == SUMMARY_KEYS
    props = dict(zip(SUMMARY_KEYS, ["return_rate", "annual_return", "benchmark_return", "benchmark_annual_return",
                                    "alpha", "beta", "sharpe", "max_drawdown", "volatility", "annual_volatility",
                                    "information_ratio", "downside_risk", "sortino", "tracking_error", "calmar"]))
    for key, prop in props.items():
        assert same(summary[key], float(ref[prop])), key
    assert r._portfolio is None and r._benchmark is None
    again = r.all()
    assert list(again) == SUMMARY_KEYS and all(same(again[k], summary[k], rel=0) for k in SUMMARY_KEYS)
    assert r.volatility == summary["volatility"] and r.annual_downside_risk is not None
    for name in ("benchmark_volatility", "benchmark_annual_volatility"):
        with pytest.raises(TypeError, match="NoneType"):
            getattr(r, name)
    assert r._benchmark_volatility is None


def test_all_failing_keeps_the_series():
    r = Risk([0.01, 0.02], [0.0, 0.01], 0.0, 30)
    r._annual_factor = "x"
    with pytest.raises(TypeError):
        r.all()
    assert r._portfolio == [0.01, 0.02] and r._return is not None
