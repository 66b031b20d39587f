import datetime as dt
import gc
import os
import shutil
import subprocess
import sys
import warnings
import weakref
from bisect import bisect_right

import numpy as np
import pandas as pd
import pytest

import bundle_writer as bw
from zenvora.data import adjust, local_data_source
from zenvora.data.factor_table import FactorTable
from zenvora.data.local_data_source import LocalDataSource
from zenvora.utils import compat
from zenvora.data.adjust import FIELDS_REQUIRE_ADJUSTMENT, PRICE_FIELDS, _factor_for_date, adjust_bars
from zenvora.utils.time_convert import convert_date_to_int

S1 = 20150610000000
S2 = 20160615000000
BEFORE_S1 = 20150601000000
BETWEEN = 20151201000000
AFTER_S2 = 20170101000000

PRICES = ["open", "close", "high", "low", "limit_up", "limit_down", "acc_net_value", "unit_net_value"]


def ex_factors(rows, date_type="<u8", factor_type="<f8"):
    return np.array(rows, dtype=[("start_date", date_type), ("ex_cum_factor", factor_type)])


def bar_array(stamps, close, volume, date_type="<u8", price_type="<f8", volume_type="<f8", **more):
    """A bar array with datetime, close, volume, total_turnover and any further price columns."""
    dtype = [("datetime", date_type), ("close", price_type), ("volume", volume_type), ("total_turnover", "<f8")]
    dtype += [(name, price_type) for name in more]
    bars = np.zeros(len(stamps), dtype=dtype)
    bars["datetime"] = stamps
    bars["close"] = close
    bars["volume"] = volume
    bars["total_turnover"] = np.arange(len(stamps)) * 1000.0 + 0.5
    for name, values in more.items():
        bars[name] = values
    return bars


@pytest.fixture
def worked():
    """Two factor rows (2.0 from S1, 4.0 from S2) and bars before S1, at S1, between, at S2."""
    factors = ex_factors([(S1, 2.0), (S2, 4.0)])
    bars = bar_array([BEFORE_S1, S1, BETWEEN, S2], [40.0, 20.0, 20.0, 10.0], [100.0] * 4)
    return bars, factors


def reference(bars, ex, fields, adjust_type, adjust_orig):
    """The NumPy expressions the adjustment is defined by."""

    def factor_for_date(dates, factors, d):
        if d < dates[0]:
            return 1
        if d > dates[-1]:
            return factors[-1]
        return factors[bisect_right(dates, d) - 1]

    if ex is None or len(bars) == 0 or len(ex) == 0:
        return bars if fields is None else bars[fields]
    dates, ex_cum = ex["start_date"], ex["ex_cum_factor"]
    if adjust_type == "pre":
        base = factor_for_date(dates, ex_cum, np.uint64(convert_date_to_int(adjust_orig)))
    else:
        base = 1.0
    if (factor_for_date(dates, ex_cum, bars["datetime"][0]) == base
            and factor_for_date(dates, ex_cum, bars["datetime"][-1]) == base):
        return bars if fields is None else bars[fields]
    idx = np.searchsorted(dates, bars["datetime"], side="right") - 1
    factors = np.where(idx == -1, 1, ex_cum[idx]) / base
    if isinstance(fields, str):
        if fields in PRICE_FIELDS:
            return bars[fields] * factors
        if fields == "volume":
            return bars[fields] * (1 / factors)
        return bars[fields]
    result = np.copy(bars) if fields is None else bars[fields].copy()
    for f in result.dtype.names:
        if f in PRICE_FIELDS:
            result[f] *= factors
        elif f == "volume":
            result[f] *= 1 / factors
    return result


def assert_same(got, want):
    assert type(got) is type(want)
    assert got.dtype == want.dtype
    assert got.shape == want.shape
    for name in want.dtype.names or [None]:
        np.testing.assert_array_equal(got if name is None else got[name], want if name is None else want[name],
                                      strict=True)


# ---------------------------------------------------------------------------
# field sets


def test_field_sets():
    assert PRICE_FIELDS == set(PRICES)
    assert FIELDS_REQUIRE_ADJUSTMENT == set(PRICES) | {"volume"}
    assert type(PRICE_FIELDS) is set and type(FIELDS_REQUIRE_ADJUSTMENT) is set
    for name in ["total_turnover", "datetime", "Open", "settlement"]:
        assert name not in FIELDS_REQUIRE_ADJUSTMENT
    assert "volume" not in PRICE_FIELDS


def test_price_fields_are_read_at_each_call(worked, monkeypatch):
    bars, factors = worked
    monkeypatch.setattr(adjust, "PRICE_FIELDS", {"total_turnover"})
    assert np.shares_memory(adjust_bars(bars, factors, "close", "post", None), bars)
    turnover = adjust_bars(bars, factors, None, "post", None)["total_turnover"]
    assert turnover.tolist() == (bars["total_turnover"] * [1.0, 2.0, 2.0, 4.0]).tolist()


def test_module_names_in_binding_order():
    names = [n for n in vars(adjust) if not n.startswith("__")]
    assert names == ["bisect_right", "np", "convert_date_to_int", "PRICE_FIELDS", "FIELDS_REQUIRE_ADJUSTMENT",
                     "_factor_for_date", "adjust_bars"]
    assert adjust.bisect_right is bisect_right and adjust.np is np
    assert adjust.convert_date_to_int is convert_date_to_int


# ---------------------------------------------------------------------------
# _factor_for_date


@pytest.mark.parametrize(
    "d, expected",
    [(BEFORE_S1, 1), (S1 - 1, 1), (S1, 2.0), (BETWEEN, 2.0), (S2 - 1, 2.0), (S2, 4.0), (AFTER_S2, 4.0)],
)
@pytest.mark.parametrize("kind", ["array", "list"])
def test_factor_for_date(kind, d, expected):
    table = ex_factors([(S1, 2.0), (S2, 4.0)])
    dates, factors = table["start_date"], table["ex_cum_factor"]
    if kind == "list":
        dates, factors = dates.tolist(), factors.tolist()
    got = _factor_for_date(dates, factors, np.uint64(d) if kind == "array" else d)
    assert got == expected
    if expected == 1:
        assert type(got) is int
    else:
        assert type(got) is (np.float64 if kind == "array" else float)


def test_factor_for_date_returns_the_stored_object_and_takes_keywords():
    marker = object()
    assert _factor_for_date(d=5, factors=["a", marker], dates=[1, 5]) is marker
    assert _factor_for_date([1, 5], ["a", marker], 9) is marker
    with pytest.raises(IndexError):
        _factor_for_date([], [], 1)


# ---------------------------------------------------------------------------
# the worked example


@pytest.mark.parametrize(
    "adjust_type, orig, closes, volumes",
    [
        ("pre", dt.date(2016, 6, 15), [10.0] * 4, [400.0, 200.0, 200.0, 100.0]),
        ("pre", dt.datetime(2017, 3, 1, 14, 30), [10.0] * 4, [400.0, 200.0, 200.0, 100.0]),
        ("post", None, [40.0] * 4, [100.0, 50.0, 50.0, 25.0]),
        ("none", None, [40.0] * 4, [100.0, 50.0, 50.0, 25.0]),
        ("PRE", None, [40.0] * 4, [100.0, 50.0, 50.0, 25.0]),
    ],
)
def test_worked_example(worked, adjust_type, orig, closes, volumes):
    bars, factors = worked
    before = bars.copy()
    for fields in (None, ["datetime", "close", "volume", "total_turnover"]):
        result = adjust_bars(bars, factors, fields, adjust_type, orig)
        assert result.dtype == bars.dtype
        assert not np.shares_memory(result, bars)
        assert result["close"].tolist() == closes
        assert result["volume"].tolist() == volumes
        assert result["datetime"].tolist() == bars["datetime"].tolist()
        assert result["total_turnover"].tolist() == bars["total_turnover"].tolist()
    close = adjust_bars(bars, factors, "close", adjust_type, orig)
    assert close.dtype == np.float64 and close.ndim == 1 and close.tolist() == closes
    assert adjust_bars(bars, factors, "volume", adjust_type, orig).tolist() == volumes
    turnover = adjust_bars(bars, factors, "total_turnover", adjust_type, orig)
    assert np.shares_memory(turnover, bars) and turnover.tolist() == bars["total_turnover"].tolist()
    np.testing.assert_array_equal(bars, before)


def test_volume_uses_the_reciprocal_not_a_division():
    # 3 * (1 / 3.0) and 3 / 3.0 differ in the last bit for some values; follow the reciprocal form
    factors = ex_factors([(S1, 3.0), (S2, 49.0)])
    volumes = np.array([7.0, 9.0, 11.0, 13.0])
    bars = bar_array([BEFORE_S1, S1, BETWEEN, S2], 1.0, volumes)
    got = adjust_bars(bars, factors, "volume", "post", None)
    per_bar = np.array([1.0, 3.0, 3.0, 49.0])
    assert got.tolist() == (volumes * (1 / per_bar)).tolist()
    assert adjust_bars(bars, factors, None, "post", None)["volume"].tolist() == got.tolist()


# ---------------------------------------------------------------------------
# returned unadjusted


class Untouchable:
    """A factor table that fails when read."""

    def __getitem__(self, key):
        raise AssertionError("factors were read")


@pytest.mark.parametrize("adjust_type", ["pre", "post"])
@pytest.mark.parametrize("no_factors", [None, ex_factors([]), ex_factors([], date_type="<i8", factor_type="<f4")],
                         ids=["none", "no-rows", "no-rows-other-types"])
def test_no_factors_returns_input_or_its_selection(worked, adjust_type, no_factors):
    # a factor entry without rows means no factors: the origin is not even read
    bars, _ = worked
    assert adjust_bars(bars, no_factors, None, adjust_type, dt.date(2016, 1, 1)) is bars
    assert adjust_bars(bars, no_factors, None, adjust_type, None) is bars
    close = adjust_bars(bars, no_factors, "close", adjust_type, None)
    assert close.base is bars
    selection = adjust_bars(bars, no_factors, ["close", "volume"], adjust_type, None)
    assert np.shares_memory(selection, bars) and selection.dtype.names == ("close", "volume")


def test_empty_window_does_not_read_factors(worked):
    bars = worked[0][:0]
    assert adjust_bars(bars, Untouchable(), None, "pre", None) is bars
    close = adjust_bars(bars, Untouchable(), "close", "post", None)
    assert close.dtype == np.float64 and close.shape == (0,)


@pytest.mark.parametrize(
    "window, adjust_type, orig",
    [
        (slice(0, 1), "post", None),                     # wholly before the first start date
        (slice(1, 3), "pre", dt.date(2015, 12, 31)),     # first and last bar carry the base factor
        (slice(3, 4), "pre", dt.date(2016, 6, 15)),      # one bar on the origin day
        (slice(0, 1), "pre", dt.date(2015, 6, 9)),       # origin before the first start date
    ],
)
def test_window_carrying_the_base_factor_is_returned_as_is(worked, window, adjust_type, orig):
    bars, factors = worked
    bars = bars[window]
    assert adjust_bars(bars, factors, None, adjust_type, orig) is bars
    assert np.shares_memory(adjust_bars(bars, factors, "close", adjust_type, orig), bars)


def test_ends_decide_even_when_middle_bars_differ():
    # the first and last bars carry the base; the middle one does not, and is left as stored
    factors = ex_factors([(S1, 2.0), (BETWEEN, 3.0), (S2, 2.0)])
    bars = bar_array([S1, BETWEEN, S2], 1.0, 1.0)
    assert adjust_bars(bars, factors, None, "pre", dt.date(2016, 7, 1)) is bars


def test_one_bar_window_is_adjusted_when_its_factor_differs(worked):
    bars, factors = worked
    one = bars[2:3]
    assert adjust_bars(one, factors, "close", "post", None).tolist() == [40.0]
    assert adjust_bars(one, factors, "close", "pre", dt.date(2016, 6, 15)).tolist() == [10.0]


def test_bar_before_first_start_date_is_the_same_in_any_window(worked):
    bars, factors = worked
    alone = adjust_bars(bars[:1], factors, None, "pre", dt.date(2016, 6, 15))
    whole = adjust_bars(bars, factors, None, "pre", dt.date(2016, 6, 15))
    assert alone[0] == whole[0]
    assert adjust_bars(bars[:1], factors, "close", "post", None).tolist() == [40.0]


def test_origin_before_first_start_date_uses_base_one(worked):
    bars, factors = worked
    got = adjust_bars(bars, factors, "close", "pre", dt.datetime(2015, 1, 1, 9, 30))
    assert got.tolist() == [40.0, 40.0, 40.0, 40.0]


def test_origin_time_of_day_is_dropped(worked):
    bars, factors = worked
    midnight = adjust_bars(bars, factors, None, "pre", dt.datetime(2015, 6, 10))
    afternoon = adjust_bars(bars, factors, None, "pre", dt.datetime(2015, 6, 10, 14, 30))
    np.testing.assert_array_equal(midnight, afternoon)
    assert midnight["close"].tolist() == [20.0, 20.0, 20.0, 20.0]


# ---------------------------------------------------------------------------
# errors


def test_pre_needs_an_origin_date_and_post_does_not(worked):
    bars, factors = worked
    with pytest.raises(AttributeError):
        adjust_bars(bars, factors, None, "pre", None)
    adjust_bars(bars, factors, None, "post", None)


@pytest.mark.parametrize("fields", ["nope", ["close", "nope"]])
def test_missing_field(worked, fields):
    bars, factors = worked
    with pytest.raises((ValueError, KeyError)) as ours:
        adjust_bars(bars, factors, fields, "post", None)
    with pytest.raises(type(ours.value)):
        bars[fields]


def test_integer_field_fails_in_place_but_not_alone():
    bars = bar_array([BEFORE_S1, S1], [10.0, 10.0], [100, 100], volume_type="<i8")
    factors = ex_factors([(S1, 2.0)])
    with pytest.raises(np._core._exceptions._UFuncOutputCastingError):
        adjust_bars(bars, factors, None, "post", None)
    with pytest.raises(TypeError):
        adjust_bars(bars, factors, ["volume"], "post", None)
    volume = adjust_bars(bars, factors, "volume", "post", None)
    assert volume.dtype == np.float64 and volume.tolist() == [100.0, 50.0]


@pytest.mark.parametrize(
    "args, exc",
    [
        ((np.float64(1.0), ex_factors([(S1, 2.0)]), None, "post", None), TypeError),  # no len()
        ((None, ex_factors([(S1, 2.0)]), None, "post", None), TypeError),
        ((bar_array([S1], 1.0, 1.0), {"start_date": [S1]}, None, "post", None), KeyError),
        ((bar_array([S1], 1.0, 1.0), ex_factors([(S1, 2.0)]), None, "pre", -1), AttributeError),
    ],
)
def test_bad_arguments_raise_python_errors(args, exc):
    with pytest.raises(exc):
        adjust_bars(*args)


def test_negative_origin_stamp_overflows_like_numpy(worked):
    class Odd:
        year, month, day = -5, 1, 1

    bars, factors = worked
    with pytest.raises(OverflowError):
        np.uint64(convert_date_to_int(Odd()))
    with pytest.raises(OverflowError):
        adjust_bars(bars, factors, None, "pre", Odd())


# ---------------------------------------------------------------------------
# identical to the NumPy expressions across layouts and types

STAMPS = [20150101000000, 20150610000000, 20150611000000, 20151231000000, 20160615000000, 20160616000000,
          20170301000000, 20180101000000]
FACTOR_ROWS = [(20150610000000, 1.1), (20150901000000, 1.37), (20160615000000, 2.9), (20170301000000, 3.3)]


def make_case(date_type, stamp_type, factor_type, price_type, volume_type, packed):
    rng = np.random.default_rng(7)
    n = len(STAMPS)
    price_names = ["open", "close", "high", "low", "limit_up", "limit_down"]
    fields = [("datetime", stamp_type)] + [(p, price_type) for p in price_names]
    fields += [("volume", volume_type), ("total_turnover", "<f8"), ("settlement", "<f4")]
    if packed:
        dtype = np.dtype(fields)
    else:
        dtype = np.dtype(fields, align=True)
    bars = np.zeros(n, dtype=dtype)
    bars["datetime"] = STAMPS
    for p in price_names:
        bars[p] = np.round(rng.uniform(1, 100, n), 2)
    bars["volume"] = rng.integers(1, 10**6, n)
    bars["total_turnover"] = rng.uniform(1, 1e9, n)
    bars["settlement"] = rng.uniform(1, 100, n)
    return bars, ex_factors(FACTOR_ROWS, date_type, factor_type)


LAYOUTS = [
    # start_date, datetime, ex_cum_factor, prices, volume, packed
    ("<u8", "<u8", "<f8", "<f8", "<f8", True),
    ("<i8", "<u8", "<f8", "<f8", "<f8", False),
    ("<u8", "<i8", "<f8", "<f4", "<f4", False),
    ("<i8", "<i8", "<f8", "<f8", "<f8", True),
    (">u8", "<u8", "<f8", ">f8", "<f8", False),   # foreign byte order
    ("<u8", "<u8", "<f4", "<f8", "<f8", True),    # single-precision factors
    ("<u8", "<u8", "<f8", "<f2", "<f8", True),    # half-precision prices
    ("<u8", "<u8", ">f8", "<f8", "<f8", True),
]
ORIGINS = [("pre", dt.date(2014, 1, 1)), ("pre", dt.date(2015, 6, 10)), ("pre", dt.datetime(2016, 12, 1, 15)),
           ("pre", dt.date(2020, 1, 1)), ("post", None)]
WINDOWS = [slice(None), slice(2, 7), slice(None, None, 2), slice(None, None, -1), slice(5, 6)]


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda l: "-".join(map(str, l)))
@pytest.mark.parametrize("window", WINDOWS, ids=str)
def test_matches_numpy_expressions(layout, window):
    bars, factors = make_case(*layout)
    bars = bars[window]
    for adjust_type, orig in ORIGINS:
        for fields in [None, "close", "volume", "settlement", "datetime", ["volume", "high", "datetime"]]:
            want = reference(bars, factors, fields, adjust_type, orig)
            got = adjust_bars(bars, factors, fields, adjust_type, orig)
            assert_same(got, want)
            if want is bars:
                assert got is bars


@pytest.mark.parametrize("volume_type", ["<f8", "<f4", "<i4", "<u2", "|b1"])
def test_single_field_of_any_numeric_type_matches_numpy(volume_type):
    bars, factors = make_case("<u8", "<u8", "<f8", "<f8", volume_type, True)
    for fields in ["volume", "close"]:
        assert_same(adjust_bars(bars, factors, fields, "post", None), reference(bars, factors, fields, "post", None))


def test_zero_factor_warns_and_raises_as_numpy_does():
    bars = bar_array([BEFORE_S1, S1, S2], [10.0, 10.0, 10.0], [5.0, 5.0, 5.0])
    factors = ex_factors([(S1, 0.0), (S2, 2.0)])
    for fields in [None, "close", "volume"]:
        with warnings.catch_warnings(record=True) as want_warnings:
            warnings.simplefilter("always")
            want = reference(bars, factors, fields, "pre", dt.date(2015, 7, 1))
        with warnings.catch_warnings(record=True) as got_warnings:
            warnings.simplefilter("always")
            got = adjust_bars(bars, factors, fields, "pre", dt.date(2015, 7, 1))
        assert_same(got, want)
        assert [str(w.message) for w in got_warnings] == [str(w.message) for w in want_warnings]
        with np.errstate(all="raise"), pytest.raises(FloatingPointError):
            adjust_bars(bars, factors, fields, "pre", dt.date(2015, 7, 1))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = adjust_bars(bars, factors, "volume", "post", None)
    assert got.tolist() == [5.0, np.inf, 2.5] and len(caught) == 1


# ---------------------------------------------------------------------------
# windows that need no adjustment, through the data source: a window whose ends carry the base
# factor is answered as stored, a view of the memoised bars; any other is a
# new adjusted array.  Either way the answer is the adjustment's own.

D = bw.TRADING_DATES      # STOCK is suspended on D[3], so skipped windows leave it out
UNCHANGED_FACTORS = {
    bw.STOCK: [(D[2], 2.0), (D[6], 4.0)],
    bw.ETF: [(D[2], 2.0), (D[4], 3.0), (D[6], 2.0)],   # back to 2.0: only the ends decide
}


def day_of(date_int, hour=0):
    return dt.datetime(date_int // 10000, date_int // 100 % 100, date_int % 100, hour)


@pytest.fixture(scope="module")
def unchanged_bundle(tmp_path_factory):
    path = bw.write_bundle(str(tmp_path_factory.mktemp("unchanged") / "bundle"))
    shutil.rmtree(os.path.join(path, "ex_cum_factor.bcolz"))
    bw.write_factors(os.path.join(path, "ex_cum_factor.bcolz"), "start_date", "ex_cum_factor", UNCHANGED_FACTORS)
    return path


@pytest.fixture(scope="module")
def unchanged_source(unchanged_bundle):
    source = LocalDataSource(unchanged_bundle)
    return source, {i.order_book_id: i for i in source.get_all_instruments()}


QUIET_CASES = [
    # id, end day, bar count, adjust type, origin, skip suspended, answered as stored
    (bw.STOCK, D[1], 2, "pre", day_of(D[1]), True, True),          # before the first factor row
    (bw.STOCK, D[1], 2, "post", None, True, True),
    (bw.STOCK, D[2], 3, "post", None, True, False),                 # change on the last bar
    (bw.STOCK, D[2], 3, "pre", day_of(D[2]), True, False),
    (bw.STOCK, D[5], 3, "pre", day_of(D[5]), True, True),           # change on the first bar: D2, D4, D5
    (bw.STOCK, D[5], 4, "pre", day_of(D[5]), True, False),          # one bar earlier: D1 .. D5
    (bw.STOCK, D[5], 3, "pre", day_of(D[4]), True, True),           # origin inside the window
    (bw.STOCK, D[5], 3, "pre", day_of(D[6]), True, False),          # origin on the next change
    (bw.STOCK, D[5], 3, "pre", day_of(D[5], 14), True, True),       # origin's time of day dropped
    (bw.STOCK, D[5], 3, "pre", pd.Timestamp(day_of(D[5])), True, True),  # a date of another type
    (bw.STOCK, D[5], 4, "pre", day_of(D[5]), False, True),          # D2 .. D5 with the suspended day
    (bw.STOCK, D[9], 3, "pre", day_of(D[9]), True, True),           # last factor in force
    (bw.STOCK, D[9], 3, "post", None, True, False),
    (bw.STOCK, D[9], 3, "pre", day_of(D[1]), True, False),          # origin before the first row: base 1
    (bw.STOCK, D[6], 1, "pre", day_of(D[6]), True, True),           # one bar, on its change day
    (bw.STOCK, D[6], 1, "post", None, True, False),
    (bw.STOCK, D[0] - 1, 5, "pre", day_of(D[0]), True, True),       # empty window
    (bw.STOCK, D[5], 3, "pre", None, True, True),                   # no origin: the window's own day
    (bw.STOCK_B, D[5], 3, "pre", day_of(D[5]), True, True),         # no factor rows
    (bw.ETF, D[7], 6, "pre", day_of(D[7]), True, True),             # 2.0 at both ends, 3.0 between
    (bw.ETF, D[7], 7, "pre", day_of(D[7]), True, False),
]
QUIET_FIELDS = ["close", "volume", "datetime", None, ["volume", "close", "datetime"]]


def history(source, instrument, case, fields):
    _, end, count, adjust_type, origin, skip, _ = case
    return source.history_bars(instrument, count, "1d", fields, day_of(end), skip_suspended=skip,
                               adjust_type=adjust_type, adjust_orig=origin)


@pytest.mark.parametrize("case", QUIET_CASES, ids=lambda c: "{}-{}x{}-{}-{}".format(*c[:4], c[4]))
def test_windows_that_need_no_adjustment_answer_as_the_adjustment_does(unchanged_source, case, monkeypatch):
    source, instruments = unchanged_source
    order_book_id, end, count, adjust_type, origin, skip, as_stored = case
    instrument = instruments[order_book_id]
    stored = source.history_bars(instrument, count, "1d", None, day_of(end), skip_suspended=skip, adjust_type="none")
    rows = source.get_ex_cum_factor(order_book_id)
    answers = {str(fields): history(source, instrument, case, fields) for fields in QUIET_FIELDS}
    for fields in QUIET_FIELDS:
        got = answers[str(fields)]
        want = reference(stored, rows, fields, adjust_type, day_of(end) if origin is None else origin)
        assert_same(got, want)
        assert got.flags.writeable is False
        # stored values: a view of the memoised bars; adjusted: a new array
        adjusted = as_stored is False and (fields is None or isinstance(fields, list)
                                       or fields in FIELDS_REQUIRE_ADJUSTMENT)
        assert np.shares_memory(got, stored) is (not adjusted and len(stored) > 0)
        if fields is None and as_stored:
            assert got.base is stored.base
    # the same answers with the factors asked anew and adjust_bars called for every window
    monkeypatch.setattr(source, "get_ex_cum_factor", lambda obid: rows if obid == order_book_id else None)
    monkeypatch.setattr(local_data_source, "adjust_bars", lambda *args: adjust_bars(*args))
    for fields in QUIET_FIELDS:
        assert_same(history(source, instrument, case, fields), answers[str(fields)])


def test_windows_that_need_no_adjustment_follow_the_factor_store(unchanged_source, tmp_path, monkeypatch):
    # the factor rows kept per store and instrument give way to another store or an override
    source, instruments = unchanged_source
    stock = instruments[bw.STOCK]

    def closes():
        return source.history_bars(stock, 3, "1d", "close", day_of(D[9]), adjust_type="post").tolist()

    stored = [bw.bar_close(bw.STOCK, d) for d in D[7:]]
    assert closes() == [c * 4.0 for c in stored]
    other = FactorTable(bw.write_factors(str(tmp_path / "other.bcolz"), "start_date", "ex_cum_factor",
                                         {bw.STOCK: [(D[8], 10.0)]}))
    monkeypatch.setattr(source, "_ex_cum_factor", other)
    assert closes() == [stored[0], stored[1] * 10.0, stored[2] * 10.0]
    monkeypatch.setattr(source, "get_ex_cum_factor", lambda obid: None)
    assert closes() == stored
    monkeypatch.undo()
    monkeypatch.setattr(FactorTable, "get_factors", lambda self, obid: None)
    assert closes() == stored
    monkeypatch.undo()
    assert closes() == [c * 4.0 for c in stored]


def test_kept_factor_rows_do_not_keep_the_source_alive(bundle_path):
    source = LocalDataSource(bundle_path)
    stock = next(i for i in source.get_all_instruments() if i.order_book_id == bw.STOCK)
    source.history_bars(stock, 3, "1d", "close", day_of(D[9]), adjust_type="pre", adjust_orig=day_of(D[9]))
    table, source_ref = weakref.ref(source._ex_cum_factor), weakref.ref(source)
    del source
    compat.clear_all_cached_functions()
    gc.collect()
    assert source_ref() is None and table() is None


SHARED_SOURCE = r"""if True:
    import datetime, sys, threading
    import numpy as np
    from zenvora.data.factor_table import FactorTable
    from zenvora.data.local_data_source import LocalDataSource

    path, days = sys.argv[1], [int(d) for d in sys.argv[2].split(",")]
    sys.setswitchinterval(1e-6)
    source = LocalDataSource(path)
    instruments = [i for i in source.get_all_instruments() if i.type in ("CS", "ETF")]
    queries = [(i, datetime.datetime(d // 10000, d // 100 % 100, d % 100), count, kind)
               for i in instruments for d in days for count in (1, 3) for kind in ("pre", "post")]

    def answers():
        return [None if a is None else a.tolist()
                for a in (source.history_bars(i, count, "1d", "close", when, adjust_type=kind, adjust_orig=when)
                          for i, when, count, kind in queries)]

    want = answers()
    stores = [source._ex_cum_factor, FactorTable(path + "/ex_cum_factor.bcolz")]
    failures = []

    def work(k):
        for n in range(40):
            if k == 0:
                source._ex_cum_factor = stores[n % 2]   # equal stores, each kept on its own
            if answers() != want:
                failures.append(k)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(len(failures))
"""


def test_threads_sharing_a_source_get_the_same_answers(unchanged_bundle):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        done = subprocess.run([sys.executable, "-c", SHARED_SOURCE, unchanged_bundle, ",".join(map(str, D))],
                              capture_output=True, text=True, env=env, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the child process hung")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1] == "0"  # threads whose answers differed
