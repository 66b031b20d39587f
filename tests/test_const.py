"""Enumerations and constants of zenvora.const."""
import enum
import re

import pytest

from zenvora import const
from zenvora.const import (
    COMMISSION_TYPE, CURRENCY, DAYS_CNT, DEFAULT_ACCOUNT_TYPE, EXECUTION_PHASE, EXIT_CODE, HEDGE_TYPE,
    INSTRUMENT_TYPE, MARGIN_TYPE, NIGHT_TRADING_NS, ORDER_STATUS, SIDE, UNDERLYING_SYMBOL_PATTERN, CustomEnum,
)

ENUMS = {
    "EXECUTION_PHASE": "GLOBAL ON_INIT BEFORE_TRADING OPEN_AUCTION ON_BAR ON_TICK AFTER_TRADING FINALIZED SCHEDULED",
    "RUN_TYPE": "BACKTEST PAPER_TRADING LIVE_TRADING",
    "DEFAULT_ACCOUNT_TYPE": "TOTAL BENCHMARK STOCK FUTURE OPTION",
    "BAR_STATUS": "LIMIT_UP LIMIT_DOWN NORMAL ERROR",
    "MATCHING_TYPE": "CURRENT_BAR_CLOSE NEXT_BAR_OPEN NEXT_TICK_LAST NEXT_TICK_BEST_OWN NEXT_TICK_BEST_COUNTERPARTY",
    "ORDER_TYPE": "MARKET LIMIT",
    "ORDER_STATUS": "PENDING_NEW ACTIVE FILLED REJECTED PENDING_CANCEL CANCELLED",
    "SIDE": "BUY SELL",
    "POSITION_EFFECT": "OPEN CLOSE CLOSE_TODAY",
    "EXC_TYPE": "USER_EXC SYSTEM_EXC NOTSET",
    "INSTRUMENT_TYPE": "CS FUTURE OPTION ETF LOF INDX FENJI_MU FENJI_A FENJI_B PUBLIC_FUND",
    "PERSIST_MODE": "ON_CRASH REAL_TIME ON_NORMAL_EXIT",
    "MARGIN_TYPE": "BY_MONEY BY_VOLUME",
    "COMMISSION_TYPE": "BY_MONEY BY_VOLUME",
    "EXIT_CODE": "EXIT_SUCCESS EXIT_USER_ERROR EXIT_INTERNAL_ERROR",
    "HEDGE_TYPE": "HEDGE SPECULATION ARBITRAGE",
    "CURRENCY": "CNY USD EUR HKD GBP JPY KRW CAD AUD CHF SGD MYR IDR NZD VND THB PHP",
}

# Values that are not the member's own name.
NON_NAME_VALUES = {
    "DEFAULT_ACCOUNT_TYPE": [0, 1, 2, 3, 4],
    "INSTRUMENT_TYPE": ["CS", "FUTURE", "OPTION", "ETF", "LOF", "INDX", "FENJI_MU", "FENJI_A", "FENJI_B",
                        "PublicFund"],
    "HEDGE_TYPE": ["hedge", "speculation", "arbitrage"],
    "EXECUTION_PHASE": ["[全局]", "[程序初始化]", "[日内交易前]", "[集合竞价]", "[盘中 handle_bar 函数]",
                        "[盘中 handle_tick 函数]", "[日内交易后]", "[程序结束]", "[scheduler函数内]"],
}


def test_module_binds_its_names_in_order():
    names = [n for n in vars(const) if not n.startswith("__")]
    expected = ["Enum", "CustomEnum", *list(ENUMS)[:16], "DAYS_CNT", "CURRENCY",
                "UNDERLYING_SYMBOL_PATTERN", "NIGHT_TRADING_NS"]
    assert names == expected
    assert const.Enum is enum.Enum


@pytest.mark.parametrize("name", list(ENUMS))
def test_enumeration_members_values_and_class(name):
    cls = getattr(const, name)
    members = ENUMS[name].split()
    assert cls.__bases__ == (CustomEnum,)
    assert (cls.__module__, cls.__qualname__) == ("zenvora.const", name)
    assert [m.name for m in cls] == members == list(cls.__members__)
    assert [m.value for m in cls] == NON_NAME_VALUES.get(name, members)
    assert len(cls) == len(members)
    for m in cls:
        assert isinstance(m, CustomEnum)
        assert cls(m.value) is m
        assert getattr(cls, m.name) is m
        assert repr(m) == str(m) == "{}".format(m) == f"{name}.{m.name}"
        assert m != m.value


def test_custom_enum_adds_only_repr():
    assert CustomEnum.__bases__ == (enum.Enum,)
    assert len(CustomEnum) == 0
    assert "__repr__" in vars(CustomEnum) and "__str__" not in vars(CustomEnum)


@pytest.mark.parametrize("a, b, equal", [
    (SIDE.BUY, "BUY", False),
    (DEFAULT_ACCOUNT_TYPE.STOCK, 2, False),
    (MARGIN_TYPE.BY_MONEY, COMMISSION_TYPE.BY_MONEY, False),
    (SIDE.BUY, SIDE["BUY"], True),
])
def test_members_equal_only_themselves(a, b, equal):
    assert (a == b) is equal


@pytest.mark.parametrize("lookup, error", [
    (lambda: INSTRUMENT_TYPE("PUBLIC_FUND"), ValueError),
    (lambda: ORDER_STATUS.__members__["filled"], KeyError),
    (lambda: SIDE.HOLD, AttributeError),
    (lambda: EXIT_CODE(0), ValueError),
])
def test_bad_lookups_raise(lookup, error):
    with pytest.raises(error):
        lookup()


def test_documented_values():
    assert DEFAULT_ACCOUNT_TYPE.STOCK.name == "STOCK" and DEFAULT_ACCOUNT_TYPE.STOCK.value == 2
    assert INSTRUMENT_TYPE("PublicFund") is INSTRUMENT_TYPE.PUBLIC_FUND
    assert INSTRUMENT_TYPE.__members__["PUBLIC_FUND"] is INSTRUMENT_TYPE.PUBLIC_FUND
    assert ORDER_STATUS.__members__["FILLED"] is ORDER_STATUS.FILLED
    assert HEDGE_TYPE.SPECULATION.value == "speculation"
    assert EXIT_CODE.EXIT_SUCCESS.value == "EXIT_SUCCESS"
    phases = list(EXECUTION_PHASE)
    assert phases[0] is EXECUTION_PHASE.GLOBAL and phases[7] is EXECUTION_PHASE.FINALIZED
    assert phases[-1] is EXECUTION_PHASE.SCHEDULED
    assert all(c.name == c.value for c in CURRENCY)
    assert "账户类型" in DEFAULT_ACCOUNT_TYPE.__doc__


def test_days_cnt_is_a_plain_class():
    assert DAYS_CNT.__bases__ == (object,) and not isinstance(DAYS_CNT, enum.EnumMeta)
    assert (DAYS_CNT.DAYS_A_YEAR, DAYS_CNT.TRADING_DAYS_A_YEAR) == (365, 252)
    assert [k for k in vars(DAYS_CNT) if not k.startswith("_")] == ["DAYS_A_YEAR", "TRADING_DAYS_A_YEAR"]


@pytest.mark.parametrize("symbol, underlying", [
    ("IF1706", "IF"), ("rb1901", "rb"), ("IF", None), ("1706", None),
])
def test_underlying_symbol_pattern(symbol, underlying):
    assert isinstance(UNDERLYING_SYMBOL_PATTERN, str) and len(UNDERLYING_SYMBOL_PATTERN) == 14
    match = re.match(UNDERLYING_SYMBOL_PATTERN, symbol)
    assert (match.group(1) if match else None) == underlying


def test_night_trading_underlyings():
    assert isinstance(NIGHT_TRADING_NS, list) and len(NIGHT_TRADING_NS) == 29
    assert NIGHT_TRADING_NS[0] == "CU" and NIGHT_TRADING_NS[-1] == "TA"
    assert {"Y", "M", "A", "B", "P", "J", "I"} <= set(NIGHT_TRADING_NS)
    assert len(set(NIGHT_TRADING_NS)) == 29
