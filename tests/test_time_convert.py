import datetime as dt
import types

import numpy as np
import pandas as pd
import pytest

from zenvora.utils import compat
from zenvora.utils import time_convert as tc


def test_module_binds_names_in_order():
    names = [n for n in vars(tc) if not n.startswith("__")]
    assert names == [
        "datetime", "namedtuple", "lru_cache", "TimeRange",
        "get_month_begin_time", "get_month_end_time", "get_last_date",
        "convert_date_to_date_int", "convert_date_to_int", "convert_dt_to_int",
        "convert_int_to_date", "_convert_int_to_date", "convert_int_to_datetime",
        "convert_ms_int_to_datetime", "convert_date_time_ms_int_to_datetime",
    ]


def test_memoised_decoders_are_registered():
    assert tc._convert_int_to_date in compat.cached_functions
    assert tc.convert_int_to_datetime in compat.cached_functions
    assert tc.convert_int_to_datetime.cache_info().maxsize == 20480
    assert tc._convert_int_to_date.cache_info().maxsize is None
    assert tc.convert_int_to_datetime(20240229093000) is tc.convert_int_to_datetime(20240229093000)


def test_time_range():
    r = tc.TimeRange(start=dt.time(9, 30), end=dt.time(11, 30))
    assert r == (dt.time(9, 30), dt.time(11, 30)) and r.start == r[0] and r.end == r[1]
    assert tc.TimeRange.__name__ == "TimeRange" and tc.TimeRange.__module__ == "zenvora.utils.time_convert"
    with pytest.raises(TypeError):
        tc.TimeRange(1)


@pytest.mark.parametrize("value, expected", [
    (dt.datetime(2024, 2, 29, 23, 59, 59, 999999), (20240229, 20240229000000, 20240229235959)),
    (dt.datetime(2024, 1, 5), (20240105, 20240105000000, 20240105000000)),
    (pd.Timestamp("2020-03-04 05:06:07"), (20200304, 20200304000000, 20200304050607)),
    (dt.datetime(1, 1, 1, 0, 0, 1), (10101, 10101000000, 10101000001)),
])
def test_encoders(value, expected):
    got = (tc.convert_date_to_date_int(value), tc.convert_date_to_int(value), tc.convert_dt_to_int(value))
    assert got == expected
    assert all(type(v) is int for v in got)


@pytest.mark.parametrize("fields", [
    dict(year=2024, month=2, day=29, hour=9, minute=30, second=1),
    dict(year=10 ** 30, month=1, day=1, hour=0, minute=0, second=0),
    dict(year=-5, month=13, day=99, hour=-1, minute=61, second=75),
    dict(year=np.int64(2024), month=np.int64(2), day=np.int64(29), hour=np.int32(9), minute=30, second=1),
    dict(year=True, month=2, day=3, hour=4.5, minute=0, second=0),
])
def test_encoders_compute_as_the_arithmetic_on_the_attributes(fields):
    d = types.SimpleNamespace(**fields)
    date_int = d.year * 10000 + d.month * 100 + d.day
    stamp = date_int * 1000000
    for got, expected in ((tc.convert_date_to_date_int(d), date_int), (tc.convert_date_to_int(d), stamp),
                          (tc.convert_dt_to_int(d), stamp + (d.hour * 10000 + d.minute * 100 + d.second))):
        assert got == expected and type(got) is type(expected)


def test_encoders_read_attributes_only():
    assert tc.convert_date_to_int(dt.date(2024, 2, 29)) == 20240229000000
    with pytest.raises(AttributeError):
        tc.convert_dt_to_int(dt.date(2024, 2, 29))
    with pytest.raises(AttributeError):
        tc.convert_date_to_int(None)


@pytest.mark.parametrize("value, expected", [
    (20240229, dt.datetime(2024, 2, 29)),
    (20240229093000, dt.datetime(2024, 2, 29)),
    ("20240229", dt.datetime(2024, 2, 29)),
    (20240229.7, dt.datetime(2024, 2, 29)),
    (np.uint64(20240229150000), dt.datetime(2024, 2, 29)),
    (99991231, dt.datetime(9999, 12, 31)),
    (10101, dt.datetime(1, 1, 1)),
])
def test_convert_int_to_date(value, expected):
    assert tc.convert_int_to_date(value) == expected


@pytest.mark.parametrize("value, error", [
    (100000000, ValueError),          # a date int: year 10000
    (20230229, ValueError),
    (20240229093000123, ValueError),  # a ms date-time int cut to an impossible day
    (0, ValueError),
    (-20240101, ValueError),
    ("x", ValueError),
    (None, TypeError),
    (10 ** 40, (ValueError, OverflowError)),
])
def test_convert_int_to_date_refuses(value, error):
    with pytest.raises(error):
        tc.convert_int_to_date(value)


def test_raw_day_converter_takes_ints_only():
    assert tc._convert_int_to_date(20240105) == dt.datetime(2024, 1, 5)
    with pytest.raises(TypeError):
        tc._convert_int_to_date(20240105.0)
    with pytest.raises(TypeError):
        tc._convert_int_to_date([1])  # unhashable: refused by the memoiser


@pytest.mark.parametrize("value, expected", [
    (20240229000000, dt.datetime(2024, 2, 29)),
    (99991231235959, dt.datetime(9999, 12, 31, 23, 59, 59)),
    (np.uint64(20200101093001), dt.datetime(2020, 1, 1, 9, 30, 1)),
    ("20200101093001", dt.datetime(2020, 1, 1, 9, 30, 1)),
])
def test_convert_int_to_datetime(value, expected):
    assert tc.convert_int_to_datetime(value) == expected


@pytest.mark.parametrize("value", [20240229, 0, -1, 20240229240000, 20240229006000, 20240229000060])
def test_convert_int_to_datetime_refuses(value):
    with pytest.raises(ValueError):
        tc.convert_int_to_datetime(value)


@pytest.mark.parametrize("decode", [
    tc.convert_int_to_date, tc._convert_int_to_date, tc.convert_int_to_datetime, tc.convert_ms_int_to_datetime,
    lambda v: tc.convert_date_time_ms_int_to_datetime(v, 93000000),
    lambda v: tc.convert_date_time_ms_int_to_datetime(20200101, v or -1),  # a time int 0 is midnight
])
@pytest.mark.parametrize("value", [0, -1, -20200101])
def test_zero_and_negative_values_fail_in_every_decoder(decode, value):
    with pytest.raises(ValueError):
        decode(value)


def test_ms_decoders():
    assert tc.convert_ms_int_to_datetime(20200101093000500) == dt.datetime(2020, 1, 1, 9, 30, 0, 500000)
    assert tc.convert_date_time_ms_int_to_datetime(20200101, 93000500) == dt.datetime(2020, 1, 1, 9, 30, 0, 500000)
    assert tc.convert_date_time_ms_int_to_datetime("20200101", 0) == dt.datetime(2020, 1, 1)
    # the cached day object is never changed
    assert tc.convert_int_to_datetime(20200101093000) == dt.datetime(2020, 1, 1, 9, 30)
    for bad in ("20200101093000500", 20200101093000500.0):
        with pytest.raises(TypeError):
            tc.convert_ms_int_to_datetime(bad)
    with pytest.raises(ValueError):
        tc.convert_date_time_ms_int_to_datetime(20200101, 240000000)


@pytest.mark.parametrize("value, begin, end", [
    (dt.datetime(2024, 2, 10, 8), dt.datetime(2024, 2, 1), dt.datetime(2024, 2, 29, 23, 59, 59, 999)),
    (dt.datetime(2023, 2, 10), dt.datetime(2023, 2, 1), dt.datetime(2023, 2, 28, 23, 59, 59, 999)),
    (dt.datetime(2023, 12, 31, 5), dt.datetime(2023, 12, 1), dt.datetime(2023, 12, 31, 23, 59, 59, 999)),
])
def test_month_boundaries(value, begin, end):
    assert tc.get_month_begin_time(value) == begin
    assert tc.get_month_end_time(value) == end


def test_month_boundaries_keep_type_and_zone():
    ts = pd.Timestamp("2024-05-17 10:00", tz="Asia/Shanghai")
    begin, end = tc.get_month_begin_time(ts), tc.get_month_end_time(ts)
    assert isinstance(begin, pd.Timestamp) and str(begin.tz) == "Asia/Shanghai"
    assert str(end.tz) == "Asia/Shanghai" and end.day == 31
    # a Timestamp goes through its own replace and subtraction, as in Python code
    naive = pd.Timestamp("2024-05-17")
    expected = naive.replace(month=6, day=1, hour=23, minute=59, second=59, microsecond=999) - dt.timedelta(days=1)
    assert tc.get_month_end_time(naive) == expected
    now = dt.datetime.now()
    assert tc.get_month_begin_time().month in (now.month, now.month % 12 + 1)
    with pytest.raises(ValueError):
        tc.get_month_end_time(dt.datetime(9999, 12, 5))
    with pytest.raises(TypeError):
        tc.get_month_begin_time(dt.date(2024, 1, 5))


def test_get_last_date():
    cal = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-05"])
    assert tc.get_last_date(cal, pd.Timestamp("2024-01-03")) == pd.Timestamp("2024-01-02")
    assert tc.get_last_date(cal, pd.Timestamp("2024-01-04")) == pd.Timestamp("2024-01-03")
    assert tc.get_last_date(cal, pd.Timestamp("2024-02-01")) == pd.Timestamp("2024-01-05")
    # nothing lies before the first entry: a clear error, never the last entry
    for day in ("2024-01-02", "2023-12-01"):
        with pytest.raises(ValueError, match="before"):
            tc.get_last_date(cal, pd.Timestamp(day))
    with pytest.raises(IndexError):
        tc.get_last_date(pd.DatetimeIndex([]), pd.Timestamp("2024-01-01"))
    with pytest.raises(AttributeError):
        tc.get_last_date([1, 2], 3)


def test_ms_decoders_replace_fields_of_the_day_they_are_given(monkeypatch):
    # the day comes through the module-level names; a zone on it is kept
    zone = dt.timezone(dt.timedelta(hours=8))
    monkeypatch.setattr(tc, "_convert_int_to_date", lambda v: dt.datetime(2020, 1, 1, tzinfo=zone))
    monkeypatch.setattr(tc, "convert_int_to_datetime", lambda v: dt.datetime(2020, 1, 1, 9, tzinfo=zone))
    assert tc.convert_date_time_ms_int_to_datetime(0, 93000500) == dt.datetime(2020, 1, 1, 9, 30, 0, 500000, zone)
    assert tc.convert_date_time_ms_int_to_datetime(0, 93000500).tzinfo is zone
    assert tc.convert_ms_int_to_datetime(7).tzinfo is zone
    assert tc.convert_ms_int_to_datetime(7).microsecond == 7000
