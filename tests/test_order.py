"""Orders: creation and ids, styles, the status machine, fills and the state dictionary."""
import datetime as dt
import os
import subprocess
import sys
import types
import warnings

import numpy as np
import pytest

from record_hooks import creation_hooks

import zenvora.model.order as order_module
from zenvora.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from zenvora.environment import Environment
from zenvora.model.order import LimitOrder, MarketOrder, Order, OrderStyle

CALENDAR = dt.datetime(2020, 1, 3, 21, 5)
TRADING = dt.datetime(2020, 1, 6, 21, 5)

PROPERTIES = [
    "order_id", "secondary_order_id", "trading_datetime", "datetime", "quantity", "unfilled_quantity",
    "order_book_id", "side", "position_effect", "message", "filled_quantity", "status", "price", "type",
    "avg_price", "transaction_cost", "frozen_price",
]
FIELDS = [
    "_order_id", "_secondary_order_id", "_calendar_dt", "_trading_dt", "_quantity", "_order_book_id", "_side",
    "_position_effect", "_message", "_filled_quantity", "_status", "_frozen_price", "_type", "_avg_price",
    "_transaction_cost",
]
STATE_KEYS = [
    "order_id", "secondary_order_id", "calendar_dt", "trading_dt", "order_book_id", "quantity", "side",
    "position_effect", "message", "filled_quantity", "status", "frozen_price", "type", "transaction_cost",
    "avg_price",
]
OPEN = ["PENDING_NEW", "ACTIVE", "PENDING_CANCEL"]
FINAL = ["FILLED", "REJECTED", "CANCELLED", None]


@pytest.fixture
def env(empty_environment_registry):
    """A fresh current environment with both clocks set."""
    config = types.SimpleNamespace(base=types.SimpleNamespace(), extra=types.SimpleNamespace(is_hold=False))
    environment = Environment(config)
    environment.calendar_dt, environment.trading_dt = CALENDAR, TRADING
    return environment


class IdSource:
    """Stands in for id_gen: each call hands out a new finite iterator of ids
    (1000 * call number + 1, + 2, ...) and records the call."""

    def __init__(self, size=3):
        self.size = size
        self.calls = 0

    def __call__(self):
        self.calls += 1
        base = 1000 * self.calls
        return iter(range(base + 1, base + 1 + self.size))


@pytest.fixture
def ids(monkeypatch, env):
    """Orders draw from a fresh, observable id source; no class holds an
    iterator yet."""
    source = IdSource()
    monkeypatch.setattr(order_module, "id_gen", source)
    monkeypatch.delattr(Order, "_order_id_gen", raising=False)
    return source


class Log:
    def __init__(self):
        self.warnings = []

    def warn(self, *args, **kwargs):
        self.warnings.append((args, kwargs))


@pytest.fixture
def log(monkeypatch):
    recorder = Log()
    monkeypatch.setattr(order_module, "user_system_log", recorder)
    return recorder


def make(quantity=100, style=None, side=SIDE.BUY, position_effect=None, cls=Order):
    return cls.__from_create__("000001.XSHE", quantity, side, style, position_effect)


def with_status(name, quantity=100):
    order = make(quantity)
    order._status = None if name is None else ORDER_STATUS[name]
    return order


def trade(quantity, price, commission=0.0, tax=0.0):
    return types.SimpleNamespace(last_quantity=quantity, last_price=price, commission=commission, tax=tax)


def fields(order):
    return {name: getattr(order, name) for name in FIELDS}


# ---------------------------------------------------------------------------
# Module and class layout


def test_module_binds_its_imports_and_four_classes_in_order():
    names = [n for n in vars(order_module) if not n.startswith("__")]
    assert names == ["ORDER_STATUS", "ORDER_TYPE", "SIDE", "POSITION_EFFECT", "id_gen", "property_repr",
                     "properties", "user_system_log", "Environment", "Order", "OrderStyle", "MarketOrder",
                     "LimitOrder"]
    assert issubclass(MarketOrder, OrderStyle) and issubclass(LimitOrder, OrderStyle)
    assert Order.__bases__ == (object,)


def test_order_members_in_definition_order():
    members = [n for n in vars(Order) if n not in ("__module__", "__qualname__", "__dict__", "__weakref__",
                                                   "__doc__", "__firstlineno__", "__static_attributes__",
                                                   "_order_id_gen")]
    assert members == ["order_id_gen", "__repr__", "__init__", "_enum_to_str", "_str_to_enum", "get_state",
                       "set_state", "__from_create__"] + PROPERTIES + [
        "is_final", "is_active", "active", "set_pending_cancel", "fill", "mark_rejected", "mark_cancelled",
        "set_frozen_price", "set_secondary_order_id", "__simple_object__"]


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_are_read_only_and_documented(ids, name):
    order = make()
    with pytest.raises(AttributeError):
        setattr(order, name, 1)
    doc = getattr(Order, name).__doc__
    assert doc.startswith("\n        [") and doc.endswith("\n        ")


def test_documentation_texts():
    assert Order.frozen_price.__doc__ == "\n        [float] 冻结价格\n        "
    assert Order.position_effect.__doc__ == "\n        [POSITION_EFFECT] 订单开平（期货专用）\n        "


# ---------------------------------------------------------------------------
# Creation


class PricedStyle(OrderStyle):
    """A style outside LimitOrder: its price is never asked for."""

    def get_limit_price(self):
        raise AssertionError("must not be called")


@pytest.mark.parametrize("style, order_type, frozen_price, price", [
    (LimitOrder(10), ORDER_TYPE.LIMIT, 10.0, 10.0),
    (MarketOrder(), ORDER_TYPE.MARKET, 0.0, 0),
    (None, ORDER_TYPE.MARKET, 0.0, 0),
    (PricedStyle(), ORDER_TYPE.MARKET, 0.0, 0),
    ("LIMIT", ORDER_TYPE.MARKET, 0.0, 0),
])
def test_style_decides_type_and_frozen_price(ids, style, order_type, frozen_price, price):
    order = make(style=style)
    assert order.type is order_type
    assert order.frozen_price == frozen_price and type(order.frozen_price) is float
    assert order.price == price and type(order.price) is type(price)


def test_limit_subclass_style_counts_as_limit(ids):
    class Pegged(LimitOrder):
        def get_limit_price(self):
            return "peg"

    order = make(style=Pegged(1))
    assert (order.type, order.frozen_price, order.price) == (ORDER_TYPE.LIMIT, "peg", "peg")


def test_new_order_fields(ids, env):
    order = make(100.0, position_effect=None)
    env.calendar_dt = env.trading_dt = dt.datetime(2030, 1, 1)
    assert fields(order) == {
        "_order_id": 1001, "_secondary_order_id": None, "_calendar_dt": CALENDAR, "_trading_dt": TRADING,
        "_quantity": 100.0, "_order_book_id": "000001.XSHE", "_side": SIDE.BUY, "_position_effect": None,
        "_message": "", "_filled_quantity": 0, "_status": ORDER_STATUS.PENDING_NEW, "_frozen_price": 0.0,
        "_type": ORDER_TYPE.MARKET, "_avg_price": 0, "_transaction_cost": 0,
    }
    assert type(order.quantity) is float and order.unfilled_quantity == 100.0
    assert type(order.avg_price) is int and type(order.transaction_cost) is int
    assert order.datetime is CALENDAR and order.trading_datetime is TRADING


def test_factory_takes_keywords_and_clocks_unset_read_none(ids, env):
    env.calendar_dt = env.trading_dt = None
    order = Order.__from_create__(position_effect=POSITION_EFFECT.CLOSE, style=None, side=SIDE.SELL,
                                  quantity=-5, order_book_id="IF1706")
    assert (order.order_book_id, order.quantity, order.side, order.position_effect) == (
        "IF1706", -5, SIDE.SELL, POSITION_EFFECT.CLOSE)
    assert order.datetime is None and order.trading_datetime is None
    with pytest.raises(TypeError):
        Order.__from_create__("IF1706", 1, SIDE.BUY, None)


def test_bare_order(ids):
    order = Order()
    assert fields(order) == dict.fromkeys(FIELDS)
    assert order.price is None
    with pytest.raises(TypeError):
        order.unfilled_quantity
    with pytest.raises(TypeError):
        Order(1)


# Whatever the class, the factory's instance is the one a call of the class
# gives with its fields then set: the class's own __init__ and __setattr__
# run when it has them, and the instance dictionary keeps __init__'s order.


@pytest.mark.parametrize("how, runs", [
    ("plain", []),
    ("subclass", ["init"]),
    ("init", ["init"]),
    ("setattr", FIELDS + [f for f in FIELDS if f != "_secondary_order_id"]),
])
def test_factory_builds_what_calling_the_class_builds(ids, monkeypatch, how, runs):
    seen = []
    cls = creation_hooks(monkeypatch, Order, how, seen)
    order = make(cls=cls, style=LimitOrder(2))
    assert type(order) is cls and list(vars(order)) == FIELDS and seen == runs
    assert (order.order_id, order.frozen_price, order.status) == (1001, 2.0, ORDER_STATUS.PENDING_NEW)


# ---------------------------------------------------------------------------
# Order id sequence


def test_first_order_makes_the_iterator_and_later_ones_draw_from_it(ids):
    assert [make().order_id for _ in range(3)] == [1001, 1002, 1003]
    assert ids.calls == 1
    # exhausted: the next order starts a fresh iterator, silently
    assert [make().order_id for _ in range(2)] == [2001, 2002]
    assert ids.calls == 2
    assert Order.order_id_gen() == 2003


@pytest.mark.parametrize("broken", [42, None, [1, 2]])
def test_a_non_iterator_is_replaced(ids, broken):
    Order._order_id_gen = broken
    assert make().order_id == 1001


def test_failure_of_the_fresh_draw_reaches_the_caller(ids, monkeypatch):
    monkeypatch.setattr(order_module, "id_gen", lambda: iter(()))
    with pytest.raises(StopIteration):
        Order.order_id_gen()


def test_interrupts_are_not_taken_for_a_broken_iterator(ids):
    def interrupted():
        raise KeyboardInterrupt
        yield

    Order._order_id_gen = interrupted()
    with pytest.raises(KeyboardInterrupt):
        make()
    assert ids.calls == 0


def test_subclass_iterators(ids):
    class Early(Order):
        pass

    class Late(Order):
        pass

    assert make(cls=Early).order_id == 1001      # Order holds none yet: Early gets its own
    assert "_order_id_gen" in vars(Early) and "_order_id_gen" not in vars(Order)
    assert make().order_id == 2001               # Order makes another
    assert make(cls=Late).order_id == 2002       # Late draws from Order's
    assert make(cls=Early).order_id == 1002
    assert type(make(cls=Late)) is Late


def test_without_environment_no_id_is_drawn(ids):
    Environment._env = None
    with pytest.raises(RuntimeError, match="Environment has not been created"):
        make()
    assert ids.calls == 0


def test_failing_limit_price_keeps_the_drawn_id_used(ids):
    class Broken(LimitOrder):
        def get_limit_price(self):
            raise ValueError("no price")

    with pytest.raises(ValueError, match="no price"):
        make(style=Broken(1))
    assert make().order_id == 1002


def test_default_id_source_counts_integers_across_orders(env, monkeypatch):
    monkeypatch.delattr(Order, "_order_id_gen", raising=False)
    first, second = make(), make()
    assert type(first.order_id) is int and second.order_id == first.order_id + 1


# ---------------------------------------------------------------------------
# Styles


@pytest.mark.parametrize("make_style, expected", [
    (lambda: LimitOrder(10), 10.0),
    (lambda: LimitOrder("10.5"), 10.5),
    (lambda: LimitOrder(" 3 "), 3.0),
    (lambda: LimitOrder(limit_price=3), 3.0),
    (lambda: LimitOrder(-1), -1.0),
])
def test_limit_price_is_converted_to_float(make_style, expected):
    style = make_style()
    assert style.limit_price == expected and type(style.limit_price) is float
    assert style.get_limit_price() == expected


@pytest.mark.parametrize("args, kwargs, error", [
    ((None,), {}, TypeError),
    (("ten",), {}, ValueError),
    ((), {}, TypeError),
    ((1, 2), {}, TypeError),
    ((), {"price": 1}, TypeError),
])
def test_limit_style_refuses(args, kwargs, error):
    with pytest.raises(error):
        LimitOrder(*args, **kwargs)


def test_limit_price_is_read_at_each_call():
    style = LimitOrder(1)
    style.limit_price = "as assigned"
    assert style.get_limit_price() == "as assigned"


def test_style_text_forms_and_base():
    assert repr(LimitOrder(9.8)) == str(LimitOrder(9.8)) == "ORDER_TYPE.LIMIT"
    assert repr(MarketOrder()) == str(MarketOrder()) == "ORDER_TYPE.MARKET"
    assert MarketOrder().get_limit_price() is None
    with pytest.raises(TypeError):
        MarketOrder(1)
    with pytest.raises(NotImplementedError) as info:
        OrderStyle().get_limit_price()
    assert info.value.args == ()


# ---------------------------------------------------------------------------
# Status machine


@pytest.mark.parametrize("status", OPEN + FINAL)
def test_is_final_and_is_active(ids, status):
    order = with_status(status)
    assert order.is_final() is (status not in OPEN)
    assert order.is_active() is (status == "ACTIVE")


class EqualsAll:
    def __eq__(self, other):
        return True


class NotEqualToActive:
    def __ne__(self, other):
        return other is not ORDER_STATUS.ACTIVE


@pytest.mark.parametrize("status, final", [
    (object(), True),                   # compared as object does: by identity
    ("ACTIVE", True),
    (EqualsAll(), False),               # __ne__ inverts __eq__
    (NotEqualToActive(), False),
])
def test_is_final_asks_the_status_own_comparison(ids, status, final):
    order = make()
    order._status = status
    assert order.is_final() is final


GUARDED = [
    # action, status it sets, warnings logged
    (lambda o: o.set_pending_cancel(), "PENDING_CANCEL", 0),
    (lambda o: o.mark_rejected("no cash"), "REJECTED", 1),
    (lambda o: o.mark_cancelled("no cash"), "CANCELLED", 1),
    (lambda o: o.mark_cancelled("no cash", user_warn=False), "CANCELLED", 0),
    (lambda o: o.mark_cancelled("no cash", 0), "CANCELLED", 0),
    (lambda o: o.mark_cancelled("no cash", ""), "CANCELLED", 0),
]


@pytest.mark.parametrize("status", OPEN)
@pytest.mark.parametrize("action, target, warnings", GUARDED)
def test_guarded_changes_apply_to_open_orders(ids, log, status, action, target, warnings):
    order = with_status(status)
    assert action(order) is None
    assert order.status is ORDER_STATUS[target]
    assert order.message == ("no cash" if target != "PENDING_CANCEL" else "")
    assert log.warnings == [(("no cash",), {})] * warnings


@pytest.mark.parametrize("status", FINAL)
@pytest.mark.parametrize("action, target, warnings", GUARDED)
def test_guarded_changes_leave_final_orders_alone(ids, log, status, action, target, warnings):
    order = with_status(status)
    order._message = "first"
    action(order)
    assert order.status is (None if status is None else ORDER_STATUS[status])
    assert order.message == "first" and log.warnings == []


@pytest.mark.parametrize("status", OPEN + FINAL)
def test_active_has_no_guard(ids, status):
    order = with_status(status)
    order.active()
    assert order.status is ORDER_STATUS.ACTIVE and order.is_active() and not order.is_final()


def test_second_rejection_keeps_the_first_reason(ids, log):
    order = with_status("PENDING_CANCEL")
    order.mark_rejected("first")
    order.mark_rejected("second")
    assert (order.status, order.message) == (ORDER_STATUS.REJECTED, "first")
    assert log.warnings == [(("first",), {})]


def test_reason_is_stored_and_logged_unchanged(ids, log):
    reason = ["not", "a", "text"]
    order = make()
    order.mark_cancelled(reason)
    assert order.message is reason and log.warnings[0][0][0] is reason


def test_logger_is_looked_up_at_each_call_and_its_error_reaches_the_caller(ids, monkeypatch):
    class Failing:
        def warn(self, msg):
            raise OSError("log down")

    monkeypatch.setattr(order_module, "user_system_log", Failing())
    order = make()
    with pytest.raises(OSError):
        order.mark_rejected("why")
    assert (order.status, order.message) == (ORDER_STATUS.REJECTED, "why")


def test_guards_go_through_an_overridden_is_final(ids, log):
    class Locked(Order):
        def is_final(self):
            return True

    order = make(cls=Locked)
    order.set_pending_cancel()
    order.mark_cancelled("x")
    assert order.status is ORDER_STATUS.PENDING_NEW


# ---------------------------------------------------------------------------
# Fills


def test_two_fills_average_the_price_and_add_costs(ids):
    order = make(100)
    order.fill(trade(30, 10.0, commission=1.0))
    assert (order.filled_quantity, order.unfilled_quantity, order.avg_price, order.transaction_cost) == (
        30, 70, 10.0, 1.0)
    assert order.status is ORDER_STATUS.PENDING_NEW
    order.fill(trade(70, 11.0, commission=2.0, tax=0.5))
    assert (order.filled_quantity, order.unfilled_quantity, order.transaction_cost) == (100, 0, 3.5)
    assert order.avg_price == pytest.approx(10.7)
    assert order.status is ORDER_STATUS.FILLED


@pytest.mark.parametrize("status, after_partial", [
    ("PENDING_NEW", "PENDING_NEW"), ("ACTIVE", "ACTIVE"), ("PENDING_CANCEL", "PENDING_CANCEL"),
    ("CANCELLED", "CANCELLED"), ("REJECTED", "REJECTED"),
])
def test_fill_has_no_status_guard(ids, status, after_partial):
    order = with_status(status)
    order.fill(trade(40, 5))
    assert order.status is ORDER_STATUS[after_partial]
    order.fill(trade(60, 5))
    assert order.status is ORDER_STATUS.FILLED


def test_integer_inputs_give_a_true_division_average(ids):
    order = make(10)
    order.fill(trade(3, 7))
    assert order.avg_price == 7.0 and type(order.avg_price) is float
    assert type(order.filled_quantity) is int


@pytest.mark.parametrize("filled, bad_trade, error", [
    (30, trade(71, 10.0), AssertionError),
    (0, trade(0, 10.0), ZeroDivisionError),
    (30, types.SimpleNamespace(last_quantity=10), AttributeError),
    (30, types.SimpleNamespace(last_price=10.0), AttributeError),
    (30, types.SimpleNamespace(last_quantity=10, last_price=10.0, tax=0.0), AttributeError),
    (30, types.SimpleNamespace(last_quantity=10, last_price=10.0, commission=None, tax=0.0), TypeError),
])
def test_failed_fill_changes_nothing(ids, filled, bad_trade, error):
    order = make(100)
    if filled:
        order.fill(trade(filled, 10.0, 1.0))
    before = fields(order)
    with pytest.raises(error) as info:
        order.fill(bad_trade)
    if error is AssertionError:
        assert info.value.args == ()
    assert fields(order) == before


F64 = np.float64
FILL_NUMBERS = [
    # (avg_price, filled, last_price, last_quantity, commission, tax, transaction_cost)
    (0, 0, F64(10.01), 300, F64(5.2), F64(3.003), 0),            # a first fill at a bar's close
    (F64(10.01), 300, F64(9.99), 200, 5.0, 0.0, F64(8.203)),      # minimum commission, no tax
    (0, 0, 10.01, 300, 5.0, 0.0, 0),                              # plain floats
    (0, 0, 7, 3, 1, 2, 0),                                        # ints: a true division
    (0.0, 0, F64(1e308), 10, 0.0, 0.0, 0),                        # overflow: NumPy warns, inf
    (0.0, 0, F64("nan"), 10, 0.0, 0.0, 0),                        # no price
    (0.0, 0, F64(1e-300), 3, F64(1e-300), F64(-1e-300), 1e-10),   # a product below the normal range
    (0.0, 0, F64(2.5), 2 ** 60 + 1, 0.0, 0.0, 0),                 # a quantity beyond exact doubles
    (0.0, 0, 2.5, True, 0.0, 0.0, 0),                             # bool is not int here
    (0.0, 0, F64(-0.0), 4, -0.0, F64(-0.0), -0.0),                # signed zeros
    (0.0, 0, F64(3.0), 4, F64(0.5), 0.25, np.float32(0.1)),       # another NumPy type
]


def same_number(a, b):
    return type(a) is type(b) and (a == b and str(a) == str(b) or a != a and b != b)


@pytest.mark.parametrize("avg, filled, price, qty, commission, tax, cost", FILL_NUMBERS)
def test_fill_figures_are_the_interpreters_in_value_type_and_warnings(ids, avg, filled, price, qty, commission,
                                                                      tax, cost):
    order = make(2 ** 62)
    order._avg_price, order._filled_quantity, order._transaction_cost = avg, filled, cost
    with warnings.catch_warnings(record=True) as expected_warnings:
        warnings.simplefilter("always")
        expected_avg = (avg * filled + price * qty) / (filled + qty)
        expected_cost = cost + (commission + tax)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        order.fill(trade(qty, price, commission, tax))
    assert same_number(order.avg_price, expected_avg) and same_number(order.transaction_cost, expected_cost)
    assert [(w.category, str(w.message)) for w in seen] == [
        (w.category, str(w.message)) for w in expected_warnings]


def test_fill_figures_raise_as_numpy_is_told_to(ids):
    order = make(100)
    order._avg_price = 0.0
    with np.errstate(over="raise"):
        with pytest.raises(FloatingPointError):
            order.fill(trade(10, F64(1e308)))
    order._avg_price, order._filled_quantity = F64(3e-308), 1
    with np.errstate(under="raise"):
        with pytest.raises(FloatingPointError):
            order.fill(trade(6, F64(0.0)))  # 3e-308 / 7 falls below the normal range, inexact
    assert (order.filled_quantity, order.avg_price) == (1, F64(3e-308))


def test_exact_remainder_passes_the_check(ids):
    order = make(100)
    order.fill(trade(30, 10.0))
    order.fill(trade(70, 10.0))
    assert order.status is ORDER_STATUS.FILLED


def test_overfill_is_refused_when_assertions_are_off():
    code = """if True:
        import types
        from zenvora.environment import Environment
        from zenvora.model.order import Order
        from zenvora.const import SIDE
        Environment(types.SimpleNamespace(base=None, extra=types.SimpleNamespace()))
        order = Order.__from_create__("A", 10, SIDE.BUY, None, None)
        order.fill(types.SimpleNamespace(last_quantity=4, last_price=2.0, commission=0.0, tax=0.0))
        try:
            order.fill(types.SimpleNamespace(last_quantity=7, last_price=3.0, commission=1.0, tax=0.0))
        except AssertionError as e:
            print("AssertionError", e.args)
        print(__debug__, order.filled_quantity, order.unfilled_quantity, order.avg_price,
              order.transaction_cost, order.status)
    """
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=os.path.join(root, "src")))
    assert out.stdout.splitlines() == ["AssertionError ()", "False 4 6 2.0 0.0 ORDER_STATUS.PENDING_NEW"]


def test_trade_members_are_read_in_order(ids):
    class Trade:
        last_quantity, last_price = 10, 10.0
        reads = []

        def __getattribute__(self, name):
            Trade.reads.append(name)
            if name in ("commission", "tax"):
                raise LookupError(name)
            return object.__getattribute__(self, name)

    order = make(100)
    with pytest.raises(LookupError, match="commission"):
        order.fill(Trade())
    assert Trade.reads == ["last_quantity", "last_price", "commission"]
    assert order.filled_quantity == 0


# ---------------------------------------------------------------------------
# Setters


@pytest.mark.parametrize("value, expected", [(12, "12"), (None, "None"), ("ex-7", "ex-7")])
def test_secondary_order_id_is_stored_as_text(ids, value, expected):
    order = with_status("FILLED")
    order.set_secondary_order_id(value)
    assert order.secondary_order_id == expected


@pytest.mark.parametrize("style, price", [(LimitOrder(10), 9.5), (None, 0)])
def test_set_frozen_price(ids, style, price):
    order = make(style=style)
    order.set_frozen_price(9.5)
    assert order.frozen_price == 9.5 and order.price == price


# ---------------------------------------------------------------------------
# Dictionary and text forms


def test_simple_object_and_repr(ids):
    order = make(style=LimitOrder(10))
    simple = order.__simple_object__()
    assert list(simple) == PROPERTIES
    assert simple["side"] is SIDE.BUY and simple["status"] is ORDER_STATUS.PENDING_NEW
    assert repr(order) == str(order) == "Order(%s)" % simple

    class MyOrder(Order):
        pass

    assert repr(make(cls=MyOrder)).startswith("MyOrder({'order_id': ")


# ---------------------------------------------------------------------------
# State dictionary


def test_state_of_a_new_limit_order(ids):
    state = make(100, style=LimitOrder(10)).get_state()
    assert list(state) == STATE_KEYS
    assert state == {
        "order_id": 1001, "secondary_order_id": None, "calendar_dt": CALENDAR, "trading_dt": TRADING,
        "order_book_id": "000001.XSHE", "quantity": 100, "side": "BUY", "position_effect": None, "message": "",
        "filled_quantity": 0, "status": "PENDING_NEW", "frozen_price": 10.0, "type": "LIMIT",
        "transaction_cost": 0, "avg_price": 0,
    }
    assert type(state["frozen_price"]) is float and type(state["avg_price"]) is int


@pytest.mark.parametrize("side, effect", [
    (SIDE.SELL, POSITION_EFFECT.CLOSE_TODAY), (SIDE.BUY, POSITION_EFFECT.OPEN), (SIDE.SELL, None)])
def test_round_trip_restores_every_field(ids, log, side, effect):
    order = make(100, style=LimitOrder(10), side=side, position_effect=effect)
    order.active()
    order.fill(trade(30, 10.0, 1.0, 0.1))
    order.set_secondary_order_id(12)
    order.mark_cancelled("user asked")
    state = order.get_state()
    assert state["side"] == side.name and state["status"] == "CANCELLED" and state["secondary_order_id"] == "12"
    restored = Order()
    assert restored.set_state(state) is None
    for name in FIELDS:
        assert getattr(restored, name) is getattr(order, name), name


def state_of(**changes):
    state = {
        "order_id": 7, "secondary_order_id": "s", "calendar_dt": CALENDAR, "trading_dt": TRADING,
        "order_book_id": "IF1706", "quantity": 2, "side": "SELL", "position_effect": "CLOSE_TODAY",
        "message": "", "filled_quantity": 1, "status": "ACTIVE", "frozen_price": 3.5, "type": "LIMIT",
        "transaction_cost": 0.5, "avg_price": 3.4,
    }
    state.update(changes)
    return {k: v for k, v in state.items() if v is not KeyError}


@pytest.mark.parametrize("state, field, expected", [
    (state_of(secondary_order_id=KeyError), "_secondary_order_id", "kept"),
    (state_of(secondary_order_id=None), "_secondary_order_id", None),
    (state_of(secondary_order_id=12), "_secondary_order_id", 12),
    (state_of(position_effect=None), "_position_effect", None),
    (state_of(position_effect="CLOSE_TODAY"), "_position_effect", POSITION_EFFECT.CLOSE_TODAY),
    (state_of(status="FILLED", filled_quantity=5), "_filled_quantity", 5),
    (state_of(extra="ignored"), "_status", ORDER_STATUS.ACTIVE),
])
def test_set_state_variants(ids, state, field, expected):
    order = make()
    order._secondary_order_id = "kept"
    order.set_state(state)
    assert getattr(order, field) == expected
    assert (order.order_id, order.side, order.type) == (7, SIDE.SELL, ORDER_TYPE.LIMIT)


@pytest.mark.parametrize("state, missing", [
    (state_of(status="filled"), "filled"),
    (state_of(side=None), None),
    (state_of(type=ORDER_TYPE.LIMIT), ORDER_TYPE.LIMIT),
    (state_of(type="Limit"), "Limit"),
    (state_of(position_effect="OPEN_TODAY"), "OPEN_TODAY"),
    (state_of(avg_price=KeyError), "avg_price"),
    (state_of(order_id=KeyError), "order_id"),
])
def test_bad_state_raises_key_error_and_leaves_the_order_alone(ids, state, missing):
    order = make(style=LimitOrder(3))
    before = fields(order)
    with pytest.raises(KeyError) as info:
        order.set_state(state)
    assert info.value.args == (missing,)
    assert fields(order) == before


def test_state_of_a_bare_order_is_refused(ids):
    with pytest.raises(AttributeError):
        Order().get_state()


def test_enum_codec_static_methods():
    assert Order._enum_to_str(SIDE.SELL) == "SELL"
    assert Order._str_to_enum(ORDER_STATUS, "PENDING_CANCEL") is ORDER_STATUS.PENDING_CANCEL
    assert Order()._str_to_enum(POSITION_EFFECT, "OPEN") is POSITION_EFFECT.OPEN
    with pytest.raises(KeyError):
        Order._str_to_enum(SIDE, "buy")
