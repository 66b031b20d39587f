"""Order placement and the display functions of the extended strategy API."""
import datetime as dt
import types

import pytest

import bundle_writer as bw
import zenvora.api.extra_api as extra
from zenvora.const import EXC_TYPE, EXECUTION_PHASE, SIDE
from zenvora.data.data_gateway import DataGateway
from zenvora.data.local_data_source import LocalDataSource
from zenvora.environment import Environment
from zenvora.model.order import LimitOrder, MarketOrder, Order
from zenvora.phase_context import PhaseContext
from zenvora.utils.exception import EXC_EXT_NAME, ZVInvalidArgument

TRADING_DT = dt.datetime(2013, 1, 9, 9, 5, 7)
CALENDAR_DT = dt.datetime(2013, 1, 8, 21, 0)


class Account(object):
    """Records each order call and answers with `answer`."""

    def __init__(self, answer=None):
        self.answer = answer
        self.calls = []

    def order(self, order_book_id, quantity, style, target=False):
        self.calls.append((order_book_id, quantity, style, target))
        return self.answer


class Portfolio(object):
    """Routes an order as the real portfolio does, by the environment's account type."""

    def __init__(self, **accounts):
        self.accounts = accounts

    def order(self, order_book_id, quantity, style, target=False):
        order_book_id_text = getattr(order_book_id, "order_book_id", order_book_id)
        account_type = Environment.get_instance().get_account_type(order_book_id_text)
        return self.accounts[account_type].order(order_book_id, quantity, style, target)


class SubOrder(Order):
    pass


@pytest.fixture(scope="module")
def gateway(bundle_path):
    return DataGateway(LocalDataSource(bundle_path))


@pytest.fixture(autouse=True)
def registry(empty_environment_registry):
    """Each test starts with an empty environment registry."""


@pytest.fixture
def env(gateway):
    config = types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d", strategy_file="strategy.py"),
                                   extra=types.SimpleNamespace(is_hold=False))
    environment = Environment(config)
    environment.set_data_gateway(gateway)
    environment.trading_dt, environment.calendar_dt = TRADING_DT, CALENDAR_DT
    environment.portfolio = Portfolio(STOCK=Account(), FUTURE=Account())
    PhaseContext.stack.stack[:] = [PhaseContext(EXECUTION_PHASE.ON_BAR)]
    return environment


def account(env, name="STOCK"):
    return env.portfolio.accounts[name]


def make_order(cls=Order):
    return cls.__from_create__(bw.STOCK, 100, SIDE.BUY, None, None)


def test_module_namespace():
    assert extra.__all__ == ["order", "order_to", "order", "order_to"]
    for name in ["symbol", "now_time_str", "export_as_api", "cal_style", "instruments", "decorate_api_exc"]:
        assert hasattr(extra, name) and name not in extra.__all__
    for fn in (extra.order, extra.order_to):
        assert "quantity" in fn.__doc__ and not isinstance(fn, types.FunctionType)
        assert fn.__wrapped__.__wrapped__.__name__ == fn.__name__      # classifier, rule, body


# ---------------------------------------------------------------------------
# Orders

def test_one_order_comes_back_in_a_list(env):
    for cls in (Order, SubOrder):
        placed = make_order(cls)
        account(env).answer = placed
        for fn in (extra.order, extra.order_to):
            assert fn(bw.STOCK, 100) == [placed]


@pytest.mark.parametrize("answer", [[], None, "whatever"])
def test_other_answers_come_back_unchanged(env, answer):
    account(env).answer = answer
    assert extra.order(bw.STOCK, 100) is answer
    assert extra.order_to(bw.STOCK, 100) is answer


def test_a_list_of_orders_is_the_accounts_own(env):
    orders = [make_order(), make_order()]
    account(env).answer = orders
    assert extra.order(bw.STOCK, 100) is orders


@pytest.mark.parametrize("fn, target", [(extra.order, False), (extra.order_to, True)])
def test_routing_style_and_target(env, gateway, fn, target):
    ins = gateway.instruments(bw.STOCK)
    limit = LimitOrder(9)
    fn(ins, 100)
    fn(bw.STOCK, -200, 10.5)
    fn(order_book_id=bw.STOCK, quantity=1, price=3, style=limit)
    fn(bw.FUTURE, 2)
    (i1, q1, s1, t1), (i2, q2, s2, t2), (i3, q3, s3, t3) = account(env).calls
    assert i1 is ins and isinstance(s1, MarketOrder)
    assert (q2, s2.limit_price) == (-200, 10.5) and isinstance(s2, LimitOrder)
    assert s3 is limit
    assert t1 is t2 is t3 is target
    assert account(env, "FUTURE").calls[0][:2] == (bw.FUTURE, 2)


def test_no_phase_guard_on_orders(env):
    PhaseContext.stack.stack[:] = []
    extra.order(bw.STOCK, 1)
    PhaseContext.stack.stack[:] = [PhaseContext(EXECUTION_PHASE.FINALIZED)]
    extra.order_to(bw.STOCK, 1)
    assert len(account(env).calls) == 2


@pytest.mark.parametrize("quantity", ["100", None, [100], float("inf"), -float("inf"), float("nan")])
def test_quantity_must_be_a_number(env, quantity):
    env.portfolio = None            # nothing past the rule may be touched
    with pytest.raises(ZVInvalidArgument) as info:
        extra.order(bw.STOCK, quantity, style="not a style")
    assert getattr(info.value, EXC_EXT_NAME, EXC_TYPE.NOTSET) == EXC_TYPE.NOTSET


@pytest.mark.parametrize("call, error, marked", [
    (lambda: extra.order(bw.STOCK), TypeError, EXC_TYPE.USER_EXC),
    (lambda: extra.order_to(bw.STOCK, 1, 2, None, 5), TypeError, EXC_TYPE.USER_EXC),
    (lambda: extra.order(bw.STOCK, 1, sytle=None), TypeError, EXC_TYPE.USER_EXC),
    (lambda: extra.order(bw.STOCK, 1, style="market"), RuntimeError, EXC_TYPE.SYSTEM_EXC),
])
def test_failures_are_classified(env, call, error, marked):
    with pytest.raises(error) as info:
        call()
    assert getattr(info.value, EXC_EXT_NAME) == marked
    assert account(env).calls == []


def test_missing_portfolio_and_account(env):
    env.portfolio = Portfolio(FUTURE=Account())
    with pytest.raises(KeyError):
        extra.order(bw.STOCK, 1)
    env.portfolio = None
    with pytest.raises(AttributeError):
        extra.order_to(bw.STOCK, 1)


def test_export_as_api_appends_here_and_binds_nothing():
    saved = list(extra.__all__)
    try:
        def extra_fn():
            pass
        result = extra.export_as_api(extra_fn)
        assert result.__wrapped__ is extra_fn and extra.__all__ == saved + ["extra_fn"]
        assert not hasattr(extra, "extra_fn")
        assert extra.export_as_api(len) is len
    finally:
        extra.__all__[:] = saved


# ---------------------------------------------------------------------------
# Display

@pytest.mark.parametrize("argument, split, text", [
    (bw.STOCK, ", ", "000001.XSHE[Stock A]"),
    ("Stock B", ", ", "Stock B[Stock B]"),
    ([], ";", ""),
    ([bw.STOCK], ";", "000001.XSHE[Stock A]"),
    ((bw.STOCK, bw.INDEX), ", ", "000001.XSHE[Stock A], 000001.XSHG[Composite Index]"),
    (iter([bw.ETF, bw.FUTURE]), " | ", "510050.XSHG[ETF 50] | IF1301[IF 1301]"),
    ([bw.ETF, [bw.STOCK, bw.FUTURE]], ";", "510050.XSHG[ETF 50];000001.XSHE[Stock A], IF1301[IF 1301]"),
])
def test_symbol(env, argument, split, text):
    assert extra.symbol(argument, split) == text


def test_symbol_failures(env, gateway):
    with pytest.raises(AttributeError):
        extra.symbol("NO.SUCH")
    with pytest.raises(TypeError):
        extra.symbol(gateway.instruments(bw.STOCK))
    with pytest.raises(AttributeError):
        extra.symbol([bw.STOCK], split=1)
    PhaseContext.stack.stack[:] = [PhaseContext(EXECUTION_PHASE.FINALIZED)]
    with pytest.raises(RuntimeError, match="You cannot call instruments"):
        extra.symbol(bw.STOCK)


def test_now_time_str(env):
    assert extra.now_time_str() == "09:05:07"
    assert extra.now_time_str("%Y-%m-%d") == "2013-01-09"
    env.trading_dt = None
    with pytest.raises(AttributeError):
        extra.now_time_str()
    Environment._env = None
    with pytest.raises(RuntimeError, match="Environment has not been created"):
        extra.now_time_str()
