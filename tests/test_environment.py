"""The run environment: registry, components, order checks and plots."""
import datetime
import queue
import subprocess
import sys
import threading
import types

import pytest

import zenvora.environment as environment_module
from zenvora.environment import Environment
from zenvora.events import EVENT, Event, EventBus
from zenvora.utils.exception import EXC_EXT_NAME, patch_user_exc

NOT_CREATED = "Environment has not been created. Please Use `Environment.get_instance()` after Zenvora init"


def make_config(is_hold=False):
    return types.SimpleNamespace(
        base=types.SimpleNamespace(strategy_file="strategy.py"),
        extra=types.SimpleNamespace(is_hold=is_hold),
    )


@pytest.fixture(autouse=True)
def empty_registry(empty_environment_registry):
    """Each test starts with an empty environment registry."""


@pytest.fixture
def env():
    return Environment(make_config())


class Worker:
    """A long-lived thread that runs calls on request, so its identifier stays
    the same for a whole scenario."""

    def __init__(self):
        self._jobs = queue.Queue()
        self._results = queue.Queue()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            job = self._jobs.get()
            if job is None:
                return
            try:
                self._results.put((True, job()))
            except BaseException as exc:  # handed back to the caller
                self._results.put((False, exc))

    def __call__(self, job):
        self._jobs.put(job)
        ok, value = self._results.get(timeout=10)
        if not ok:
            raise value
        return value

    @property
    def ident(self):
        return self._thread.ident

    def stop(self):
        self._jobs.put(None)
        self._thread.join(timeout=10)


@pytest.fixture
def workers():
    pool = {name: Worker() for name in "ABC"}
    yield pool
    for worker in pool.values():
        worker.stop()


def current_or_none():
    try:
        return Environment.get_instance()
    except RuntimeError as exc:
        assert str(exc) == NOT_CREATED
        return None


# ---------------------------------------------------------------------------
# Registry


def test_empty_registry_refuses_and_deletes_quietly():
    with pytest.raises(RuntimeError) as info:
        Environment.get_instance()
    assert str(info.value) == NOT_CREATED
    assert Environment.del_instance() is None
    assert Environment._env is None


# Each step: (thread, "new", thread_sington, label) or (thread, "del").
# Then what each thread gets (None: the RuntimeError) and the label held in _env.
REGISTRY_SCENARIOS = [
    ("two process-wide", [("A", "new", False, "a"), ("B", "new", False, "b")],
     {"A": "b", "B": "b", "C": "b"}, "b"),
    ("per-thread in A and B", [("A", "new", True, "a"), ("B", "new", True, "b")],
     {"A": "a", "B": "b", "C": None}, "b"),
    ("per-thread, then process-wide", [("A", "new", True, "a"), ("B", "new", False, "b")],
     {"A": "b", "B": "b", "C": "b"}, "b"),
    ("process-wide, then per-thread", [("A", "new", False, "a"), ("B", "new", True, "b")],
     {"A": None, "B": "b", "C": None}, "b"),
    ("per-thread deleted", [("B", "new", True, "b"), ("A", "new", True, "a"), ("A", "del")],
     {"A": None, "B": "b", "C": None}, "a"),
    ("process-wide deleted", [("A", "new", False, "a"), ("B", "del")],
     {"A": None, "B": None, "C": None}, None),
    ("process-wide deleted twice", [("A", "new", False, "a"), ("B", "del"), ("A", "del")],
     {"A": None, "B": None, "C": None}, None),
    ("old entries come back", [("A", "new", True, "a"), ("B", "new", False, "b"), ("B", "del"),
                               ("C", "new", True, "c")],
     {"A": "a", "B": None, "C": "c"}, "c"),
    ("same thread twice", [("A", "new", True, "a1"), ("A", "new", True, "a2")],
     {"A": "a2", "B": None, "C": None}, "a2"),
    ("the number 1 is per-thread", [("A", "new", 1, "a")], {"A": "a", "B": None, "C": None}, "a"),
    ("a text is per-thread", [("A", "new", "yes", "a")], {"A": "a", "B": None, "C": None}, "a"),
    ("None is process-wide", [("A", "new", None, "a")], {"A": "a", "B": "a", "C": "a"}, "a"),
    ("0 is process-wide", [("A", "new", 0, "a")], {"A": "a", "B": "a", "C": "a"}, "a"),
]


@pytest.mark.parametrize("steps, expected, newest", [s[1:] for s in REGISTRY_SCENARIOS],
                         ids=[s[0] for s in REGISTRY_SCENARIOS])
def test_registry_transitions_in_threads(workers, steps, expected, newest):
    made = {}
    for step in steps:
        worker = workers[step[0]]
        if step[1] == "new":
            _, _, mode, label = step
            made[label] = worker(lambda: Environment(make_config(), mode))
            assert made[label].thread_sington is mode  # kept unconverted
        else:
            assert worker(Environment.del_instance) is None
    labels = {id(e): label for label, e in made.items()}
    got = {name: workers[name](current_or_none) for name in "ABC"}
    assert {name: labels.get(id(e)) if e is not None else None for name, e in got.items()} == expected
    assert (labels[id(Environment._env)] if Environment._env is not None else None) == newest


def test_per_thread_entries_are_kept_and_keyed_by_thread_ident(workers):
    a = workers["A"](lambda: Environment(make_config(), True))
    b = workers["B"](lambda: Environment(make_config(), False))
    # The process-wide instance serves every thread, but A's entry stays.
    assert Environment._thread_env == {workers["A"].ident: a}
    assert workers["A"](Environment.get_instance) is b
    workers["B"](Environment.del_instance)
    assert Environment._thread_env == {workers["A"].ident: a}


def test_class_methods_ignore_the_class_they_are_called_on():
    class Sub(Environment):
        pass

    sub = Sub(make_config())
    assert Environment.get_instance() is sub and Sub.get_instance() is sub
    assert "_env" not in vars(Sub)
    Sub.del_instance()
    assert Environment._env is None


def test_instance_has_29_fields_in_order(env):
    fields = list(vars(env))
    assert fields == [
        "thread_sington", "config", "_universe", "data_gateway", "data_source", "price_board", "event_source",
        "script_loader", "global_vars", "persist_provider", "broker", "profile_deco", "system_log", "user_log",
        "user_detail_log", "event_bus", "portfolio", "benchmark_portfolio", "calendar_dt", "trading_dt", "mod_dict",
        "plot_buffer", "bar_dict", "account_type_dict", "_frontend_validators", "_account_model_dict",
        "_position_model_dict", "_user_strategy", "memory_object",
    ]
    assert env.system_log is environment_module.system_log
    assert env.user_log is environment_module.user_log
    assert env.user_detail_log is environment_module.user_detail_log
    assert isinstance(env.event_bus, EventBus)
    assert env.account_type_dict == {"STOCK": 2, "FUTURE": 3, "OPTION": 4}
    assert (env._frontend_validators, env._account_model_dict, env._position_model_dict) == ([], {}, {})


def test_each_instance_has_its_own_containers():
    first, second = Environment(make_config()), Environment(make_config())
    for name in ("event_bus", "account_type_dict", "_frontend_validators", "_account_model_dict",
                 "_position_model_dict"):
        assert getattr(first, name) is not getattr(second, name), name


def test_arguments_by_keyword_and_config_kept_as_is():
    config = object()
    env = Environment(thread_sington=False, config=config)
    assert env.config is config and env.thread_sington is False


@pytest.mark.parametrize("name", ["never_set", "_private", "__dunder_like", "get_instanse"])
def test_missing_names_read_as_none(env, name):
    assert getattr(env, name) is None
    assert hasattr(env, name)


def test_attribute_lookup_falls_back_as_the_interpreters_does(env, monkeypatch):
    class Probe(Environment):
        @property
        def broken(self):
            raise AttributeError("inside the property")

        def __getattr__(self, name):
            return "sub:" + name

    assert (env.never_set, env.event_bus is not None) == (None, True)
    env.__dict__["mine"] = 1
    assert env.mine == 1
    # A getter's AttributeError falls back to __getattr__; any other error reaches the caller.
    getter = lambda self: object.__getattribute__(self, "gone") if self.mine == 1 else {}["x"]  # noqa: E731
    monkeypatch.setattr(Environment, "broken", property(getter), raising=False)
    assert env.broken is None
    env.mine = 2
    with pytest.raises(KeyError):
        env.broken
    Environment.del_instance()
    probe = Probe(make_config())
    assert (probe.never_set, probe.broken) == ("sub:never_set", "sub:broken")
    # A __getattr__ set on the class afterwards is the one asked.
    monkeypatch.setattr(Environment, "__getattr__", lambda self, name: "patched:" + name)
    assert env.never_set == "patched:never_set"
    monkeypatch.undo()
    assert env.never_set is None
    with pytest.raises(AttributeError, match="inside"):
        object.__getattribute__(probe, "broken")


def test_construction_registers_before_fields_are_set(monkeypatch):
    seen = {}

    def bus():
        current = Environment.get_instance()
        seen["instance"] = current
        seen["config"] = current.config
        seen["portfolio_field_set"] = "portfolio" in vars(current)
        return EventBus()

    monkeypatch.setattr(environment_module, "EventBus", bus)
    env = Environment(make_config())
    assert seen == {"instance": env, "config": env.config, "portfolio_field_set": False}


@pytest.mark.parametrize("mode", [False, True])
def test_failed_construction_leaves_partial_instance_registered(monkeypatch, mode):
    def broken():
        raise ZeroDivisionError("no account types")

    monkeypatch.setattr(environment_module, "generate_account_type_dict", broken)
    with pytest.raises(ZeroDivisionError, match="no account types"):
        Environment(make_config(), mode)
    partial = Environment.get_instance()
    assert isinstance(partial.event_bus, EventBus) and partial.bar_dict is None
    for name in ("account_type_dict", "_frontend_validators", "_account_model_dict", "_position_model_dict",
                 "_user_strategy", "memory_object"):
        assert name not in vars(partial) and getattr(partial, name) is None


# register_account_type, starting from {"STOCK": 2, "FUTURE": 3, "OPTION": 4}:
# (key, value, resulting dict or the key named in the error)
ACCOUNT_TYPE_CASES = [
    ("new key, free value", "BOND", 7, {"STOCK": 2, "FUTURE": 3, "OPTION": 4, "BOND": 7}),
    ("existing key, free value keeps its place", "STOCK", 9, {"STOCK": 9, "FUTURE": 3, "OPTION": 4}),
    ("new key, taken value", "BOND", 3, "FUTURE"),
    ("existing key, its own value", "OPTION", 4, "OPTION"),
    ("equal value of another type", "BOND", 3.0, "FUTURE"),
]


@pytest.mark.parametrize("key, value, outcome", [c[1:] for c in ACCOUNT_TYPE_CASES],
                         ids=[c[0] for c in ACCOUNT_TYPE_CASES])
def test_register_account_type(env, key, value, outcome):
    before = dict(env.account_type_dict)
    if isinstance(outcome, dict):
        assert env.register_account_type(key, value) is None
        assert list(env.account_type_dict.items()) == list(outcome.items())
    else:
        with pytest.raises(RuntimeError) as info:
            env.register_account_type(account_type=key, value=value)
        assert str(info.value) == "value {} has been used for {}".format(value, outcome)
        assert env.account_type_dict == before


def test_register_account_type_names_first_holder_and_compares_held_value_first(env):
    env.account_type_dict.clear()
    calls = []

    class Held:
        def __init__(self, name):
            self.name = name

        def __eq__(self, other):
            calls.append(self.name)
            return other == "x"

    env.account_type_dict.update({"A": Held("a"), "B": Held("b"), "C": Held("c")})
    with pytest.raises(RuntimeError, match="has been used for A$"):
        env.register_account_type("D", "x")
    assert calls == ["a"]
    # NaN is not equal to itself: the value counts as free.
    nan = float("nan")
    env.account_type_dict["N"] = nan
    env.register_account_type("M", nan)
    assert env.account_type_dict["M"] is nan


def test_messages_pass_through_translation(env, monkeypatch):
    monkeypatch.setattr(environment_module, "_", lambda text: "<" + text + ">")
    with pytest.raises(RuntimeError, match="^<value 2 has been used for STOCK>$"):
        env.register_account_type("X", 2)
    with pytest.raises(RuntimeError, match="^<Unknown Account Type STOCK>$"):
        env.get_account_model("STOCK")
    Environment.del_instance()
    with pytest.raises(RuntimeError) as info:
        Environment.get_instance()
    assert str(info.value) == "<" + NOT_CREATED + ">"


# ---------------------------------------------------------------------------
# Setters and getters

SETTERS = [
    ("set_user_strategy", "user_strategy", "_user_strategy", "get_user_strategy"),
    ("set_memory_object", "memory_object", "memory_object", "get_memory_object"),
    ("set_data_gateway", "data_gateway", "data_gateway", None),
    ("set_data_source", "data_source", "data_source", None),
    ("set_price_board", "price_board", "price_board", None),
    ("set_script_loader", "script_loader", "script_loader", None),
    ("set_global_vars", "global_vars", "global_vars", None),
    ("set_persist_provider", "provider", "persist_provider", None),
    ("set_event_source", "event_source", "event_source", None),
    ("set_broker", "broker", "broker", None),
    ("set_bar_dict", "bar_dict", "bar_dict", None),
]


@pytest.mark.parametrize("setter, param, field, getter", SETTERS, ids=[s[0] for s in SETTERS])
def test_setters_store_the_last_value(env, setter, param, field, getter):
    if getter:
        assert getattr(env, getter)() is None
    first, second = object(), object()
    assert getattr(env, setter)(first) is None
    getattr(env, setter)(**{param: second})
    assert getattr(env, field) is second
    if getter:
        assert getattr(env, getter)() is second
    getattr(env, setter)(None)
    assert getattr(env, field) is None


class Recorder:
    """Shared call log of the doubles below."""

    def __init__(self):
        self.calls = []


class Order:
    """Behaves as the trading model's order: order_book_id and is_final()."""

    def __init__(self, log, order_book_id="000001.XSHE", final=False):
        self._log, self._id, self._final = log, order_book_id, final

    @property
    def order_book_id(self):
        self._log.calls.append(("order_book_id",))
        return self._id

    def is_final(self):
        self._log.calls.append(("is_final",))
        return self._final


class Gateway:
    """Behaves as the data proxy's instrument and account-type look-ups."""

    INSTRUMENTS = {"000001.XSHE": "ins-000001", "IF1701": "ins-IF1701"}

    def __init__(self, log):
        self._log = log

    def instruments(self, sym_or_ids):
        self._log.calls.append(("instruments", sym_or_ids))
        if isinstance(sym_or_ids, str):
            return self.INSTRUMENTS.get(sym_or_ids)
        return [self.INSTRUMENTS[i] for i in sym_or_ids if i in self.INSTRUMENTS]

    def get_account_type(self, order_book_id):
        self._log.calls.append(("get_account_type", order_book_id))
        return "FUTURE" if order_book_id.startswith("IF") else "STOCK"


class Portfolio:
    def __init__(self, accounts):
        self._accounts = accounts

    @property
    def accounts(self):
        return self._accounts


class Validator:
    def __init__(self, log, name, submit=True, cancel=True):
        self._log, self._name, self._submit, self._cancel = log, name, submit, cancel

    def can_submit_order(self, account, order):
        self._log.calls.append((self._name, "submit", account, order))
        return self._submit

    def can_cancel_order(self, account, order):
        self._log.calls.append((self._name, "cancel", account, order))
        return self._cancel


@pytest.fixture
def trading(env):
    log = Recorder()
    stock_account = object()
    env.set_data_gateway(Gateway(log))
    env.portfolio = Portfolio({"STOCK": stock_account})
    return types.SimpleNamespace(env=env, log=log, account=stock_account)


# ---------------------------------------------------------------------------
# Order checks


def test_submit_check_call_order(trading):
    env, log, account = trading.env, trading.log, trading.account
    order = Order(log)
    env.add_frontend_validator(Validator(log, "v1"))
    env.add_frontend_validator(Validator(log, "v2"))
    assert env.can_submit_order(order) is True
    assert log.calls == [
        ("order_book_id",),
        ("get_account_type", "000001.XSHE"),
        ("v1", "submit", account, order),
        ("v2", "submit", account, order),
    ]


@pytest.mark.parametrize("answers, expected, consulted", [
    ([True, None, True], False, 2),
    ([1, "yes", [0]], True, 3),
    ([0], False, 1),
    (["", True], False, 1),
    ([[], True], False, 1),
])
@pytest.mark.parametrize("check", ["submit", "cancel"])
def test_validators_decide_by_truth_and_stop_at_first_refusal(trading, check, answers, expected, consulted):
    env, log = trading.env, trading.log
    for n, answer in enumerate(answers):
        env.add_frontend_validator(Validator(log, n, submit=answer, cancel=answer))
    result = getattr(env, "can_{}_order".format(check))(Order(log))
    assert result is expected
    assert [c[0] for c in log.calls if c[1:2] == (check,)] == list(range(consulted))


def test_submit_check_without_validators_still_fetches_the_account(trading):
    env, log = trading.env, trading.log
    assert env.can_submit_order(Order(log)) is True
    assert ("get_account_type", "000001.XSHE") in log.calls
    with pytest.raises(KeyError, match="FUTURE"):
        env.can_submit_order(Order(log, "IF1701"))


def test_hold_switch(trading):
    env, log = trading.env, trading.log
    env.add_frontend_validator(Validator(log, "v"))
    assert env.set_hold_strategy() is None and env.config.extra.is_hold is True
    env.set_hold_strategy()
    assert env.can_submit_order(None) is False
    assert env.can_submit_order(Order(log, "NO.SUCH")) is False
    assert log.calls == []
    # A held run may still cancel.
    assert env.can_cancel_order(Order(log)) is True
    assert env.cancel_hold_strategy() is None and env.config.extra.is_hold is False
    log.calls.clear()
    assert env.can_submit_order(Order(log)) is True
    assert ("v", "submit") == log.calls[-1][:2]


def test_hold_flag_from_configuration_and_missing_sections():
    assert Environment(make_config(is_hold=True)).can_submit_order(None) is False
    bare = Environment(types.SimpleNamespace())
    with pytest.raises(AttributeError):
        bare.set_hold_strategy()
    with pytest.raises(AttributeError):
        Environment(None).cancel_hold_strategy()


def test_submit_check_reads_the_hold_flag_of_the_current_instance(workers):
    a = workers["A"](lambda: Environment(make_config(is_hold=False), True))
    b = workers["B"](lambda: Environment(make_config(is_hold=True), True))
    a.portfolio = Portfolio({"STOCK": object()})
    a.set_data_gateway(Gateway(Recorder()))
    assert workers["B"](lambda: a.can_submit_order(None)) is False
    assert workers["A"](lambda: a.can_submit_order(Order(Recorder()))) is True
    b.config.extra.is_hold = False
    with pytest.raises(RuntimeError, match="has not been created"):
        workers["C"](lambda: a.can_submit_order(None))


def test_cancel_check_of_a_final_order_reads_nothing_else(trading):
    env, log = trading.env, trading.log
    env.add_frontend_validator(Validator(log, "v"))
    assert env.can_cancel_order(Order(log, final=True)) is False
    assert log.calls == [("is_final",)]


def test_validator_without_an_operation_fails_the_check(trading):
    env, log = trading.env, trading.log
    env.add_frontend_validator(object())
    with pytest.raises(AttributeError):
        env.can_submit_order(Order(log))
    with pytest.raises(AttributeError):
        env.can_cancel_order(Order(log))


def test_same_validator_twice_is_consulted_twice(trading):
    env, log = trading.env, trading.log
    validator = Validator(log, "v")
    env.add_frontend_validator(validator)
    env.add_frontend_validator(validator)
    env.can_cancel_order(Order(log))
    assert [c[:2] for c in log.calls if c[0] == "v"] == [("v", "cancel"), ("v", "cancel")]


# ---------------------------------------------------------------------------
# Model registries


@pytest.mark.parametrize("kind, other", [("account", "position"), ("position", "account")])
def test_model_registries(env, kind, other):
    set_model = getattr(env, "set_{}_model".format(kind))
    get_model = getattr(env, "get_{}_model".format(kind))
    with pytest.raises(RuntimeError, match="^Unknown Account Type STOCK$"):
        get_model("STOCK")
    first, second = object(), object()
    assert set_model("STOCK", first) is None
    assert get_model(account_type="STOCK") is first
    set_model(account_type="STOCK", **{kind + "_model": second})
    assert get_model("STOCK") is second
    set_model(("any", "hashable"), first)
    assert get_model(("any", "hashable")) is first
    with pytest.raises(RuntimeError, match="^Unknown Account Type STOCK$"):
        getattr(env, "get_{}_model".format(other))("STOCK")
    with pytest.raises(TypeError):
        set_model([], first)
    with pytest.raises(TypeError):
        get_model([])


# ---------------------------------------------------------------------------
# Look-ups


def test_lookups_delegate_to_components(trading):
    env, log = trading.env, trading.log
    assert env.get_instrument("000001.XSHE") == "ins-000001"
    assert env.get_instrument("NO.SUCH") is None
    assert env.get_instrument(["IF1701", "NO.SUCH", "000001.XSHE"]) == ["ins-IF1701", "ins-000001"]
    assert env.get_account_type("IF1701") == "FUTURE"
    assert env.get_account("000001.XSHE") is trading.account
    with pytest.raises(KeyError, match="FUTURE"):
        env.get_account("IF1701")


def test_open_orders_pass_the_id_or_none_positionally(env):
    received = []

    class Broker:
        def get_open_orders(self, *args, **kwargs):
            received.append((args, kwargs))
            return ["o"]

    env.set_broker(Broker())
    assert env.get_open_orders() == ["o"]
    assert env.get_open_orders("000001.XSHE") == ["o"]
    assert env.get_open_orders(order_book_id="X") == ["o"]
    assert received == [((None,), {}), (("000001.XSHE",), {}), (("X",), {})]


class Board:
    def __init__(self, price):
        self.price = price

    def get_last_price(self, order_book_id):
        return self.price


class FloatLike:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize("answer, expected", [
    (10, 10.0),
    (" 12.75 ", 12.75),
    (b"3.5", 3.5),
    (float("inf"), float("inf")),
    (FloatLike(), 2.5),
    (2 ** 80, float(2 ** 80)),
])
def test_last_price_is_converted_to_float(env, answer, expected):
    env.set_price_board(Board(answer))
    result = env.get_last_price("000001.XSHE")
    assert type(result) is float and result == expected


def test_last_price_edge_answers(env):
    nan = float("nan")
    env.set_price_board(Board(nan))
    assert env.get_last_price("X") is nan
    env.set_price_board(Board(None))
    with pytest.raises(TypeError):
        env.get_last_price("X")
    env.set_price_board(Board("twelve"))
    with pytest.raises(ValueError):
        env.get_last_price("X")
    env.set_price_board(Board(10 ** 400))
    with pytest.raises(OverflowError):
        env.get_last_price("X")


def test_get_bar_indexes_the_bar_mapping(env):
    with pytest.raises(TypeError):
        env.get_bar("000001.XSHE")

    class BarMap:
        def __getitem__(self, key):
            if not isinstance(key, str):
                raise patch_user_exc(ValueError("invalid key {} (use order_book_id please)".format(key)))
            return ("bar", key)

    env.set_bar_dict(BarMap())
    assert env.get_bar("000001.XSHE") == ("bar", "000001.XSHE")
    with pytest.raises(ValueError) as info:
        env.get_bar(5)
    assert hasattr(info.value, EXC_EXT_NAME)


class UniverseKeeper:
    """Behaves as the strategy universe keeper: get() copies, update() publishes a change."""

    def __init__(self):
        self._set = set()

    def get(self):
        return set(self._set)

    def update(self, universe):
        if isinstance(universe, str):
            universe = [universe]
        new = set(universe)
        if new != self._set:
            self._set = new
            Environment.get_instance().event_bus.publish_event(Event(EVENT.POST_UNIVERSE_CHANGED, universe=new))


def test_universe_goes_through_the_keeper(env):
    published = []
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, lambda e: published.append(e.universe))
    env._universe = UniverseKeeper()
    assert env.update_universe(["A", "B"]) is None
    copy = env.get_universe()
    copy.add("C")
    assert env.get_universe() == {"A", "B"}
    assert env.update_universe({"B", "A"}) is None
    assert published == [{"A", "B"}]


@pytest.mark.parametrize("call, error", [
    (lambda e: e.get_open_orders(), AttributeError),
    (lambda e: e.get_instrument("X"), AttributeError),
    (lambda e: e.get_account_type("X"), AttributeError),
    (lambda e: e.get_account("X"), AttributeError),
    (lambda e: e.get_last_price("X"), AttributeError),
    (lambda e: e.get_bar("X"), TypeError),
    (lambda e: e.get_universe(), AttributeError),
    (lambda e: e.update_universe({"X"}), AttributeError),
    (lambda e: e.can_submit_order(Order(Recorder())), AttributeError),
])
def test_missing_components_fail_with_the_interpreters_error(env, call, error):
    with pytest.raises(error):
        call(env)


def test_submit_check_without_a_current_instance(env):
    Environment.del_instance()
    with pytest.raises(RuntimeError, match="has not been created"):
        env.can_submit_order(None)


# ---------------------------------------------------------------------------
# Plots


def test_plot_buffer_is_created_once(env):
    from zenvora.utils.plot_buffer import PlotBuffer

    buffer = env.get_plot_buffer()
    assert isinstance(buffer, PlotBuffer) and dict(buffer.get_plots()) == {}
    assert env.get_plot_buffer() is buffer
    env.plot_buffer = None
    assert env.get_plot_buffer() is not buffer


def test_add_plot_keeps_one_value_per_trading_date(env):
    env.trading_dt = datetime.datetime(2024, 3, 1, 9, 31)
    assert env.add_plot("nav", 1) is None
    env.trading_dt = datetime.datetime(2024, 3, 1, 14, 55)
    env.add_plot(series_name="nav", value=2)
    env.trading_dt = datetime.datetime(2024, 3, 4, 9, 31)
    env.add_plot("nav", 3)
    env.add_plot("cash", 4.5)
    plots = env.get_plot_buffer().get_plots()
    assert plots == {"nav": {datetime.date(2024, 3, 1): 2, datetime.date(2024, 3, 4): 3},
                     "cash": {datetime.date(2024, 3, 4): 4.5}}


def test_add_plot_before_the_clock_is_set(env):
    with pytest.raises(AttributeError):
        env.add_plot("nav", 1)
    assert dict(env.get_plot_buffer().get_plots()) == {}


def test_add_plot_passes_date_first_to_any_buffer(env):
    received = []

    class Buffer:
        def add_plot(self, *args, **kwargs):
            received.append((args, kwargs))

    env.plot_buffer = Buffer()
    env.trading_dt = datetime.datetime(2024, 3, 1, 10, 0)
    env.add_plot("s", 7)
    assert received == [((datetime.date(2024, 3, 1), "s", 7), {})]


@pytest.mark.parametrize("stand_in", [None, types.ModuleType("zenvora.utils.plot_buffer")],
                         ids=["module cannot load", "module without PlotBuffer"])
def test_plot_buffer_import_failure(env, monkeypatch, stand_in):
    monkeypatch.setitem(sys.modules, "zenvora.utils.plot_buffer", stand_in)
    with pytest.raises(ImportError):
        env.get_plot_buffer()
    assert env.plot_buffer is None


def test_loading_imports_no_deliverable_and_no_plot_store():
    code = (
        "import sys, importlib.machinery as m\n"
        "import zenvora.environment as e\n"
        "print(sorted(n for n, mod in sys.modules.items() if n.startswith('zenvora.')\n"
        "      and isinstance(getattr(mod, '__spec__', None) and mod.__spec__.loader, m.ExtensionFileLoader)))\n"
        "print([n for n in vars(e) if not n.startswith('__')])\n"
        "print(e.Environment._env)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         cwd=str(__import__("pathlib").Path(__file__).parents[1] / "src")).stdout.splitlines()
    assert out == [
        "['zenvora.environment']",
        "['six', 'threading', 'EventBus', 'generate_account_type_dict', 'system_log', 'user_log', "
        "'user_detail_log', '_', 'Environment']",
        "None",
    ]


def test_class_body_order():
    members = [n for n in vars(Environment) if n not in ("__module__", "__qualname__", "__dict__", "__weakref__",
                                                        "__doc__", "__firstlineno__", "__static_attributes__")]
    assert members == [
        "_env", "_thread_env", "__init__", "get_instance", "del_instance", "__getattr__", "set_user_strategy",
        "get_user_strategy", "set_memory_object", "get_memory_object", "set_data_gateway", "set_data_source",
        "set_price_board", "set_script_loader", "set_global_vars", "set_hold_strategy", "cancel_hold_strategy",
        "set_persist_provider", "set_event_source", "set_broker", "add_frontend_validator", "register_account_type",
        "set_account_model", "get_account_model", "set_position_model", "get_position_model", "can_submit_order",
        "can_cancel_order", "set_bar_dict", "get_universe", "update_universe", "get_plot_buffer", "add_plot",
        "get_bar", "get_last_price", "get_instrument", "get_account_type", "get_account", "get_open_orders",
    ]
