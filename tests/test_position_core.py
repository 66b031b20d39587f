"""The position base PositionCore and the per-account position map Positions."""
import datetime
import math
import types

import pytest

import zenvora.model.position_core as position_core
from zenvora.environment import Environment
from zenvora.interface import AbstractPosition
from zenvora.model.position_core import PositionCore, Positions
from zenvora.utils.repr import properties

NAN = float("nan")


class Gateway:
    """Answers instruments by id from a dict; unknown ids give None."""

    def __init__(self, instruments=None):
        self.table = dict(instruments or {})
        self.asked = []

    def instruments(self, order_book_id):
        self.asked.append(order_book_id)
        return self.table.get(order_book_id)


class PriceBoard:
    def __init__(self, price=NAN):
        self.price = price
        self.asked = 0

    def get_last_price(self, order_book_id):
        self.asked += 1
        return self.price


class StockPosition(PositionCore):
    """A minimal plug-in position."""

    def __init__(self, order_book_id, quantity=0):
        super().__init__(order_book_id)
        self._quantity = quantity

    def get_state(self):
        return {"quantity": self._quantity}

    def set_state(self, state):
        self._quantity = state["quantity"]

    @property
    def market_value(self):
        return self._quantity * self.last_price

    @property
    def transaction_cost(self):
        return 0

    @property
    def type(self):
        return "STOCK"

    def apply_settlement(self):
        pass

    def apply_trade(self, trade):
        self._quantity += trade

    def output_json(self):
        return {"order_book_id": self.order_book_id, "quantity": self._quantity}


class Recorder:
    """A position class that records its calls; makes plain objects."""

    def __init__(self, fail=False):
        self.calls = []
        self.fail = fail

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.fail:
            raise ValueError("no position")
        return types.SimpleNamespace(key=args[0])


class Log:
    def __init__(self):
        self.messages = []

    def warn(self, message):
        self.messages.append(message)


@pytest.fixture(autouse=True)
def empty_registry(empty_environment_registry):
    """Each test starts with an empty environment registry."""


def make_env(instruments=None, price=NAN):
    env = Environment(types.SimpleNamespace(base=types.SimpleNamespace(), extra=types.SimpleNamespace()))
    env.set_data_gateway(Gateway(instruments))
    env.set_price_board(PriceBoard(price))
    return env


@pytest.fixture
def env():
    return make_env()


@pytest.fixture
def log(monkeypatch):
    recorder = Log()
    monkeypatch.setattr(position_core, "user_system_log", recorder)
    return recorder


# --------------------------------------------------------------------------
# Module and class layout


def test_module_binds_its_imports_and_two_classes_in_order():
    names = [n for n in vars(position_core) if not n.startswith("__")]
    assert names == ["AbstractPosition", "Environment", "_", "user_system_log", "Positions", "PositionCore"]
    assert issubclass(Positions, dict)
    assert PositionCore.__bases__ == (AbstractPosition,)


def test_class_attributes_and_documentation():
    assert PositionCore.__abandon_properties__ == ["total_orders", "total_trades"]
    assert math.isnan(PositionCore.NaN) and isinstance(PositionCore.NaN, float)
    assert PositionCore.market_value.__doc__ == "\n        [float] 当前仓位市值\n        "
    assert PositionCore.is_de_listed.__doc__ == "\n        判断合约是否过期\n        "
    assert PositionCore.total_orders.__doc__ == "abandon"
    assert PositionCore.total_trades.__doc__ == "abandon"
    assert "__repr__" not in vars(PositionCore)


@pytest.mark.parametrize(
    "member, args",
    [
        ("get_state", ()),
        ("set_state", ({},)),
        ("apply_settlement", ()),
        ("apply_trade", (object(),)),
        ("output_json", ()),
        ("market_value", None),
        ("transaction_cost", None),
        ("type", None),
    ],
)
def test_abstract_members_raise_bare_not_implemented(env, member, args):
    position = PositionCore("000001.XSHE")
    with pytest.raises(NotImplementedError) as info:
        if args is None:
            getattr(position, member)
        else:
            getattr(position, member)(*args)
    assert info.value.args == ()
    if args is not None:
        with pytest.raises(TypeError):
            getattr(position, member)(*args, 1)


@pytest.mark.parametrize("name", ["order_book_id", "last_price", "market_value", "total_orders"])
def test_properties_are_read_only(env, name):
    position = StockPosition("000001.XSHE")
    with pytest.raises(AttributeError):
        setattr(position, name, 1)


# --------------------------------------------------------------------------
# Construction


def test_construction_sets_four_fields_in_order():
    instrument = types.SimpleNamespace(de_listed_date=None)
    env = make_env({"000001.XSHE": instrument})
    position = PositionCore(order_book_id="000001.XSHE")
    assert list(vars(position)) == ["_env", "_order_book_id", "_instrument", "_last_price"]
    assert position._env is env
    assert position._instrument is instrument
    assert position.order_book_id == "000001.XSHE"
    assert math.isnan(position._last_price)
    assert env.data_gateway.asked == ["000001.XSHE"]


def test_unknown_id_builds_without_instrument(env):
    assert PositionCore("NOPE")._instrument is None


def test_subclass_nan_is_taken_through_the_instance(env):
    class Marked(PositionCore):
        NaN = "unset"

    assert Marked("000001.XSHE")._last_price == "unset"


def test_construction_without_environment_fails():
    with pytest.raises(RuntimeError, match="Environment has not been created"):
        PositionCore("000001.XSHE")


def test_construction_without_data_gateway_passes_the_error():
    Environment(types.SimpleNamespace(base=types.SimpleNamespace(), extra=types.SimpleNamespace()))
    with pytest.raises(AttributeError):
        PositionCore("000001.XSHE")


# --------------------------------------------------------------------------
# Last price


def test_last_price_asks_the_board_until_a_price_is_stored(env):
    env.price_board.price = 10.5
    position = StockPosition("000001.XSHE")
    assert position.last_price == 10.5
    assert position.last_price == 10.5
    assert env.price_board.asked == 2
    assert math.isnan(position._last_price)

    assert position.update_last_price() is None
    assert position._last_price == 10.5
    env.price_board.price = NAN
    assert position.update_last_price() is None
    assert position.last_price == 10.5
    assert env.price_board.asked == 4  # two reads, two updates; stored reads ask nothing

    env.price_board.price = 11
    position.update_last_price()
    assert position.last_price == 11.0 and isinstance(position.last_price, float)


def test_last_price_is_nan_while_the_board_has_none(env):
    position = StockPosition("000001.XSHE")
    position.update_last_price()
    assert math.isnan(position.last_price)
    assert math.isnan(position._last_price)


def test_board_errors_pass_and_leave_the_stored_price(env):
    position = StockPosition("000001.XSHE")
    env.price_board.price = 3.0
    position.update_last_price()
    env.price_board.price = None
    with pytest.raises(TypeError):
        position.update_last_price()
    assert position._last_price == 3.0
    fresh = StockPosition("600000.XSHG")
    with pytest.raises(TypeError):
        fresh.last_price


@pytest.mark.parametrize("read", [
    lambda p: p.update_last_price(),
    lambda p: p.last_price,
    lambda p: p.is_de_listed(),
], ids=["update_last_price", "last_price", "is_de_listed"])
def test_the_environment_is_asked_before_the_id_is_read(read):
    position = StockPosition.__new__(StockPosition)  # no _order_book_id
    position._last_price = NAN
    with pytest.raises(RuntimeError, match="Environment has not been created"):
        read(position)


def test_members_ask_the_current_environment_not_the_one_kept(env):
    env.price_board.price = 1.0
    position = StockPosition("000001.XSHE")
    make_env(price=2.0)  # a newer environment replaces the one kept
    assert position._env is env
    assert position.last_price == 2.0
    position.update_last_price()
    assert position._last_price == 2.0


# --------------------------------------------------------------------------
# De-listing


DAY = datetime.datetime(2020, 6, 1)


@pytest.mark.parametrize(
    "trading_dt, de_listed_date, expected",
    [
        (DAY, DAY, True),
        (DAY + datetime.timedelta(hours=14), DAY, True),
        (DAY - datetime.timedelta(days=1), DAY, False),
        (DAY + datetime.timedelta(days=30), DAY, True),
        (DAY, None, False),
        (None, None, False),
        (DAY, datetime.datetime(2999, 12, 31), False),
    ],
)
def test_is_de_listed(trading_dt, de_listed_date, expected):
    instrument = types.SimpleNamespace(de_listed_date=de_listed_date)
    env = make_env({"IF1901": instrument})
    env.trading_dt = trading_dt
    result = PositionCore("IF1901").is_de_listed()
    assert result is expected


def test_is_de_listed_looks_the_instrument_up_afresh():
    env = make_env({"IF1901": types.SimpleNamespace(de_listed_date=None)})
    env.trading_dt = DAY
    position = PositionCore("IF1901")
    env.data_gateway.table["IF1901"] = types.SimpleNamespace(de_listed_date=DAY)
    assert position.is_de_listed() is True


@pytest.mark.parametrize(
    "instruments, trading_dt, error",
    [
        ({}, DAY, AttributeError),  # unknown id: the instrument is None
        ({"IF1901": types.SimpleNamespace(de_listed_date=DAY)}, None, TypeError),
    ],
)
def test_is_de_listed_failures(instruments, trading_dt, error):
    env = make_env(instruments)
    env.trading_dt = trading_dt
    with pytest.raises(error):
        PositionCore("IF1901").is_de_listed()


# --------------------------------------------------------------------------
# Retired properties


@pytest.mark.parametrize("name", ["total_orders", "total_trades"])
def test_retired_properties_warn_on_every_read(env, log, name):
    position = StockPosition("000001.XSHE")
    assert position.__getattribute__(name) == 0
    value = getattr(position, name)
    assert value == 0 and type(value) is int
    expected = "[abandon] position.{} is no longer valid.".format(name)
    assert log.messages == [expected, expected]


def test_retired_message_passes_through_translation(env, log, monkeypatch):
    asked = []

    def translate(template):
        asked.append(template)
        return "已废弃：{}"

    monkeypatch.setattr(position_core, "_", translate)
    assert StockPosition("000001.XSHE").total_orders == 0
    assert asked == ["[abandon] {} is no longer valid."]
    assert log.messages == ["已废弃：position.total_orders"]


def test_properties_of_a_position_skip_the_retired_ones(env, log):
    env.price_board.price = 2.0
    position = StockPosition("000001.XSHE", quantity=3)
    form = properties(position)
    assert form == {
        "market_value": 6.0,
        "transaction_cost": 0,
        "type": "STOCK",
        "order_book_id": "000001.XSHE",
        "last_price": 2.0,
    }
    assert log.messages == []


# --------------------------------------------------------------------------
# Positions map


def test_missing_key_gives_one_placeholder_and_leaves_the_map_alone():
    make = Recorder()
    positions = Positions(make)
    first = positions["000001.XSHE"]
    assert positions["000001.XSHE"] is first
    assert make.calls == [(("000001.XSHE",), {})]
    assert "000001.XSHE" not in positions
    assert len(positions) == 0 and list(positions) == [] and dict(positions) == {}
    assert positions._cached_positions == {"000001.XSHE": first}


def test_only_subscription_reaches_the_placeholder():
    make = Recorder()
    positions = Positions(position_cls=make)
    assert positions.get("A") is None
    assert positions.pop("A", "gone") == "gone"
    assert ("A" in positions) is False
    assert make.calls == []
    assert positions.setdefault("A", 7) == 7
    assert make.calls == []
    assert dict(positions) == {"A": 7}


def test_get_or_create_stores_a_new_position_even_after_a_read():
    make = Recorder()
    positions = Positions(make)
    placeholder = positions["A"]
    created = positions.get_or_create("A")
    assert created is not placeholder
    assert positions["A"] is created
    assert positions.get_or_create("A") is created
    assert len(make.calls) == 2
    assert list(positions.items()) == [("A", created)]


def test_removed_key_falls_back_to_the_earlier_placeholder():
    positions = Positions(Recorder())
    placeholder = positions["A"]
    positions.get_or_create("A")
    del positions["A"]
    assert positions["A"] is placeholder
    positions.get_or_create("B")
    positions.pop("B")
    other = positions["B"]
    assert positions["B"] is other and "B" not in positions


def test_item_assignment_is_a_stored_entry():
    make = Recorder()
    positions = Positions(make)
    positions["A"] = "held"
    assert positions["A"] == "held"
    assert positions.get_or_create("A") == "held"
    assert make.calls == []


def test_failing_position_class_stores_nothing():
    positions = Positions(Recorder(fail=True))
    with pytest.raises(ValueError, match="no position"):
        positions["A"]
    with pytest.raises(ValueError, match="no position"):
        positions.get_or_create("A")
    assert positions._cached_positions == {} and dict(positions) == {}


@pytest.mark.parametrize("call", [lambda p: p[["A"]], lambda p: p.get_or_create({})])
def test_unhashable_key_is_the_interpreters_type_error(call):
    positions = Positions(Recorder())
    with pytest.raises(TypeError):
        call(positions)


def test_map_of_real_positions(env):
    env.price_board.price = 4.0
    positions = Positions(StockPosition)
    held = positions.get_or_create("000001.XSHE")
    assert isinstance(held, StockPosition) and held.order_book_id == "000001.XSHE"
    held.apply_trade(100)
    assert positions["000001.XSHE"].market_value == 400.0
    assert positions["600000.XSHG"].market_value == 0.0
    assert list(positions) == ["000001.XSHE"]


def test_map_construction_arguments():
    with pytest.raises(TypeError):
        Positions()
    with pytest.raises(TypeError):
        Positions(Recorder(), {"A": 1})
    positions = Positions(Recorder())
    assert list(vars(positions)) == ["_position_cls", "_cached_positions"]
