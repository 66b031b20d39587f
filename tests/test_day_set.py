import datetime as dt

import numpy as np
import pandas as pd
import pytest

import bundle_writer as bw
from zenvora.data.day_set import DaySet
from zenvora.utils.compat import clear_all_cached_functions


@pytest.fixture(scope="module")
def suspended(bundle_path):
    return DaySet(bundle_path + "/suspended_days.bcolz")


@pytest.mark.parametrize("day, found", [
    (bw.SUSPENDED_DAY, True),
    (bw.SUSPENDED_DAY * 1000000, True),                 # a YYYYMMDDHHMMSS stamp
    (bw.SUSPENDED_DAY * 1000000 + 150000, True),
    (np.uint64(bw.SUSPENDED_DAY * 1000000), True),
    (np.int64(bw.SUSPENDED_DAY), True),
    (dt.date(2013, 1, 9), True),
    (dt.datetime(2013, 1, 9, 14, 30), True),
    (pd.Timestamp("2013-01-09 10:00"), True),
    (20130110, False),
    (dt.date(2013, 1, 10), False),
    (True, False),                                       # counts as the integer 1
    (10 ** 30, False),                                   # huge integers are cut, not overflowed
])
def test_contains_normalises_each_day(suspended, day, found):
    assert suspended.contains(bw.STOCK, [day]) == [found]


def test_contains_keeps_the_order_of_the_days(suspended):
    days = [20130108, bw.SUSPENDED_DAY, 20130110, bw.SUSPENDED_DAY]
    assert suspended.contains(bw.STOCK, days) == [False, True, False, True]
    assert suspended.contains(bw.STOCK, iter(days)) == [False, True, False, True]


def test_unknown_id_is_all_false_without_looking_at_the_days(suspended):
    assert suspended.contains(bw.STOCK_B, ["not", None, object()]) == [False, False, False]
    assert suspended.get_days(bw.STOCK_B) == []
    with pytest.raises(TypeError):
        suspended.contains(bw.STOCK_B, (x for x in [1]))


def test_index_look_up_errors(suspended):
    with pytest.raises(TypeError, match="unhashable"):
        suspended.contains(["not", "hashable"], [bw.SUSPENDED_DAY])

    class Defaulting(dict):
        def __missing__(self, key):
            return self[bw.STOCK]

    other = DaySet.__new__(DaySet)
    other._index = Defaulting(suspended._index)
    other._dates = suspended._dates
    assert other.contains("999999.XSHE", [bw.SUSPENDED_DAY, 20130110]) == [True, False]


def test_unknown_id_with_an_absurd_length_fails_at_once(suspended):
    class Huge(list):
        def __len__(self):
            return 1 << 60

    with pytest.raises(MemoryError):
        suspended.contains(bw.STOCK_B, Huge())


@pytest.mark.parametrize("day", [np.int32(bw.SUSPENDED_DAY), float(bw.SUSPENDED_DAY), "20130109"])
def test_other_day_values_fail_for_a_known_id(suspended, day):
    with pytest.raises(AttributeError):
        suspended.contains(bw.STOCK, [day])


def test_hundred_million_is_not_cut(tmp_path):
    days = DaySet(bw.write_day_set(str(tmp_path / "d.bcolz"), {"X": [100000000]}))
    assert days.contains("X", [100000000, 100000001 * 1000000]) == [True, False]


def test_get_days_is_one_memoised_set(suspended):
    first = suspended.get_days(bw.STOCK)
    assert first == {bw.SUSPENDED_DAY} and all(type(x) is int for x in first)
    assert suspended.get_days(bw.STOCK) is first
    assert suspended.get_days(bw.EMPTY_RANGE_ID) == set()
    clear_all_cached_functions()
    again = suspended.get_days(bw.STOCK)
    assert again == first and again is not first


def test_fund_day_sets(bundle_path):
    subscribe = DaySet(bundle_path + "/non_subscribable_days.bcolz")
    redeem = DaySet(bundle_path + "/non_redeemable_days.bcolz")
    days = bw.TRADING_DATES
    assert [d for d, f in zip(days, subscribe.contains(bw.PUBLIC_FUND, days)) if f] == bw.NON_SUBSCRIBABLE_DAYS
    assert [d for d, f in zip(days, redeem.contains(bw.PUBLIC_FUND, days)) if f] == bw.NON_REDEEMABLE_DAYS


def test_bad_arrays_name_the_file(tmp_path):
    with pytest.raises(FileNotFoundError, match="gone.bcolz"):
        DaySet(str(tmp_path / "gone.bcolz"))
    with pytest.raises(KeyError, match="bare.bcolz.*line_map"):
        DaySet(bw.write_array(str(tmp_path / "bare.bcolz"), np.array([20130104], dtype=np.uint32)))
