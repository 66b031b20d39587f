"""Tagged JSON text of zenvora.utils.zv_json."""
import datetime as dt

import pandas as pd
import pytest
import simplejson

from zenvora import const
from zenvora.const import DAYS_CNT, DEFAULT_ACCOUNT_TYPE, EXECUTION_PHASE, SIDE, CustomEnum
from zenvora.utils import zv_json
from zenvora.utils.zv_json import convert_dict_to_json, convert_json_to_dict, custom_decode, custom_encode


class Tz(dt.tzinfo):
    def utcoffset(self, d):
        return dt.timedelta(hours=8)


class MyDate(dt.datetime):
    pass


class Outside(CustomEnum):
    RED = "red"


def test_module_binds_its_names():
    assert zv_json.json is simplejson and zv_json.datetime is dt and zv_json.const is const


@pytest.mark.parametrize("value, text", [
    (dt.datetime(2017, 6, 1, 9, 31, 2, 5), '{"__datetime__": true, "as_str": "20170601T09:31:02.000005"}'),
    (MyDate(2017, 6, 1), '{"__datetime__": true, "as_str": "20170601T00:00:00.000000"}'),
    (dt.datetime(2017, 6, 1, 9, tzinfo=Tz()), '{"__datetime__": true, "as_str": "20170601T09:00:00.000000"}'),
    (dt.date(2017, 6, 1), '{"__date__": true, "as_str": "20170601"}'),
    (SIDE.BUY, '{"__enum__": true, "as_str": "SIDE.BUY"}'),
    (DEFAULT_ACCOUNT_TYPE.STOCK, '{"__enum__": true, "as_str": "DEFAULT_ACCOUNT_TYPE.STOCK"}'),
])
def test_tagged_values_as_whole_text(value, text):
    assert convert_dict_to_json(value) == text


@pytest.mark.parametrize("value", [
    dt.datetime(999, 12, 31, 23, 59, 59, 999999),
    dt.datetime(1, 1, 1),
    dt.date(999, 1, 2),
    dt.date(1, 1, 1),
    dt.date(9999, 12, 31),
    dt.datetime(2020, 2, 29, 0, 0, 0, 1),
])
def test_early_and_late_years_round_trip(value):
    text = convert_dict_to_json({"v": value})
    assert '"as_str": "{:04d}'.format(value.year) in text
    back = convert_json_to_dict(text)["v"]
    assert back == value and type(back) is type(value)


def test_round_trip_of_a_nested_dictionary():
    value = {"name": "策略", "when": dt.datetime(2020, 1, 2, 3, 4, 5, 678901), "on": dt.date(2020, 1, 2),
             "side": SIDE.SELL, "phase": EXECUTION_PHASE.ON_BAR, "list": [SIDE.BUY, {"d": dt.date(2000, 1, 1)}],
             "n": 1.5, "none": None}
    text = convert_dict_to_json(value)
    assert '"name": "\\u7b56\\u7565"' in text
    assert convert_json_to_dict(text) == value


class Quarter(dt.date):
    """A date subclass with a text form of its own."""

    def strftime(self, fmt):
        return "Q{}".format((self.month - 1) // 3 + 1)


@pytest.mark.parametrize("value", [pd.NaT, {"when": pd.NaT}, [dt.date(2020, 1, 2), pd.NaT]])
def test_not_a_time_is_refused_and_nothing_written(value):
    with pytest.raises(ValueError, match="NaT"):
        convert_dict_to_json(value)
    with pytest.raises(ValueError, match="NaT"):
        custom_encode(pd.NaT)


@pytest.mark.parametrize("value, text", [
    (pd.Timestamp("2020-01-02 03:04:05.678901"), "20200102T03:04:05.678901"),
    (pd.Timestamp("2020-01-02 03:04:05.678901234"), "20200102T03:04:05.678901"),
    (Quarter(2020, 5, 1), "Q2"),
])
def test_subclasses_are_written_by_their_own_strftime(value, text):
    assert convert_dict_to_json({"v": value}) == '{"v": {"%s": true, "as_str": "%s"}}' % (
        "__datetime__" if isinstance(value, dt.datetime) else "__date__", text)


def test_time_zone_is_dropped():
    back = convert_json_to_dict(convert_dict_to_json(dt.datetime(2017, 6, 1, 9, tzinfo=Tz())))
    assert back == dt.datetime(2017, 6, 1, 9) and back.tzinfo is None


@pytest.mark.parametrize("value", [{1, 2}, dt.time(9, 30), dt.timedelta(days=1), object(), DAYS_CNT])
def test_unserializable_values(value):
    message = "Unserializable object {} of type {}".format(value, type(value))
    with pytest.raises(TypeError) as info:
        convert_dict_to_json({"v": value})
    assert str(info.value) == message


def test_date_keys_are_refused_by_the_writer():
    with pytest.raises(TypeError):
        convert_dict_to_json({dt.date(2020, 1, 1): 1})


@pytest.mark.parametrize("text, expected", [
    ('{"__date__": false, "as_str": "20200102"}', dt.date(2020, 1, 2)),
    ('{"__datetime__": 0, "__date__": 1, "as_str": "20200102T01:02:03.000004"}', dt.datetime(2020, 1, 2, 1, 2, 3, 4)),
    ('{"__date__": 1, "__enum__": 1, "as_str": "20200102"}', dt.date(2020, 1, 2)),
    ('{"__enum__": true, "as_str": "SIDE.BUY", "extra": 1}', SIDE.BUY),
    ('{"__enum__": true, "as_str": "DAYS_CNT.DAYS_A_YEAR"}', 365),
    ('{"as_str": "20200102"}', {"as_str": "20200102"}),
    ('{"__datetime__": true, "as_str": "20200102T1:2:3.5"}', dt.datetime(2020, 1, 2, 1, 2, 3, 500000)),
    ('[1, {"__date__": true, "as_str": "20200102"}]', [1, dt.date(2020, 1, 2)]),
    ("3", 3),
])
def test_reading(text, expected):
    back = convert_json_to_dict(text)
    assert back == expected and type(back) is type(expected)


@pytest.mark.parametrize("text, error", [
    ("{not json", ValueError),
    ('{"__date__": true}', KeyError),
    ('{"__date__": true, "as_str": "2020-01-02"}', ValueError),
    ('{"__date__": true, "as_str": "20200230"}', ValueError),
    ('{"__date__": true, "as_str": "00000101"}', ValueError),
    ('{"__datetime__": true, "as_str": "20200102T24:00:00.000000"}', ValueError),
    ('{"__datetime__": true, "as_str": "20200102"}', ValueError),
    ('{"__datetime__": true, "as_str": 20200102}', TypeError),
    ('{"__enum__": true, "as_str": "SIDE"}', ValueError),
    ('{"__enum__": true, "as_str": "SIDE.BUY.X"}', ValueError),
    ('{"__enum__": true, "as_str": "NOPE.BUY"}', AttributeError),
    ('{"__enum__": true, "as_str": "SIDE.HOLD"}', AttributeError),
])
def test_reading_errors(text, error):
    with pytest.raises(error):
        convert_json_to_dict(text)


@pytest.mark.parametrize("tag, length", [("__date__", 8), ("__datetime__", 24)])
def test_text_that_cannot_be_encoded_is_refused_by_the_date_parser(tag, length):
    text = '{"%s": true, "as_str": "%s"}' % (tag, "\\ud800" * length)
    with pytest.raises(ValueError, match="does not match format"):
        convert_json_to_dict(text)


def test_enum_defined_elsewhere_writes_but_does_not_read_back():
    text = convert_dict_to_json(Outside.RED)
    assert text == '{"__enum__": true, "as_str": "Outside.RED"}'
    with pytest.raises(AttributeError):
        convert_json_to_dict(text)


def test_hooks_directly():
    assert custom_encode(dt.date(2020, 1, 2)) == {"__date__": True, "as_str": "20200102"}
    assert list(custom_encode(SIDE.BUY)) == ["__enum__", "as_str"]
    plain = {"a": 1}
    assert custom_decode(plain) is plain
    with pytest.raises(TypeError):
        custom_encode(1j)
