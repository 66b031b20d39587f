"""The core strategy API: publishing, phase guards, argument rules, exception
classification and the bodies, over a real data gateway on a written bundle."""
import datetime as dt
import gc
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import types
import weakref

import numpy as np
import pandas as pd
import pytest

import bundle_writer as bw
from bundle_gateway import reference_all_instruments
from child import run_child
import zenvora.api.core_api as api
from zenvora.api import names
from zenvora.const import EXC_TYPE, EXECUTION_PHASE
from zenvora.core.universe_keeper import UniverseKeeper
from zenvora.data.data_gateway import DataGateway
from zenvora.data.local_data_source import LocalDataSource
from zenvora.environment import Environment
from zenvora.events import EVENT
from zenvora.model.instrument import IndustryCode, Instrument, SectorCode
from zenvora.model.order import LimitOrder, MarketOrder, Order
from zenvora.phase_context import PhaseContext
from zenvora.utils import arg_checker, unwrapper
from zenvora.utils.exception import EXC_EXT_NAME, ZVInvalidArgument

P = EXECUTION_PHASE
DAY = {P.BEFORE_TRADING, P.OPEN_AUCTION, P.ON_BAR, P.ON_TICK, P.AFTER_TRADING, P.SCHEDULED}
INIT_DAY = DAY | {P.ON_INIT}

TODAY = 20130109                      # the trading day of the fixture run (STOCK is suspended)
YESTERDAY = 20130108                  # the trading day before it, a yield-curve date
TRADING_DT = dt.datetime(2013, 1, 9, 0, 0)
CALENDAR_DT = dt.datetime(2013, 1, 9, 15, 0)


def day(yyyymmdd):
    return dt.datetime(yyyymmdd // 10000, yyyymmdd // 100 % 100, yyyymmdd % 100)


def mark(exc):
    return getattr(exc, EXC_EXT_NAME, EXC_TYPE.NOTSET)


class Recorder(object):
    """A real object seen through a recorder: every method call is logged."""

    def __init__(self, target):
        self._target = target
        self.calls = []

    def __getattr__(self, name):
        target = getattr(self._target, name)
        if not callable(target):
            return target

        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return target(*args, **kwargs)
        return record

    def called(self, name):
        return [(args, kwargs) for n, args, kwargs in self.calls if n == name]


class Broker(object):
    def __init__(self, open_orders=()):
        self.open_orders = list(open_orders)
        self.cancelled = []

    def get_open_orders(self):
        return self.open_orders

    def cancel_order(self, order):
        self.cancelled.append(order)


class Validator(object):
    def __init__(self, allow):
        self.allow = allow
        self.asked = []

    def can_cancel_order(self, account, order):
        self.asked.append(order)
        return self.allow


@pytest.fixture(scope="module")
def gateway(bundle_path):
    return DataGateway(LocalDataSource(bundle_path))


@pytest.fixture(autouse=True)
def registry(empty_environment_registry):
    """Each test starts with an empty environment registry."""


def in_phase(phase):
    PhaseContext.stack.stack[:] = [PhaseContext(phase)]


@pytest.fixture
def env(gateway):
    config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d", strategy_file="strategy.py"),
                                   extra=types.SimpleNamespace(is_hold=False))
    environment = Environment(config)
    environment.set_data_gateway(Recorder(gateway))
    environment.set_broker(Broker())
    environment.portfolio = types.SimpleNamespace(accounts={"STOCK": object(), "FUTURE": object()})
    environment.trading_dt, environment.calendar_dt = TRADING_DT, CALENDAR_DT
    environment._universe = UniverseKeeper()
    in_phase(P.ON_BAR)
    return environment


@pytest.fixture
def universe_events(env):
    seen = []
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, lambda event: seen.append(set(event.universe)))
    return seen


# ---------------------------------------------------------------------------
# The published table

ALLOWED = {
    "get_order": DAY, "get_open_orders": DAY, "cancel_order": DAY | {P.GLOBAL},
    "update_universe": INIT_DAY, "subscribe": INIT_DAY, "unsubscribe": INIT_DAY, "get_yield_curve": INIT_DAY,
    "history_bars": DAY, "all_instruments": INIT_DAY, "instruments": INIT_DAY, "sector": INIT_DAY,
    "industry": INIT_DAY, "get_trading_dates": INIT_DAY, "get_previous_trading_date": INIT_DAY,
    "get_next_trading_date": INIT_DAY, "get_dividend": INIT_DAY, "plot": {P.ON_BAR, P.ON_TICK, P.SCHEDULED},
    "current_snapshot": DAY,
}
REEXPORTED = ["logger", "sector_code", "industry_code", "LimitOrder", "MarketOrder", "ORDER_STATUS", "SIDE",
              "POSITION_EFFECT", "ORDER_TYPE", "RUN_TYPE", "MATCHING_TYPE", "EVENT"]


def test_all_lists_the_thirty_names_in_order():
    assert api.__all__ == REEXPORTED + list(ALLOWED)
    for name in api.__all__:
        assert hasattr(api, name)
    for hidden in ["to_date", "Order", "OrderStyle", "Instrument", "EXECUTION_PHASE", "EXC_TYPE", "Environment",
                   "PhaseContext", "decorate_api_exc", "api_exc_patch", "register_api", "export_as_api",
                   "assure_order_book_id", "cal_style"]:
        assert hasattr(api, hidden) and hidden not in api.__all__
    assert api.sector_code is SectorCode and api.industry_code is IndustryCode and api.names is names


def test_published_objects_are_the_phase_guards_with_the_bodies_help():
    for name in ALLOWED:
        fn = getattr(api, name)
        assert fn.__name__ == name and not isinstance(fn, types.FunctionType)
        assert (fn.__doc__ is None) == (name in {"get_order", "sector", "industry", "get_dividend"})
    assert "history_bars" in api.history_bars.__doc__ or "bar_count" in api.history_bars.__doc__
    assert api.plot.__doc__.strip().startswith("Add a point to custom series.")


@pytest.mark.parametrize("name", list(ALLOWED))
@pytest.mark.parametrize("phase", list(P))
def test_phase_guard_runs_before_the_arguments(env, name, phase):
    """Called with no arguments at all: a refused phase reports the phase, an
    allowed one gets as far as the arguments (or, for functions without
    required ones, through the body)."""
    in_phase(phase)
    fn = getattr(api, name)
    if phase in ALLOWED[name]:
        try:
            fn()
        except TypeError:
            pass
    else:
        with pytest.raises(RuntimeError) as info:
            fn()
        assert str(info.value) == "You cannot call {} when executing {}".format(name, phase.value)
        assert mark(info.value) == EXC_TYPE.USER_EXC


def test_no_phase_active_fails_unmarked(env):
    PhaseContext.stack.stack[:] = []
    with pytest.raises(RuntimeError, match="stack is empty") as info:
        api.get_order(1)
    assert mark(info.value) == EXC_TYPE.NOTSET


# ---------------------------------------------------------------------------
# Argument rules

REFUSED = [
    ("history_bars", (bw.INDEX, 0, "1d"), {}),
    ("history_bars", (bw.INDEX, True, "1d"), {}),
    ("history_bars", (bw.INDEX, 2.0, "1d"), {}),
    ("history_bars", ("NO.SUCH", 5, "1d"), {}),
    ("history_bars", (bw.INDEX, 5, "1x"), {}),
    ("history_bars", (bw.INDEX, 5, "1d"), {"fields": ["close", "nope"]}),
    ("history_bars", (bw.INDEX, 5, "1d"), {"fields": ("close", "open")}),  # a name or a list of names
    ("history_bars", (bw.INDEX, 5, "1d"), {"skip_suspended": 1}),
    ("history_bars", (bw.INDEX, 5, "1d"), {"include_now": None}),
    ("history_bars", (bw.INDEX, 5, "1d"), {"adjust_type": "POST"}),
    ("get_previous_trading_date", ("2013-01-09", 0), {}),
    ("get_next_trading_date", ("2013-01-09",), {"n": "1"}),
    ("get_trading_dates", (None, "2013-01-09"), {}),
    ("get_trading_dates", ("2013-01-04", "not a date"), {}),
    ("get_yield_curve", (), {"tenor": "11Y"}),
    ("get_yield_curve", (20130108,), {}),
    ("get_yield_curve", (pd.NaT,), {}),
    ("get_previous_trading_date", (pd.NaT,), {}),
    ("all_instruments", (), {"date": pd.NaT}),
    ("get_dividend", (bw.STOCK, pd.NaT), {}),
    ("all_instruments", ("Bond",), {}),
    ("instruments", (5,), {}),
    ("sector", (5,), {}),
    ("industry", (SectorCode.Energy,), {}),
    ("update_universe", (["NO.SUCH"],), {}),
    ("subscribe", (42,), {}),
    ("unsubscribe", ([bw.STOCK, 3],), {}),
    ("get_dividend", (bw.STOCK, 20120101), {}),
    ("plot", ("s", "1.5"), {}),
    ("plot", (1, 1.5), {}),
    ("plot", ("s", float("inf")), {}),
    # zoned times cannot be compared with the run's clocks: every date rule refuses them
    ("get_yield_curve", ("2016-01-08T00:00+08:00",), {}),
    ("all_instruments", (), {"date": "2013-01-08T00:00+08:00"}),
    ("all_instruments", (), {"date": pd.Timestamp("2013-01-08", tz="Asia/Shanghai")}),
    ("get_trading_dates", ("2013-01-04T00:00+08:00", "2013-01-09"), {}),
    ("get_previous_trading_date", (dt.datetime(2013, 1, 9, tzinfo=dt.timezone.utc),), {}),
    ("get_dividend", (bw.STOCK, "2012-06-01 00:00Z"), {}),
    ("current_snapshot", (None,), {}),
]


@pytest.mark.parametrize("name, args, kwargs", REFUSED)
def test_rules_refuse_bad_arguments_before_the_body(env, name, args, kwargs):
    before = len(env.data_gateway.calls)
    with pytest.raises(ZVInvalidArgument):
        getattr(api, name)(*args, **kwargs)
    # Rules may look instruments up; no other question reaches the gateway.
    assert {n for n, _, _ in env.data_gateway.calls[before:]} <= {"instruments"}
    assert env._universe.get() == set()


@pytest.mark.parametrize("name, args", [
    ("update_universe", lambda ids: (ids([bw.STOCK, "Composite Index"]),)),
    ("subscribe", lambda ids: (ids([bw.STOCK, bw.INDEX]),)),
    ("all_instruments", lambda ids: (ids(["Stock", "INDX"]),)),
    ("history_bars", lambda ids: (bw.INDEX, 2, "1d", ids(["close", "open"]))),
])
def test_a_one_shot_iterator_counts_as_its_items(env, name, args):
    """The rules read an iterator once; the body must still see every item."""
    def universe_and_answer(ids):
        env._universe.update(set())
        answer = getattr(api, name)(*args(ids))
        return env.get_universe(), answer

    universe, answer = universe_and_answer(lambda items: (item for item in items))
    expected_universe, expected = universe_and_answer(list)
    assert universe == expected_universe
    if isinstance(expected, pd.DataFrame):
        assert answer.equals(expected) and not expected.empty
    elif expected is not None:
        assert answer.tolist() == expected.tolist()


def test_optional_arguments_pass_their_rules(env):
    assert isinstance(api.get_yield_curve(), pd.DataFrame)
    assert isinstance(api.all_instruments(), pd.DataFrame)
    assert api.get_dividend(bw.STOCK, "2012-07-01", "extra", key="value") is not None


# ---------------------------------------------------------------------------
# Exception classification

def plain(a, b=1):
    return a + b


@pytest.fixture
def published():
    """The module's __all__ and namespace, put back after a test publishes."""
    saved_all, saved_ns = list(api.__all__), dict(vars(api))
    yield
    api.__all__[:] = saved_all
    for key in set(vars(api)) - set(saved_ns):
        delattr(api, key)
    for key, value in saved_ns.items():
        setattr(api, key, value)


def raising(exc):
    def body(x):
        raise exc
    return api.api_exc_patch(body)


def test_bad_call_is_a_user_error():
    deco = api.api_exc_patch(plain)
    assert deco.__wrapped__ is plain and deco.__name__ == "plain" and deco(1, 2) == 3
    for args, kwargs in [((), {}), ((1,), {"c": 2}), ((1, 2, 3), {})]:
        with pytest.raises(TypeError) as info:
            deco(*args, **kwargs)
        assert mark(info.value) == EXC_TYPE.USER_EXC
        assert isinstance(info.value.__context__, TypeError)


def test_errors_from_inside_are_system_errors_and_keep_their_identity():
    for exc in [TypeError("inside"), KeyError("k"), ValueError("v")]:
        with pytest.raises(type(exc)) as info:
            raising(exc)(1)
        assert info.value is exc and mark(exc) == EXC_TYPE.SYSTEM_EXC


@pytest.mark.parametrize("exc, expected", [
    (ZVInvalidArgument("bad"), EXC_TYPE.NOTSET),
    (KeyboardInterrupt(), EXC_TYPE.NOTSET),
])
def test_invalid_argument_and_interrupts_pass_unmarked(exc, expected):
    with pytest.raises(type(exc)) as info:
        raising(exc)(1)
    assert info.value is exc and mark(exc) == expected


def test_marked_errors_keep_their_mark():
    exc = KeyError("k")
    setattr(exc, EXC_EXT_NAME, EXC_TYPE.USER_EXC)
    with pytest.raises(KeyError):
        raising(exc)(1)
    assert mark(exc) == EXC_TYPE.USER_EXC


def test_decorate_api_exc_honours_a_mark_anywhere_on_the_chain():
    def inner():
        pass

    def outer():
        pass
    outer.__wrapped__ = inner
    for value, wrapped in [(True, False), (1, False), (False, True), (0, True), (None, True)]:
        inner._zv_exception_checked = value
        result = api.decorate_api_exc(outer)
        assert (result is not outer) == wrapped
        if wrapped:
            assert result.__wrapped__ is outer
    assert api.decorate_api_exc(len) is len
    assert api.decorate_api_exc(api.history_bars) is api.history_bars


def test_decorate_api_exc_ends_on_a_looping_chain():
    def a():
        pass

    def b():
        pass
    a.__wrapped__, b.__wrapped__ = b, a
    assert api.decorate_api_exc(a).__wrapped__ is a


class Link(object):
    """A link of a __wrapped__ chain that makes its successor afresh on each read."""

    def __init__(self, depth, marked_at):
        self.depth, self.marked_at = depth, marked_at

    @property
    def __wrapped__(self):
        return Link(self.depth + 1, self.marked_at) if self.depth < 6 else None

    @property
    def _zv_exception_checked(self):
        return self.depth == self.marked_at


def test_decorate_api_exc_walks_a_chain_of_fresh_links():
    def outer():
        pass
    outer.__wrapped__ = Link(0, marked_at=4)
    assert api.decorate_api_exc(outer) is outer
    outer.__wrapped__ = Link(0, marked_at=None)
    assert api.decorate_api_exc(outer).__wrapped__ is outer


def test_export_as_api_wraps_only_plain_functions(published):
    def extra_fn(x):
        """help"""
        return x
    result = api.export_as_api(extra_fn)
    assert result is not extra_fn and result.__wrapped__ is extra_fn and result.__doc__ == "help"
    assert api.extra_fn is result and api.__all__[-1] == "extra_fn"

    assert api.export_as_api(Order) is Order and api.export_as_api(len) is len
    api.export_as_api(extra_fn)
    assert api.__all__[-4:] == ["extra_fn", "Order", "len", "extra_fn"]

    assert api.register_api("alias", plain) is None
    assert api.alias is plain and api.__all__[-1] == "alias"


def test_export_as_api_without_name_publishes_nothing(published):
    with pytest.raises(AttributeError):
        api.export_as_api(object())
    assert api.__all__ == REEXPORTED + list(ALLOWED)


# ---------------------------------------------------------------------------
# Argument normalisation

@pytest.mark.parametrize("decorator", [
    lambda: PhaseContext.enforce_phase(P.ON_BAR),
    lambda: api.api_exc_patch,
    lambda: arg_checker.apply_rules_inner(arg_checker.verify_that("x").is_instance_of(int)),
    lambda: arg_checker.apply_rules(arg_checker.verify_that("x").is_instance_of(int)),
], ids=["enforce_phase", "api_exc_patch", "apply_rules_inner", "apply_rules"])
def test_a_wrapper_its_functions_globals_hold_is_collected(decorator):
    """The wrapper holds its function where the collector sees it: a cycle
    through the function's globals is freed."""
    namespace = {"decorator": decorator()}
    exec("def f(x=1):\n    return x\nwrapped = decorator(f)", namespace)
    refs = [weakref.ref(namespace[name]) for name in ("f", "wrapped")]
    del namespace
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_cal_style():
    market, limit = MarketOrder(), LimitOrder(9)
    assert isinstance(api.cal_style(None, None), MarketOrder)
    assert api.cal_style(10, None).limit_price == 10.0
    assert api.cal_style("10.5", None).limit_price == 10.5
    assert api.cal_style(10, market) is market
    assert api.cal_style(limit, None) is limit
    with pytest.raises(RuntimeError) as info:
        api.cal_style(10, "limit")
    assert info.value.args == ()
    with pytest.raises(ValueError):
        api.cal_style("ten", None)


def test_assure_order_book_id(env, gateway):
    ins = gateway.instruments(bw.STOCK)
    Environment._env = None
    assert api.assure_order_book_id(ins) == bw.STOCK           # no environment needed
    Environment._env = env
    assert api.assure_order_book_id(bw.STOCK) == bw.STOCK
    assert api.assure_order_book_id("Stock A") == bw.STOCK
    for bad in [1, [bw.STOCK], None]:
        with pytest.raises(ZVInvalidArgument, match="unsupported order_book_id type"):
            api.assure_order_book_id(bad)
    with pytest.raises(AttributeError):
        api.assure_order_book_id("NO.SUCH")


@pytest.mark.parametrize("value, expected", [
    ("2020-01-02", dt.date(2020, 1, 2)),
    (dt.datetime(2020, 1, 2, 15), dt.date(2020, 1, 2)),
    (pd.Timestamp("2020-01-02 09:30"), dt.date(2020, 1, 2)),
])
def test_to_date(value, expected):
    assert api.to_date(value) == expected and type(api.to_date(value)) is dt.date


def test_to_date_edges():
    d = dt.date(2020, 1, 2)
    assert api.to_date(d) is d
    with pytest.raises(ZVInvalidArgument) as info:
        api.to_date(20200102)
    assert str(info.value) == "unknown date value: 20200102"
    with pytest.raises(ValueError):
        api.to_date("no date here")


# ---------------------------------------------------------------------------
# Orders

def make_order(status=None):
    order = Order.__from_create__(bw.STOCK, 100, api.SIDE.BUY, None, None)
    if status == "filled":
        order.mark_rejected("no")
    return order


def test_order_queries(env):
    in_phase(P.ON_BAR)
    sentinel = object()
    assert api.get_order(sentinel) is sentinel and api.get_order(None) is None
    env.broker.open_orders.append(sentinel)
    assert api.get_open_orders() is env.broker.open_orders


def test_cancel_none_is_a_user_error_without_an_environment(env):
    Environment._env = None
    with pytest.raises(KeyError, match="Cancel order fail: invalid order id") as info:
        api.cancel_order(None)
    assert mark(info.value) == EXC_TYPE.USER_EXC


@pytest.mark.parametrize("final, validator, cancelled", [
    (True, None, False),
    (False, False, False),
    (False, True, True),
    (False, None, True),
])
def test_cancel_order(env, final, validator, cancelled):
    in_phase(P.GLOBAL)
    order = make_order("filled" if final else None)
    v = None
    if validator is not None:
        v = Validator(validator)
        env.add_frontend_validator(v)
    assert api.cancel_order(order) is order
    assert env.broker.cancelled == ([order] if cancelled else [])
    if final and v is not None:
        assert v.asked == []


# ---------------------------------------------------------------------------
# Universe and plots

def test_update_universe(env, universe_events, gateway):
    api.update_universe(bw.STOCK)
    assert env.get_universe() == {bw.STOCK}
    for same in [[bw.STOCK], gateway.instruments(bw.STOCK), ["Stock A", bw.STOCK]]:
        api.update_universe(same)
    assert universe_events == [{bw.STOCK}]
    api.update_universe([gateway.instruments(bw.INDEX), "Stock B"])
    assert env.get_universe() == {bw.INDEX, bw.STOCK_B}
    api.update_universe([])
    assert env.get_universe() == set() and len(universe_events) == 3


def test_subscribe_and_unsubscribe(env, universe_events, gateway):
    api.subscribe("Stock A")
    api.subscribe((bw.INDEX, gateway.instruments(bw.ETF)))
    assert env.get_universe() == {bw.STOCK, bw.INDEX, bw.ETF}
    api.subscribe(bw.STOCK)                              # already there: no change, no event
    api.unsubscribe([bw.ETF, bw.FUTURE])                 # FUTURE was never subscribed
    api.unsubscribe(gateway.instruments(bw.INDEX))
    assert env.get_universe() == {bw.STOCK}
    assert universe_events == [{bw.STOCK}, {bw.STOCK, bw.INDEX, bw.ETF}, {bw.STOCK, bw.INDEX}, {bw.STOCK}]


@pytest.mark.parametrize("name", ["subscribe", "unsubscribe", "update_universe"])
def test_universe_bodies_change_all_or_nothing(env, name):
    api.update_universe([bw.STOCK, bw.INDEX])
    body = unwrapper(getattr(api, name))
    for bad in [42, [bw.ETF, 3.5]]:
        with pytest.raises((ZVInvalidArgument, TypeError)) as info:
            body(bad)
        if info.type is ZVInvalidArgument:
            assert str(info.value) == "unsupported order_book_id type"
    assert env.get_universe() == {bw.STOCK, bw.INDEX}


def test_plot_keeps_the_last_value_of_each_trading_day(env):
    for value, trading_day in [(1.0, TODAY), (2.0, TODAY), (3, 20130110)]:
        env.trading_dt = day(trading_day)
        assert api.plot("pnl", value) is None
    assert env.get_plot_buffer().get_plots() == {"pnl": {dt.date(2013, 1, 9): 2.0, dt.date(2013, 1, 10): 3}}


def test_plot_takes_nan_as_a_gap(env):
    assert api.plot("pnl", float("nan")) is None
    value, = env.get_plot_buffer().get_plots()["pnl"].values()
    assert value != value


# ---------------------------------------------------------------------------
# Reference data

def test_instruments_and_classifications(env, gateway):
    assert api.instruments(bw.STOCK) is gateway.instruments(bw.STOCK)
    result = api.instruments((bw.STOCK, "Stock B", "NO.SUCH"))      # the gateway leaves unknown names out
    assert isinstance(result, list) and [i.order_book_id for i in result] == [bw.STOCK, bw.STOCK_B]
    assert api.instruments("NO.SUCH") is None
    assert api.sector(SectorCode.Financials) == api.sector("financials") == [bw.STOCK, bw.STOCK_B]
    assert api.industry(IndustryCode.B06) == api.industry("b06") == [bw.STOCK_NO_BARS]
    assert api.sector(SectorCode.Utilities) == []


def test_calendar_functions_pass_values_through(env):
    assert api.get_trading_dates("2013-01-08", "20130110") == [dt.date(2013, 1, 8), dt.date(2013, 1, 9),
                                                               dt.date(2013, 1, 10)]
    assert api.get_previous_trading_date("20130109") == pd.Timestamp("2013-01-08")
    assert api.get_next_trading_date(dt.date(2013, 1, 9), n=2) == pd.Timestamp("2013-01-11")
    calls = env.data_gateway.called("get_previous_trading_date") + env.data_gateway.called("get_next_trading_date")
    assert calls == [(("20130109", 1), {}), ((dt.date(2013, 1, 9), 2), {})]


# ---------------------------------------------------------------------------
# One history request

def history_call(env):
    (args, kwargs), = env.data_gateway.called("history_bars")
    return args, kwargs


def test_history_of_the_current_bar_end_to_end(env, gateway):
    closes = api.history_bars("Index 300", 3, "1d", "close")
    assert closes.tolist() == [bw.bar_close(bw.INDEX_300, d) for d in [20130107, 20130108, TODAY]]
    args, kwargs = history_call(env)
    assert args == (bw.INDEX_300, 3, "1d", "close", CALENDAR_DT)
    assert kwargs == {"skip_suspended": True, "include_now": False, "adjust_type": "pre", "adjust_orig": TRADING_DT}

    bars = api.history_bars(gateway.instruments(bw.INDEX), 2, "1d")
    assert bars.dtype.names == ("datetime", "open", "high", "low", "close", "volume")
    assert bars["datetime"].tolist() == [20130108000000, TODAY * 1000000]


def test_history_before_trading_ends_the_day_before(env):
    in_phase(P.BEFORE_TRADING)
    closes = api.history_bars(bw.INDEX, 2, "1d", "close", include_now=True)
    assert closes.tolist() == [bw.bar_close(bw.INDEX, d) for d in [20130107, YESTERDAY]]
    args, kwargs = history_call(env)
    assert args[4] == pd.Timestamp("2013-01-08") and kwargs["include_now"] is False


@pytest.mark.parametrize("run, phase, include_now, ends_yesterday, passed", [
    ("1d", P.ON_BAR, True, False, False),
    ("1m", P.ON_BAR, False, True, False),
    ("1m", P.ON_BAR, True, False, True),
    ("1m", P.BEFORE_TRADING, True, True, False),
    ("tick", P.SCHEDULED, False, True, False),
    ("tick", P.ON_TICK, True, False, True),
])
def test_history_end_date_and_include_now(env, run, phase, include_now, ends_yesterday, passed):
    env.config.base.frequency = run
    in_phase(phase)
    api.history_bars(bw.INDEX, 1, "1d", include_now=include_now)
    args, kwargs = history_call(env)
    assert args[4] == (pd.Timestamp("2013-01-08") if ends_yesterday else CALENDAR_DT)
    assert kwargs["include_now"] is passed


@pytest.mark.parametrize("bind", [classmethod, staticmethod])
def test_history_calls_the_class_methods_bound_at_the_call(env, monkeypatch, bind):
    """The body asks Environment.get_instance and PhaseContext.phase as they are bound when it runs."""
    asked = []

    def get_instance(*cls):
        asked.append("environment")
        return env

    def phase(*cls):
        asked.append("phase")
        return P.BEFORE_TRADING

    monkeypatch.setattr(Environment, "get_instance", bind(get_instance))
    monkeypatch.setattr(PhaseContext, "phase", bind(phase))
    closes = unwrapper(api.history_bars)(bw.INDEX, 2, "1d", "close")
    assert asked == ["environment", "environment", "environment", "phase"]
    assert closes.tolist() == [bw.bar_close(bw.INDEX, d) for d in [20130107, YESTERDAY]]


def test_history_follows_the_registry_and_the_names_bound_at_the_call(env, gateway, monkeypatch):
    """Read without calling get_instance or phase, the environment and the phase
    are still those the registry and the module's names give at each call."""
    def closes():
        return api.history_bars(bw.INDEX, 1, "1d", "close").tolist()

    assert closes() == [bw.bar_close(bw.INDEX, TODAY)]
    monkeypatch.setattr(Environment, "_env", None)             # the registry emptied by hand
    with pytest.raises(RuntimeError, match="Environment has not been created"):
        closes()
    monkeypatch.undo()

    newer = Environment(env.config, thread_sington=1)        # per-thread: another thread has none
    newer.set_data_gateway(gateway)
    newer.trading_dt = newer.calendar_dt = day(YESTERDAY)
    assert closes() == [bw.bar_close(bw.INDEX, YESTERDAY)]
    failed = []
    worker = threading.Thread(target=lambda: failed.append(pytest.raises(RuntimeError, closes).value))
    worker.start()
    worker.join(30)
    assert "Environment has not been created" in str(failed[0])

    class Earlier(Environment):
        @classmethod
        def get_instance(cls):
            return env

    class Opening(PhaseContext):
        @classmethod
        def phase(cls):
            return P.BEFORE_TRADING

    monkeypatch.setattr(api, "Environment", Earlier)
    assert closes() == [bw.bar_close(bw.INDEX, TODAY)]
    monkeypatch.setattr(api, "PhaseContext", Opening)
    assert closes() == [bw.bar_close(bw.INDEX, YESTERDAY)]


def _rebind(monkeypatch, target):
    """Rebinds a name the history body reads from a namespace."""
    import six
    if target == "phases":
        monkeypatch.setattr(api, "EXECUTION_PHASE", types.SimpleNamespace(BEFORE_TRADING=P.ON_BAR))
    elif target == "string types":
        monkeypatch.setattr(six, "string_types", (bytes,))
    elif target == "six":
        monkeypatch.setattr(api, "six", types.SimpleNamespace(string_types=(bytes,)))
    elif target == "instrument class":
        monkeypatch.setattr(api, "Instrument", str)


@pytest.mark.parametrize("target, outcome", [
    ("phases", [bw.bar_close(bw.INDEX, YESTERDAY)]),
    ("string types", ZVInvalidArgument),
    ("six", ZVInvalidArgument),
    ("instrument class", AttributeError),
])
def test_history_reads_the_names_as_bound_at_each_call(env, monkeypatch, target, outcome):
    """The body's look-ups in the module namespace, and of six.string_types,
    see a rebinding made after earlier calls."""
    body = unwrapper(api.history_bars)
    for _ in range(2):
        assert body(bw.INDEX, 1, "1d", "close").tolist() == [bw.bar_close(bw.INDEX, TODAY)]
    _rebind(monkeypatch, target)
    if isinstance(outcome, list):
        assert body(bw.INDEX, 1, "1d", "close").tolist() == outcome
    else:
        with pytest.raises(outcome):
            body(bw.INDEX, 1, "1d", "close")
    monkeypatch.undo()
    assert body(bw.INDEX, 1, "1d", "close").tolist() == [bw.bar_close(bw.INDEX, TODAY)]


def test_history_reads_the_environment_again_once_code_has_run(env):
    """An argument whose comparison runs code (here it starts a minute run's
    environment) is followed by a fresh read of the environment."""
    minute_run = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1m"), extra=env.config.extra)

    class Pre(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            if Environment.get_instance() is env:
                Environment(minute_run)
            return str.__eq__(self, other)

    unwrapper(api.history_bars)(bw.INDEX, 1, "1d", "close", adjust_type=Pre("pre"))
    args, kwargs = history_call(env)
    assert args[4] == pd.Timestamp("2013-01-08") and kwargs["include_now"] is False


def test_history_calls_the_gateway_method_an_instance_holds(env, bundle_path):
    """A method set on the gateway instance hides the class's, for the body's look-ups as for any."""
    gateway = DataGateway(LocalDataSource(bundle_path))
    env.set_data_gateway(gateway)
    assert api.history_bars(bw.INDEX, 1, "1d", "close").tolist() == [bw.bar_close(bw.INDEX, TODAY)]
    gateway.instruments = lambda id_or_symbol: types.SimpleNamespace(order_book_id="held " + id_or_symbol)
    gateway.history_bars = lambda *args, **kwargs: (args, kwargs)
    args, kwargs = api.history_bars(bw.INDEX, 1, "1d", "close")
    assert args == ("held " + bw.INDEX, 1, "1d", "close", CALENDAR_DT) and kwargs["adjust_orig"] == TRADING_DT


def _gateway_of_kind(kind, env, bundle_path, monkeypatch, seen):
    """A gateway whose history_bars records how it was called: a subclass
    that overrides it, or the built-in class with the method replaced."""
    def record(self, *args, **kwargs):
        seen.append((args, kwargs))
        return "recorded"
    if kind == "subclass":
        return type("Custom", (DataGateway,), {"history_bars": record})(LocalDataSource(bundle_path))
    gateway = DataGateway(LocalDataSource(bundle_path))
    env.set_data_gateway(gateway)
    api.history_bars(bw.INDEX, 1, "1d", "close")              # the built-in gateway's fast path taken first
    monkeypatch.setattr(DataGateway, "history_bars", record)
    return gateway


@pytest.mark.parametrize("kind", ["subclass", "patched class"])
def test_history_calls_another_gateway_method_with_the_keywords(env, bundle_path, monkeypatch, kind):
    seen = []
    env.set_data_gateway(_gateway_of_kind(kind, env, bundle_path, monkeypatch, seen))
    assert api.history_bars(bw.INDEX, 2, "1d", "close", include_now=True) == "recorded"
    assert seen == [((bw.INDEX, 2, "1d", "close", CALENDAR_DT),
                     {"skip_suspended": True, "include_now": False, "adjust_type": "pre", "adjust_orig": TRADING_DT})]


# How the body calls the gateway's history_bars, seen by the built-in
# method itself: its function object's vectorcall slot is replaced with one
# that reports the call's shape.  In a child process, which starts with no
# look-up made: DataGateway.history_bars is replaced before the first
# request, then put back with a signature that reports another default.
GATEWAY_CALL_SHAPES = textwrap.dedent("""
    import ctypes, datetime, inspect, sys, types
    import bundle_writer as bw
    import zenvora.api.core_api as api
    from zenvora.const import EXECUTION_PHASE
    from zenvora.data.data_gateway import DataGateway
    from zenvora.data.local_data_source import LocalDataSource
    from zenvora.environment import Environment
    from zenvora.phase_context import PhaseContext

    def shape(positional, keywords):
        return "{} by position, {} by keyword".format(positional, keywords)

    own = vars(DataGateway)["history_bars"]
    # __vectorcalloffset__ reads the vectorcall pointer; find the word of the object that holds it
    words = [ctypes.c_void_p.from_address(id(own) + 8 * i) for i in range(type(own).__basicsize__ // 8)]
    slot, = [w for w in words if w.value == own.__vectorcalloffset__]

    @ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)
    def seen(function, args, nargsf, kwnames):
        return shape(nargsf & sys.maxsize, len(ctypes.cast(kwnames, ctypes.py_object).value) if kwnames else 0)

    class Subclass(DataGateway):
        pass

    class Overriding(DataGateway):
        def history_bars(self, *args, **kwargs):
            return shape(1 + len(args), len(kwargs))

    class Wrapping:
        def __init__(self, target):
            self.target = target

        def __getattr__(self, name):
            return getattr(self.target, name)

    gateway = DataGateway(LocalDataSource(sys.argv[1]))
    env = Environment(types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d"), extra=None))
    env.trading_dt = env.calendar_dt = datetime.datetime(2013, 1, 9)
    env.set_data_gateway(gateway)
    with PhaseContext(EXECUTION_PHASE.ON_BAR):
        DataGateway.history_bars = lambda self, *args, **kwargs: "replaced"
        print(api.history_bars(bw.INDEX, 1, "1d", "close"))
        DataGateway.history_bars = own
        signature = inspect.signature(own)
        own.__signature__ = signature.replace(parameters=[
            p.replace(default="none") if p.name == "adjust_type" else p for p in signature.parameters.values()])
        slot.value = ctypes.cast(seen, ctypes.c_void_p).value
        for g in [gateway, Subclass(gateway._data_source), Overriding(gateway._data_source), Wrapping(gateway)]:
            env.set_data_gateway(g)
            print(type(g).__name__, api.history_bars(bw.INDEX, 1, "1d", "close"))
""")


def test_history_calls_the_built_in_gateway_method_by_position(bundle_path):
    """The nine arguments go by position to the method the built-in class
    holds, also for a subclass that keeps it, after an earlier request met
    another method and whatever signature the method reports; an
    overriding subclass and another gateway get the options by keyword."""
    root = pathlib.Path(__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(root / "src"), str(root / "tests")]))
    proc = subprocess.run([sys.executable, "-c", GATEWAY_CALL_SHAPES, bundle_path], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.stdout.splitlines() == [
        "replaced",
        "DataGateway 10 by position, 0 by keyword",
        "Subclass 10 by position, 0 by keyword",
        "Overriding 6 by position, 4 by keyword",
        "Wrapping 6 by position, 4 by keyword",
    ], (proc.stdout, proc.stderr[-2000:])


def test_history_reads_the_environment_again_after_a_gateway_look_up_that_runs_code(env, gateway):
    """A gateway of another kind may change the registry while it looks the
    instrument up: the body then takes the environment afresh."""
    later = Environment(types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d"), extra=env.config.extra))
    later.set_data_gateway(gateway)
    later.trading_dt = later.calendar_dt = day(YESTERDAY)
    Environment._env = env                                    # the registry back to the first one

    class Switching(Recorder):
        def instruments(self, id_or_symbols):
            Environment._env = later
            return gateway.instruments(id_or_symbols)

    env.set_data_gateway(Switching(gateway))
    closes = unwrapper(api.history_bars)(bw.INDEX, 1, "1d", "close")
    assert closes.tolist() == [bw.bar_close(bw.INDEX, YESTERDAY)]


def test_history_over_the_built_in_gateway_answers_as_over_a_recorded_one(env, gateway):
    """The built-in gateway called straight gives what the same gateway seen
    through a recorder gives, for every form of the request."""
    requests = [((bw.INDEX, 3, "1d", "close"), {}), (("Index 300", 2, "1d"), {}),
                ((gateway.instruments(bw.INDEX), 2, "1d", ["close", "open"]), {"adjust_type": "none"}),
                ((bw.STOCK, 4, "1d", "close"), {"skip_suspended": False, "include_now": True, "adjust_type": "post"})]
    for phase in (P.ON_BAR, P.BEFORE_TRADING):
        in_phase(phase)
        env.set_data_gateway(Recorder(gateway))
        recorded = [api.history_bars(*args, **kwargs) for args, kwargs in requests]
        env.set_data_gateway(gateway)
        straight = [api.history_bars(*args, **kwargs) for args, kwargs in requests]
        for a, b in zip(recorded, straight):
            assert a.dtype == b.dtype and a.tolist() == b.tolist()


def _count_of(value, side_effect):
    """A bar count that runs `side_effect` when the rules compare it."""
    class Count(int):
        def __gt__(self, other):
            side_effect()
            return int.__gt__(self, other)
    return Count(value)


def _push_before_trading():
    PhaseContext(P.BEFORE_TRADING)._push()


@pytest.mark.parametrize("side_effect, ends, order_book_id", [
    (lambda gateway: None, TODAY, bw.INDEX),
    # the phase read by the guard no longer holds for the body
    (lambda gateway: _push_before_trading(), YESTERDAY, bw.INDEX),
    # the instrument found by the rule is no longer known
    (lambda gateway: gateway._instruments.pop(bw.INDEX), AttributeError, None),
])
def test_history_reads_anew_what_a_rule_that_runs_code_may_have_changed(env, bundle_path, side_effect, ends,
                                                                        order_book_id):
    """The guard's phase and the rule's instrument serve the body only while
    nothing has run since they were read: a check that runs code makes the
    body read both again."""
    gateway = DataGateway(LocalDataSource(bundle_path))        # its tables may be changed
    env.set_data_gateway(gateway)
    count = _count_of(1, lambda: side_effect(gateway))
    if ends is AttributeError:
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'order_book_id'"):
            api.history_bars(bw.INDEX, count, "1d", "close")
        return
    closes = api.history_bars(bw.INDEX, count, "1d", "close")
    assert closes.tolist() == [bw.bar_close(order_book_id, ends)]


def test_history_reads_the_phase_anew_after_a_field_search_that_runs_code(env, gateway):
    """A name given to the list of fields after the rules were made may run
    code when a field is looked for in it."""
    class Opening:
        def __eq__(self, other):
            _push_before_trading()
            return False
        __hash__ = object.__hash__

    env.set_data_gateway(gateway)
    saved = list(names.VALID_HISTORY_FIELDS)
    names.VALID_HISTORY_FIELDS.insert(0, Opening())
    try:
        closes = api.history_bars(bw.INDEX, 1, "1d", "".join(["clo", "se"]))
    finally:
        names.VALID_HISTORY_FIELDS[:] = saved
    assert closes.tolist() == [bw.bar_close(bw.INDEX, YESTERDAY)]


def test_what_a_guard_read_reaches_no_function_it_does_not_call_itself(env, gateway):
    """A guard hands its phase only to the function it wraps: a body reached
    through other calls reads the phase itself."""
    env.set_data_gateway(gateway)
    body = unwrapper(api.history_bars)

    def strategy_step():
        _push_before_trading()
        return body(bw.INDEX, 1, "1d", "close")

    guarded = PhaseContext.enforce_phase(P.ON_BAR)(api.api_exc_patch(strategy_step))
    assert guarded().tolist() == [bw.bar_close(bw.INDEX, YESTERDAY)]


def test_history_asks_the_gateway_the_environment_holds_once_code_has_run(env, gateway):
    """A configuration whose getter sets another gateway: the request goes to
    the gateway the environment holds after it ran."""
    recorder = Recorder(gateway)

    class Base:
        @property
        def frequency(self):
            env.set_data_gateway(recorder)
            return "1d"

    env.set_data_gateway(gateway)
    env.config.base = Base()
    assert api.history_bars(bw.INDEX, 1, "1d", "close").tolist() == [bw.bar_close(bw.INDEX, TODAY)]
    assert len(history_call(env)[0]) == 5


def test_history_through_the_guard_asks_a_replaced_phase_or_look_up(env, gateway, monkeypatch):
    """With the guard and the rules around the body, a phase method or a
    gateway look-up of another kind is still asked by the body."""
    asked = []

    class Counting(DataGateway):
        def instruments(self, id_or_symbols):
            asked.append(id_or_symbols)
            return DataGateway.instruments(self, id_or_symbols)

    env.set_data_gateway(Counting(gateway._data_source))
    assert api.history_bars(bw.INDEX, 1, "1d", "close").tolist() == [bw.bar_close(bw.INDEX, TODAY)]
    assert asked == [bw.INDEX] * 3                             # the rule, the body and the gateway
    env.set_data_gateway(gateway)
    monkeypatch.setattr(PhaseContext, "phase", classmethod(lambda cls: P.BEFORE_TRADING))
    assert api.history_bars(bw.INDEX, 1, "1d", "close").tolist() == [bw.bar_close(bw.INDEX, YESTERDAY)]
    monkeypatch.undo()
    asked.clear()
    monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: asked.append("environment") or env))
    assert api.history_bars(bw.INDEX, 1, "1d", "close").tolist() == [bw.bar_close(bw.INDEX, TODAY)]
    assert asked == ["environment"] * 4                         # the rule, then the body's three


# What a history call reuses (the phase its guard read, the environment, the
# gateway and the instrument its rule found, names of the module namespace)
# is reused across calls too, while nothing it was read from has changed.
# Each change below is made once, during a call, by code the call runs: a
# comparison's __eq__, a getter, a finaliser or a profile hook.

class _Pre(str):
    """The adjustment "pre", whose comparisons run `on_eq` once."""
    on_eq = None
    __hash__ = str.__hash__

    def __eq__(self, other):
        run, type(self).on_eq = type(self).on_eq, None
        if run is not None:
            run()
        return str.__eq__(self, other)


class _Finaliser:
    def __init__(self, run):
        self.run = run

    def __del__(self):
        self.run()


def _field_list(run):
    """A one-shot iterator of "close" whose exhaustion runs `run`, from the
    finaliser of an object only its frame holds."""
    finaliser = _Finaliser(run)
    yield "close"
    del finaliser


def _run_during_call(kind, run, env, monkeypatch):
    """The arguments of a history call during which `run` runs once, from
    code of the kind given."""
    if kind == "__eq__":
        monkeypatch.setattr(_Pre, "on_eq", run)
        return ("close",), {"adjust_type": _Pre("pre")}
    if kind == "getter":
        class Base:
            @property
            def frequency(self):
                once, self.run = self.run, lambda: None
                once()
                return "1d"
        base = Base()
        base.run = run
        monkeypatch.setattr(env.config, "base", base)
        return ("close",), {}
    if kind == "finaliser":
        return (_field_list(run),), {}

    def hook(frame, event, arg):          # profile hook: the first call of _Pre.__eq__
        if event == "call" and frame.f_code is _Pre.__eq__.__code__:
            sys.setprofile(None)
            run()
    monkeypatch.setattr(_Pre, "on_eq", None)
    monkeypatch.setattr(sys, "setprofile", sys.setprofile)
    sys.setprofile(hook)
    return ("close",), {"adjust_type": _Pre("pre")}


def _change(what, env, gateway, bundle_path, monkeypatch):
    """A function that changes `what` of the run."""
    earlier = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d"), extra=env.config.extra)
    if what == "registry":
        earlier = Environment(earlier)                       # registers itself: put back below
        earlier.set_data_gateway(gateway)
        earlier.trading_dt = earlier.calendar_dt = day(YESTERDAY)
        Environment._env = env

    class Opening(PhaseContext):
        @classmethod
        def phase(cls):
            return P.BEFORE_TRADING

    class Other(DataGateway):
        def history_bars(self, *args, **kwargs):
            return "other gateway"

    import six
    return {
        "phase pushed": lambda: PhaseContext(P.BEFORE_TRADING)._push(),
        "phase stack's list": lambda: PhaseContext.stack.stack.append(PhaseContext(P.BEFORE_TRADING)),
        "top context's phase": lambda: monkeypatch.setattr(PhaseContext.stack.stack[-1], "phase", P.BEFORE_TRADING),
        "registry": lambda: monkeypatch.setattr(Environment, "_env", earlier),
        "per-thread registry": lambda: monkeypatch.setattr(env, "thread_sington", True),
        "environment's gateway": lambda: env.set_data_gateway(Other(gateway._data_source)),
        "environment's dict": lambda: monkeypatch.setattr(env, "__dict__",
                                                          dict(vars(env), data_gateway=Other(gateway._data_source))),
        "gateway's own class": lambda: monkeypatch.setattr(gateway, "__class__", Other),
        "gateway's instruments": lambda: monkeypatch.delitem(gateway._instruments, bw.INDEX),
        "gateway's class": lambda: monkeypatch.setattr(DataGateway, "history_bars", lambda *a, **k: "patched class"),
        "module name": lambda: monkeypatch.setattr(api, "PhaseContext", Opening),
        "six's string types": lambda: monkeypatch.setattr(six, "string_types", (bytes,)),
    }[what]


TODAYS, YESTERDAYS = [bw.bar_close(bw.INDEX, TODAY)], [bw.bar_close(bw.INDEX, YESTERDAY)]
NOT_FOUND = (AttributeError, "'NoneType' object has no attribute 'order_book_id'")
NO_ENVIRONMENT = (RuntimeError, "Environment has not been created")


@pytest.mark.parametrize("what, early, by_finaliser, by_getter", [
    # what changes; the answer when the __eq__ or the profile hook (after the
    # rules' reads) changes it, when the finaliser (before them) does, and
    # when the getter (after the instrument and the environment were read) does
    ("phase pushed", YESTERDAYS, YESTERDAYS, YESTERDAYS),
    ("phase stack's list", YESTERDAYS, YESTERDAYS, YESTERDAYS),
    ("top context's phase", YESTERDAYS, YESTERDAYS, YESTERDAYS),
    ("registry", YESTERDAYS, YESTERDAYS, TODAYS),
    ("per-thread registry", NO_ENVIRONMENT, NO_ENVIRONMENT, TODAYS),
    ("environment's gateway", "other gateway", "other gateway", "other gateway"),
    ("environment's dict", "other gateway", "other gateway", "other gateway"),
    ("gateway's own class", "other gateway", "other gateway", "other gateway"),
    ("gateway's instruments", NOT_FOUND, (ZVInvalidArgument, "order_book_id"), None),
    ("gateway's class", "patched class", "patched class", "patched class"),
    ("module name", YESTERDAYS, YESTERDAYS, YESTERDAYS),
    ("six's string types", (ZVInvalidArgument, "unsupported order_book_id type"),
     (ZVInvalidArgument, "unsupported order_book_id type"), TODAYS),
])
@pytest.mark.parametrize("kind", ["__eq__", "getter", "finaliser", "profile hook"])
def test_history_answers_from_what_code_run_during_the_call_changed(env, gateway, bundle_path, monkeypatch, kind,
                                                                    what, early, by_finaliser, by_getter):
    expected = {"getter": by_getter, "finaliser": by_finaliser}.get(kind, early)
    if expected is None:
        pytest.skip("the getter runs after the last read of the changed thing")
    gateway = DataGateway(gateway._data_source)                # its maps may be changed
    env.set_data_gateway(gateway)
    assert api.history_bars(bw.INDEX, 1, "1d", "close").tolist() == TODAYS     # every read cached
    change = _change(what, env, gateway, bundle_path, monkeypatch)
    args, kwargs = _run_during_call(kind, change, env, monkeypatch)
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=expected[1]):
            api.history_bars(bw.INDEX, 1, "1d", *args, **kwargs)
        return
    answer = api.history_bars(bw.INDEX, 1, "1d", *args, **kwargs)
    if not isinstance(answer, str):
        answer = (answer["close"] if answer.dtype.names else answer).tolist()      # the fields as a list: one column
    assert answer == expected


# Cached reads answer as the attribute look-up they stand for answers.

class _Pinned:
    """A data descriptor: instances read `value`; what is set on them goes
    to their instance dict, where the look-up never reads it."""

    def __init__(self, name, value):
        self.name, self.value = name, value

    def __get__(self, obj, cls):
        return self if obj is None else self.value

    def __set__(self, obj, value):
        vars(obj)[self.name] = value


def _class_with_descriptor(what, env, gateway, monkeypatch):
    """The class of the top phase context or of the environment, now of a
    subclass of its own, and the data descriptor for it."""
    class Other(DataGateway):
        def history_bars(self, *args, **kwargs):
            return "other gateway"

    if what == "phase":
        cls = type("Context", (PhaseContext,), {})
        PhaseContext.stack.stack[:] = [cls(P.ON_BAR)]
        return cls, _Pinned("phase", P.BEFORE_TRADING)
    cls = type("Env", (Environment,), {})
    monkeypatch.setattr(env, "__class__", cls)
    if what == "calendar_dt":
        return cls, _Pinned("calendar_dt", day(YESTERDAY))
    return cls, _Pinned("data_gateway", Other(gateway._data_source))


@pytest.mark.parametrize("what, answer", [("phase", YESTERDAYS), ("data_gateway", "other gateway"),
                                          ("calendar_dt", YESTERDAYS)])
@pytest.mark.parametrize("when", ["from the start", "after a cached read"])
def test_history_reads_a_data_descriptor_on_the_class_before_the_instance_dict(env, gateway, monkeypatch, what,
                                                                             answer, when):
    """The top context's phase and the environment's data_gateway and
    calendar_dt, as the look-up reads them: a data descriptor of the name on
    the class, also one set after the field was read (and cached), answers
    before the dict."""
    env.set_data_gateway(gateway)
    cls, descriptor = _class_with_descriptor(what, env, gateway, monkeypatch)
    if when == "after a cached read":
        for _ in range(2):
            assert api.history_bars(bw.INDEX, 1, "1d", "close").tolist() == TODAYS
    setattr(cls, what, descriptor)
    for _ in range(2):
        answer_now = api.history_bars(bw.INDEX, 1, "1d", "close")
        assert (answer_now if isinstance(answer_now, str) else answer_now.tolist()) == answer


# Routes through an instance's own value (the top context's phase, the phase
# stack's list, the environment's data_gateway and thread_sington, the
# gateway's maps) and through module namespaces, each warmed by two reads,
# changed once and read again: the API, PhaseContext.phase(), the stack's
# top, Environment.get_instance() and the gateway's look-up answer as the
# interpreter's look-up answers then.  Each change reaches the answer through
# something besides the instance's class and dict: the own class of an
# attribute of that name on the class (a module's too), a class that no
# watcher sees, a class of the mro that is none of the class's bases, or the
# __eq__ of a dict key that is a str subclass.  In one child process, since a
# stale cache may hold what a change let go; once with caching on and once
# with every dict and class watcher slot of the interpreter taken before
# zenvora loads, which leaves it none.
OWN_VALUE_ROUTES = textwrap.dedent("""
    import ctypes, datetime, json, sys, threading, types

    if sys.argv[4] == "no watcher slot":
        on_dict = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.py_object,
                                   ctypes.py_object)(lambda *args: 0)
        on_class = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object)(lambda cls: 0)
        for add, callback in [(ctypes.pythonapi.PyDict_AddWatcher, on_dict),
                              (ctypes.pythonapi.PyType_AddWatcher, on_class)]:
            add.argtypes = [type(callback)]
            try:
                while True:
                    add(callback)
            except RuntimeError:          # no slot left
                pass

    sys.path.insert(0, sys.argv[2])
    import bundle_writer as bw
    import zenvora.api.core_api as api
    from zenvora.const import EXECUTION_PHASE as P
    from zenvora.data.data_gateway import DataGateway
    from zenvora.data.local_data_source import LocalDataSource
    from zenvora.environment import Environment
    from zenvora.phase_context import ContextStack, PhaseContext

    source = LocalDataSource(sys.argv[1])
    TODAY, YESTERDAY = datetime.datetime(2013, 1, 9), datetime.datetime(2013, 1, 8)

    def outcome(read):
        try:
            return read()
        except Exception as exc:
            return type(exc).__name__

    def day(answer):
        return answer if isinstance(answer, str) else int(answer[-1]) // 1000000

    def history():
        return outcome(lambda: day(api.history_bars(bw.INDEX, 1, "1d", "datetime")))

    def registry():
        return outcome(lambda: day([Environment.get_instance().calendar_dt.strftime("%Y%m%d000000")]))

    def in_thread(read):
        seen = []
        worker = threading.Thread(target=lambda: seen.append(read()))
        worker.start()
        worker.join()
        return seen[0]

    def run(cls=Environment, when=TODAY, context=PhaseContext, gateway=None, **kwargs):
        env = cls(types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d"), extra=None), **kwargs)
        env.trading_dt = env.calendar_dt = when
        env.set_data_gateway(gateway or DataGateway(source))
        PhaseContext.stack.stack[:] = [context(P.ON_BAR)]
        return env

    class Other(DataGateway):
        def history_bars(self, *args, **kwargs):
            return "other gateway"

    def attribute(change, answer):
        # A class attribute that the instance dict answers before, and the
        # change that makes it a data descriptor answering `answer`.
        get = lambda self, obj, cls: self if obj is None else answer
        put = lambda self, obj, value: None
        if change == "module's __class__ assigned":
            module = types.ModuleType("plain")
            data = type("DataModule", (types.ModuleType,), {"__get__": get, "__set__": put})
            return module, lambda: setattr(module, "__class__", data)
        Attr = type("Attr", (), {"__get__": get} if change == "non-data descriptor gains __set__" else {})
        attr = Attr()
        if change == "__class__ assigned":
            return attr, lambda: setattr(attr, "__class__", type("Data", (), {"__get__": get, "__set__": put}))
        return attr, lambda: (setattr(Attr, "__get__", get), setattr(Attr, "__set__", put))

    def phase_seen():
        guarded = PhaseContext.enforce_phase(P.ON_BAR)(lambda: "ran")
        return [PhaseContext.phase().name, PhaseContext.stack.top.phase.name, outcome(guarded), history()]

    def phase_looked_up():
        phase = getattr(PhaseContext.stack.stack[-1], "phase")
        return [phase.name, phase.name, "ran" if phase == P.ON_BAR else "RuntimeError",
                20130108 if phase == P.BEFORE_TRADING else 20130109]

    def registry_looked_up():
        env = Environment._env
        if getattr(env, "thread_sington"):
            env = Environment._thread_env.get(threading.get_ident())
        return int(env.calendar_dt.strftime("%Y%m%d"))

    def top_phase(change):
        attr, make = attribute(change, P.BEFORE_TRADING)
        run(context=type("Context", (PhaseContext,), {"phase": attr}))
        return make, phase_seen, phase_looked_up

    def stack_list(change):
        attr, make = attribute(change, [PhaseContext(P.BEFORE_TRADING)])
        ContextStack.stack = attr
        run()
        return make, phase_seen, phase_looked_up

    def data_gateway(change):
        other = Other(source)
        attr, make = attribute(change, other)
        env = run(cls=type("Env", (Environment,), {"data_gateway": attr}))
        return make, history, lambda: "other gateway" if env.data_gateway is other else 20130109

    def thread_sington(change):
        if change == "module's __class__ assigned":
            # a module, made a data descriptor answering per-thread
            earlier = run(when=YESTERDAY)
            attr, make = attribute(change, True)
            run(cls=type("Env", (Environment,), {"thread_sington": attr}))
            Environment._thread_env[threading.get_ident()] = earlier
            return make, lambda: [history(), registry()], lambda: [registry_looked_up()] * 2
        # per-thread by a data descriptor, where the instance dict says process-wide
        class Mode:
            def __get__(self, obj, cls):
                return self if obj is None else True
            def __set__(self, obj, value):
                pass
        earlier = run(when=YESTERDAY)
        env = run(cls=type("Env", (Environment,), {"thread_sington": Mode()}), thread_sington=True)
        vars(env)["thread_sington"] = False
        if change == "the thread's entry replaced":
            return lambda: Environment._thread_env.update({threading.get_ident(): earlier}), history, registry
        where = [lambda read: read()]          # warmed in this thread, then read in another
        return (lambda: where.__setitem__(0, in_thread), lambda: where[0](history),
                lambda: where[0](registry))

    def own_mro(change):
        # an environment of a class that no watcher sees
        class Ordering(type):
            def mro(cls):
                return super().mro()
        earlier = run(when=YESTERDAY)
        cls = type(run(cls=Ordering("Env", (Environment,), {})))
        if change == "property thread_sington":
            return lambda: setattr(cls, "thread_sington", property(lambda self: True)), history, registry
        return lambda: setattr(cls, "__get__", lambda self, obj, owner: earlier), history, registry

    def foreign_mro(change):
        # the top context of a class whose mro lists a class that is none of
        # its bases, which then gains a data descriptor answering the phase
        class Ahead:
            pass
        class Ordering(type):
            def mro(cls):
                return (cls, Ahead) + PhaseContext.__mro__
        phase = type("Phase", (), {"__get__": lambda self, obj, owner: self if obj is None else P.BEFORE_TRADING,
                                   "__set__": lambda self, obj, value: None})()
        make = lambda: (setattr(Ahead, "phase", phase), sys._clear_type_cache())
        if change.startswith("a base's"):
            cls = type("Context", (PhaseContext,), {})
            ordered = lambda: setattr(cls, "__bases__", (Ordering("Ordered", (PhaseContext,), {}),))
            if change == "a base's, given after a cached read":
                run(context=cls)
                return (lambda: (ordered(), phase_seen(), phase_seen(), make()), phase_seen, phase_looked_up)
            ordered()
        else:
            cls = Ordering("Context", (PhaseContext,), {})
            if change == "the metaclass's, then __class__ set to a plain metaclass":
                cls.__class__ = type("Plain", (type,), {})
        run(context=cls)
        return make, phase_seen, phase_looked_up

    class Pre(str):
        # the adjustment "pre", whose next comparison runs `on_eq`
        on_eq = None
        __hash__ = str.__hash__
        def __eq__(self, other):
            run, Pre.on_eq = Pre.on_eq, None
            if run is not None:
                run()
            return str.__eq__(self, other)

    class Key(str):
        # a dict key that is its text while `equal` says so
        equal = False
        __hash__ = str.__hash__
        def __eq__(self, other):
            return Key.equal and str.__eq__(self, other)

    undo = []

    def shadow(namespace, name, value):
        # `value` under a Key of `name`, which the dict meets before `name` itself
        held, key = namespace.pop(name), Key(name)
        namespace[key] = value
        namespace[name] = held
        undo.append(lambda: namespace.pop(key))

    def own_eq(change):
        # a key that turns equal to the name read, no dict changing
        equal = lambda: setattr(Key, "equal", True)
        if change in ("the API module's six", "six's string_types"):
            import six
            fake = types.ModuleType("six")
            fake.string_types = (bytes,)
            if change == "six's string_types":
                shadow(vars(six), "string_types", (bytes,))
            else:
                shadow(vars(api), "six", fake)
            run()
            return equal, history, lambda: 20130109 if isinstance(bw.INDEX, vars(api)["six"].string_types) \
                else "ZVInvalidArgument"
        run()
        top = vars(PhaseContext.stack.stack[-1])
        if change == "top context's phase":
            shadow(top, "phase", P.BEFORE_TRADING)
            return equal, phase_seen, phase_looked_up
        if change == "top context's phase, the key added after a cached read":
            add = lambda: shadow(top, "phase", P.BEFORE_TRADING)
        else:
            # the dict emptied, then filled whole from one with the key
            source = {Key("phase"): P.BEFORE_TRADING, "phase": P.ON_BAR}
            add = lambda: (top.clear(), top.update(source))
        return (lambda: (add(), phase_seen(), phase_seen(), equal()), phase_seen, phase_looked_up)

    def instrument_maps(change):
        if change == "module's __class__ assigned":
            # the id map a module, made a data descriptor answering another map
            by_id = {}
            attr, make = attribute(change, by_id)
            class Asked(DataGateway):
                _instruments = attr
                def history_bars(self, order_book_id, *args, **kwargs):
                    return order_book_id
            gateway = Asked(source)
            by_id.update(vars(gateway)["_instruments"])
            by_id[bw.INDEX] = by_id[bw.STOCK]
            run(gateway=gateway)
            return (make, lambda: [gateway.instruments(bw.INDEX).order_book_id,
                                   api.history_bars(bw.INDEX, 1, "1d", "close")],
                    lambda: [getattr(gateway, "_instruments")[bw.INDEX].order_book_id] * 2)
        # the symbol map behind a data descriptor, or with a key whose __eq__
        # changes; a rule after the instrument's changes it, and the gateway
        # answers the id it is asked
        class Asked(DataGateway):
            def history_bars(self, order_book_id, *args, **kwargs):
                return order_book_id
        if change == "a key's own __eq__":
            gateway = Asked(source)
            by_symbol = vars(gateway)["_sym_id_map"]
            by_symbol["X"] = bw.INDEX
            shadow(by_symbol, "X", bw.STOCK)
            change_it = lambda: setattr(Key, "equal", True)
        else:
            by_symbol = {}
            class Maps:
                def __get__(self, obj, cls):
                    return self if obj is None else by_symbol
                def __set__(self, obj, value):
                    vars(obj)["_sym_id_map"] = value
            Asked._sym_id_map = Maps()
            gateway = Asked(source)
            by_symbol.update(vars(gateway)["_sym_id_map"], X=bw.INDEX)
            change_it = lambda: by_symbol.update(X=bw.STOCK)
        run(gateway=gateway)
        return (lambda: setattr(Pre, "on_eq", change_it),
                lambda: api.history_bars("X", 1, "1d", "close", adjust_type=Pre("pre")),
                lambda: gateway.instruments("X").order_book_id)

    routes = {"top context's phase": top_phase, "phase stack's list": stack_list, "data_gateway": data_gateway,
              "thread_sington": thread_sington, "own mro": own_mro, "mro with a class none of its bases": foreign_mro,
              "key's own __eq__": own_eq, "instrument maps": instrument_maps}
    for route, change in json.loads(sys.argv[3]):
        Key.equal = False
        make, seen, looked_up = routes[route](change)
        for _ in range(2):
            seen()
        make()
        answer = seen()
        print(json.dumps([route, change, answer, looked_up()]))
        Key.equal = False
        while undo:
            undo.pop()()
        if "stack" in vars(ContextStack):
            del ContextStack.stack
        Environment._thread_env.clear()
""")

ATTRIBUTE_CHANGES = ["gains __get__ and __set__", "non-data descriptor gains __set__", "__class__ assigned",
                     "module's __class__ assigned"]
OWN_VALUE_CASES = [(route, change) for route in ("top context's phase", "phase stack's list", "data_gateway")
                   for change in ATTRIBUTE_CHANGES] + [
    ("thread_sington", "the thread's entry replaced"),
    ("thread_sington", "a thread with no entry"),
    ("thread_sington", "module's __class__ assigned"),
    ("own mro", "property thread_sington"),
    ("own mro", "__get__ on the class"),
    ("mro with a class none of its bases", "the metaclass's"),
    ("mro with a class none of its bases", "the metaclass's, then __class__ set to a plain metaclass"),
    ("mro with a class none of its bases", "a base's"),
    ("mro with a class none of its bases", "a base's, given after a cached read"),
    ("key's own __eq__", "top context's phase"),
    ("key's own __eq__", "top context's phase, the key added after a cached read"),
    ("key's own __eq__", "top context's phase, the dict cloned from one with the key"),
    ("key's own __eq__", "the API module's six"),
    ("key's own __eq__", "six's string_types"),
    ("instrument maps", "changed by a later rule"),
    ("instrument maps", "a key's own __eq__"),
    ("instrument maps", "module's __class__ assigned"),
]


@pytest.fixture(scope="module", params=["caching on", "no watcher slot"])
def own_value_answers(request, bundle_path):
    """Each case's [API answer, look-up's answer], from one child process."""
    tests = pathlib.Path(__file__).resolve().parent
    out = run_child(OWN_VALUE_ROUTES, bundle_path, tests, json.dumps(OWN_VALUE_CASES), request.param)
    return {(route, change): answers for route, change, *answers in map(json.loads, out.splitlines())}


@pytest.mark.parametrize("route, change", OWN_VALUE_CASES)
def test_history_answers_as_the_look_up_once_an_own_value_route_changes(own_value_answers, route, change):
    answer, looked_up = own_value_answers[(route, change)]
    assert answer == looked_up


@pytest.mark.parametrize("change", ["hook", "module class"])
def test_history_asks_six_anew_for_what_its_dict_does_not_hold(env, gateway, monkeypatch, change):
    """six.string_types answered by a module __getattr__ hook, or by a
    property of the class six is given, is asked at each call: neither
    answer is in a dict that anything watches."""
    import six
    answers = [(bytes,)]
    if change == "hook":
        monkeypatch.delattr(six, "string_types")
        monkeypatch.setattr(six, "__getattr__", lambda name: answers[0], raising=False)
    env.set_data_gateway(gateway)
    body = unwrapper(api.history_bars)
    if change == "hook":
        with pytest.raises(ZVInvalidArgument, match="unsupported order_book_id type"):
            body(bw.INDEX, 1, "1d", "close")
        answers[0] = (str,)
    else:
        assert body(bw.INDEX, 1, "1d", "close").tolist() == TODAYS
        answering = type("Answering", (types.ModuleType,), {"string_types": property(lambda self: answers[0])})
        monkeypatch.setattr(six, "__class__", answering)
    expected = TODAYS if change == "hook" else ZVInvalidArgument
    for _ in range(2):
        if expected is ZVInvalidArgument:
            with pytest.raises(ZVInvalidArgument, match="unsupported order_book_id type"):
                body(bw.INDEX, 1, "1d", "close")
        else:
            assert body(bw.INDEX, 1, "1d", "close").tolist() == expected


def test_history_asks_anew_a_gateway_whose_metaclass_orders_its_own_mro(env, gateway):
    """A metaclass's own mro() may put a class that is none of the gateway
    class's bases before them: a change to that class reaches the look-up
    (once the interpreter's own method cache is emptied), never a watcher."""
    class Ahead:
        pass

    class Ordering(type):
        def mro(cls):
            return (cls, Ahead) + DataGateway.__mro__

    odd = Ordering("Odd", (DataGateway,), {})(gateway._data_source)
    env.set_data_gateway(odd)
    for _ in range(2):
        assert api.history_bars(bw.INDEX, 1, "1d", "close").tolist() == TODAYS
    Ahead.history_bars = lambda self, *args, **kwargs: "ahead"
    sys._clear_type_cache()
    assert odd.history_bars() == "ahead"
    assert api.history_bars(bw.INDEX, 1, "1d", "close") == "ahead"


def test_history_reads_the_phase_anew_after_a_guard_comparison_that_runs_code(env, gateway):
    """A listed phase whose comparison enters another guarded call, which
    reads the phase again under a new stamp: the phase this guard read is
    not passed on as if read under that one."""
    class Listed:
        def __eq__(self, other):
            _push_before_trading()
            PhaseContext.enforce_phase(P.BEFORE_TRADING)(lambda: None)()
            return False
        __hash__ = object.__hash__

    env.set_data_gateway(gateway)
    guarded = PhaseContext.enforce_phase(Listed(), P.ON_BAR)(unwrapper(api.history_bars))
    assert guarded(bw.INDEX, 1, "1d", "close").tolist() == YESTERDAYS


# The gateway's history_bars, deleted from its class by the data source it
# calls, which then calls the API again (both caches let the method go):
# the method must outlive its own call.  In a child process, since on
# failure the method is freed while it runs.
METHOD_DELETED_DURING_ITS_CALL = textwrap.dedent("""
    import datetime, sys, types, weakref
    import bundle_writer as bw
    import zenvora.api.core_api as api
    from zenvora.const import EXECUTION_PHASE
    from zenvora.data.data_gateway import DataGateway
    from zenvora.data.local_data_source import LocalDataSource
    from zenvora.environment import Environment
    from zenvora.phase_context import PhaseContext

    class Source(LocalDataSource):
        def history_bars(self, instrument, *args, **kwargs):
            if isinstance(instrument, str):         # the gateway without its method hands the id on
                return "asked the source"
            del DataGateway.history_bars
            print("again:", api.history_bars(bw.INDEX, 1, "1d", "close"))
            print("method:", "alive" if method() is not None else "freed")
            return LocalDataSource.history_bars(self, instrument, *args, **kwargs)

    method = weakref.ref(vars(DataGateway)["history_bars"])
    env = Environment(types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d"), extra=None))
    env.trading_dt = env.calendar_dt = datetime.datetime(2013, 1, 9)
    env.set_data_gateway(DataGateway(Source(sys.argv[1])))
    with PhaseContext(EXECUTION_PHASE.ON_BAR):
        print(api.history_bars(bw.INDEX, 1, "1d", "close").tolist() == [bw.bar_close(bw.INDEX, 20130109)])
""")


def test_history_holds_the_gateway_method_across_its_call(bundle_path):
    root = pathlib.Path(__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(root / "src"), str(root / "tests")]))
    proc = subprocess.run([sys.executable, "-c", METHOD_DELETED_DURING_ITS_CALL, bundle_path], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines() == [
        "again: asked the source",
        "method: alive",
        "True",
    ], proc.stderr[-2000:]


@pytest.mark.parametrize("frequency", ["1m", "5m"])
def test_minute_history_is_refused_in_a_daily_run(env, frequency):
    with pytest.raises(ZVInvalidArgument) as info:
        api.history_bars(bw.INDEX, 1, frequency)
    assert str(info.value) == "can not get minute history in day back test"
    assert env.data_gateway.called("history_bars") == []


def test_minute_history_in_a_tick_run_reaches_the_data_source(env):
    env.config.base.frequency = "tick"
    with pytest.raises(NotImplementedError):
        api.history_bars(bw.INDEX, 1, "1m", include_now=True)
    args, kwargs = history_call(env)
    assert args[4] == CALENDAR_DT and kwargs["include_now"] is True


def test_history_body_refuses_an_unknown_adjustment(env):
    with pytest.raises(RuntimeError, match="^invalid adjust_type$"):
        unwrapper(api.history_bars)(bw.INDEX, 1, "1d", adjust_type="POST")


def test_history_of_a_huge_count_returns_every_bar(env):
    closes = api.history_bars(bw.INDEX, 10 ** 30, "1d", "close")
    assert len(closes) == bw.TRADING_DATES.index(TODAY) + 1


# ---------------------------------------------------------------------------
# Market data

def test_yield_curve_of_the_previous_trading_day(env):
    curve = api.get_yield_curve()
    assert list(curve.index) == [pd.Timestamp("2013-01-08")]
    assert api.get_yield_curve("2013-01-08", tenor="1Y").columns.tolist() == ["1Y"]
    (_, kwargs) = env.data_gateway.called("get_yield_curve")[-1]
    assert kwargs == {"start_date": pd.Timestamp("2013-01-08"), "end_date": pd.Timestamp("2013-01-08"),
                      "tenor": "1Y"}
    with pytest.raises(ZVInvalidArgument) as info:
        api.get_yield_curve(dt.date(2013, 1, 9))
    assert str(info.value) == "get_yield_curve: 2013-01-09 00:00:00 >= now(2013-01-08 00:00:00)"


def test_all_instruments_forms(env):
    summary = api.all_instruments()
    assert summary.columns.tolist() == ["order_book_id", "symbol", "type", "listed_date", "de_listed_date"]
    # STOCK is suspended today; STOCK_NO_BARS is not listed yet.
    assert summary["order_book_id"].tolist() == [bw.STOCK_B, bw.INDEX, bw.INDEX_300, bw.FUTURE, bw.ETF,
                                                 bw.PUBLIC_FUND]
    for stock in ["CS", "Stock", ["CS", "Stock"]]:
        full = api.all_instruments(stock)
        assert full["order_book_id"].tolist() == [bw.STOCK_B] and "sector_code" in full.columns
    funds = api.all_instruments("Fund")
    assert funds["order_book_id"].tolist() == [bw.ETF] and len(funds.columns) == 5
    assert api.all_instruments([]).columns.tolist() == summary.columns.tolist()
    assert api.all_instruments([]).empty
    later = api.all_instruments(date="2020-01-01")
    assert later.equals(summary)
    earlier = api.all_instruments("CS", date=dt.date(2013, 1, 8))
    assert earlier["order_book_id"].tolist() == [bw.STOCK, bw.STOCK_B]



@pytest.mark.parametrize("trading_dt", [TRADING_DT, dt.datetime(2013, 1, 8, 9, 31), dt.datetime(2013, 1, 17)])
@pytest.mark.parametrize("type_", [None, "CS", "Stock", ["CS", "Stock"], ["Stock"], "Fund", ["Fund", "INDX"],
                                   ["ETF", "ETF"], "INDX", "Future", "PublicFund", ["CS", "ETF"], [], ["LOF"]])
@pytest.mark.parametrize("date", [None, "2013-01-08", dt.date(2013, 1, 4), dt.datetime(2013, 1, 9, 0, 0),
                                  pd.Timestamp("2013-01-16"), "2020-01-01", "1990-01-01"])
def test_all_instruments_matches_the_interpreters_listing(env, trading_dt, type_, date):
    env.trading_dt = trading_dt
    gateway = env.data_gateway._target
    expected = reference_all_instruments(gateway, trading_dt, type_, date)
    answer = api.all_instruments(type_, date=date)
    pd.testing.assert_frame_equal(answer, expected, check_exact=True)
    assert answer.columns.tolist() == expected.columns.tolist() and type(answer.index) is type(expected.index)
    # One suspension query per listed stock, by position, in listing order.
    asked = env.data_gateway.called("is_suspended")
    stocks = [ins.order_book_id for ins in gateway.all_instruments(None, expected_dt(trading_dt, date))
              if ins.type == "CS"]
    wanted = stocks if type_ is None or {"CS", "Stock"} & ({type_} if isinstance(type_, str) else set(type_)) else []
    assert [args[0] for args, _ in asked] == wanted and all(kwargs == {} and len(args) == 2 for args, kwargs in asked)


def expected_dt(trading_dt, date):
    return trading_dt if date is None else min(trading_dt, pd.Timestamp(date).to_pydatetime())

def test_get_dividend_window(env):
    # The window ends the calendar day before the trading date, 2013-01-08.
    records = api.get_dividend("Stock A", "2012-06-01")
    assert records["announcement_date"].tolist() == [20120601, 20121201]
    assert records.dtype == env.data_gateway.get_dividend(bw.STOCK).dtype
    assert api.get_dividend(bw.STOCK, dt.date(2012, 12, 2)).size == 0
    assert api.get_dividend(bw.INDEX, "2013-01-08") is None
    with pytest.raises(ZVInvalidArgument) as info:
        api.get_dividend(bw.STOCK, "2013-01-09")
    assert str(info.value) == "in get_dividend, start_date 2013-01-09 is later than the previous test day 2013-01-08"


def test_current_snapshot_is_forwarded(env):
    snapshot = api.current_snapshot("Index 300")
    assert snapshot.last == bw.bar_close(bw.INDEX_300, TODAY)
    (args, kwargs), = env.data_gateway.called("current_snapshot")
    assert args == (bw.INDEX_300, "1d", CALENDAR_DT) and kwargs == {}


def test_bodies_need_an_environment(env):
    Environment._env = None
    with pytest.raises(RuntimeError, match="Environment has not been created"):
        api.get_open_orders()
