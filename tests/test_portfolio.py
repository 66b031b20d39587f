"""The portfolio: order routing, the day-opening value, figures, saved state
and the combined positions view."""
import base64
import datetime
import json
import math
import struct
import types
import warnings

import jsonpickle
import numpy as np
import pytest

import zenvora.model.portfolio as portfolio_module
from child import run_child
from zenvora.const import ORDER_STATUS, SIDE
from zenvora.environment import Environment
from zenvora.events import EVENT, Event
from zenvora.model.portfolio import MixedPositions, Portfolio
from zenvora.utils import get_account_type

START = datetime.date(2017, 1, 3)



# ---------------------------------------------------------------------------
# Doubles and fixtures


class PositionMap(dict):
    """A position map as accounts hold one: a read of an id it does not hold
    answers a placeholder, kept aside and never entered into the map."""

    def __init__(self, held=()):
        super().__init__((obid, "position:{}".format(obid)) for obid in held)
        self.placeholders = {}

    def __missing__(self, key):
        return self.placeholders.setdefault(key, object())


class Account:
    """An account with the members the portfolio reads."""

    def __init__(self, total_value=0.0, cash=0.0, frozen_cash=0.0, transaction_cost=0.0, market_value=0.0,
                 held=(), state=None, answer=None):
        self.total_value = total_value
        self.cash = cash
        self.frozen_cash = frozen_cash
        self.transaction_cost = transaction_cost
        self.market_value = market_value
        self.positions = PositionMap(held)
        self.state = state
        self.answer = answer
        self.orders = []
        self.restored = []

    def order(self, *args, **kwargs):
        self.orders.append((args, kwargs))
        return self.answer

    def get_state(self):
        return self.state

    def set_state(self, state):
        self.restored.append(state)


class BrokenAccount:
    """An account every figure of which fails."""

    def __getattr__(self, name):
        raise RuntimeError("account cannot be read: " + name)


def make_config():
    return types.SimpleNamespace(
        base=types.SimpleNamespace(strategy_file="strategy.py"),
        extra=types.SimpleNamespace(is_hold=False),
    )


@pytest.fixture(autouse=True)
def empty_registry(empty_environment_registry):
    """Each test starts with an empty environment registry."""


@pytest.fixture
def env():
    environment = Environment(make_config())
    environment.data_gateway = types.SimpleNamespace(get_account_type=get_account_type)
    environment.trading_dt = datetime.datetime(2017, 1, 3, 15, 0)
    return environment


@pytest.fixture
def merges(monkeypatch):
    """A merge of position items that records its calls; later accounts win."""
    calls = []

    def merge_dicts(*item_views):
        calls.append([list(view) for view in item_views])
        result = {}
        for view in item_views:
            result.update(view)
        return result

    monkeypatch.setattr(portfolio_module, "merge_dicts", merge_dicts, raising=False)
    return calls


def make_portfolio(accounts=None, units=100, static=1.0, start=START, **kwargs):
    return Portfolio(start, static, units, {} if accounts is None else accounts, register_event=False, **kwargs)


# ---------------------------------------------------------------------------
# Construction, accessors and order routing


def test_module_binds_its_classes_and_imports():
    from zenvora.const import DAYS_CNT, DEFAULT_ACCOUNT_TYPE
    from zenvora.utils.repr import property_repr

    from zenvora.utils import merge_dicts

    assert [n for n in vars(portfolio_module) if not n.startswith("__")] == [
        "six", "jsonpickle", "Environment", "DAYS_CNT", "DEFAULT_ACCOUNT_TYPE", "merge_dicts", "property_repr",
        "EVENT", "Portfolio", "MixedPositions"]
    assert portfolio_module.merge_dicts is merge_dicts
    assert portfolio_module.Environment is Environment
    assert portfolio_module.EVENT is EVENT
    assert portfolio_module.DAYS_CNT is DAYS_CNT
    assert portfolio_module.DEFAULT_ACCOUNT_TYPE is DEFAULT_ACCOUNT_TYPE
    assert Portfolio.__repr__ is property_repr
    assert issubclass(MixedPositions, dict)
    assert Portfolio.register_event.__doc__ == "\n        注册事件\n        "
    assert Portfolio.total_value.__doc__ == "\n        [float]总权益\n        "


def test_accounts_is_the_callers_dictionary_and_named_accounts_may_be_missing():
    stock = Account()
    accounts = {"STOCK": stock}
    portfolio = make_portfolio(accounts)
    assert portfolio.accounts is accounts
    assert portfolio.stock_account is stock
    assert portfolio.future_account is None
    future = Account()
    accounts["FUTURE"] = future
    assert portfolio.future_account is future
    del accounts["STOCK"]
    assert portfolio.stock_account is None


def test_without_registration_no_environment_is_needed_and_the_opening_value_stays():
    portfolio = make_portfolio({"STOCK": Account(total_value=250.0)}, static=1.0)
    assert portfolio.static_unit_net_value == 1.0
    assert Environment._env is None


def test_registration_without_environment_fails():
    with pytest.raises(RuntimeError, match="Environment has not been created"):
        Portfolio(START, 1.0, 100, {})


def test_properties_are_read_only():
    portfolio = make_portfolio()
    with pytest.raises(AttributeError):
        portfolio.cash = 5


@pytest.mark.parametrize("order_book_id, account_type", [("000001.XSHE", "STOCK"), ("IF1701", "FUTURE")])
@pytest.mark.parametrize("target", [False, True])
def test_order_goes_to_the_account_of_the_instrument(env, order_book_id, account_type, target):
    answer = object()
    accounts = {"STOCK": Account(answer=answer), "FUTURE": Account(answer=answer)}
    portfolio = make_portfolio(accounts)
    style = object()
    if target:
        result = portfolio.order(order_book_id, 100, style, True)
    else:
        result = portfolio.order(order_book_id, 100, style)
    assert result is answer
    assert accounts[account_type].orders == [((order_book_id, 100, style, target), {})]
    other = "FUTURE" if account_type == "STOCK" else "STOCK"
    assert accounts[other].orders == []


def test_order_for_an_account_type_without_account_raises_key_error(env):
    stock = Account()
    portfolio = make_portfolio({"STOCK": stock})
    with pytest.raises(KeyError) as caught:
        portfolio.order("IF1701", 1, None)
    assert caught.value.args == ("FUTURE",)
    assert stock.orders == []


def test_order_reads_the_accounts_property_of_subclasses(env):
    stock = Account(answer="routed")

    class Routed(Portfolio):
        @property
        def accounts(self):
            return {"STOCK": stock}

    assert Routed(START, 1.0, 1, {}, register_event=False).order("000001.XSHE", 1, None) == "routed"


def test_order_without_environment_fails():
    with pytest.raises(RuntimeError):
        make_portfolio({"STOCK": Account()}).order("000001.XSHE", 1, None)


# ---------------------------------------------------------------------------
# The day-opening unit net value


def test_opening_snapshot_runs_before_listeners_registered_earlier(env):
    stock = Account(total_value=100.0)
    seen = []

    def earlier(event):
        seen.append(("earlier", portfolio.static_unit_net_value))
        stock.total_value = 300.0  # an account's own day start moves its value

    def earliest(event):
        seen.append(("earliest", portfolio.static_unit_net_value))

    env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, earliest)
    env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, earlier)
    portfolio = Portfolio(START, 0.5, 100, {"STOCK": stock})
    assert portfolio.static_unit_net_value == 0.5

    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING, static_unit_net_value=9.0))
    assert seen == [("earliest", 1.0), ("earlier", 1.0)]
    assert portfolio.static_unit_net_value == 1.0
    assert portfolio.unit_net_value == 3.0

    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert portfolio.static_unit_net_value == 3.0


def test_register_event_calls_a_subclass_override_and_each_call_subscribes_again(env):
    calls = []

    class Quiet(Portfolio):
        def register_event(self):
            calls.append(self)

    quiet = Quiet(START, 1.0, 1, {})
    assert calls == [quiet]

    portfolio = Portfolio(START, 1.0, 1, {})
    assert portfolio.register_event() is None
    handlers = env.event_bus._listeners[EVENT.PRE_BEFORE_TRADING]
    assert handlers == [portfolio._pre_before_trading] * 2


def test_opening_snapshot_failure_keeps_the_previous_value(env):
    portfolio = Portfolio(START, 0.7, 0, {"STOCK": Account(total_value=10.0)})
    with pytest.raises(ZeroDivisionError):
        env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert portfolio.static_unit_net_value == 0.7


# ---------------------------------------------------------------------------
# Figures

SUMS = ["total_value", "cash", "dividend_receivable", "transaction_cost", "market_value", "frozen_cash"]


def test_sums_over_no_accounts_are_the_integer_zero():
    portfolio = make_portfolio(units=100)
    for figure in SUMS:
        value = getattr(portfolio, figure)
        assert value == 0 and type(value) is int, figure
    assert portfolio.unit_net_value == 0.0
    assert portfolio.total_returns == -1.0
    assert portfolio.pnl == -100.0


@pytest.mark.parametrize("figure", ["total_value", "cash", "transaction_cost", "market_value", "frozen_cash"])
def test_sums_add_every_account_in_order(figure):
    first, second = Account(), Account()
    setattr(first, figure, 300.0)
    setattr(second, figure, 700)
    value = getattr(make_portfolio({"STOCK": first, "FUTURE": second}), figure)
    assert value == 1000.0 and type(value) is float


def test_sums_keep_integers_and_other_numbers_as_the_interpreter_adds_them():
    accounts = {"STOCK": Account(cash=2**70), "FUTURE": Account(cash=1)}
    assert make_portfolio(accounts).cash == 2**70 + 1
    assert math.isnan(make_portfolio({"STOCK": Account(cash=float("nan"))}).cash)


def test_dividend_receivable_counts_zero_only_for_a_missing_attribute():
    stock = Account()
    stock.dividend_receivable = 50.0
    assert make_portfolio({"STOCK": stock, "FUTURE": Account()}).dividend_receivable == 50.0

    class Failing(Account):
        @property
        def dividend_receivable(self):
            raise ValueError("not yet known")

    with pytest.raises(ValueError, match="not yet known"):
        make_portfolio({"STOCK": Failing()}).dividend_receivable


def test_a_sum_fails_for_an_account_without_the_figure():
    account = Account()
    del account.frozen_cash
    with pytest.raises(AttributeError):
        make_portfolio({"STOCK": account}).frozen_cash


@pytest.mark.parametrize(
    "figure, expected",
    [
        ("unit_net_value", 1.05),
        ("total_returns", 0.05),
        ("pnl", 5.0),
        ("starting_cash", 100),
        ("units", 100),
        ("portfolio_value", 105.0),
        ("daily_pnl", 5.0),
        ("daily_returns", 0.05),
        ("static_unit_net_value", 1.0),
        ("start_date", START),
    ],
)
def test_derived_figures(figure, expected):
    portfolio = make_portfolio({"STOCK": Account(total_value=100.0), "FUTURE": Account(total_value=5.0)})
    assert getattr(portfolio, figure) == pytest.approx(expected)


def test_daily_figures_against_the_opening_value():
    portfolio = make_portfolio({"STOCK": Account(total_value=101.0)}, static=1.0)
    assert portfolio.daily_pnl == pytest.approx(1.0)
    assert portfolio.daily_returns == pytest.approx(0.01)


@pytest.mark.parametrize("static", [0, 0.0, -0.0])
def test_daily_returns_zero_guard_reads_nothing_else(static):
    portfolio = make_portfolio({"STOCK": BrokenAccount()}, units=0, static=static)
    value = portfolio.daily_returns
    assert value == 0 and type(value) is int


def test_daily_returns_guard_does_not_catch_nan():
    portfolio = make_portfolio({"STOCK": Account(total_value=100.0)}, static=float("nan"))
    assert math.isnan(portfolio.daily_returns)
    assert make_portfolio({"STOCK": Account(total_value=7.0)}, static=0).daily_pnl == 7.0


@pytest.mark.parametrize("figure", ["unit_net_value", "total_returns", "pnl", "annualized_returns", "daily_returns"])
def test_zero_units_fail_the_per_unit_figures(env, figure):
    portfolio = make_portfolio({"STOCK": Account(total_value=10.0)}, units=0)
    with pytest.raises(ZeroDivisionError):
        getattr(portfolio, figure)
    assert (portfolio.units, portfolio.starting_cash, portfolio.total_value) == (0, 0, 10.0)


def test_figures_read_overridden_properties():
    class Fixed(Portfolio):
        total_value = 300.0
        units = 10

    fixed = Fixed(START, 1.0, 100, {}, register_event=False)
    assert fixed.unit_net_value == 3.0  # the field of units divides
    assert fixed.pnl == pytest.approx(20.0)  # the property of units multiplies
    assert fixed.portfolio_value == 300.0 and fixed.starting_cash == 10


@pytest.mark.parametrize(
    "total_value, days_after_start, expected",
    [
        (100.1, 0, 1.001 ** 365 - 1),
        (100.1, 364, 0.001),
        (100.0, 0, 0.0),
        (100.0, 1000, 0.0),
        (121.0, 729, 0.1),
        (100.1, -2, 1.001 ** -365 - 1),
    ],
)
def test_annualized_returns(env, total_value, days_after_start, expected):
    portfolio = make_portfolio({"STOCK": Account(total_value=total_value)})
    env.trading_dt = datetime.datetime.combine(START + datetime.timedelta(days=days_after_start), datetime.time(9))
    assert portfolio.annualized_returns == pytest.approx(expected)


def test_annualized_returns_follows_the_trading_clock(env):
    portfolio = make_portfolio({"STOCK": Account(total_value=100.1)})
    env.trading_dt = datetime.datetime(2018, 1, 2)  # 364 days after the start
    env.calendar_dt = datetime.datetime(2017, 1, 3)
    assert portfolio.annualized_returns == pytest.approx(0.001)


@pytest.mark.parametrize(
    "start, trading_dt, error",
    [
        (datetime.datetime(2017, 1, 3), datetime.datetime(2017, 6, 1), TypeError),
        (START, None, AttributeError),
        (START, datetime.datetime(2017, 1, 2), ZeroDivisionError),
    ],
)
def test_annualized_returns_failures(env, start, trading_dt, error):
    env.trading_dt = trading_dt
    with pytest.raises(error):
        make_portfolio({"STOCK": Account(total_value=100.0)}, start=start).annualized_returns


def test_annualized_returns_without_environment_fails_first():
    with pytest.raises(RuntimeError):
        make_portfolio({"STOCK": BrokenAccount()}).annualized_returns


def test_annualized_returns_of_a_negative_value_has_no_real_rate(env):
    env.trading_dt = datetime.datetime(2017, 3, 1)
    portfolio = make_portfolio({"FUTURE": Account(total_value=-20.0)})
    assert math.isnan(portfolio.annualized_returns)
    env.trading_dt = datetime.datetime(2018, 1, 2)  # an integral exponent keeps a real result
    assert portfolio.annualized_returns == pytest.approx(-1.2)


def test_text_form_lists_every_figure_in_class_order(env):
    env.trading_dt = datetime.datetime(2017, 1, 3)
    accounts = {"STOCK": Account(total_value=100.0, cash=40.0, held=["000024.XSHE", "000001.XSHE"])}
    portfolio = make_portfolio(accounts)
    text = repr(portfolio)
    assert text.startswith("Portfolio({") and text.endswith("})")
    names = ["accounts", "stock_account", "future_account", "start_date", "units", "unit_net_value",
             "static_unit_net_value", "daily_pnl", "daily_returns", "total_returns", "annualized_returns",
             "total_value", "portfolio_value", "positions", "cash", "dividend_receivable", "transaction_cost",
             "market_value", "pnl", "starting_cash", "frozen_cash"]
    positions = [text.index("'{}': ".format(name)) for name in names]
    assert positions == sorted(positions)
    assert "'positions': ['000001.XSHE', '000024.XSHE']" in text
    assert portfolio._mixed_positions is portfolio.positions


# ---------------------------------------------------------------------------
# Saved state


def test_state_bytes_are_jsonpickle_json_with_the_four_keys():
    accounts = {"STOCK": Account(state={"cash": 1.5}), "FUTURE": Account(state=b"\x00raw")}
    state = make_portfolio(accounts, units=100, static=1.25).get_state()
    assert isinstance(state, bytes)
    document = json.loads(state.decode("utf-8"))
    assert list(document) == ["start_date", "static_unit_net_value", "units", "accounts"]
    assert document["static_unit_net_value"] == 1.25 and document["units"] == 100
    assert list(document["accounts"]) == ["STOCK", "FUTURE"]
    assert document["accounts"]["STOCK"] == {"cash": 1.5}


@pytest.mark.parametrize("start", [datetime.date(2016, 2, 29), datetime.datetime(2016, 2, 29, 9, 30)])
def test_state_round_trip_keeps_types_and_hands_accounts_their_own_state(start):
    stock_state = {"positions": {"000001.XSHE": [100, 10.5]}, "cash": 2**64}
    accounts = {"STOCK": Account(state=stock_state), "FUTURE": Account(state=b"\xffbytes")}
    source = make_portfolio(accounts, units=250, static=1.0625, start=start)
    view = source.positions
    state = source.get_state()

    target_accounts = {"STOCK": Account(), "FUTURE": Account()}
    target = make_portfolio(target_accounts, units=1, static=0.0, start=None)
    target_view = target.positions
    assert target.set_state(state) is None
    assert (type(target.start_date), target.start_date) == (type(start), start)
    assert (target.static_unit_net_value, target.units) == (1.0625, 250)
    assert target_accounts["STOCK"].restored == [stock_state]
    assert target_accounts["FUTURE"].restored == [b"\xffbytes"]
    assert target.positions is target_view and target.accounts is target_accounts

    source.set_state(state)
    assert source.positions is view and source.units == 250


def test_state_without_accounts_and_partial_states():
    empty = make_portfolio().get_state()
    assert json.loads(empty)["accounts"] == {}

    stock, future = Account(state="s"), Account(state="f")
    make_portfolio({"STOCK": stock, "FUTURE": future}).set_state(empty)
    assert stock.restored == future.restored == []

    only_stock = make_portfolio({"STOCK": Account(state="saved")}).get_state()
    make_portfolio({"STOCK": stock, "FUTURE": future}).set_state(only_stock)
    assert stock.restored == ["saved"] and future.restored == []


def test_state_keeps_key_types_and_warns_nothing():
    order_state = {"order_id": 17971077793470, "side": SIDE.BUY, "trading_dt": datetime.datetime(2016, 2, 29, 21, 5)}
    stock_state = {
        "orders": {17971077793470: order_state, 3: None},
        "by_pair": {(1, "a"): 1.5, 2.5: "float key", None: "none key", True: "bool key"},
        "by_status": {ORDER_STATUS.FILLED: [1, [2]]},
        "text": {"17971077793470": "stays text"},
    }
    target = Account()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        state = make_portfolio({"STOCK": Account(state=stock_state)}).get_state()
        make_portfolio({"STOCK": target}).set_state(state)
    (restored,) = target.restored
    assert restored == stock_state
    assert [type(k) for k in restored["orders"]] == [int, int]
    assert [type(k) for k in restored["by_pair"]] == [tuple, float, type(None), bool]
    assert type(next(iter(restored["text"]))) is str


def _keyed_state(texts):
    """A saved state whose stock account holds one decoded key of each JSON text."""
    return json.dumps(_document(accounts={"STOCK": {"json://" + text: [index] for index, text in enumerate(texts)}}))


def test_decoded_keys_come_back_as_the_library_decodes_them():
    # texts near an integer's among others
    state = _keyed_state(["0", "-0", "7", "-7", "123456789012345678", "-123456789012345678", "1234567890123456789",
                          "9" * 40, "1.0", "1e3", " 1", "1 ", "true", "null", '"12"', '{"py/tuple": [1, 2]}'])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        expected = jsonpickle.decode(state, keys=True)["accounts"]["STOCK"]
    target = Account()
    make_portfolio({"STOCK": target}).set_state(state.encode("utf-8"))
    (restored,) = target.restored
    assert [(type(k), k) for k in restored] == [(type(k), k) for k in expected]
    assert restored == expected


@pytest.mark.parametrize("text", ["01", "-01", "007", "-", ""])
def test_decoded_keys_that_are_no_json_are_refused(text):
    target = Account()
    with pytest.raises(ValueError):
        make_portfolio({"STOCK": target}).set_state(_keyed_state([text]).encode("utf-8"))
    assert target.restored == []


def test_text_keyed_state_is_written_as_before():
    stock_state = {"cash": 1.5, "positions": {"000001.XSHE": {"quantity": 100, "avg_price": np.float64(10.5)}},
                   "opened": datetime.datetime(2016, 2, 29, 9, 30), "pair": (1, 2), "raw": b"\x00"}
    portfolio = make_portfolio({"STOCK": Account(state=stock_state), "FUTURE": Account(state=[stock_state])},
                               static=np.float64(1.0625))
    value = {"start_date": START, "static_unit_net_value": portfolio.static_unit_net_value, "units": 100,
             "accounts": {"STOCK": stock_state, "FUTURE": [stock_state]}}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        default_text = jsonpickle.encode(value)  # the library's default options
    assert portfolio.get_state() == default_text.encode("utf-8")


def test_state_of_numbers_dates_and_collections_comes_back_with_its_types():
    zone = datetime.timezone(datetime.timedelta(hours=8))
    stock_state = {
        "numbers": [np.float64(1.5), np.float32(0.25), np.int64(-3), np.uint8(7), np.bool_(True),
                    np.complex128(1 + 2j), 2**70, -0.0],
        "dates": [datetime.date(2016, 2, 29), datetime.datetime(2016, 2, 29, 9, 30, 1, 5),
                  datetime.datetime(2016, 2, 29, 9, 30, tzinfo=zone), datetime.datetime(2016, 3, 1, tzinfo=zone),
                  datetime.time(14, 55, tzinfo=datetime.timezone.utc), datetime.timedelta(days=1, seconds=2)],
        "collections": [(1, (2,)), {3, 4}, b"\xff\x00", None],
        "members": [SIDE.SELL, ORDER_STATUS.CANCELLED],
    }
    shared = [1, 2]
    stock_state["shared"] = [shared, shared]
    target = Account()
    make_portfolio({"STOCK": target}).set_state(make_portfolio({"STOCK": Account(state=stock_state)}).get_state())
    (restored,) = target.restored
    assert restored == stock_state
    for key, values in stock_state.items():
        assert [type(v) for v in restored[key]] == [type(v) for v in values], key
    assert restored["shared"][0] is restored["shared"][1]


def test_references_follow_the_order_jsonpickle_makes_objects():
    # with keys=True the values of text keys are made before the entries with other keys
    shared, inner = [1], {"z": 0}
    stock_state = {7: [shared, inner], "a": {"b": inner}, "c": shared, (1, 2): inner}
    target = Account()
    make_portfolio({"STOCK": target}).set_state(make_portfolio({"STOCK": Account(state=stock_state)}).get_state())
    (restored,) = target.restored
    assert restored == stock_state
    assert restored[7][0] is restored["c"] and restored[7][1] is restored["a"]["b"] is restored[(1, 2)]


def _hostile(account_state):
    return json.dumps({"start_date": "saved", "static_unit_net_value": 9.0, "units": 9,
                       "accounts": {"STOCK": account_state}}).encode("utf-8")


def _hostile_cases(folder):
    call = {"py/reduce": [{"py/function": "os.mkdir"}, {"py/tuple": [folder]}]}
    return [
        (call, "py/function", "os.mkdir"),
        ({"deep": [{"py/tuple": [call]}]}, "py/function", "os.mkdir"),
        ({"json://" + json.dumps(call): 1}, "py/function", "os.mkdir"),
        ({"py/reduce": [{"py/type": "os.mkdir"}, {"py/tuple": [folder]}]}, "py/type", "os.mkdir"),
        ({"py/object": "subprocess.Popen", "py/newargs": {"py/tuple": [["mkdir", folder]]}}, "py/object",
         "subprocess.Popen"),
        ({"py/object": "datetime.date", "__reduce__": [{"py/type": "os.mkdir"}, [folder]]}, "py/object",
         "datetime.date"),
        ({"py/repr": "os/os.mkdir({!r})".format(folder)}, "py/repr", None),
        ({"py/mod": "antigravity"}, "py/mod", "antigravity"),
        ({"py/function": "os.getcwd"}, "py/function", "os.getcwd"),
        ({"py/type": "os.system"}, "py/type", "os.system"),
        ({"py/iterator": [1]}, "py/iterator", None),
        ({"py/tuple": [1], "py/reduce": [{"py/function": "os.mkdir"}, {"py/tuple": [folder]}]}, "py/", None),
        ({"py/reduce": [{"py/type": "zenvora.const.import_module"}, {"py/tuple": [folder]}]}, "py/type", None),
        ({"py/reduce": [{"py/type": "numpy.dtype"}, {"py/tuple": ["O", False, True]},
                        {"py/tuple": [3, "|", None, None, None, -1, -1, 63]}]}, "py/type", "numpy.dtype"),
        # the enumeration base would make a new class (in time quadratic in its members)
        ({"py/reduce": [{"py/type": "zenvora.const.CustomEnum"},
                        {"py/tuple": ["Made", [["M{}".format(i), [i]] for i in range(50)]]}]},
         "py/type", "zenvora.const.CustomEnum"),
        ({"py/reduce": [{"py/type": "zenvora.const.SIDE"}, {"py/tuple": ["Made", [["M0", [0]]]]}]},
         "py/type", "zenvora.const.SIDE"),
        # references to no earlier object: the document, "accounts" and this list are 0 to 2
        ({"py/tuple": [{"py/id": 99}]}, "py/id", None),
        ([{"py/tuple": [{"py/id": 3}]}], "py/id", None),
        ({"py/tuple": [{"py/id": -1}]}, "py/id", None),
        ({"py/tuple": [{"py/id": 2**70}]}, "py/id", None),
        ({"py/reduce": [{"py/function": "numpy._core.multiarray.scalar"},
                        {"py/tuple": [{"py/id": 40}, {"py/b64": "AAAAAAAA+D8="}]}]}, "py/id", None),
        # a scalar's dtype that names an object of another kind (the list at 3)
        ([[], {"py/reduce": [{"py/function": "numpy._core.multiarray.scalar"},
                             {"py/tuple": [{"py/id": 3}, {"py/b64": "AAAAAAAA+D8="}]}]}],
         "py/function", "numpy._core.multiarray.scalar"),
    ]


@pytest.mark.parametrize("case", range(len(_hostile_cases("x"))))
def test_restoring_refuses_tags_that_import_or_call_and_changes_nothing(tmp_path, case):
    folder = str(tmp_path / "made-by-the-state")
    account_state, tag, target = _hostile_cases(folder)[case]
    stock = Account()
    portfolio = make_portfolio({"STOCK": stock}, units=1, static=1.0)
    with pytest.raises(ValueError, match="saved state refused: tag \"{}".format(tag)) as info:
        portfolio.set_state(_hostile(account_state))
    if target:
        assert '"{}"'.format(target) in str(info.value)
    assert (portfolio.start_date, portfolio.static_unit_net_value, portfolio.units) == (START, 1.0, 1)
    assert stock.restored == [] and not (tmp_path / "made-by-the-state").exists()


def _date(type_name, fields):
    """A date type as jsonpickle writes it, over the pickled bytes `fields`."""
    payload = base64.b64encode(bytes(fields)).decode("ascii")
    return {"py/object": type_name, "__reduce__": [{"py/type": type_name}, [payload]]}


def numpy_scalar(code, raw, order="<"):
    """A NumPy scalar as jsonpickle writes it, over the bytes `raw` (or the
    payload text `raw`), its dtype of byte order `order`."""
    dtype = {"py/reduce": [{"py/type": "numpy.dtype"}, {"py/tuple": [code, False, True]},
                           {"py/tuple": [3, order, None, None, None, -1, -1, 0]}]}
    payload = raw if isinstance(raw, str) else base64.b64encode(raw).decode("ascii")
    return {"py/reduce": [{"py/function": "numpy._core.multiarray.scalar"},
                          {"py/tuple": [dtype, {"py/b64": payload}]}]}


def _document(**fields):
    """The JSON value of a saved state of the four keys; a field given as
    MISSING is left out."""
    document = {"start_date": _date("datetime.date", [7, 224, 2, 29]), "static_unit_net_value": 2.0, "units": 5,
                "accounts": {"STOCK": "saved"}}
    document.update(fields)
    return {key: value for key, value in document.items() if value is not MISSING}


def _encoded(**fields):
    return json.dumps(_document(**fields)).encode("utf-8")


MISSING = object()
COMPLEX = json.loads(jsonpickle.encode(np.complex128(1 + 2j), keys=True))


def _reduce(type_name, *args):
    """A py/reduce of the type `type_name` over `args`, as jsonpickle writes one."""
    return {"py/reduce": [{"py/type": type_name}, {"py/tuple": list(args)}]}


def _zoned(type_name, fields, zone):
    """A datetime or time over the pickled bytes `fields`, of the time zone `zone`."""
    value = _date(type_name, fields)
    value["__reduce__"][1].append(zone)
    return value


def _spliced(marker, text, **fields):
    """A saved state whose field or account state `marker` is replaced by
    the raw JSON `text`, which json.dumps would not write."""
    return _encoded(**fields).replace(json.dumps(marker).encode(), text)


DEEP = 100000


@pytest.mark.parametrize("state, error, message", [
    ("text, not bytes", AttributeError, None),
    (None, AttributeError, None),
    (_encoded(accounts={"STOCK": "saved", "OPTION": "saved"}), KeyError, "OPTION"),
    # every refusal of the state says so, with the type of error that reading it raises
    (b"\xff\xfe", UnicodeDecodeError, "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte "
                                      "(saved state refused: not UTF-8 text)"),
    (b"{not json", json.JSONDecodeError, "its text is not JSON: Expecting property name enclosed in double quotes: "
                                         "line 1 column 2 (char 1)"),
    pytest.param(b"[" * DEEP + b"]" * DEEP, RecursionError, "nested too deeply to be read (maximum recursion depth "
                 "exceeded while decoding a JSON array", id="nested deeper than the decoder goes"),
    # deep enough for jsonpickle's recursion, not for the decoder's
    pytest.param(_spliced("saved", b"[" * 700 + b"]" * 700, accounts={"STOCK": "saved"}), RecursionError,
                 "nested too deeply to be read (maximum recursion depth exceeded)", id="nested deeper than restored"),
    pytest.param(_spliced(0, b"7" * 5000, units=0), ValueError,
                 "its text holds a value the JSON decoder refuses: Exceeds the limit (4300 digits)",
                 id="an integer of 5000 digits"),
    (b"[1]", TypeError, "it holds list, not a dictionary"),
    (b'"state"', TypeError, "it holds str, not a dictionary"),
    (_encoded(start_date=MISSING), KeyError, 'saved state refused: it has no "start_date"'),
    (_encoded(static_unit_net_value=MISSING), KeyError, 'saved state refused: it has no "static_unit_net_value"'),
    (_encoded(units=MISSING), KeyError, 'saved state refused: it has no "units"'),
    (_encoded(start_date="x", static_unit_net_value=[1], units="lots", accounts=MISSING), KeyError,
     'saved state refused: it has no "accounts"'),
    # arguments that the types refuse (jsonpickle would make the time zone of an
    # unmade time span an empty list)
    (_encoded(accounts={"STOCK": _reduce("datetime.timedelta", 10**10, 0, 0)}), ValueError,
     '"datetime.timedelta" refuses its arguments: Python int too large to convert to C int'),
    (_encoded(accounts={"STOCK": _reduce("datetime.timezone", _reduce("datetime.timedelta", "x"))}), ValueError,
     '"datetime.timedelta" refuses its arguments: unsupported type for timedelta days component: str'),
    (_encoded(accounts={"STOCK": _reduce("datetime.timezone", _reduce("datetime.timedelta", 2))}), ValueError,
     '"datetime.timezone" refuses its arguments: offset must be a timedelta strictly between'),
    (_encoded(accounts={"STOCK": _reduce("datetime.timezone", "UTC")}), ValueError,
     '"datetime.timezone" refuses its arguments: timezone() argument 1 must be datetime.timedelta, not str'),
    (_encoded(start_date=_zoned("datetime.datetime", [7, 224, 2, 29, 9, 30, 0, 0, 0, 0], 5)), ValueError,
     'the time zone of a "datetime.datetime" is no "datetime.timezone"'),
    (_encoded(accounts={"STOCK": _zoned("datetime.time", [9, 30, 0, 0, 0, 0], [])}), ValueError,
     'the time zone of a "datetime.time" is no "datetime.timezone"'),
    (_encoded(accounts={"STOCK": _zoned("datetime.time", [9, 30, 0, 0, 0, 0], {"py/id": 0})}), ValueError,
     'the time zone of a "datetime.time" is no "datetime.timezone"'),
    # values that name no member
    (_encoded(accounts={"STOCK": _reduce("zenvora.const.SIDE", "HOLD")}), ValueError,
     "\"zenvora.const.SIDE\" has no member of value 'HOLD'"),
    (_encoded(accounts={"STOCK": _reduce("zenvora.const.DEFAULT_ACCOUNT_TYPE", 99)}), ValueError,
     '"zenvora.const.DEFAULT_ACCOUNT_TYPE" has no member of value 99'),
    (_encoded(accounts={"STOCK": _reduce("zenvora.const.SIDE", ["BUY"])}), ValueError,
     '"zenvora.const.SIDE" has no member of value of type list'),
    # decoded keys that cannot key a dictionary: the state, a list
    (_encoded(accounts={"STOCK": {"json://" + json.dumps({"py/id": 0}): 1}}), ValueError,
     'the key "json://{\"py/id\": 0}" decodes to a value that cannot key a dictionary'),
    (_encoded(accounts={"STOCK": {"json://[1]": 1}}), ValueError,
     'the key "json://[1]" decodes to a value that cannot key a dictionary'),
    (_encoded(accounts={"STOCK": {"json://{nope": 1}}), json.JSONDecodeError,
     'the key "json://{nope" is not JSON: Expecting property name enclosed in double quotes'),
    # a tag naming text that has no UTF-8
    (_encoded(accounts={"STOCK": {"py/function": "os.\ud800"}}), ValueError,
     'tag "py/function" naming "os.\\ud800" is not allowed'),
    # fields of another kind
    (_encoded(start_date=["2016-02-29"]), ValueError, '"start_date" holds list, not a date'),
    (_encoded(start_date=None), ValueError, '"start_date" holds NoneType, not a date'),
    (_encoded(static_unit_net_value="nan"), ValueError, '"static_unit_net_value" holds str, not a number'),
    (_encoded(units={"lots": 5}), ValueError, '"units" holds dict, not a number'),
    (_encoded(units=True), ValueError, '"units" holds bool, not a number'),
    (_encoded(units=COMPLEX), ValueError, '"units" holds numpy.complex128, not a number'),
    (_encoded(accounts=[["STOCK", "saved"]]), ValueError, '"accounts" holds list, not a dictionary'),
    # NumPy would read the bytes it needs of a longer payload, and fail on a shorter one
    (_encoded(units=numpy_scalar("f8", bytes(9))), ValueError, 'a "float64" scalar holds 9 bytes, not 8'),
    (_encoded(units=numpy_scalar("f8", "")), ValueError, 'a "float64" scalar holds 0 bytes, not 8'),
    # impossible dates and times, wherever they are
    (_encoded(start_date=_date("datetime.date", [7, 228, 2, 31])), ValueError,
     '"datetime.date" 2020-02-31 is out of range'),
    (_encoded(start_date=_date("datetime.datetime", [7, 228, 1, 1, 255, 0, 0, 0, 0, 0])), ValueError,
     '"datetime.datetime" 2020-01-01 255:00:00.000000 is out of range'),
    (_encoded(start_date=_date("datetime.date", [0, 0, 1, 1])), ValueError, '"datetime.date" 0000-01-01'),
    (_encoded(accounts={"STOCK": [_date("datetime.time", [9, 60, 0, 0, 0, 0])]}), ValueError,
     '"datetime.time" 09:60:00.000000 is out of range'),
    (_encoded(accounts={"STOCK": _date("datetime.time", [9, 30, 0, 15, 66, 64])}), ValueError,
     '"datetime.time" 09:30:00.1000000 is out of range'),
    (_encoded(start_date=_date("datetime.date", [7, 228, 2, 29, 0])), ValueError,
     'tag "py/object" naming "datetime.date" is not allowed'),
])
def test_a_refused_state_changes_nothing(state, error, message):
    stock, future = Account(), Account()
    portfolio = make_portfolio({"STOCK": stock, "FUTURE": future}, units=1, static=1.0)
    with pytest.raises(error) as info:
        portfolio.set_state(state)
    assert type(info.value) is error
    if error is KeyError:
        assert info.value.args == (message,)
    elif error is UnicodeDecodeError:
        assert str(info.value) == message
    elif message:
        assert str(info.value).startswith("saved state refused: " + message)
    assert (portfolio.start_date, portfolio.static_unit_net_value, portfolio.units) == (START, 1.0, 1)
    assert stock.restored == future.restored == []


def test_an_account_that_refuses_its_state_leaves_the_portfolios_fields():
    class Refusing(Account):
        def set_state(self, state):
            raise ValueError("account state refused")

    stock, future = Account(), Refusing()
    portfolio = make_portfolio({"STOCK": stock, "FUTURE": future}, units=1, static=1.0)
    with pytest.raises(ValueError, match="account state refused"):
        portfolio.set_state(_encoded(accounts={"STOCK": "saved", "FUTURE": "saved"}))
    assert (portfolio.start_date, portfolio.static_unit_net_value, portfolio.units) == (START, 1.0, 1)
    assert stock.restored == ["saved"]  # restored before the refusal


def test_the_refused_states_differ_from_a_sound_one():
    stock = Account()
    portfolio = make_portfolio({"STOCK": stock})
    portfolio.set_state(_encoded())
    restored = (portfolio.start_date, portfolio.static_unit_net_value, portfolio.units)
    assert restored == (datetime.date(2016, 2, 29), 2.0, 5) and stock.restored == ["saved"]


@pytest.mark.parametrize("start, static, units", [
    (datetime.date(2020, 2, 29), np.float64(1.0625), 250),
    (datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), 1, np.int64(7)),
    (datetime.date(1, 1, 1), float("nan"), 2.5e6),
])
def test_restoring_keeps_the_kinds_a_run_leaves(start, static, units):
    state = make_portfolio({"STOCK": Account(state=[datetime.time(23, 59, 59, 999999)])}, units=units,
                           static=static, start=start).get_state()
    stock = Account()
    portfolio = make_portfolio({"STOCK": stock})
    portfolio.set_state(state)
    restored = (portfolio.start_date, portfolio.static_unit_net_value, portfolio.units)
    assert [(type(v), repr(v)) for v in restored] == [(type(v), repr(v)) for v in (start, static, units)]
    assert stock.restored == [[datetime.time(23, 59, 59, 999999)]]


# Python's hash of an integer is its value modulo this prime; complex(1000003 * k, -k) hashes to 0.
HASH_MODULUS = (1 << 61) - 1
MANY = 20000


def complex_of_hash_zero(k, order="<"):
    """complex(1000003 * k, -k), of hash 0, stored in byte order `order`."""
    return numpy_scalar("c16", struct.pack(order + "dd", 1000003 * k, -k), order)


def colliding_references(count, order="<"):
    """A list of `count` complex scalars of one hash, then a set of references
    to them: the document, the start date, "accounts", the account's list and
    its first item are objects 0 to 4, and each scalar begins two (itself and
    its dtype)."""
    return [[complex_of_hash_zero(k, order) for k in range(1, count + 1)],
            {"py/set": [{"py/id": 5 + 2 * k} for k in range(count)]}]


SET_REFUSED = "saved state refused: more than 16 elements of a set share one hash"
KEYS_REFUSED = "saved state refused: more than 16 keys of a dictionary share one hash"

# (case, the account's state, what restoring it answers); written without making
# the values, which takes as long as reading them
COLLIDING_STATES = [
    ("set of integers of one hash", {"py/set": [k * HASH_MODULUS for k in range(1, MANY + 1)]}, SET_REFUSED),
    ("keys of one hash", {"json://%d" % (k * HASH_MODULUS): 0 for k in range(1, MANY + 1)}, KEYS_REFUSED),
    ("tuple keys of one hash",
     {"json://" + json.dumps({"py/tuple": ["a", k * HASH_MODULUS]}): 0 for k in range(1, MANY + 1)}, KEYS_REFUSED),
    ("set of complex scalars of one hash", {"py/set": [complex_of_hash_zero(k) for k in range(1, MANY + 1)]},
     SET_REFUSED),
    ("set of references to complex scalars of one hash", colliding_references(MANY), SET_REFUSED),
    # integers of 64 bits share a hash a few at a time: such states load
    ("nine 64-bit integers of one hash", {"py/set": [k * HASH_MODULUS for k in range(-4, 5)]}, "restored set of 9"),
    ("nine 64-bit integer keys of one hash", {"json://%d" % (k * HASH_MODULUS): 0 for k in range(-4, 5)},
     "restored dict of 9"),
    ("sixteen complex scalars of one hash", colliding_references(16), "restored list of 16"),
]

STATE_CHILD = r"""if True:
    import datetime, json, sys
    from zenvora.model.portfolio import Portfolio

    class Account:
        def set_state(self, state):
            self.state = state

    for case, document in json.load(open(sys.argv[1])):
        stock = Account()
        portfolio = Portfolio(datetime.date(2017, 1, 3), 1.0, 100, {"STOCK": stock}, register_event=False)
        try:
            portfolio.set_state(json.dumps(document).encode("utf-8"))
        except ValueError as e:
            print(case, "|", e)
        else:
            state = stock.state  # a set or dict, or a list ending in a set
            print(case, "| restored", type(state).__name__, "of", len(state[-1] if type(state) is list else state))
"""


def test_states_of_many_values_of_one_hash_are_refused(tmp_path):
    # a set or dict of colliding values fills in quadratic time: 20,000 take seconds
    file = tmp_path / "states.json"
    file.write_text(json.dumps([[case, json.loads(_encoded(accounts={"STOCK": state}))]
                                for case, state, _ in COLLIDING_STATES]))
    answers = run_child(STATE_CHILD, file, timeout=60).splitlines()
    assert answers == ["%s | %s" % (case, answer) for case, _, answer in COLLIDING_STATES]


# States of this size that took 15 s or more to load, or to refuse, are now
# answered in about a second; the child's time limit tells the two apart.
LARGE = 40000


def answer_in_time(child, tmp_path, case, document):
    """What `child` answers for one saved state `document`."""
    file = tmp_path / "state.json"
    file.write_text(json.dumps([[case, document]]))
    return run_child(child, file, timeout=10).strip()


def big_endian(count):
    """`count` complex scalars of hash 0 whose dtype reads their bytes big-endian."""
    return [complex_of_hash_zero(k, ">") for k in range(1, count + 1)]


def nested(keys, inner):
    """`inner` under one dictionary per key, the first key outermost."""
    for key in reversed(keys):
        inner = {key: inner}
    return inner


def references_to_one_scalar(payload, per_set, index=4):
    """A float64 scalar over the payload text `payload`, then 20,000 references
    to it in sets of `per_set`; the scalar is object `index` (here the
    document, the start date, "accounts" and the account's list are 0 to 3)."""
    return [numpy_scalar("f8", payload)] + [{"py/set": [{"py/id": index}] * per_set} for _ in range(MANY // per_set)]


LONG_PAYLOAD = base64.b64encode(bytes(300000)).decode("ascii")
LONG_PAYLOAD_REFUSED = 'saved state refused: a "float64" scalar holds 300000 bytes, not 8'

# (case, a function making the account's state, what restoring it answers)
SLOW_STATES = [
    # a dtype of big-endian order: values of one hash that read little-endian would not share it
    ("big-endian scalars in a set", lambda: {"py/set": big_endian(LARGE)}, SET_REFUSED),
    ("big-endian scalars in tuples", lambda: {"py/set": [{"py/tuple": [v]} for v in big_endian(LARGE)]}, SET_REFUSED),
    ("references to big-endian scalars", lambda: colliding_references(LARGE, ">"), SET_REFUSED),
    ("big-endian scalar keys", lambda: {"json://" + json.dumps(v): 0 for v in big_endian(LARGE)}, KEYS_REFUSED),
    ("sixteen big-endian scalars", lambda: colliding_references(16, ">"), "restored list of 16"),
    # many objects under a long path of keys
    ("lists under a long key", lambda: {"k" * 2000000: [[] for _ in range(LARGE)]}, "restored dict of 1"),
    ("lists under a long decoded key", lambda: {"json://" + json.dumps("k" * 2000000): [[] for _ in range(LARGE)]},
     "restored dict of 1"),
    ("lists under many keys", lambda: nested(["k%d" % i + "k" * 20000 for i in range(100)], [[]] * LARGE),
     "restored dict of 1"),
    # many references to one scalar of a long payload
    ("references to a long payload", lambda: references_to_one_scalar(LONG_PAYLOAD, MANY), LONG_PAYLOAD_REFUSED),
    ("references to a long payload in sets of 16", lambda: references_to_one_scalar(LONG_PAYLOAD, 16),
     LONG_PAYLOAD_REFUSED),
    # base64 text skips what is no base64: eight bytes of a long text
    ("references to eight bytes of a long text in sets of 16",
     lambda: references_to_one_scalar("!" * 1200000 + "AAAAAAAAAAA=", 16), "restored list of 1"),
]


@pytest.mark.parametrize("case, state, answer", SLOW_STATES, ids=[case for case, _, _ in SLOW_STATES])
def test_states_load_or_are_refused_in_time_linear_in_their_size(tmp_path, case, state, answer):
    document = _document(accounts={"STOCK": state()})
    assert answer_in_time(STATE_CHILD, tmp_path, case, document) == "%s | %s" % (case, answer)


# The best CPU time of restoring each saved state of the file, through the
# portfolio or the core-object bundle; a refusal (ValueError) is timed too.
TIMING_CHILD = r"""if True:
    import datetime, json, sys, time
    from zenvora.model.portfolio import Portfolio
    from zenvora.utils.state_persist import CoreObjectsPersistProxy

    class Holder:
        def set_state(self, state):
            self.state = state

    def restore(through, text):
        if through == "portfolio":
            Portfolio(datetime.date(2017, 1, 3), 1.0, 100, {"STOCK": Holder()}, register_event=False).set_state(text)
        else:
            CoreObjectsPersistProxy(Holder()).set_state(text)

    for through, document in json.load(open(sys.argv[1])):
        text = json.dumps(document).encode("utf-8")
        best = float("inf")
        for _ in range(3):
            start = time.process_time()
            try:
                restore(through, text)
            except ValueError:
                pass
            best = min(best, time.process_time() - start)
        print(best)
"""

# Distinct integers of one hash, and integers of as many digits of distinct hashes
ONE_HASH = lambda n: [k * HASH_MODULUS for k in range(1, n + 1)]  # noqa: E731
DISTINCT_HASHES = lambda n: [k * (HASH_MODULUS + 1) for k in range(1, n + 1)]  # noqa: E731

# (case, the account's or scheduler's state made from its list of integers)
LIST_STATES = [
    ("a list", lambda numbers: numbers),
    ("a member's value", lambda numbers: _reduce("zenvora.const.SIDE", numbers)),
]


def list_timings(tmp_path, through, wrap):
    """{(case, size): the time of restoring the state of LIST_STATES over `size`
    integers of one hash / that of a list of `size` ordinary integers}, at two
    sizes; `wrap` makes the saved state of an account's or scheduler's state."""
    sizes = [2500, 10000]
    documents = []
    for n in sizes:
        documents += [wrap(DISTINCT_HASHES(n))] + [wrap(state(ONE_HASH(n))) for _, state in LIST_STATES]
    file = tmp_path / "timings.json"
    file.write_text(json.dumps([[through, document] for document in documents]))
    times = iter(float(t) for t in run_child(TIMING_CHILD, file, timeout=300).split())
    ratios = {}
    for n in sizes:
        ordinary = next(times)
        for case, _ in LIST_STATES:
            ratios[case, n] = next(times) / ordinary
    return ratios


def test_lists_of_one_hash_load_as_fast_as_ordinary_lists(tmp_path):
    # jsonpickle takes the set of every list it restores: 10,000 integers of one
    # hash took 1.1 s, 140 times as long as as many ordinary ones (as a member's
    # value too, which was then refused by a bare ValueError)
    ratios = list_timings(tmp_path, "portfolio", lambda state: _document(accounts={"STOCK": state}))
    assert all(ratio < 5 for ratio in ratios.values()), ratios


# Account states that the restore must make exactly as plain jsonpickle does
ZONE = datetime.timezone(datetime.timedelta(hours=8))
ORDINARY_STATES = [
    [k * HASH_MODULUS for k in range(1, 17)],
    sorted(jsonpickle.tags.RESERVED),  # a list of text that names every tag
    [sorted(jsonpickle.tags.RESERVED) + ["json://1"], {"py": ["py/tuple"]}],
    {"\ud800": ["\udfff", "a\ud800"], "a\udfffb": None},  # lone surrogates, in keys too
    {1: "a", (1, "\ud800"): 2, None: [], 2.5: {"x": (1,)}, "\ud800": {"\ud800": 3}},
    [datetime.datetime(2016, 2, 29, 9, 30, tzinfo=ZONE), datetime.datetime(2016, 3, 1, tzinfo=ZONE),
     datetime.time(9, 30, tzinfo=datetime.timezone.utc), datetime.timezone(datetime.timedelta(hours=-5), "EST"),
     datetime.timedelta(days=-1, seconds=5)],
    [SIDE.BUY, ORDER_STATUS.FILLED, SIDE.BUY, portfolio_module.DEFAULT_ACCOUNT_TYPE.STOCK],
    {"set": {1, 2, 3}, "tuple": (), "bytes": b"\x00\xff", "floats": [float("inf"), -0.0, 1e308, float("nan")]},
    [[[]], [[], [[]]], [[1, "a"]] * 3],
]


def test_ordinary_states_load_as_plain_jsonpickle_loads_them():
    for value in ORDINARY_STATES:
        text = make_portfolio({"STOCK": Account(state=value)}).get_state()
        expected = jsonpickle.decode(text, keys=True)["accounts"]["STOCK"]
        target = Account()
        make_portfolio({"STOCK": target}).set_state(text)
        assert repr(target.restored) == repr([expected])


def test_an_account_state_failure_propagates():
    class Unsaveable(Account):
        def get_state(self):
            raise IOError("cannot save")

    with pytest.raises(IOError, match="cannot save"):
        make_portfolio({"STOCK": Unsaveable()}).get_state()


# ---------------------------------------------------------------------------
# The combined positions view


@pytest.fixture
def held():
    stock = Account(held=["000024.XSHE", "000001.XSHE"])
    future = Account(held=["IF1701"])
    return {"STOCK": stock, "FUTURE": future}


def test_view_lists_every_account_sorted(held, merges):
    view = make_portfolio(held).positions
    expected = ["000001.XSHE", "000024.XSHE", "IF1701"]
    assert view.keys() == expected and type(view.keys()) is list
    assert len(view) == 3 and list(view) == expected
    assert repr(view) == str(view) == "['000001.XSHE', '000024.XSHE', 'IF1701']"
    assert [key in view for key in expected + ["000002.XSHE"]] == [True, True, True, False]
    assert list(view.items()) == [(key, "position:" + key) for key in expected]
    assert merges == [[list(held["STOCK"].positions.items()), list(held["FUTURE"].positions.items())]]
    assert bool(view)


def test_view_keeps_an_instrument_held_twice(held, merges):
    held["FUTURE"].positions["000001.XSHE"] = "future side"
    view = make_portfolio(held).positions
    assert view.keys() == ["000001.XSHE", "000001.XSHE", "000024.XSHE", "IF1701"]
    assert len(view) == 4 and list(view) == view.keys()
    assert list(view.items()) == [("000001.XSHE", "future side"), ("000024.XSHE", "position:000024.XSHE"),
                                  ("IF1701", "position:IF1701")]


def test_view_over_no_accounts(env, merges):
    view = make_portfolio().positions
    assert (view.keys(), len(view), list(view), list(view.items()), repr(view)) == ([], 0, [], [], "[]")
    assert merges == [[]]
    assert "000001.XSHE" not in view and not view
    assert view["000001.XSHE"] is None


def test_subscription_asks_the_account_of_the_instrument(env, held):
    view = make_portfolio(held).positions
    assert view["000001.XSHE"] == "position:000001.XSHE"
    assert view["IF1701"] == "position:IF1701"

    placeholder = view["600000.XSHG"]
    assert view["600000.XSHG"] is placeholder is held["STOCK"].positions.placeholders["600000.XSHG"]
    assert "600000.XSHG" not in view and len(view) == 3
    assert dict.__len__(view) == 0  # the view's own storage stays empty

    del held["FUTURE"]
    assert view["IF1701"] is None and "IF1701" not in view


def test_plain_dictionary_reads_see_the_empty_storage(env, held):
    view = make_portfolio(held).positions
    assert view.get("000001.XSHE") is None and view.get("000001.XSHE", 5) == 5
    assert list(view.values()) == []
    assert view["000001.XSHE"] == "position:000001.XSHE"


def test_subscription_without_environment_fails(held):
    with pytest.raises(RuntimeError):
        make_portfolio(held).positions["000001.XSHE"]


def test_view_is_built_once_and_follows_the_accounts(env, held, merges):
    portfolio = make_portfolio({"STOCK": held["STOCK"]})
    view = portfolio.positions
    assert portfolio.positions is view
    assert view["IF1701"] is None
    portfolio.accounts["FUTURE"] = held["FUTURE"]
    assert view.keys() == ["000001.XSHE", "000024.XSHE", "IF1701"] and len(view) == 3
    assert view["IF1701"] == "position:IF1701"


def test_iteration_takes_its_keys_at_its_first_step(held, merges):
    view = MixedPositions(held)
    keys = iter(view)
    items = view.items()
    held["STOCK"].positions["000002.XSHE"] = "late"  # before the first step: seen
    assert next(keys) == "000001.XSHE"
    assert next(items) == ("000001.XSHE", "position:000001.XSHE")
    held["STOCK"].positions["000003.XSHE"] = "later"  # after it: not seen
    assert list(keys) == ["000002.XSHE", "000024.XSHE", "IF1701"]
    assert [key for key, _ in items] == ["000002.XSHE", "000024.XSHE", "IF1701"]
    assert list(keys) == []


def test_view_failures_reach_the_caller(held, merges, monkeypatch):
    class NoPositions:
        pass

    held["OPTION"] = NoPositions()
    view = MixedPositions(held)
    for read in (view.keys, lambda: len(view), lambda: list(view), lambda: "x" in view, lambda: repr(view),
                 lambda: list(view.items())):
        with pytest.raises(AttributeError):
            read()

    def failing_merge(*views):
        raise ValueError("cannot merge")

    del held["OPTION"]
    monkeypatch.setattr(portfolio_module, "merge_dicts", failing_merge)
    items = view.items()
    with pytest.raises(ValueError, match="cannot merge"):
        next(items)
    assert list(items) == []  # a failed iteration is over


def test_mixed_keys_sort_by_the_interpreter(merges):
    view = MixedPositions({"A": Account(held=["b"]), "B": Account(held=[1])})
    with pytest.raises(TypeError):
        view.keys()


# ---------------------------------------------------------------------------
# With the real account and position bases


def test_portfolio_over_real_account_and_position_bases(env, merges):
    position_core = pytest.importorskip("zenvora.model.position_core")
    account_core = pytest.importorskip("zenvora.model.account_core")

    class StockPosition(position_core.PositionCore):
        def __init__(self, order_book_id):
            super().__init__(order_book_id)
            self.quantity = 0

        @property
        def market_value(self):
            return self.quantity * 10.0

    class StockAccount(account_core.AccountCore):
        def register_event(self):
            pass

        @property
        def total_value(self):
            return self.cash + self.market_value

        def get_state(self):
            return {"total_cash": self._total_cash}

        def set_state(self, state):
            self._total_cash = state["total_cash"]

    env.get_instrument = lambda order_book_id: None
    positions = position_core.Positions(StockPosition)
    positions.get_or_create("000001.XSHE").quantity = 3
    account = StockAccount(1000, positions, register_event=False)
    portfolio = make_portfolio({"STOCK": account}, units=1000)

    assert portfolio.total_value == 1030.0 and portfolio.market_value == 30.0 and portfolio.cash == 1000
    assert portfolio.positions.keys() == ["000001.XSHE"] and len(portfolio.positions) == 1
    placeholder = portfolio.positions["000002.XSHE"]
    assert isinstance(placeholder, StockPosition) and portfolio.positions["000002.XSHE"] is placeholder
    assert "000002.XSHE" not in portfolio.positions

    state = portfolio.get_state()
    account._total_cash = 0
    portfolio.set_state(state)
    assert account.cash == 1000
