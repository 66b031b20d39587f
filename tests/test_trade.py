"""Trades: creation, the trade id sequence, properties and text forms."""
import datetime as dt
import types

import pytest

from record_hooks import creation_hooks

import zenvora.model.trade as trade_module
from zenvora.const import ORDER_STATUS, POSITION_EFFECT, SIDE
from zenvora.environment import Environment
from zenvora.model.order import Order
from zenvora.model.trade import Trade

CALENDAR = dt.datetime(2020, 1, 3, 21, 5)
TRADING = dt.datetime(2020, 1, 6, 21, 5)

PROPERTIES = [
    "order_book_id", "trading_datetime", "datetime", "order_id", "last_price", "last_quantity", "commission",
    "tax", "transaction_cost", "side", "position_effect", "exec_id", "frozen_price", "close_today_amount",
]
FIELDS = [
    "_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax", "_trade_id",
    "_close_today_amount", "_side", "_position_effect", "_order_book_id", "_frozen_price",
]


@pytest.fixture
def env(empty_environment_registry):
    """A fresh current environment with both clocks set."""
    config = types.SimpleNamespace(base=types.SimpleNamespace(), extra=types.SimpleNamespace(is_hold=False))
    environment = Environment(config)
    environment.calendar_dt, environment.trading_dt = CALENDAR, TRADING
    return environment


class IdSource:
    """Stands in for id_gen: each call hands out a new finite iterator of ids
    (1000 * call number + 1, + 2, + 3) and records the call."""

    def __init__(self):
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return iter(range(1000 * self.calls + 1, 1000 * self.calls + 4))


@pytest.fixture
def ids(monkeypatch, env):
    source = IdSource()
    monkeypatch.setattr(trade_module, "id_gen", source)
    monkeypatch.delattr(Trade, "_trade_id_gen", raising=False)
    return source


def make(cls=Trade, **kwargs):
    args = dict(order_id=7, price=10.5, amount=300, side=SIDE.SELL, position_effect=POSITION_EFFECT.CLOSE,
                order_book_id="IF1706")
    args.update(kwargs)
    return cls.__from_create__(**args)


def test_module_binds_only_its_imports_and_the_class():
    assert [n for n in vars(trade_module) if not n.startswith("__")] == [
        "id_gen", "property_repr", "properties", "Environment", "Trade"]
    members = [n for n in vars(Trade) if n not in ("__module__", "__qualname__", "__dict__", "__weakref__",
                                                   "__doc__", "__firstlineno__", "__static_attributes__",
                                                   "_trade_id_gen")]
    assert members == ["__repr__", "trade_id_gen", "__init__", "__from_create__"] + PROPERTIES + [
        "__simple_object__", "output_json"]
    assert Trade.__bases__ == (object,)


def test_factory_stores_its_arguments_unchanged(ids, env):
    price, amount = object(), object()
    trade = Trade.__from_create__(order_id="o-1", price=price, amount=amount, side=SIDE.BUY, position_effect=None,
                                  order_book_id="000001.XSHE", commission=5.0, tax=1.5, trade_id="t-1",
                                  close_today_amount=100, frozen_price=9.9)
    env.calendar_dt = env.trading_dt = dt.datetime(2030, 1, 1)
    assert {name: getattr(trade, name) for name in FIELDS} == {
        "_calendar_dt": CALENDAR, "_trading_dt": TRADING, "_price": price, "_amount": amount, "_order_id": "o-1",
        "_commission": 5.0, "_tax": 1.5, "_trade_id": "t-1", "_close_today_amount": 100, "_side": SIDE.BUY,
        "_position_effect": None, "_order_book_id": "000001.XSHE", "_frozen_price": 9.9,
    }
    assert trade.last_price is price and trade.last_quantity is amount and trade.exec_id == "t-1"
    assert trade.datetime is CALENDAR and trade.trading_datetime is TRADING
    assert trade.transaction_cost == 6.5
    assert ids.calls == 0


def test_defaults(ids):
    trade = Trade.__from_create__(7, 10.5, 300, SIDE.SELL, POSITION_EFFECT.CLOSE, "IF1706")
    assert (trade.order_id, trade.last_price, trade.order_book_id) == (7, 10.5, "IF1706")
    assert (trade.commission, trade.tax, trade.transaction_cost) == (0.0, 0.0, 0.0)
    assert type(trade.commission) is float and type(trade.tax) is float
    assert trade.close_today_amount == 0 and type(trade.close_today_amount) is int
    assert trade.frozen_price == 0 and type(trade.frozen_price) is int
    with pytest.raises(TypeError):
        Trade.__from_create__(7, 10.5, 300, SIDE.SELL, POSITION_EFFECT.CLOSE)


def test_clocks_unset_read_none(ids, env):
    env.calendar_dt = env.trading_dt = None
    trade = make()
    assert trade.datetime is None and trade.trading_datetime is None


# ---------------------------------------------------------------------------
# Trade id sequence


@pytest.mark.parametrize("given", [0, "", False, "X-1", 17])
def test_a_given_id_is_kept_and_draws_nothing(ids, given):
    assert make(trade_id=given).exec_id is given
    assert ids.calls == 0
    assert make().exec_id == 1001


def test_ids_follow_one_iterator_and_renew_silently_when_exhausted(ids):
    assert [make().exec_id for _ in range(5)] == [1001, 1002, 1003, 2001, 2002]
    assert [make(trade_id=None).exec_id, Trade.trade_id_gen()] == [2003, 3001]
    assert ids.calls == 3


@pytest.mark.parametrize("broken", [42, None])
def test_a_non_iterator_is_replaced(ids, broken):
    Trade._trade_id_gen = broken
    assert make().exec_id == 1001


def test_failure_of_the_fresh_draw_reaches_the_caller(ids, monkeypatch):
    monkeypatch.setattr(trade_module, "id_gen", lambda: iter(()))
    with pytest.raises(StopIteration):
        make()


def test_without_environment_no_id_is_drawn(ids):
    make()
    Environment._env = None
    with pytest.raises(RuntimeError, match="Environment has not been created"):
        make()
    Environment(types.SimpleNamespace(base=None, extra=types.SimpleNamespace()))
    assert make().exec_id == 1002


def test_subclasses(ids):
    class Early(Trade):
        pass

    class Late(Trade):
        pass

    class Own(Trade):
        @classmethod
        def trade_id_gen(cls):
            return "own"

    first = make(cls=Early)
    assert type(first) is Early and first.exec_id == 1001
    assert "_trade_id_gen" in vars(Early) and "_trade_id_gen" not in vars(Trade)
    assert make().exec_id == 2001
    assert make(cls=Late).exec_id == 2002
    assert make(cls=Own).exec_id == "own"
    assert repr(make(cls=Late)).startswith("Late({'order_book_id': 'IF1706', ")


# Whatever the class, the factory's instance is the one a call of the class
# gives with its fields then set: the class's own __init__ and __setattr__
# run when it has them, and the instance dictionary keeps __init__'s order.


@pytest.mark.parametrize("how, runs", [
    ("plain", []),
    ("subclass", ["init"]),
    ("init", ["init"]),
    ("setattr", FIELDS + FIELDS),
])
def test_factory_builds_what_calling_the_class_builds(ids, monkeypatch, how, runs):
    seen = []
    cls = creation_hooks(monkeypatch, Trade, how, seen)
    trade = make(cls=cls)
    assert type(trade) is cls and list(vars(trade)) == FIELDS and seen == runs
    assert (trade.exec_id, trade.last_price, trade.order_id) == (1001, 10.5, 7)


def test_default_id_source_counts_integers(env, monkeypatch):
    monkeypatch.delattr(Trade, "_trade_id_gen", raising=False)
    first, second = make(), make()
    assert type(first.exec_id) is int and second.exec_id == first.exec_id + 1


# ---------------------------------------------------------------------------
# Properties and forms


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_are_read_only(ids, name):
    with pytest.raises(AttributeError):
        setattr(make(), name, 1)


def test_no_trade_id_property_and_identity_equality(ids):
    trade = make(trade_id=5)
    assert not hasattr(trade, "trade_id")
    assert trade != make(trade_id=5) and trade == trade


def test_simple_object_and_repr(ids):
    trade = make(commission=5.0, tax=1.5)
    simple = trade.__simple_object__()
    assert list(simple) == PROPERTIES
    assert simple["transaction_cost"] == 6.5 and simple["side"] is SIDE.SELL
    assert repr(trade) == str(trade) == "Trade(%s)" % simple


def test_bare_trade(ids):
    trade = Trade()
    assert all(getattr(trade, name) is None for name in PROPERTIES if name != "transaction_cost")
    for read in (lambda: trade.transaction_cost, lambda: repr(trade), trade.__simple_object__):
        with pytest.raises(TypeError):
            read()
    with pytest.raises(TypeError):
        Trade(1)


def test_output_json_is_not_implemented(ids):
    with pytest.raises(NotImplementedError) as info:
        make().output_json()
    assert info.value.args == ()


def test_trades_fill_an_order(ids, monkeypatch):
    order = Order.__from_create__("IF1706", 2, SIDE.SELL, None, POSITION_EFFECT.CLOSE)
    order.fill(make(trade_id=1, commission=1.0, tax=0.25, amount=1))
    order.fill(make(trade_id=2, price=12.5, amount=1))
    assert (order.filled_quantity, order.avg_price, order.transaction_cost, order.status) == (
        2, 11.5, 1.25, ORDER_STATUS.FILLED)
