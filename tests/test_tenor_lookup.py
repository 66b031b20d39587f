import datetime as dt

import pandas as pd
import pytest

from zenvora.data import tenor_lookup
from zenvora.data.tenor_lookup import YIELD_CURVE_DURATION, YIELD_CURVE_TENORS, get_tenor_for

EXPECTED_TENORS = [
    (0, "0S"), (30, "1M"), (60, "2M"), (90, "3M"), (180, "6M"), (270, "9M"), (365, "1Y"), (730, "2Y"),
    (1095, "3Y"), (1460, "4Y"), (1825, "5Y"), (2190, "6Y"), (2555, "7Y"), (2920, "8Y"), (3285, "9Y"),
    (3650, "10Y"), (5475, "15Y"), (7300, "20Y"), (10950, "30Y"), (14600, "40Y"), (18250, "50Y"),
]

START = dt.date(2001, 3, 1)


def test_tables():
    assert list(YIELD_CURVE_TENORS.items()) == EXPECTED_TENORS
    assert all(type(k) is int and type(v) is str for k, v in YIELD_CURVE_TENORS.items())
    assert YIELD_CURVE_DURATION == sorted(YIELD_CURVE_TENORS)
    assert type(YIELD_CURVE_DURATION) is list


@pytest.mark.parametrize(
    "days, label",
    [
        (29, "0S"), (30, "1M"), (59, "1M"), (89, "2M"), (90, "3M"), (179, "3M"), (364, "9M"), (365, "1Y"),
        (729, "1Y"), (3650, "10Y"), (5474, "10Y"), (5475, "15Y"), (18249, "40Y"), (18250, "50Y"),
        (40000, "50Y"), (0, "0S"), (-1, "0S"), (-40000, "0S"),
    ],
)
def test_span_in_days_picks_longest_term_reached(days, label):
    assert get_tenor_for(START, START + dt.timedelta(days)) == label


@pytest.mark.parametrize(
    "start, end, label",
    [
        # 29 whole days and 19 hours: part days do not count
        (dt.datetime(2001, 3, 1, 15), dt.datetime(2001, 3, 31, 10), "0S"),
        (dt.datetime(2001, 3, 1, 15), dt.datetime(2001, 3, 31, 15), "1M"),
        (pd.Timestamp("2001-03-01"), pd.Timestamp("2002-03-01"), "1Y"),
        (pd.Timestamp("2001-03-01 09:30"), pd.Timestamp("2001-05-30 09:29"), "2M"),
        (dt.date(2001, 3, 1), dt.date(2001, 6, 1), "3M"),
        (dt.date.min, dt.date.max, "50Y"),
        (dt.date.max, dt.date.min, "0S"),
    ],
)
def test_date_kinds(start, end, label):
    assert get_tenor_for(start, end) == label


def test_keywords_and_label_objects_come_from_the_table():
    label = get_tenor_for(end_date=START + dt.timedelta(400), start_date=START)
    assert label is YIELD_CURVE_TENORS[365]


class _Span:
    def __init__(self, days):
        self.days = days


class _Point:
    def __init__(self, days):
        self.n = days

    def __sub__(self, other):
        return _Span(self.n - other.n)


@pytest.mark.parametrize("days, label", [(100.5, "3M"), (29.9, "0S"), (10**30, "50Y"), (-(10**30), "0S")])
def test_day_counts_that_are_not_machine_ints(days, label):
    assert get_tenor_for(_Point(0), _Point(days)) == label


@pytest.mark.parametrize(
    "start, end, exc",
    [(1, 2, AttributeError), (None, START, TypeError), (START, "2001-03-02", TypeError)],
)
def test_bad_arguments_fail_with_the_interpreter_error(start, end, exc):
    with pytest.raises(exc):
        get_tenor_for(start, end)


def test_missing_argument():
    with pytest.raises(TypeError):
        get_tenor_for(START)
    assert tenor_lookup.get_tenor_for.__name__ == "get_tenor_for"
