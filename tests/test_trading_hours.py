from datetime import time

import pytest

from zenvora.utils import trading_hours
from zenvora.utils.time_convert import TimeRange
from zenvora.utils.trading_hours import STOCK_TRADING_PERIOD, TRADING_PERIOD_DICT


def sessions(text):
    """'09:01-10:15, 10:31-11:30' -> [TimeRange(time(9, 1), time(10, 15)), ...]"""
    out = []
    for part in text.split(", "):
        start, end = (time(*map(int, hm.split(":"))) for hm in part.split("-"))
        out.append(TimeRange(start=start, end=end))
    return out


DAY = "09:01-10:15, 10:31-11:30, 13:31-15:00"
TEMPLATES = [
    ("time_period1", DAY,
     "WR FU CS C L V PP BB FB JD WH PM RI SF SM RS JR LR AP"),
    ("time_period2", "21:01-23:30, " + DAY, "Y M A B P J JM I CF SR OI TA MA ZC FG RM"),
    ("time_period3", "21:01-23:59, 00:00-01:00, " + DAY, "CU AL ZN PB SN NI"),
    ("time_period4", "21:01-23:00, " + DAY, "RB HC BU RU"),
    ("time_period5", "21:01-23:59, 00:00-02:30, " + DAY, "AU AG SC"),
    ("time_period6", "09:31-11:30, 13:01-15:00", "IF IH IC"),
    ("time_period7", "09:16-11:30, 13:01-15:15", "T TF"),
]


def test_module_names_in_binding_order():
    names = [n for n in vars(trading_hours) if not n.startswith("__")]
    assert names == ["time", "TimeRange", "TRADING_PERIOD_DICT", "STOCK_TRADING_PERIOD"] + [
        "time_period%d" % i for i in range(1, 8)
    ]
    assert trading_hours.time is time
    assert trading_hours.TimeRange is TimeRange


def test_keys_in_insertion_order():
    expected = [s for _, _, symbols in TEMPLATES for s in symbols.split()]
    assert list(TRADING_PERIOD_DICT) == expected
    assert len(TRADING_PERIOD_DICT) == 53


@pytest.mark.parametrize("name, text, symbols", TEMPLATES)
def test_templates_and_sharing(name, text, symbols):
    template = getattr(trading_hours, name)
    assert type(template) is list
    assert template == sessions(text)
    for symbol in symbols.split():
        assert TRADING_PERIOD_DICT[symbol] is template, symbol


def test_stock_sessions_equal_but_not_shared():
    assert STOCK_TRADING_PERIOD == sessions("09:31-11:30, 13:01-15:00")
    assert STOCK_TRADING_PERIOD == trading_hours.time_period6
    assert STOCK_TRADING_PERIOD is not trading_hours.time_period6
    assert all(a is not b for a, b in zip(STOCK_TRADING_PERIOD, trading_hours.time_period6))


def test_every_session_object_is_its_own():
    lists = [STOCK_TRADING_PERIOD] + [getattr(trading_hours, name) for name, _, _ in TEMPLATES]
    ranges = [r for lst in lists for r in lst]
    assert len(ranges) == 27
    assert len({id(r) for r in ranges}) == 27


def test_session_values():
    for lst in [STOCK_TRADING_PERIOD] + list(TRADING_PERIOD_DICT.values()):
        for r in lst:
            assert type(r) is TimeRange
            assert r.start < r.end
            for t in r:
                assert type(t) is time and t.second == 0 and t.microsecond == 0 and t.tzinfo is None


@pytest.mark.parametrize(
    "symbol, index, expected",
    [("CU", 1, "00:00-01:00"), ("AU", 1, "00:00-02:30"), ("AU", -1, "13:31-15:00"), ("RB", 0, "21:01-23:00"),
     ("T", 0, "09:16-11:30"), ("IF", 1, "13:01-15:00")],
)
def test_spot_sessions(symbol, index, expected):
    assert TRADING_PERIOD_DICT[symbol][index] == sessions(expected)[0]


@pytest.mark.parametrize("symbol", ["CY", "ER", "cu", "CU1801", ""])
def test_unknown_symbol_raises_key_error(symbol):
    with pytest.raises(KeyError):
        TRADING_PERIOD_DICT[symbol]
