"""Tick: a read-only view over a tick mapping."""
import datetime as dt
import re

import pytest

from zenvora.model.tick import Tick

FIELDS = [
    "open", "last", "high", "low", "prev_close", "volume", "total_turnover", "open_interest", "prev_settlement",
    "b1", "b2", "b3", "b4", "b5", "b1_v", "b2_v", "b3_v", "b4_v", "b5_v",
    "a1", "a2", "a3", "a4", "a5", "a1_v", "a2_v", "a3_v", "a4_v", "a5_v",
    "limit_up", "limit_down",
]

PUBLIC = [
    "a1", "a1_v", "a2", "a2_v", "a3", "a3_v", "a4", "a4_v", "a5", "a5_v",
    "b1", "b1_v", "b2", "b2_v", "b3", "b3_v", "b4", "b4_v", "b5", "b5_v",
    "datetime", "high", "last", "limit_down", "limit_up", "low", "open", "open_interest", "order_book_id",
    "prev_close", "prev_settlement", "total_turnover", "volume",
]


def make_mapping(**extra):
    mapping = {name: 10.0 + i for i, name in enumerate(FIELDS)}
    mapping.update(date=20190102, time=93000500)
    mapping.update(extra)
    return mapping


@pytest.mark.parametrize("field", FIELDS)
def test_field_is_the_stored_object_by_attribute_and_subscript(field):
    value = object()
    tick = Tick("IF1901", make_mapping(**{field: value}))
    assert getattr(tick, field) is value
    assert tick[field] is value


def test_reads_follow_the_producers_mapping():
    mapping = make_mapping(last=3.0)
    tick = Tick("000001.XSHE", mapping)
    mapping["last"] = 4.5
    assert tick.last == 4.5
    assert tick["_tick"] is mapping
    assert tick["_order_book_id"] == tick["order_book_id"] == tick.order_book_id == "000001.XSHE"


def test_constructor_takes_keywords_and_ignores_an_id_in_the_mapping():
    tick = Tick(tick={"order_book_id": "other"}, order_book_id="000001.XSHE")
    assert tick.order_book_id == "000001.XSHE"
    with pytest.raises(TypeError):
        Tick("000001.XSHE")


@pytest.mark.parametrize("date, time, expected", [
    (20190102, 93000500, dt.datetime(2019, 1, 2, 9, 30, 0, 500000)),
    (20190102, 0, dt.datetime(2019, 1, 2)),
    (20191231, 235959999, dt.datetime(2019, 12, 31, 23, 59, 59, 999000)),
    (20190102.0, 150000000.7, dt.datetime(2019, 1, 2, 15)),
    ("20190102", "150000000", dt.datetime(2019, 1, 2, 15)),
])
def test_datetime_joins_date_and_time(date, time, expected):
    tick = Tick("IF1901", make_mapping(date=date, time=time))
    assert tick.datetime == expected
    assert tick["datetime"] == expected
    assert tick.datetime is not tick.datetime


@pytest.mark.parametrize("date, time, error", [
    (20190102, 240000000, ValueError),
    (20190102, 96000000, ValueError),
    (20191302, 93000000, ValueError),
    (20190100, 93000000, ValueError),
    ("2019-01-02", 93000000, ValueError),
    (None, 93000000, TypeError),
])
def test_datetime_rejects_impossible_values(date, time, error):
    with pytest.raises(error):
        Tick("IF1901", make_mapping(date=date, time=time)).datetime


def test_missing_keys_raise_the_mappings_key_error():
    mapping = make_mapping()
    del mapping["limit_up"], mapping["date"], mapping["time"]
    tick = Tick("IF1901", mapping)
    with pytest.raises(KeyError, match="limit_up"):
        tick.limit_up
    with pytest.raises(KeyError, match="date"):
        tick.datetime


@pytest.mark.parametrize("key, error", [
    ("date", AttributeError),
    ("time", AttributeError),
    ("no_such_field", AttributeError),
    (0, TypeError),
])
def test_subscript_is_attribute_access(key, error):
    with pytest.raises(error):
        Tick("IF1901", make_mapping())[key]


def test_properties_are_read_only():
    tick = Tick("IF1901", make_mapping(last=3.0))
    for name in ("last", "datetime", "order_book_id"):
        with pytest.raises(AttributeError):
            setattr(tick, name, 1)
    assert tick.last == 3.0


def test_public_names_are_exactly_the_33_properties():
    assert [n for n in dir(Tick("IF1901", {})) if not n.startswith("_")] == PUBLIC


def test_text_form_lists_the_public_attributes_in_alphabetical_order():
    tick = Tick("000001.XSHE", make_mapping(extra_key="never shown", time=150000000))
    text = repr(tick)
    assert text == str(tick)
    assert text.startswith("Tick(") and text.endswith(")")
    entries = text[len("Tick("):-1].split(", ")
    assert [e.split(": ", 1)[0] for e in entries] == PUBLIC
    assert "datetime: 2019-01-02 15:00:00, " in text
    assert "order_book_id: 000001.XSHE, " in text
    assert "last: 11.0, " in text
    assert "extra_key" not in text and "never shown" not in text


def test_text_form_shows_milliseconds_and_public_instance_attributes():
    tick = Tick("IF1901", make_mapping())
    tick.note = "hi"
    text = repr(tick)
    assert "datetime: 2019-01-02 09:30:00.500000, " in text
    assert re.search(r"low: 13\.0, note: hi, open: 10\.0", text)


def test_text_form_fails_on_an_incomplete_mapping():
    mapping = make_mapping()
    del mapping["a5_v"]
    with pytest.raises(KeyError, match="a5_v"):
        repr(Tick("IF1901", mapping))
