"""The universe keeper: membership, change events, de-listing pass and state."""
import datetime as dt
import types

import pytest

from zenvora.core.universe_keeper import UniverseKeeper
from zenvora.environment import Environment
from zenvora.events import EVENT, Event
from zenvora.model.instrument import Instrument

D = dt.datetime


class Gateway:
    """The instrument look-up of the data proxy: one Instrument per known id, else None."""

    def __init__(self, *records):
        self._instruments = {r["order_book_id"]: Instrument(dict(r)) for r in records}
        self.asked = []

    def instruments(self, sym_or_ids):
        self.asked.append(sym_or_ids)
        return self._instruments.get(sym_or_ids)


def record(order_book_id, de_listed_date):
    return {"order_book_id": order_book_id, "symbol": order_book_id, "type": "CS",
            "listed_date": "2005-01-04", "de_listed_date": de_listed_date}


GATEWAY_RECORDS = [
    record("000001.XSHE", "0000-00-00"),
    record("000002.XSHE", "2019-03-05"),
    record("000003.XSHE", "2019-03-06"),
    record("000004.XSHE", "2019-03-01"),
]


@pytest.fixture(autouse=True)
def empty_registry(empty_environment_registry):
    """Each test starts with an empty environment registry."""


@pytest.fixture
def env():
    environment = Environment(types.SimpleNamespace(base=types.SimpleNamespace(), extra=types.SimpleNamespace()))
    environment.set_data_gateway(Gateway(*GATEWAY_RECORDS))
    return environment


@pytest.fixture
def events(env):
    """The payloads of every POST_UNIVERSE_CHANGED, as published."""
    seen = []
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, lambda event: seen.append(event.universe))
    return seen


@pytest.fixture
def keeper(env):
    keeper = UniverseKeeper()
    env._universe = keeper
    return keeper


def after_trading(env, day):
    env.trading_dt = day
    env.event_bus.publish_event(Event(EVENT.AFTER_TRADING))


# ---------------------------------------------------------------------------
# Construction

def test_construction_needs_an_environment():
    with pytest.raises(RuntimeError, match="Environment has not been created"):
        UniverseKeeper()


def test_listener_goes_ahead_of_those_registered(env, events):
    order = []
    env.event_bus.add_listener(EVENT.AFTER_TRADING, lambda event: order.append(("early", len(keeper.get()))))
    keeper = UniverseKeeper()
    keeper.update(["000002.XSHE", "000001.XSHE"])
    env.event_bus.add_listener(EVENT.AFTER_TRADING, lambda event: order.append(("late", len(keeper.get()))))
    after_trading(env, D(2019, 3, 5))
    # The de-listing pass has run before either earlier or later listener.
    assert order == [("early", 1), ("late", 1)]
    assert keeper.get() == {"000001.XSHE"} and len(events) == 2


def test_fresh_keeper_is_empty(keeper):
    assert keeper.get() == set() and vars(keeper) == {"_set": set()}


# ---------------------------------------------------------------------------
# update and get

@pytest.mark.parametrize("argument, members", [
    ("000001.XSHE", {"000001.XSHE"}),
    (["000001.XSHE", "600000.XSHG"], {"000001.XSHE", "600000.XSHG"}),
    (("000001.XSHE", "000001.XSHE"), {"000001.XSHE"}),
    (iter(["600000.XSHG"]), {"600000.XSHG"}),
    ({"a": 1, "b": 2}, {"a", "b"}),
    (Instrument(record("000002.XSHE", "2019-03-05")), {"000002.XSHE"}),
])
def test_update_builds_the_set(keeper, events, argument, members):
    assert keeper.update(argument) is None
    assert keeper.get() == members
    assert len(events) == 1 and events[0] is keeper._set


@pytest.mark.parametrize("same", [
    ["600000.XSHG", "000001.XSHE"],
    ("000001.XSHE", "600000.XSHG", "000001.XSHE"),
    frozenset({"000001.XSHE", "600000.XSHG"}),
])
def test_update_with_equal_members_changes_nothing(keeper, events, same):
    keeper.update({"000001.XSHE", "600000.XSHG"})
    held = keeper._set
    keeper.update(same)
    assert keeper._set is held and len(events) == 1


def test_update_to_empty_publishes_the_empty_set(keeper, events):
    keeper.update(["000001.XSHE"])
    keeper.update([])
    assert keeper.get() == set() and events == [{"000001.XSHE"}, set()]


def test_each_change_moves_to_a_new_set(keeper, events):
    keeper.update(["000001.XSHE"])
    keeper.update(["600000.XSHG"])
    assert events == [{"000001.XSHE"}, {"600000.XSHG"}]
    assert events[0] is not events[1]


@pytest.mark.parametrize("argument, error", [(5, TypeError), (None, TypeError), ([["unhashable"]], TypeError)])
def test_update_with_bad_argument_changes_nothing(keeper, events, argument, error):
    keeper.update(["000001.XSHE"])
    with pytest.raises(error):
        keeper.update(argument)
    assert keeper.get() == {"000001.XSHE"} and len(events) == 1


def test_get_returns_independent_copies(keeper):
    keeper.update(["000001.XSHE"])
    first, second = keeper.get(), keeper.get()
    assert first == second and first is not second and first is not keeper._set
    first.add("600000.XSHG")
    assert keeper.get() == {"000001.XSHE"}


def test_environment_reaches_the_keeper(env, keeper, events):
    env.update_universe({"000001.XSHE"})
    assert env.get_universe() == {"000001.XSHE"} and len(events) == 1


def test_failing_listener_propagates_after_the_change(env, keeper):
    def fail(event):
        raise ValueError("listener failed")

    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, fail)
    with pytest.raises(ValueError, match="listener failed"):
        keeper.update("000001.XSHE")
    assert keeper.get() == {"000001.XSHE"}


# ---------------------------------------------------------------------------
# De-listing pass

@pytest.mark.parametrize("day, left", [
    (D(2019, 3, 4, 15), {"000001.XSHE", "000002.XSHE", "000003.XSHE"}),
    (D(2019, 3, 5), {"000001.XSHE", "000003.XSHE"}),
    (D(2019, 3, 5, 15), {"000001.XSHE", "000003.XSHE"}),
    (D(2999, 12, 30), {"000001.XSHE"}),
])
def test_de_listed_members_leave_after_trading(env, keeper, events, day, left):
    keeper.update(["000001.XSHE", "000002.XSHE", "000003.XSHE", "000004.XSHE"])
    held = keeper._set
    after_trading(env, day)
    assert keeper.get() == left
    # Removed in place and published once, the keeper's own set as payload.
    assert keeper._set is held and len(events) == 2 and events[1] is held


@pytest.mark.parametrize("members", [[], ["000001.XSHE", "000003.XSHE"]])
def test_pass_that_drops_nothing_publishes_nothing(env, keeper, events, members):
    keeper.update(members)
    after_trading(env, D(2019, 3, 5))
    assert keeper.get() == set(members) and len(events) == (1 if members else 0)


def test_unknown_member_stays(env, keeper, events):
    keeper.update(["999999.XSHE", "000002.XSHE"])
    after_trading(env, D(2019, 3, 6))
    assert keeper.get() == {"999999.XSHE"}
    assert sorted(env.data_gateway.asked) == ["000002.XSHE", "999999.XSHE"]


def test_held_payload_sees_the_pass_but_not_later_updates(env, keeper, events):
    keeper.update(["000001.XSHE", "000002.XSHE"])
    held = events[0]
    after_trading(env, D(2019, 3, 5))
    assert held == {"000001.XSHE"}
    keeper.update(["600000.XSHG"])
    assert held == {"000001.XSHE"}


# ---------------------------------------------------------------------------
# State

@pytest.mark.parametrize("members, state", [
    ([], b"[]"),
    (["000300.XSHG", "000001.XSHE"], b'["000001.XSHE", "000300.XSHG"]'),
    (["b", "B", "a"], b'["B", "a", "b"]'),
    (["平安银行", 'q"\\'], b'["q\\"\\\\", "\\u5e73\\u5b89\\u94f6\\u884c"]'),
])
def test_state_is_sorted_json(keeper, members, state):
    keeper.update(members)
    assert keeper.get_state() == state


def test_state_of_two_members_is_30_bytes(keeper):
    keeper.update(["000300.XSHG", "000001.XSHE"])
    assert len(keeper.get_state()) == 30


def test_restore_into_a_fresh_keeper_publishes_once(env, keeper, events):
    keeper.update(["000300.XSHG", "000001.XSHE", "平安银行"])
    state = keeper.get_state()
    fresh = UniverseKeeper()
    fresh.set_state(state)
    assert fresh.get() == keeper.get() and len(events) == 2


@pytest.mark.parametrize("members", [[], ["000001.XSHE"]])
def test_restoring_the_same_state_changes_nothing(keeper, events, members):
    keeper.update(members)
    held = keeper._set
    assert keeper.set_state(keeper.get_state()) is None
    assert keeper._set is held and len(events) == (1 if members else 0)


@pytest.mark.parametrize("state, error", [
    (b"\xff\xfe", UnicodeDecodeError),
    (b"not json", ValueError),
    (b"5", TypeError),
    ("[]", AttributeError),
])
def test_bad_state_raises_and_changes_nothing(keeper, events, state, error):
    keeper.update(["000001.XSHE"])
    with pytest.raises(error):
        keeper.set_state(state)
    assert keeper.get() == {"000001.XSHE"} and len(events) == 1
