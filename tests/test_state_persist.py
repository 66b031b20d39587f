"""The persistence registry and the core-object state bundle."""
import collections
import hashlib
import json
import sys

import pytest

import zenvora.utils.state_persist as state_persist
from test_portfolio import (HASH_MODULUS, LARGE, LONG_PAYLOAD, LONG_PAYLOAD_REFUSED, MANY, ORDINARY_STATES,
                            SET_REFUSED, answer_in_time, big_endian, complex_of_hash_zero, list_timings,
                            references_to_one_scalar)
from zenvora.const import PERSIST_MODE
from zenvora.events import EVENT, Event, EventBus
from zenvora.utils.file_state_provider import FileStateProvider
from zenvora.utils.state_persist import CoreObjectsPersistProxy, PersistHelper

# The library announces a change of its default; the bundle pins the current one.
pytestmark = pytest.mark.filterwarnings("ignore:keys will default to True:DeprecationWarning")

PERSIST_EVENTS = [EVENT.POST_BEFORE_TRADING, EVENT.POST_AFTER_TRADING, EVENT.POST_BAR, EVENT.DO_PERSIST,
                  EVENT.POST_SETTLEMENT]


class Log(object):
    """Records the calls made on system_log, and the error being handled."""

    def __init__(self):
        self.calls = []

    def debug(self, *args):
        self.calls.append(("debug",) + args)

    def warn(self, *args):
        self.calls.append(("warn",) + args)

    def exception(self, *args):
        self.calls.append(("exception",) + args + (sys.exc_info()[1],))


@pytest.fixture
def log(monkeypatch):
    recorder = Log()
    monkeypatch.setattr(state_persist, "system_log", recorder)
    return recorder


class Provider(object):
    def __init__(self, saved=None, fail_keys=()):
        self.saved = dict(saved or {})
        self.stores = []
        self.fail_keys = set(fail_keys)

    def store(self, key, state):
        self.stores.append((key, state))
        if key in self.fail_keys:
            raise IOError("disk full")
        self.saved[key] = state

    def load(self, key):
        return self.saved.get(key)


class Core(object):
    def __init__(self, state=b"", error=None):
        self.state = state
        self.error = error
        self.asked = 0
        self.restored = []

    def get_state(self):
        self.asked += 1
        if self.error:
            raise self.error
        return self.state

    def set_state(self, state):
        if self.error:
            raise self.error
        self.restored.append(state)


def helper(provider=None, mode=PERSIST_MODE.ON_CRASH, **objects):
    h = PersistHelper(provider if provider is not None else Provider(), EventBus(), mode)
    for key, obj in objects.items():
        h.register(key, obj)
    return h


def test_module_namespace_and_members():
    import jsonpickle
    import six

    from zenvora.utils.logger import system_log
    assert [n for n in vars(state_persist) if not n.startswith("__")] == [
        "six", "hashlib", "OrderedDict", "jsonpickle", "EVENT", "PERSIST_MODE", "system_log",
        "CoreObjectsPersistProxy", "PersistHelper"]
    assert (state_persist.six, state_persist.hashlib, state_persist.OrderedDict, state_persist.jsonpickle) == (
        six, hashlib, collections.OrderedDict, jsonpickle)
    assert state_persist.EVENT is EVENT and state_persist.PERSIST_MODE is PERSIST_MODE
    assert state_persist.system_log is system_log
    assert [n for n in vars(PersistHelper) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "persist", "register", "restore"]
    assert [n for n in vars(CoreObjectsPersistProxy) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "get_state", "set_state"]


# --------------------------------------------------------------------------
# Construction and subscriptions

class RecordingBus(object):
    def __init__(self):
        self.added = []

    def add_listener(self, event_type, handler):
        self.added.append((event_type, handler))


@pytest.mark.parametrize("mode, subscribed", [
    (PERSIST_MODE.REAL_TIME, True), (PERSIST_MODE.ON_CRASH, False), (PERSIST_MODE.ON_NORMAL_EXIT, False),
    (None, False), ("REAL_TIME", False),
])
def test_real_time_mode_subscribes_persist_to_five_events(mode, subscribed):
    bus = RecordingBus()
    provider = Provider()
    h = PersistHelper(provider, bus, mode)
    assert [e for e, _ in bus.added] == (PERSIST_EVENTS if subscribed else [])
    assert all(handler == h.persist for _, handler in bus.added)
    assert vars(h) == {"_objects": {}, "_last_state": {}, "_persist_provider": provider}
    assert type(h._objects) is collections.OrderedDict


def test_published_events_persist(log):
    bus = EventBus()
    provider = Provider()
    core = Core(b"one")
    h = PersistHelper(provider, bus, PERSIST_MODE.REAL_TIME)
    h.register("core", core)
    for i, event in enumerate(PERSIST_EVENTS):
        core.state = b"state %d" % i
        bus.publish_event(Event(event))
    bus.publish_event(Event(EVENT.BAR))
    assert provider.stores == [("core", b"state %d" % i) for i in range(5)]
    assert core.asked == 5 and log.calls == []


# --------------------------------------------------------------------------
# Saving

def test_empty_registry():
    h = helper()
    assert h.persist() is None and h.restore() is None


def test_only_changed_states_are_stored(log):
    core = Core(b"A")
    provider = Provider()
    h = helper(provider, core=core)
    for state in [b"A", b"A", b"B", b"A", b"A"]:
        core.state = state
        assert h.persist("any", "event") is None
    assert provider.stores == [("core", b"A"), ("core", b"B"), ("core", b"A")]
    assert h._last_state == {"core": hashlib.md5(b"A").hexdigest()}
    assert core.asked == 5 and log.calls == []


def test_state_object_is_handed_over_unchanged():
    state = memoryview(b"view")
    provider = Provider()
    helper(provider, core=Core(state)).persist()
    assert provider.stores[0][1] is state


@pytest.mark.parametrize("falsy", [None, b"", 0])
def test_falsy_state_is_skipped_silently(log, falsy):
    core = Core(falsy)
    provider = Provider()
    h = helper(provider, core=core)
    h.persist()
    h.persist()
    assert provider.stores == [] and log.calls == [] and core.asked == 2 and h._last_state == {}


@pytest.mark.parametrize("bad", [Core(error=ValueError("broken")), Core("text state"), Core([1, 2])],
                         ids=["get_state raises", "text", "list"])
def test_failing_object_is_logged_and_the_others_stored(log, bad):
    provider = Provider()
    h = helper(provider, first=Core(b"1"), second=bad, third=Core(b"3"))
    h.persist()
    assert provider.stores == [("first", b"1"), ("third", b"3")]
    assert len(log.calls) == 1
    kind, text, handled = log.calls[0]
    assert (kind, text) == ("exception", "PersistHelper.persist fail")
    assert isinstance(handled, Exception)  # logged while the error is handled
    assert set(h._last_state) == {"first", "third"}


def test_failed_store_is_tried_again(log):
    provider = Provider(fail_keys={"core"})
    h = helper(provider, core=Core(b"same"))
    h.persist()
    assert h._last_state == {} and len(log.calls) == 1 and isinstance(log.calls[0][2], OSError)
    provider.fail_keys.clear()
    h.persist()
    h.persist()
    assert provider.stores == [("core", b"same")] * 2
    assert provider.saved == {"core": b"same"}


def test_errors_outside_the_exception_family_propagate(log):
    provider = Provider()
    h = helper(provider, first=Core(b"1"), second=Core(error=KeyboardInterrupt()), third=Core(b"3"))
    with pytest.raises(KeyboardInterrupt):
        h.persist()
    assert provider.stores == [("first", b"1")] and log.calls == []


def test_duplicate_key_is_refused():
    first, second = Core(b"1"), Core(b"2")
    h = helper(core=first)
    with pytest.raises(RuntimeError, match=r"^duplicated persist key found: core$"):
        h.register("core", second)
    assert h._objects == {"core": first}
    h.register(("tuple", 1), second)
    with pytest.raises(RuntimeError, match=r"duplicated persist key found: \('tuple', 1\)"):
        h.register(("tuple", 1), first)
    with pytest.raises(TypeError):
        h.register(["unhashable"], first)
    h.register("\udc80", first)                    # a text that has no UTF-8 form
    with pytest.raises(RuntimeError) as info:
        h.register("\udc80", second)
    assert info.value.args == ("duplicated persist key found: \udc80",)


# --------------------------------------------------------------------------
# Restoring

def test_restore_hands_back_loaded_states_in_order(log):
    a, b, c = Core(), Core(), Core()
    provider = Provider(saved={"a": b"sa", "b": b"", "c": b"sc"})
    h = helper(provider, a=a, b=b, c=c, d=Core())
    assert h.restore() is None
    assert (a.restored, b.restored, c.restored) == ([b"sa"], [], [b"sc"])
    assert log.calls == [("debug", "restore {} with state = {}", "a", b"sa"),
                         ("debug", "restore {} with state = {}", "b", b""),
                         ("debug", "restore {} with state = {}", "c", b"sc"),
                         ("debug", "restore {} with state = {}", "d", None)]
    assert h._last_state == {}


def test_restore_stops_at_the_first_error(log):
    a, c = Core(), Core()
    provider = Provider(saved={"a": b"1", "b": b"2", "c": b"3"})
    h = helper(provider, a=a, b=Core(error=ValueError("bad state")), c=c)
    with pytest.raises(ValueError, match="bad state"):
        h.restore()
    assert a.restored == [b"1"] and c.restored == []


def test_persist_after_restore_stores_every_state_once(log):
    provider = Provider(saved={"a": b"1", "b": b"2"})
    a, b = Core(b"1"), Core(b"2")
    h = helper(provider, a=a, b=b)
    h.restore()
    h.persist()
    h.persist()
    assert provider.stores == [("a", b"1"), ("b", b"2")]


# --------------------------------------------------------------------------
# The core-object state bundle

class Scheduler(object):
    def __init__(self, state=None, error=None):
        self.state = state
        self.error = error
        self.restored = []

    def get_state(self):
        return self.state

    def set_state(self, value):
        if self.error:
            raise self.error
        self.restored.append(value)


def test_bundle_of_nothing_is_an_empty_json_object():
    proxy = CoreObjectsPersistProxy(scheduler=Scheduler(None))
    assert vars(proxy) == {"_objects": {"scheduler": proxy._objects["scheduler"]}}
    assert proxy.get_state() == b"{}"


@pytest.mark.parametrize("value", [b"", b"\x00\xffbytes", "text", 0, 3.5, False, [1, "a", [2]],
                                   {"jobs": [1, 2], "next": "09:31"}, {}])
def test_bundle_round_trip(log, value):
    state = CoreObjectsPersistProxy(Scheduler(value)).get_state()
    assert type(state) is bytes and state
    target = Scheduler()
    assert CoreObjectsPersistProxy(target).set_state(state) is None
    assert target.restored == [value] and type(target.restored[0]) is type(value)
    assert log.calls == []


def test_bundle_is_jsonpickle_text():
    import jsonpickle
    state = CoreObjectsPersistProxy(Scheduler({"a": b"x"})).get_state()
    assert state == jsonpickle.dumps({"scheduler": {"a": b"x"}}).encode("utf-8")


def test_unknown_keys_and_key_errors_are_ignored(log):
    target = Scheduler()
    CoreObjectsPersistProxy(target).set_state(b'{"portfolio": 1, "scheduler": 2, "other": 3}')
    assert target.restored == [2]
    assert log.calls == [("warn", "core object state for portfolio ignored"),
                         ("warn", "core object state for other ignored")]
    log.calls.clear()
    CoreObjectsPersistProxy(Scheduler(error=KeyError("job"))).set_state(b'{"scheduler": 1}')
    assert log.calls == [("warn", "core object state for scheduler ignored")]


def test_empty_bundle_state_touches_nothing(log):
    target = Scheduler()
    CoreObjectsPersistProxy(target).set_state(b"{}")
    assert target.restored == [] and log.calls == []


@pytest.mark.parametrize("state, error, message", [
    ("{}", AttributeError, None),
    (None, AttributeError, None),
    # every refusal of the state says so, with the type of error that reading it raises
    (b"\xff\xfe", UnicodeDecodeError, "invalid start byte (saved state refused: not UTF-8 text)"),
    (b"not json", json.JSONDecodeError, "saved state refused: its text is not JSON: Expecting value"),
    (b"[1, 2]", AttributeError, "saved state refused: it holds list, not a dictionary"),
    pytest.param(b"[" * 100000 + b"]" * 100000, RecursionError, "saved state refused: nested too deeply to be read",
                 id="nested deeper than the decoder goes"),
    (b'{"scheduler": {"py/reduce": [{"py/type": "zenvora.const.PERSIST_MODE"}, {"py/tuple": ["ON_EXIT"]}]}}',
     ValueError, "saved state refused: \"zenvora.const.PERSIST_MODE\" has no member of value 'ON_EXIT'"),
    (b'{"scheduler": {"py/reduce": [{"py/type": "datetime.timedelta"}, {"py/tuple": [1e300]}]}}', ValueError,
     'saved state refused: "datetime.timedelta" refuses its arguments'),
])
def test_bad_bundle_states_raise_before_touching_anything(log, state, error, message):
    target = Scheduler()
    with pytest.raises(error) as info:
        CoreObjectsPersistProxy(target).set_state(state)
    assert type(info.value) is error
    if message:
        assert message in str(info.value)
    assert target.restored == [] and log.calls == []


@pytest.mark.parametrize("scheduler_state, tag", [
    ({"py/reduce": [{"py/function": "os.mkdir"}, {"py/tuple": ["{folder}"]}]}, "py/function"),
    ({"jobs": [{"py/object": "subprocess.Popen", "py/newargs": {"py/tuple": [["mkdir", "{folder}"]]}}]},
     "py/object"),
    ({"py/repr": "os/os.mkdir('{folder}')"}, "py/repr"),
    ({"py/reduce": [{"py/type": "pathlib.Path"}, {"py/tuple": ["{folder}"]}]}, "py/type"),
])
def test_bundle_refuses_tags_that_import_or_call(log, tmp_path, scheduler_state, tag):
    folder = str(tmp_path / "made-by-the-state")
    text = json.dumps({"other": 1, "scheduler": scheduler_state}).replace("{folder}", folder)
    target = Scheduler()
    with pytest.raises(ValueError, match='saved state refused: tag "{}"'.format(tag)):
        CoreObjectsPersistProxy(target).set_state(text.encode("utf-8"))
    assert target.restored == [] and log.calls == [] and not (tmp_path / "made-by-the-state").exists()


def test_bundle_keeps_dates_numbers_and_members():
    import datetime

    import numpy as np

    from zenvora.const import SIDE
    value = {"next": datetime.datetime(2016, 2, 29, 9, 31), "every": datetime.timedelta(minutes=5),
             "price": np.float64(10.5), "side": SIDE.BUY, "slots": (1, 2)}
    target = Scheduler()
    CoreObjectsPersistProxy(target).set_state(CoreObjectsPersistProxy(Scheduler(value)).get_state())
    assert target.restored == [value]
    assert [type(v) for v in target.restored[0].values()] == [type(v) for v in value.values()]


BUNDLE_CHILD = r"""if True:
    import json, sys
    from zenvora.utils.state_persist import CoreObjectsPersistProxy

    class Scheduler:
        def set_state(self, state):
            self.state = state

    for case, document in json.load(open(sys.argv[1])):
        scheduler = Scheduler()
        try:
            CoreObjectsPersistProxy(scheduler).set_state(json.dumps(document).encode("utf-8"))
        except ValueError as e:
            print(case, "|", e)
        else:
            state = scheduler.state  # a set or dict, or a list ending in a set
            print(case, "| restored", type(state).__name__, "of", len(state[-1] if type(state) is list else state))
"""


def test_bundle_refuses_states_of_many_values_of_one_hash(tmp_path):
    from child import run_child

    # the document and the scheduler's list are objects 0 and 1, its first item 2
    references = [[complex_of_hash_zero(k) for k in range(1, MANY + 1)],
                  {"py/set": [{"py/id": 3 + 2 * k} for k in range(MANY)]}]
    cases = [
        ("set of integers of one hash", {"py/set": [k * HASH_MODULUS for k in range(1, MANY + 1)]}, SET_REFUSED),
        ("set of tuples of one hash", {"py/set": [{"py/tuple": [k * HASH_MODULUS, "a"]} for k in range(1, MANY + 1)]},
         SET_REFUSED),
        ("set of references to complex scalars of one hash", references, SET_REFUSED),
        # keys are not decoded here: they stay text
        ("keys of one hash", {"json://%d" % (k * HASH_MODULUS): 0 for k in range(1, MANY + 1)},
         "restored dict of %d" % MANY),
        ("nine 64-bit integers of one hash", {"py/set": [k * HASH_MODULUS for k in range(-4, 5)]},
         "restored set of 9"),
    ]
    file = tmp_path / "states.json"
    file.write_text(json.dumps([[case, {"scheduler": state}] for case, state, _ in cases]))
    answers = run_child(BUNDLE_CHILD, file, timeout=60).splitlines()
    assert answers == ["%s | %s" % (case, answer) for case, _, answer in cases]


# (case, a function making the scheduler's state, what restoring it answers)
BUNDLE_SLOW_STATES = [
    ("big-endian scalars in a set", lambda: {"py/set": big_endian(LARGE)}, SET_REFUSED),
    ("lists under a long key", lambda: {"k" * 2000000: [[] for _ in range(LARGE)]}, "restored dict of 1"),
    # the document and the scheduler's list are objects 0 and 1, the scalar 2
    ("references to a long payload in sets of 16", lambda: references_to_one_scalar(LONG_PAYLOAD, 16, index=2),
     LONG_PAYLOAD_REFUSED),
]


@pytest.mark.parametrize("case, state, answer", BUNDLE_SLOW_STATES, ids=[case for case, _, _ in BUNDLE_SLOW_STATES])
def test_bundle_states_load_or_are_refused_in_time_linear_in_their_size(tmp_path, case, state, answer):
    assert answer_in_time(BUNDLE_CHILD, tmp_path, case, {"scheduler": state()}) == "%s | %s" % (case, answer)


def test_bundle_lists_of_one_hash_load_as_fast_as_ordinary_lists(tmp_path):
    ratios = list_timings(tmp_path, "proxy", lambda state: {"scheduler": state})
    assert all(ratio < 5 for ratio in ratios.values()), ratios


def test_ordinary_bundle_states_load_as_plain_jsonpickle_loads_them():
    import jsonpickle
    for value in ORDINARY_STATES:
        text = CoreObjectsPersistProxy(Scheduler(value)).get_state()
        expected = jsonpickle.decode(text, keys=False)["scheduler"]
        target = Scheduler()
        CoreObjectsPersistProxy(target).set_state(text)
        assert repr(target.restored) == repr([expected])


def test_other_scheduler_errors_propagate(log):
    with pytest.raises(ValueError):
        CoreObjectsPersistProxy(Scheduler(error=ValueError("x"))).set_state(b'{"scheduler": 1}')


# --------------------------------------------------------------------------
# Across a restart, on disk

def test_states_survive_a_restart(tmp_path, log):
    directory = str(tmp_path / "state")
    scheduler = Scheduler({"jobs": ["open", "close"]})
    first = PersistHelper(FileStateProvider(directory), EventBus(), PERSIST_MODE.ON_NORMAL_EXIT)
    first.register("core", CoreObjectsPersistProxy(scheduler))
    first.register("universe", Core(b'["000001.XSHE"]'))
    first.persist()

    scheduler2, universe2 = Scheduler(), Core()
    second = PersistHelper(FileStateProvider(directory), EventBus(), PERSIST_MODE.ON_NORMAL_EXIT)
    second.register("core", CoreObjectsPersistProxy(scheduler2))
    second.register("universe", universe2)
    second.register("never stored", Core())
    second.restore()
    assert scheduler2.restored == [{"jobs": ["open", "close"]}]
    assert universe2.restored == [b'["000001.XSHE"]']
    assert sorted(p.name for p in tmp_path.joinpath("state").iterdir()) == ["core", "universe"]
