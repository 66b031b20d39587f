"""The event bus stand-in, as the system's listeners and publishers use it."""
from zenvora.events import EVENT, Event, EventBus


def recorder(log, name):
    return lambda event: log.append((name, event))


def test_listeners_run_in_registered_order_with_prepends_first():
    bus, log = EventBus(), []
    bus.add_listener(EVENT.AFTER_TRADING, recorder(log, "added"))
    bus.prepend_listener(EVENT.AFTER_TRADING, recorder(log, "prepended"))
    bus.add_listener(EVENT.AFTER_TRADING, recorder(log, "added later"))
    bus.prepend_listener(EVENT.AFTER_TRADING, recorder(log, "prepended later"))
    bus.add_listener(EVENT.POST_BAR, recorder(log, "other type"))
    event = Event(EVENT.AFTER_TRADING)
    assert bus.publish_event(event) is None
    assert log == [("prepended later", event), ("prepended", event), ("added", event), ("added later", event)]


def test_buses_are_independent_and_unheard_events_are_fine():
    first, second, log = EventBus(), EventBus(), []
    first.add_listener(EVENT.POST_BAR, recorder(log, "first"))
    second.publish_event(Event(EVENT.POST_BAR))
    second.publish_event(Event(EVENT.DO_PERSIST))
    assert log == []


def test_listener_added_while_publishing_hears_the_next_event():
    bus, log = EventBus(), []
    bus.add_listener(EVENT.POST_BAR, lambda e: bus.add_listener(EVENT.POST_BAR, recorder(log, "late")))
    first, second = Event(EVENT.POST_BAR), Event(EVENT.POST_BAR)
    bus.publish_event(first)
    assert log == []
    bus.publish_event(second)
    assert log == [("late", second)]


def test_event_carries_its_type_and_payload():
    universe = {"000001.XSHE"}
    event = Event(EVENT.POST_UNIVERSE_CHANGED, universe=universe)
    assert event.event_type is EVENT.POST_UNIVERSE_CHANGED
    assert event.universe is universe
    assert repr(event).startswith("Event(EVENT.POST_UNIVERSE_CHANGED, universe=")


def test_event_types_used_by_the_system_exist_in_run_order():
    names = [member.name for member in EVENT]
    used = ["PRE_BEFORE_TRADING", "POST_BEFORE_TRADING", "POST_BAR", "AFTER_TRADING", "POST_AFTER_TRADING",
            "POST_SETTLEMENT", "POST_UNIVERSE_CHANGED", "DO_PERSIST"]
    assert set(used) <= set(names)
    day = ["PRE_BEFORE_TRADING", "BEFORE_TRADING", "POST_BEFORE_TRADING", "PRE_BAR", "BAR", "POST_BAR",
           "PRE_AFTER_TRADING", "AFTER_TRADING", "POST_AFTER_TRADING", "PRE_SETTLEMENT", "SETTLEMENT",
           "POST_SETTLEMENT"]
    assert sorted(day, key=names.index) == day
    assert repr(EVENT.POST_BAR) == "EVENT.POST_BAR"
