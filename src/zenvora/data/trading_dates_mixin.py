"""Stands in for the outside trading-calendar base of the data gateway (TradingDatesMixin).

Calendar arithmetic over the index of trading days handed in once at
construction.  Dates may be strings, dates, date-times or pandas Timestamps;
only their day counts.  Beyond either end of the calendar, days step over
weekends.
"""
import bisect
import datetime

import pandas as pd
from pandas.tseries.offsets import BDay


def _day(date):
    ts = pd.Timestamp(date)
    if ts.tzinfo is not None:
        ts = ts.tz_localize(None)
    return ts.normalize()


_EPOCH = datetime.date(1970, 1, 1)
_DAY_NS = 86400 * 10 ** 9


def _count(n):
    n = int(n)
    if n < 1:
        raise ValueError("n must be a positive integer, got {}".format(n))
    return n


class TradingDatesMixin(object):
    def __init__(self, calendar):
        self._dates = pd.DatetimeIndex(calendar)
        self._stamps = None  # the days as sorted nanosecond stamps, made on first use
        self._days = None    # the days as Timestamps, made on first use

    def _position(self, date, side, beyond=False):
        """searchsorted of the day of date in the calendar; plain dates and
        naive date-times within it are looked up without pandas, and with
        `beyond` those outside it too (even beyond the days pandas can hold)."""
        kind = type(date)
        if kind is datetime.date or (kind is datetime.datetime and date.tzinfo is None):
            stamps = self._stamps
            if stamps is None:
                stamps = self._stamps = self._sorted_stamps()
            key = (date.toordinal() - _EPOCH.toordinal()) * _DAY_NS
            if stamps and (beyond or stamps[0] <= key <= stamps[-1]):
                return (bisect.bisect_left if side == "left" else bisect.bisect_right)(stamps, key)
        return self._dates.searchsorted(_day(date), side=side)

    def _day_at(self, pos):
        days = self._days
        if days is None:
            days = self._days = list(self._dates)
        return days[pos]

    def _sorted_stamps(self):
        """The calendar's stamps when bisecting them answers as searchsorted does: naive and sorted."""
        if self._dates.tz is not None or len(self._dates) == 0:
            return ()
        stamps = self._dates.as_unit("ns").asi8.tolist()
        return stamps if all(a <= b for a, b in zip(stamps, stamps[1:])) else ()

    def get_trading_dates(self, start_date, end_date):
        """The trading days from start_date to end_date, both included, as dates."""
        left = self._position(start_date, "left", beyond=True)
        right = self._position(end_date, "right", beyond=True)
        return [d.date() for d in self._dates[left:right]]

    def get_previous_trading_date(self, date, n=1):
        """The n-th trading day before the day of date, a Timestamp at midnight."""
        n = _count(n)
        pos = self._position(date, "left")
        if pos >= n:
            return self._day_at(pos - n)
        if pos == 0:
            return _day(date) - BDay(n)
        return self._dates[0] - BDay(n - pos)

    def get_next_trading_date(self, date, n=1):
        """The n-th trading day after the day of date, a Timestamp at midnight."""
        n = _count(n)
        size = len(self._dates)
        pos = self._position(date, "right")
        if pos + n <= size:
            return self._day_at(pos + n - 1)
        if pos == size:
            return _day(date) + BDay(n)
        return self._dates[-1] + BDay(pos + n - size)

    def get_n_trading_dates_until(self, dt, count):
        """The last count trading days up to the day of dt, oldest first."""
        count = int(count)
        if count < 1:
            return []
        pos = self._dates.searchsorted(_day(dt), side="right")
        return list(self._dates[max(pos - count, 0):pos])
