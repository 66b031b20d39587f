"""The account base AccountCore and the contract that account plug-ins fill."""
import inspect

import pytest

import zenvora.model.account_core as account_core
from zenvora.interface import AbstractAccount
from zenvora.model.account_core import AccountCore
from zenvora.model.position_core import Positions
from zenvora.utils.repr import property_repr

RETIRED = ["portfolio_value", "starting_cash", "daily_returns", "total_returns", "pnl"]
RETIRED_DOC = "\n        [已弃用] 请使用 total_value\n        "


class Holding:
    """A position stand-in: only its market value is read by the account."""

    def __init__(self, order_book_id, market_value=0):
        self.order_book_id = order_book_id
        self.market_value = market_value


class StockAccount(AccountCore):
    """A minimal plug-in account that records its event registration."""

    def __init__(self, total_cash, positions, *args, **kwargs):
        self.registered = []
        super().__init__(total_cash, positions, *args, **kwargs)
        self.after_base = True

    def register_event(self):
        self.registered.append((self._total_cash, self._frozen_cash, hasattr(self, "after_base")))
        return "ignored"

    def fast_forward(self, orders, trades=None):
        if orders is not None:
            self._frozen_cash = sum(o["frozen"] for o in orders)
        for order_book_id, value in trades or []:
            self._positions.get_or_create(order_book_id).market_value += value

    @property
    def type(self):
        return "STOCK"

    @property
    def total_value(self):
        return self.cash + self._frozen_cash + self.market_value

    def get_state(self):
        return {"total_cash": self._total_cash}

    def set_state(self, state):
        self._total_cash = state["total_cash"]


class Log:
    def __init__(self):
        self.messages = []

    def warn(self, message):
        self.messages.append(message)


@pytest.fixture
def log(monkeypatch):
    recorder = Log()
    monkeypatch.setattr(account_core, "user_system_log", recorder)
    return recorder


@pytest.fixture
def positions():
    return Positions(Holding)


# --------------------------------------------------------------------------
# Module and class layout


def test_module_binds_its_imports_and_one_class():
    names = [n for n in vars(account_core) if not n.startswith("__")]
    assert names == ["six", "AbstractAccount", "property_repr", "_", "user_system_log", "AccountCore"]
    assert AccountCore.__bases__ == (AbstractAccount,)
    assert type(AccountCore) is type(AbstractAccount)


def test_class_layout_in_definition_order():
    own = [n for n in vars(AccountCore) if n not in ("__module__", "__qualname__", "__doc__", "__dict__",
                                                    "__weakref__", "__abstractmethods__", "_abc_impl")]
    assert own == [
        "__abandon_properties__", "AGGRESSIVE_UPDATE_LAST_PRICE", "__repr__", "__init__", "register_event",
        "fast_forward", "type", "total_value", "get_state", "set_state", "positions", "frozen_cash", "cash",
        "market_value", "transaction_cost",
    ] + RETIRED
    assert AccountCore.__abandon_properties__ == RETIRED
    assert AccountCore.AGGRESSIVE_UPDATE_LAST_PRICE is False
    assert AccountCore.__repr__ is property_repr


@pytest.mark.parametrize(
    "member, doc",
    [
        ("register_event", "\n        注册事件\n        "),
        ("type", "\n        [enum] 账户类型\n        "),
        ("total_value", "\n        [float]总权益\n        "),
        ("positions", "\n        [dict] 持仓\n        "),
        ("frozen_cash", "\n        [float] 冻结资金\n        "),
        ("cash", "\n        [float] 可用资金\n        "),
        ("market_value", "\n        [float] 市值\n        "),
        ("transaction_cost", "\n        [float] 总费用\n        "),
        ("get_state", None),
        ("set_state", None),
    ]
    + [(name, RETIRED_DOC) for name in RETIRED],
)
def test_documentation_strings(member, doc):
    assert vars(AccountCore)[member].__doc__ == doc


def test_fast_forward_documentation_has_three_lines():
    assert AccountCore.fast_forward.__doc__.split("\n        ") == [
        "",
        "同步账户信息至最新状态",
        ":param orders: 订单列表，主要用来计算frozen_cash，如果为None则不计算frozen_cash",
        ":param trades: 交易列表，基于Trades 将当前Positions ==> 最新Positions",
        "",
    ]


def test_signatures_and_defaults():
    init = inspect.signature(AccountCore.__init__)
    assert list(init.parameters) == ["self", "total_cash", "positions", "backward_trade_set", "register_event"]
    assert AccountCore.__init__.__defaults__ == (None, True)
    assert init.parameters["register_event"].default is True
    (trades,) = AccountCore.fast_forward.__defaults__
    assert trades == [] and inspect.signature(AccountCore.fast_forward).parameters["trades"].default is trades


# --------------------------------------------------------------------------
# Construction and event registration


def test_base_without_register_event_refuses_the_default_flag(positions):
    with pytest.raises(NotImplementedError) as info:
        AccountCore(500, positions)
    assert info.value.args == ()


def test_base_with_register_event_false_computes_its_figures(positions):
    account = AccountCore(total_cash=500, positions=positions, register_event=False)
    assert account.positions is positions
    assert account.cash == 500
    for name in ("frozen_cash", "transaction_cost", "market_value"):
        value = getattr(account, name)
        assert value == 0 and type(value) is int
    assert list(vars(account)) == [
        "_positions", "_frozen_cash", "_total_cash", "_backward_trade_set", "_transaction_cost",
    ]


@pytest.mark.parametrize(
    "flag, calls",
    [((), 1), ((True,), 1), ((False,), 0), ((0,), 0), (("",), 0), (("yes",), 1), (([1],), 1)],
)
def test_register_event_runs_inside_the_base_constructor(positions, flag, calls):
    account = StockAccount(500, positions, set(), *flag)
    # Runs once the base fields are set and before the subclass continues.
    assert account.registered == [(500, 0, False)] * calls
    assert account.after_base


def test_register_event_flag_by_keyword(positions):
    assert StockAccount(1, positions, register_event=False).registered == []


def test_register_event_truth_test_errors_pass(positions):
    class Undecided:
        def __bool__(self):
            raise ValueError("no truth")

    with pytest.raises(ValueError, match="no truth"):
        StockAccount(1, positions, None, Undecided())


def test_total_cash_is_kept_unconverted(positions):
    marker = object()
    account = StockAccount(marker, positions, register_event=False)
    assert account._total_cash is marker
    with pytest.raises(TypeError):
        account.cash


# --------------------------------------------------------------------------
# The backward trade set


def test_accounts_without_a_set_each_get_their_own(positions):
    first = StockAccount(1, positions)
    second = StockAccount(1, positions)
    first._backward_trade_set.add("trade-1")
    assert first._backward_trade_set == {"trade-1"}
    assert second._backward_trade_set == set()
    assert StockAccount(1, positions)._backward_trade_set == set()
    assert StockAccount(1, positions, None)._backward_trade_set == set()


def test_a_given_set_is_stored_as_is(positions):
    own = {"trade-9"}
    account = StockAccount(1, positions, backward_trade_set=own)
    assert account._backward_trade_set is own


# --------------------------------------------------------------------------
# Figures


@pytest.mark.parametrize(
    "total, frozen, cash",
    [(500, 200, 300), (500, 0, 500), (500.0, 200, 300.0), (100, 250, -150), (10 ** 30, 1, 10 ** 30 - 1)],
)
def test_cash_is_total_minus_frozen(positions, total, frozen, cash):
    account = StockAccount(total, positions)
    account._frozen_cash = frozen
    assert account.cash == cash and type(account.cash) is type(cash)
    assert account.frozen_cash == frozen


def test_market_value_sums_stored_positions_only(positions):
    account = StockAccount(0, positions)
    positions["A"] = Holding("A", 1.5)
    positions["B"] = Holding("B", 2.5)
    assert positions["C"].market_value == 0  # a placeholder, not stored
    assert account.market_value == 4.0
    positions["C"] = Holding("C", 10)
    assert account.market_value == 14.0


def test_market_value_is_the_interpreters_sum(positions):
    account = StockAccount(0, positions)
    values = [0.1] * 10
    for i, value in enumerate(values):
        positions[i] = Holding(i, value)
    assert account.market_value == sum(values)
    positions.clear()
    positions["A"] = Holding("A", 3)
    positions["B"] = Holding("B", 4)
    assert account.market_value == 7 and type(account.market_value) is int


def test_market_value_passes_a_position_error(positions):
    class Broken:
        @property
        def market_value(self):
            raise ZeroDivisionError("bad price")

    positions["A"] = Holding("A", 1)
    positions["B"] = Broken()
    with pytest.raises(ZeroDivisionError, match="bad price"):
        StockAccount(0, positions).market_value


def test_figures_follow_the_fields_the_subclass_keeps(positions):
    account = StockAccount(1000, positions)
    account.fast_forward([{"frozen": 300}], [("A", 200.0)])
    account._transaction_cost = 5.5
    assert (account.cash, account.frozen_cash, account.market_value, account.transaction_cost) == (700, 300, 200.0, 5.5)
    assert account.total_value == 1200.0


@pytest.mark.parametrize("name", ["positions", "frozen_cash", "cash", "market_value", "transaction_cost", "pnl"])
def test_properties_have_no_setter(positions, name):
    account = StockAccount(1, positions)
    with pytest.raises(AttributeError):
        setattr(account, name, 0)


def test_aggressive_update_flag_can_be_set_by_a_subclass(positions):
    class Eager(StockAccount):
        AGGRESSIVE_UPDATE_LAST_PRICE = True

    assert Eager.AGGRESSIVE_UPDATE_LAST_PRICE is True
    assert AccountCore.AGGRESSIVE_UPDATE_LAST_PRICE is False


# --------------------------------------------------------------------------
# Abstract members


@pytest.mark.parametrize(
    "member, args",
    [
        ("register_event", ()),
        ("fast_forward", ([],)),
        ("fast_forward", (None, [])),
        ("get_state", ()),
        ("set_state", ({},)),
        ("type", None),
        ("total_value", None),
    ],
)
def test_abstract_members_raise_bare_not_implemented(positions, member, args):
    account = AccountCore(0, positions, register_event=False)
    with pytest.raises(NotImplementedError) as info:
        if args is None:
            getattr(account, member)
        else:
            getattr(account, member)(*args)
    assert info.value.args == ()


def test_abstract_methods_check_their_arguments_first(positions):
    account = AccountCore(0, positions, register_event=False)
    with pytest.raises(TypeError):
        account.fast_forward()
    with pytest.raises(TypeError):
        account.set_state()


# --------------------------------------------------------------------------
# Retired properties


@pytest.mark.parametrize("name", RETIRED[1:])
def test_retired_properties_warn_on_every_read_and_answer_zero(positions, log, name):
    account = StockAccount(50, positions)
    assert getattr(account, name) == 0
    value = getattr(account, name)
    assert value == 0 and type(value) is int
    expected = "[abandon] account.{} is no longer used.".format(name)
    assert log.messages == [expected, expected]


def test_portfolio_value_warns_then_answers_total_value(positions, log):
    account = StockAccount(50.0, positions)
    assert account.portfolio_value == 50.0
    assert log.messages == ["[abandon] account.portfolio_value is no longer used."]


def test_portfolio_value_without_total_value_warns_then_fails(positions, log):
    account = AccountCore(50, positions, register_event=False)
    with pytest.raises(NotImplementedError):
        account.portfolio_value
    assert log.messages == ["[abandon] account.portfolio_value is no longer used."]


def test_retired_message_passes_through_translation(positions, log, monkeypatch):
    asked = []

    def translate(template):
        asked.append(template)
        return "【已废弃】{}"

    monkeypatch.setattr(account_core, "_", translate)
    assert StockAccount(1, positions).pnl == 0
    assert asked == ["[abandon] {} is no longer used."]
    assert log.messages == ["【已废弃】account.pnl"]


def test_retired_property_fails_when_the_logger_does(positions, monkeypatch):
    monkeypatch.setattr(account_core, "user_system_log", object())
    with pytest.raises(AttributeError):
        StockAccount(1, positions).pnl


# --------------------------------------------------------------------------
# Text form


def test_repr_lists_subclass_then_base_properties_without_retired_ones(positions, log):
    class Shown(StockAccount):
        @property
        def leverage(self):
            return 1

    positions["000001.XSHE"] = Holding("000001.XSHE", 12)
    positions["600000.XSHG"] = Holding("600000.XSHG", 8)
    positions["300001.XSHE"].market_value  # placeholder only
    account = Shown(100, positions)
    assert repr(account) == (
        "Shown({'leverage': 1, 'type': 'STOCK', 'total_value': 120, "
        "'positions': ['000001.XSHE', '600000.XSHG'], 'frozen_cash': 0, 'cash': 100, "
        "'market_value': 20, 'transaction_cost': 0})"
    )
    assert log.messages == []


def test_repr_of_an_account_without_type_fails(positions):
    with pytest.raises(NotImplementedError):
        repr(AccountCore(0, positions, register_event=False))

