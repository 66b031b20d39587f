"""Instrument: the instrument record adopted as the object's attributes."""
import datetime as dt
import types

import pandas as pd
import pytest

from zenvora.const import INSTRUMENT_TYPE
from zenvora.environment import Environment
from zenvora.model.instrument import Instrument

D = dt.datetime
LISTED = Instrument.DEFAULT_LISTED_DATE
DE_LISTED = Instrument.DEFAULT_DE_LISTED_DATE


@pytest.fixture
def env():
    environment = Environment(types.SimpleNamespace())
    yield environment
    Environment.del_instance()


@pytest.fixture
def no_env():
    Environment.del_instance()


def stock(**keys):
    record = {"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "CS",
              "listed_date": "2018-01-05", "de_listed_date": "2018-01-10"}
    record.update(keys)
    return record


def future(order_book_id="IF1901", **keys):
    record = {"order_book_id": order_book_id, "symbol": "IF1901", "type": "Future",
              "listed_date": "2018-05-21", "de_listed_date": "2019-01-18", "maturity_date": "2019-01-18"}
    record.update(keys)
    return record


# ---------------------------------------------------------------------------
# Construction and date fixing

def test_class_constants():
    assert LISTED == D(1990, 1, 1) and DE_LISTED == D(2999, 12, 31)


@pytest.mark.parametrize("key, stored, expected", [
    ("listed_date", "2018-01-05", D(2018, 1, 5)),
    ("listed_date", "1990-1-1", D(1990, 1, 1)),
    ("de_listed_date", "2020-02-29", D(2020, 2, 29)),
    ("maturity_date", "2019-01-18", D(2019, 1, 18)),
    ("listed_date", "0000-00-00", LISTED),
    ("de_listed_date", "0000-00-00", DE_LISTED),
    ("maturity_date", "0000-00-00", DE_LISTED),
])
def test_date_keys_become_datetimes(key, stored, expected):
    record = {"order_book_id": "X", key: stored}
    inst = Instrument(record)
    assert getattr(inst, key) == expected
    assert type(record[key]) is dt.datetime
    if stored == "0000-00-00":
        assert record[key] is expected


def test_record_is_adopted_in_place_keeping_key_order():
    record = {"order_book_id": "IF1901", "listed_date": "2018-05-21", "symbol": "IF1901",
              "maturity_date": "2019-01-18", "margin_rate": 0.1, "de_listed_date": "0000-00-00"}
    inst = Instrument(dic=record)
    assert inst.__dict__ is record
    assert list(record) == ["order_book_id", "listed_date", "symbol", "maturity_date", "margin_rate",
                            "de_listed_date"]
    assert record["listed_date"] == D(2018, 5, 21) and record["margin_rate"] == 0.1
    assert inst.margin_rate == 0.1


def test_absent_date_keys_stay_absent():
    record = {"order_book_id": "000300.XSHG"}
    inst = Instrument(record)
    assert record == {"order_book_id": "000300.XSHG"}
    with pytest.raises(AttributeError, match="listed_date"):
        inst.listed_date


@pytest.mark.parametrize("stored, error", [
    ("2018-01", ValueError),
    ("2018-01-05-01", ValueError),
    ("20180105", ValueError),
    ("2018-0a-05", ValueError),
    ("2018--05", ValueError),
    ("2018-13-01", ValueError),
    ("2018-02-30", ValueError),
    ("2018-01-00", ValueError),
    (None, AttributeError),
    (20180105, AttributeError),
    (D(2018, 1, 5), AttributeError),
])
def test_bad_date_fails_and_leaves_the_record_as_it_was(stored, error):
    record = {"listed_date": "2018-01-05", "de_listed_date": stored}
    with pytest.raises(error):
        Instrument(record)
    assert record == {"listed_date": "2018-01-05", "de_listed_date": stored}


def test_a_record_serves_one_instrument_only():
    record = stock()
    Instrument(record)
    with pytest.raises(AttributeError):
        Instrument(record)


@pytest.mark.parametrize("args, kwargs", [((), {}), (({}, {}), {}), ((), {"record": {}})])
def test_constructor_takes_exactly_one_record(args, kwargs):
    with pytest.raises(TypeError):
        Instrument(*args, **kwargs)


@pytest.mark.parametrize("dic", [[("order_book_id", "X")], None, "X"])
def test_constructor_needs_a_dictionary(dic):
    with pytest.raises(TypeError):
        Instrument(dic)


def test_fix_date_is_a_static_method():
    marker = object()
    assert Instrument._fix_date("0000-00-00", marker) is marker
    assert Instrument._fix_date(ds="2019-1-02", dflt=marker) == D(2019, 1, 2)
    with pytest.raises(TypeError):
        Instrument._fix_date("2019-01-02")


# ---------------------------------------------------------------------------
# Properties and record keys

def test_properties_win_over_record_keys_but_keys_hide_methods(env):
    env.calendar_dt = D(2018, 1, 6)
    inst = Instrument(stock(listing="from record", enum_type="from record", days_to_expire=7,
                            DEFAULT_LISTED_DATE=D(2000, 1, 1), listed_date="0000-00-00"))
    assert inst.listing is True
    assert inst.enum_type is INSTRUMENT_TYPE.CS
    assert inst.days_to_expire == 7
    # The constructor reads the defaults through the instance.
    assert inst.listed_date == D(2000, 1, 1)
    assert "listing='from record'" in repr(inst)


def test_identity_equality_and_hash():
    a, b = Instrument(stock()), Instrument(stock())
    assert a != b and a == a
    assert len({a, b, a}) == 2
    with pytest.raises(TypeError):
        a["symbol"]


@pytest.mark.parametrize("type_text, member", [
    ("CS", INSTRUMENT_TYPE.CS),
    ("INDX", INSTRUMENT_TYPE.INDX),
    ("Future", INSTRUMENT_TYPE.FUTURE),
    ("ETF", INSTRUMENT_TYPE.ETF),
    ("LOF", INSTRUMENT_TYPE.LOF),
    ("FenjiA", INSTRUMENT_TYPE.FENJI_A),
    ("FenjiB", INSTRUMENT_TYPE.FENJI_B),
    ("FenjiMu", INSTRUMENT_TYPE.FENJI_MU),
    ("PublicFund", INSTRUMENT_TYPE.PUBLIC_FUND),
])
def test_enum_type(type_text, member):
    assert Instrument(stock(type=type_text)).enum_type is member


def test_enum_type_passes_errors_through():
    with pytest.raises(ValueError, match="SF"):
        Instrument(stock(type="SF")).enum_type
    with pytest.raises(AttributeError, match="type"):
        Instrument({}).enum_type


def test_text_form_follows_record_order():
    inst = Instrument({"order_book_id": "000300.XSHG", "type": "INDX", "listed_date": "0000-00-00"})
    assert repr(inst) == str(inst) == ("Instrument(order_book_id='000300.XSHG', type='INDX', "
                                       "listed_date=datetime.datetime(1990, 1, 1, 0, 0))")
    assert repr(Instrument({})) == "Instrument()"
    assert repr(Instrument({"n": 1, "fund_type": None})) == "Instrument(n=1, fund_type=None)"


# ---------------------------------------------------------------------------
# Values against the environment's clocks

@pytest.mark.parametrize("now, expected", [
    (D(2018, 1, 4, 23, 59, 59), False),
    (D(2018, 1, 5), True),
    (D(2018, 1, 7, 12), True),
    (D(2018, 1, 10), True),
    (D(2018, 1, 10, 0, 0, 1), False),
    (pd.Timestamp("2018-01-08 09:31"), True),
])
def test_listing_compares_calendar_time_with_both_ends(env, now, expected):
    env.calendar_dt = now
    assert Instrument(stock()).listing is expected


def test_never_de_listed(env):
    env.calendar_dt = D(2999, 12, 30)
    assert Instrument(stock(de_listed_date="0000-00-00")).listing is True


@pytest.mark.parametrize("today, expected", [
    (D(2018, 1, 4, 15), -1),
    (D(2018, 1, 5, 9, 30), 0),
    (D(2018, 1, 8), 3),
    (pd.Timestamp("2018-01-10 15:00"), 5),
    (D(2018, 1, 11), -1),
])
def test_days_from_listed_counts_calendar_days(env, today, expected):
    env.trading_dt = today
    assert Instrument(stock()).days_from_listed() == expected


@pytest.mark.parametrize("listed", ["0000-00-00", "1990-01-01"])
def test_days_from_listed_without_listing_date_needs_no_clock(no_env, listed):
    assert Instrument(stock(listed_date=listed)).days_from_listed() == -1


@pytest.mark.parametrize("record, today, expected", [
    (future(), D(2019, 1, 13), 5),
    (future(), D(2019, 1, 18, 15), 0),
    (future(), D(2019, 1, 19), -1),
    (future(maturity_date="0000-00-00"), D(2999, 12, 1), 30),
    (future(), pd.Timestamp("2019-01-17 21:00"), 1),
])
def test_days_to_expire_counts_to_maturity(env, record, today, expected):
    env.trading_dt = today
    assert Instrument(record).days_to_expire() == expected


def without_maturity(record):
    del record["maturity_date"]
    return record


@pytest.mark.parametrize("record", [
    future("IF88"),
    future("IF99", maturity_date="2000-01-01"),
    without_maturity(future("CU99")),
    stock(maturity_date="2019-01-18"),
    stock(),
    {"type": "INDX"},
])
def test_days_to_expire_is_minus_one_without_expiry_and_needs_no_clock(no_env, record):
    assert Instrument(record).days_to_expire() == -1


def test_days_to_expire_needs_maturity_on_dated_futures(env):
    env.trading_dt = D(2019, 1, 2)
    with pytest.raises(AttributeError, match="maturity_date"):
        Instrument(without_maturity(future())).days_to_expire()


def test_clock_values_need_an_environment(no_env):
    inst = Instrument(future())
    for read in (lambda: inst.listing, inst.days_from_listed, inst.days_to_expire):
        with pytest.raises(RuntimeError, match="Environment has not been created"):
            read()


def test_clock_values_need_the_clocks_set(env):
    inst = Instrument(future())
    with pytest.raises(TypeError):
        inst.listing
    with pytest.raises(AttributeError):
        inst.days_from_listed()
    with pytest.raises(AttributeError):
        inst.days_to_expire()


def test_clock_values_need_the_date_keys(env):
    env.calendar_dt = env.trading_dt = D(2019, 1, 2)
    inst = Instrument({"order_book_id": "X", "listed_date": "2018-01-01"})
    with pytest.raises(AttributeError, match="de_listed_date"):
        inst.listing
    with pytest.raises(AttributeError, match="de_listed_date"):
        inst.days_from_listed()


def test_clocks_come_from_the_current_get_instance(env, monkeypatch):
    env.calendar_dt = D(2018, 1, 6)
    inst = Instrument(stock())
    assert inst.listing is True
    other = types.SimpleNamespace(calendar_dt=D(2018, 1, 1))
    monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: other))
    assert inst.listing is False
    monkeypatch.undo()
    assert inst.listing is True


def test_constructor_reads_the_fixer_and_defaults_from_the_class_as_it_is_now(monkeypatch):
    marker = D(1980, 1, 1)
    monkeypatch.setattr(Instrument, "DEFAULT_LISTED_DATE", marker)
    assert Instrument({"listed_date": "0000-00-00"}).listed_date is marker
    seen = []
    monkeypatch.setattr(Instrument, "_fix_date", staticmethod(lambda ds, dflt: seen.append(ds) or dflt))
    assert Instrument({"de_listed_date": "2018-01-05"}).de_listed_date is DE_LISTED
    assert seen == ["2018-01-05"]


class Record(dict):
    """A record whose items() answers what it is told to."""

    def __init__(self, pairs):
        super().__init__()
        self.pairs = pairs

    def items(self):
        return self.pairs


@pytest.mark.parametrize("pairs, outcome", [
    ([["a", 1], ("b", "x")], "Instrument(a=1, b='x')"),
    ([5], TypeError),
    ([("a",)], ValueError),
    ([("a", 1, 2)], ValueError),
])
def test_text_form_unpacks_each_entry_of_a_record_subclass(pairs, outcome):
    inst = Instrument(Record(pairs))
    if isinstance(outcome, str):
        assert repr(inst) == outcome
    else:
        with pytest.raises(outcome):
            repr(inst)
