"""Stands in for the outside trading-calendar base of the data gateway (TradingDatesMixin).

Calendar arithmetic over the index of trading days handed in once at
construction.  Dates may be strings, dates, date-times or pandas Timestamps;
only their day counts.  Beyond either end of the calendar, days step over
weekends.
"""
import pandas as pd
from pandas.tseries.offsets import BDay


def _day(date):
    ts = pd.Timestamp(date)
    if ts.tzinfo is not None:
        ts = ts.tz_localize(None)
    return ts.normalize()


def _count(n):
    n = int(n)
    if n < 1:
        raise ValueError("n must be a positive integer, got {}".format(n))
    return n


class TradingDatesMixin(object):
    def __init__(self, calendar):
        self._dates = pd.DatetimeIndex(calendar)

    def get_trading_dates(self, start_date, end_date):
        """The trading days from start_date to end_date, both included, as dates."""
        left = self._dates.searchsorted(_day(start_date), side="left")
        right = self._dates.searchsorted(_day(end_date), side="right")
        return [d.date() for d in self._dates[left:right]]

    def get_previous_trading_date(self, date, n=1):
        """The n-th trading day before the day of date, a Timestamp at midnight."""
        n = _count(n)
        day = _day(date)
        pos = self._dates.searchsorted(day, side="left")
        if pos >= n:
            return self._dates[pos - n]
        if pos == 0:
            return day - BDay(n)
        return self._dates[0] - BDay(n - pos)

    def get_next_trading_date(self, date, n=1):
        """The n-th trading day after the day of date, a Timestamp at midnight."""
        n = _count(n)
        day = _day(date)
        size = len(self._dates)
        pos = self._dates.searchsorted(day, side="right")
        if pos + n <= size:
            return self._dates[pos + n - 1]
        if pos == size:
            return day + BDay(n)
        return self._dates[-1] + BDay(pos + n - size)

    def get_n_trading_dates_until(self, dt, count):
        """The last count trading days up to the day of dt, oldest first."""
        count = int(count)
        if count < 1:
            return []
        pos = self._dates.searchsorted(_day(dt), side="right")
        return list(self._dates[max(pos - count, 0):pos])
