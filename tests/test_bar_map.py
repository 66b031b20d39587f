"""BarMap: per-step look-up of bars through the data gateway, and walks over
the universe taken from the environment."""
import datetime as dt
import logging
import types

import pytest

from zenvora.const import EXC_TYPE
from zenvora.environment import Environment
from zenvora.model.bar import NANDict, BarMap, BarObject
from zenvora.model.instrument import Instrument
from zenvora.utils.exception import get_exc_type

T1 = dt.datetime(2020, 1, 2, 15, 0)
T2 = dt.datetime(2020, 1, 3, 15, 0)


class Gateway:
    """Data gateway double: instruments by id or symbol, bars from a table."""

    def __init__(self, *instruments):
        self.by_id = {i.order_book_id: i for i in instruments}
        self.by_symbol = {i.symbol: i.order_book_id for i in instruments}
        self.records = {i.order_book_id: {"datetime": 20200102150000, "close": 10.0} for i in instruments}
        self.bar_calls = []
        self.fail = None

    def instruments(self, key):
        if key in self.by_id:
            return self.by_id[key]
        return self.by_id.get(self.by_symbol.get(key))

    def get_bar(self, order_book_id, dt, frequency="1d"):
        self.bar_calls.append((order_book_id, dt, frequency))
        if self.fail is not None:
            raise self.fail
        record = self.records.get(order_book_id)
        return None if record is None else BarObject(self.by_id[order_book_id], record)


class Universe:
    """Universe keeper double: get() answers a copy, as the keeper does."""

    def __init__(self, ids):
        self.ids = set(ids)

    def get(self):
        return set(self.ids)


def inst(order_book_id, symbol):
    return Instrument({"order_book_id": order_book_id, "symbol": symbol, "type": "CS"})


PINGAN = inst("000001.XSHE", "平安银行")
VANKE = inst("000002.XSHE", "万科A")
NO_BARS = inst("600000.XSHG", "浦发银行")


@pytest.fixture
def gateway():
    gw = Gateway(PINGAN, VANKE, NO_BARS)
    del gw.records[NO_BARS.order_book_id]
    return gw


@pytest.fixture
def universe():
    env = Environment(types.SimpleNamespace(base=types.SimpleNamespace(), extra=types.SimpleNamespace()))
    env._universe = Universe({PINGAN.order_book_id})
    yield env._universe
    Environment.del_instance()


@pytest.fixture
def bar_map(gateway):
    m = BarMap(gateway, "1d")
    m.update_dt(T1)
    return m


def user_error(excinfo):
    return get_exc_type(excinfo.value) == EXC_TYPE.USER_EXC


# ---------------------------------------------------------------------------
# Construction and time

def test_new_map():
    gw = object()
    m = BarMap(frequency="1m", data_gateway=gw)
    assert m.dt is None and vars(m) == {"_dt": None, "_data_gateway": gw, "_frequency": "1m", "_cache": {}}
    with pytest.raises(TypeError):
        BarMap(gw)
    with pytest.raises(AttributeError):
        m.dt = T1


def test_lookup_before_the_first_update_asks_for_time_none(gateway):
    m = BarMap(gateway, "1d")
    m["000001.XSHE"]
    assert gateway.bar_calls == [("000001.XSHE", None, "1d")]


def test_map_is_walked_only_through_its_methods():
    assert not hasattr(BarMap, "__iter__") and not hasattr(BarMap, "get")
    assert not hasattr(BarMap, "__setitem__") and not hasattr(BarMap, "__delitem__")


# ---------------------------------------------------------------------------
# Look-up and the per-step cache

def test_symbol_and_id_share_one_fetch(bar_map, gateway):
    by_symbol = bar_map["平安银行"]
    assert bar_map["000001.XSHE"] is by_symbol
    assert gateway.bar_calls == [("000001.XSHE", T1, "1d")]
    assert by_symbol.close == 10.0 and by_symbol.instrument is PINGAN


@pytest.mark.parametrize("new_dt", [T1, T2])
def test_update_dt_empties_the_cache(bar_map, gateway, new_dt):
    first = bar_map["000001.XSHE"]
    bar_map.update_dt(new_dt)
    assert bar_map.dt is new_dt
    second = bar_map["000001.XSHE"]
    assert second is not first and bar_map["000001.XSHE"] is second
    assert gateway.bar_calls == [("000001.XSHE", T1, "1d"), ("000001.XSHE", new_dt, "1d")]


@pytest.mark.parametrize("key, text", [
    (PINGAN, repr(PINGAN)), (b"000001.XSHE", "b'000001.XSHE'"), (0, "0"), (None, "None"),
])
def test_key_that_is_not_a_string(bar_map, gateway, key, text):
    with pytest.raises(ValueError) as excinfo:
        bar_map[key]
    assert str(excinfo.value) == "invalid key {} (use order_book_id please)".format(text)
    assert user_error(excinfo) and gateway.bar_calls == []


def test_unknown_string(bar_map, gateway):
    with pytest.raises(ValueError) as excinfo:
        bar_map["nothing"]
    assert str(excinfo.value) == "invalid order book id or symbol: nothing"
    assert user_error(excinfo) and gateway.bar_calls == []


def test_string_subclass_is_a_valid_key(bar_map):
    class Id(str):
        pass

    assert bar_map[Id("000001.XSHE")].order_book_id == "000001.XSHE"


def test_missing_bar_is_a_fresh_nan_bar_every_time(bar_map, gateway):
    first = bar_map["600000.XSHG"]
    second = bar_map["浦发银行"]
    assert first is not second
    for bar in (first, second):
        assert bar.isnan and bar["_data"] is NANDict and bar.datetime is T1 and bar.instrument is NO_BARS
    assert len(gateway.bar_calls) == 2 and vars(bar_map)["_cache"] == {}


def test_gateway_failure_becomes_a_user_key_error(bar_map, gateway, caplog):
    bar_map["000002.XSHE"]
    gateway.fail = NotImplementedError("only 1d")
    with caplog.at_level(logging.ERROR, logger="zenvora.system"), pytest.raises(KeyError) as excinfo:
        bar_map["平安银行"]
    assert excinfo.value.args == ("id_or_symbols 平安银行 does not exist",)
    assert user_error(excinfo) and isinstance(excinfo.value.__context__, NotImplementedError)
    assert caplog.records and caplog.records[-1].exc_info[0] is NotImplementedError
    assert list(vars(bar_map)["_cache"]) == ["000002.XSHE"]


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3)])
def test_exceptions_outside_exception_pass_unchanged(bar_map, gateway, exc):
    gateway.fail = exc
    with pytest.raises(type(exc)) as excinfo:
        bar_map["000001.XSHE"]
    assert excinfo.value is exc


def test_resolution_errors_pass_unchanged(bar_map, gateway):
    def broken(key):
        raise LookupError("maps not loaded")

    gateway.instruments = broken
    with pytest.raises(LookupError, match="maps not loaded") as excinfo:
        bar_map["000001.XSHE"]
    assert get_exc_type(excinfo.value) == EXC_TYPE.NOTSET


# ---------------------------------------------------------------------------
# Universe: walks, counting, membership and text form

def test_outside_instrument_can_be_looked_up_but_is_not_a_member(bar_map, universe):
    assert bar_map["000002.XSHE"].order_book_id == "000002.XSHE"
    assert "000002.XSHE" not in bar_map and "000001.XSHE" in bar_map
    assert "平安银行" not in bar_map
    assert list(bar_map.keys()) == ["000001.XSHE"] and len(bar_map) == 1


def test_walks_yield_the_universe_lazily(bar_map, gateway, universe):
    universe.ids = {"000001.XSHE", "000002.XSHE"}
    values = bar_map.values()
    items = bar_map.items()
    keys = bar_map.keys()
    universe.ids = set()                      # each walk keeps the set it started with
    assert gateway.bar_calls == []            # nothing fetched before the walk
    pairs = list(items)
    assert {k for k, _ in pairs} == {"000001.XSHE", "000002.XSHE"}
    assert all(bar is bar_map[k] for k, bar in pairs)
    assert [b.order_book_id for b in values] == [k for k, _ in pairs]
    assert sorted(keys) == ["000001.XSHE", "000002.XSHE"]
    assert list(values) == [] and list(items) == []   # single pass
    assert len(gateway.bar_calls) == 2


@pytest.mark.parametrize("walk_name, bar_of", [("values", lambda v: v), ("items", lambda v: v[1])])
def test_walk_ends_at_an_unknown_member_and_keeps_earlier_bars(bar_map, gateway, universe, walk_name, bar_of):
    universe.get = lambda: ["000001.XSHE", "XXXX", "000002.XSHE"]   # a fixed walking order
    walk = getattr(bar_map, walk_name)()
    first = bar_of(next(walk))
    with pytest.raises(ValueError, match="invalid order book id or symbol: XXXX"):
        next(walk)
    assert list(walk) == []                   # the failed walk is over, as a generator's would be
    assert vars(bar_map)["_cache"] == {"000001.XSHE": first}


def test_walks_use_a_subclass_lookup(gateway, universe):
    class Tagged(BarMap):
        def __getitem__(self, key):
            return ("tagged", key)

    assert list(Tagged(gateway, "1d").values()) == [("tagged", "000001.XSHE")]


def test_empty_universe(bar_map, universe):
    universe.ids = set()
    assert len(bar_map) == 0 and list(bar_map.keys()) == list(bar_map.values()) == list(bar_map.items()) == []
    assert repr(bar_map) == "BarMap()"


@pytest.mark.parametrize("count, suffix", [(1, ""), (10, ""), (11, " ..."), (25, " ...")])
def test_repr_lists_at_most_ten_members(bar_map, universe, count, suffix):
    universe.ids = {"{:06d}.XSHE".format(i) for i in range(count)}
    shown = list(bar_map.keys())[:10]
    assert len(shown) == min(count, 10)
    assert repr(bar_map) == "BarMap({}{})".format(", ".join(shown), suffix)


def test_repr_shows_the_subclass_name(gateway, universe):
    class StepBars(BarMap):
        pass

    assert repr(StepBars(gateway, "1d")) == "StepBars(000001.XSHE)"


def test_repr_of_a_universe_with_a_non_string_member(bar_map, universe):
    universe.ids = {1}
    with pytest.raises(TypeError):
        repr(bar_map)


def test_iterating_the_map_itself_looks_up_zero(bar_map, universe):
    with pytest.raises(ValueError, match=r"invalid key 0 \(use order_book_id please\)"):
        for _ in bar_map:
            pass


@pytest.mark.parametrize("operation", [
    lambda m: m.keys(), lambda m: m.values(), lambda m: m.items(), len, lambda m: "000001.XSHE" in m,
])
def test_universe_errors_pass_through(bar_map, operation):
    Environment.del_instance()
    with pytest.raises(RuntimeError, match="Environment has not been created"):
        operation(bar_map)
    Environment(types.SimpleNamespace(base=types.SimpleNamespace(), extra=types.SimpleNamespace()))
    try:
        with pytest.raises(AttributeError):
            operation(bar_map)
    finally:
        Environment.del_instance()


def test_environment_get_bar_goes_through_the_map(bar_map, universe):
    env = Environment.get_instance()
    env.set_bar_dict(bar_map)
    assert env.get_bar("平安银行") is bar_map["000001.XSHE"]
