"""Stands in for the outside event bus component: EventBus, Event and EVENT."""
from enum import Enum


class EVENT(Enum):
    """Event types, in the order a run meets them."""

    # start-up
    POST_SYSTEM_INIT = "post_system_init"
    POST_USER_INIT = "post_user_init"
    POST_SYSTEM_RESTORED = "post_system_restored"

    # one trading day
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    POST_BEFORE_TRADING = "post_before_trading"

    PRE_OPEN_AUCTION = "pre_open_auction"
    OPEN_AUCTION = "open_auction"
    POST_OPEN_AUCTION = "post_open_auction"

    PRE_BAR = "pre_bar"
    BAR = "bar"
    POST_BAR = "post_bar"

    PRE_TICK = "pre_tick"
    TICK = "tick"
    POST_TICK = "post_tick"

    PRE_AFTER_TRADING = "pre_after_trading"
    AFTER_TRADING = "after_trading"
    POST_AFTER_TRADING = "post_after_trading"

    PRE_SETTLEMENT = "pre_settlement"
    SETTLEMENT = "settlement"
    POST_SETTLEMENT = "post_settlement"

    # at any time
    POST_UNIVERSE_CHANGED = "post_universe_changed"
    DO_PERSIST = "do_persist"

    def __repr__(self):
        return "EVENT.{}".format(self.name)

    # Members are equal only to themselves, so identity hashes them as well as
    # their names do, without a call into Python for every published event.
    __hash__ = object.__hash__


class Event(object):
    """An event of type event_type; its keyword values are its payload,
    readable as attributes."""

    def __init__(self, event_type, **values):
        self.event_type = event_type
        self.__dict__.update(values)

    def __repr__(self):
        payload = ", ".join("{}={!r}".format(k, v) for k, v in self.__dict__.items() if k != "event_type")
        return "Event({!r}{})".format(self.event_type, ", " + payload if payload else "")


class EventBus(object):
    """Calls the handlers of an event type in their registered order.

    Registration replaces a type's list of handlers rather than changing it,
    so publishing walks the list as it stood without copying it.
    """

    def __init__(self):
        self._listeners = {}

    def add_listener(self, event_type, handler):
        self._listeners[event_type] = self._listeners.get(event_type, []) + [handler]

    def prepend_listener(self, event_type, handler):
        self._listeners[event_type] = [handler] + self._listeners.get(event_type, [])

    def publish_event(self, event):
        # A handler registered while publishing takes part from the next event on.
        for handler in self._listeners.get(event.event_type, ()):
            handler(event)
