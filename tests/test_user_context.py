"""The strategy context: run information, live views of the run, text form and state."""
import pickle
import types

import pytest

import zenvora.core.user_context as user_context
from zenvora.core.user_context import RunInfo, UserContext
from zenvora.environment import Environment

RUN_INFO_NAMES = ["start_date", "end_date", "frequency", "stock_starting_cash", "future_starting_cash",
                  "benchmark", "margin_multiplier", "run_type"]


def make_config(accounts=None, **base):
    values = dict(start_date="2019-01-02", end_date="2019-12-31", frequency="1d",
                  accounts={"STOCK": 100000} if accounts is None else accounts,
                  benchmark="000300.XSHG", margin_multiplier=1.5, run_type="BACKTEST")
    values.update(base)
    return types.SimpleNamespace(base=types.SimpleNamespace(**values), extra=types.SimpleNamespace(is_hold=False))


class Recorder:
    """A logger double that keeps each call's template and values."""

    def __init__(self):
        self.calls = []

    def warn(self, msg, *args):
        self.calls.append(("warn", msg) + args)

    def debug(self, msg, *args):
        self.calls.append(("debug", msg) + args)


class Keeper:
    """The part of the universe keeper the context reads."""

    def __init__(self, members):
        self._set = set(members)

    def get(self):
        return set(self._set)


@pytest.fixture(autouse=True)
def empty_registry(empty_environment_registry):
    """Each test starts with an empty environment registry."""


@pytest.fixture
def env():
    return Environment(make_config())


@pytest.fixture
def logs(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(user_context, "user_system_log", recorder)
    monkeypatch.setattr(user_context, "system_log", recorder)
    return recorder.calls


def portfolio_of(**accounts):
    return types.SimpleNamespace(accounts=accounts)


# ---------------------------------------------------------------------------
# RunInfo

@pytest.mark.parametrize("accounts, stock, future", [
    ({"STOCK": 100000}, 100000, 0),
    ({"FUTURE": 2.5e6}, 0, 2.5e6),
    ({"STOCK": 1.0, "FUTURE": 2.0}, 1.0, 2.0),
    ({}, 0, 0),
])
def test_run_info_starting_cash(accounts, stock, future):
    info = RunInfo(make_config(accounts))
    assert (info.stock_starting_cash, info.future_starting_cash) == (stock, future)
    assert type(info.future_starting_cash) is type(future)


def test_run_info_shows_configuration_as_built():
    config = make_config(frequency=object(), run_type=None)
    before = RunInfo(config)
    config.base.benchmark = "000905.XSHG"
    after = RunInfo(config)
    assert before.benchmark == "000300.XSHG" and after.benchmark == "000905.XSHG"
    # Values are stored as given, whatever their type.
    assert before.frequency is config.base.frequency and before.run_type is None
    assert before != after and RunInfo(config) != RunInfo(config)


def test_run_info_text_form_lists_the_eight_properties_in_order():
    info = RunInfo(make_config())
    expected = {name: getattr(info, name) for name in RUN_INFO_NAMES}
    assert repr(info) == str(info) == "RunInfo({!r})".format(expected)
    assert list(expected) == RUN_INFO_NAMES


@pytest.mark.parametrize("action", [
    lambda info: setattr(info, "start_date", "2020-01-01"),
    lambda info: delattr(info, "benchmark"),
])
def test_run_info_properties_are_read_only(action):
    info = RunInfo(make_config())
    with pytest.raises(AttributeError):
        action(info)
    assert info.start_date == "2019-01-02" and info._benchmark == "000300.XSHG"


@pytest.mark.parametrize("config", [
    types.SimpleNamespace(),
    types.SimpleNamespace(base=types.SimpleNamespace(start_date=1, end_date=2, frequency="1d")),
])
def test_run_info_missing_configuration_raises_attribute_error(config):
    with pytest.raises(AttributeError):
        RunInfo(config)


def test_run_info_documentation():
    assert RunInfo.__doc__ == "\n    策略运行信息\n    "
    assert RunInfo.frequency.__doc__ == "\n        [str] 策略频率，'1d'或'1m'\n        "
    assert RunInfo.__repr__ is user_context.property_repr


# ---------------------------------------------------------------------------
# UserContext: strategy attributes and text form

def test_fresh_context():
    context = UserContext()
    assert repr(context) == str(context) == "Context({})"
    assert vars(context) == {"_config": None}
    assert UserContext.__doc__ is None
    with pytest.raises(AttributeError):
        context.never_set


def test_text_form_follows_first_assignment_order():
    context = UserContext()
    context.a = 1
    context.b = "x"
    assert repr(context) == "Context({a = 1, b = 'x'})"
    del context.a
    context.a = [2]
    assert repr(context) == "Context({b = 'x', a = [2]})"


def test_text_form_leaves_out_callables_and_private_names():
    class CallMe:
        def __call__(self):
            return 1

    context = UserContext()
    context.n = 3
    context.fn = len
    context.cls = dict
    context.callable_object = CallMe()
    context._hidden = 4
    context.lam = lambda: 0
    assert repr(context) == "Context({n = 3})"
    assert context.cls is dict and context._hidden == 4


def test_text_form_propagates_a_failing_repr():
    class Broken:
        def __repr__(self):
            raise ValueError("no text")

    context = UserContext()
    context.bad = Broken()
    with pytest.raises(ValueError, match="no text"):
        repr(context)


@pytest.mark.parametrize("name", ["universe", "now", "run_info", "portfolio", "stock_account", "future_account",
                                  "config", "slippage", "benchmark", "margin_rate", "commission",
                                  "stock_portfolio", "future_portfolio"])
def test_views_cannot_be_assigned_or_deleted(name):
    context = UserContext()
    with pytest.raises(AttributeError):
        setattr(context, name, 1)
    with pytest.raises(AttributeError):
        delattr(context, name)
    assert name not in vars(context)


def test_method_names_are_not_guarded():
    context = UserContext()
    context.my_portfolio = 5
    context.get_state = "mine"
    assert context.my_portfolio == 5 and context.get_state == "mine"


# ---------------------------------------------------------------------------
# UserContext: views of the run

def test_views_follow_the_current_environment(env):
    context = UserContext()
    assert context.now is None and context.portfolio is None
    assert context.config is env.config

    first = portfolio_of(STOCK="stock account", FUTURE="future account")
    env.portfolio = first
    env.calendar_dt = "2019-01-02 15:00"
    assert context.portfolio is first and context.now == "2019-01-02 15:00"
    assert (context.stock_account, context.future_account) == ("stock account", "future account")

    second = portfolio_of(STOCK="other stock account")
    env.portfolio = second
    assert context.portfolio is second and context.stock_account == "other stock account"

    replacement = Environment(make_config(benchmark="000905.XSHG"))
    assert context.config is replacement.config and context.run_info.benchmark == "000905.XSHG"


def test_run_info_view_is_new_on_every_read(env):
    context = UserContext()
    a, b = context.run_info, context.run_info
    assert a is not b and isinstance(a, RunInfo) and repr(a) == repr(b)


def test_universe_view_is_a_copy(env):
    env._universe = Keeper({"000001.XSHE"})
    context = UserContext()
    context.universe.add("600000.XSHG")
    assert context.universe == {"000001.XSHE"}


@pytest.mark.parametrize("name", ["slippage", "benchmark", "margin_rate", "commission"])
def test_unimplemented_views(name):
    # Raised with no environment at all: the environment is not asked.
    with pytest.raises(NotImplementedError) as info:
        getattr(UserContext(), name)
    assert info.value.args == ()


def test_benchmark_is_read_from_run_info(env):
    assert UserContext().run_info.benchmark == "000300.XSHG"


@pytest.mark.parametrize("name", ["universe", "now", "run_info", "portfolio", "config", "stock_account",
                                  "future_portfolio"])
def test_views_without_environment(name):
    with pytest.raises(RuntimeError, match="Environment has not been created"):
        getattr(UserContext(), name)


@pytest.mark.parametrize("setup, name, error", [
    (lambda env: None, "stock_account", AttributeError),
    (lambda env: None, "universe", AttributeError),
    (lambda env: setattr(env, "portfolio", portfolio_of(STOCK=1)), "future_account", KeyError),
    (lambda env: setattr(env, "portfolio", portfolio_of(FUTURE=1)), "stock_portfolio", KeyError),
])
def test_views_with_missing_parts(env, logs, setup, name, error):
    setup(env)
    with pytest.raises(error):
        getattr(UserContext(), name)


@pytest.mark.parametrize("name, replacement", [
    ("stock_portfolio", "stock_account"),
    ("future_portfolio", "future_account"),
])
def test_retired_views_warn_on_every_read(env, logs, name, replacement):
    env.portfolio = portfolio_of(STOCK=object(), FUTURE=object())
    context = UserContext()
    assert getattr(context, name) is getattr(context, replacement)
    getattr(context, name)
    message = "[abandon] context.{} is no longer used.".format(name)
    assert logs == [("warn", message), ("warn", message)]


def test_view_documentation():
    assert UserContext.now.__doc__ == "\n        [datetime.datetime] 当前 Bar 所对应的时间\n        "
    assert UserContext.universe.__doc__.startswith("\n        list[`str`]\n\n        在运行 :func:`update_universe`")
    lines = UserContext.portfolio.__doc__.split("\n")
    assert lines[1] == "        [:class:`~Portfolio`] 投资组合" and lines[2] == ""
    rule = "        " + "=" * 25 + "   " + "=" * 25 + "   " + "=" * 78
    assert [i for i, line in enumerate(lines) if line == rule] == [3, 5, 18]
    assert lines[15] == "        positions                   dict                        " \
                        "一个包含所有仓位的字典，以order_book_id作为键，position对象作为值"
    assert lines[19:] == ["", "        "]
    assert UserContext.config.__doc__ is None


# ---------------------------------------------------------------------------
# UserContext: state

def decode(state):
    return {name: pickle.loads(data) for name, data in pickle.loads(state).items()}


def test_state_of_a_fresh_context(logs):
    state = UserContext().get_state()
    assert state == pickle.dumps({}) and state
    context = UserContext()
    context.set_state(state)
    assert vars(context) == {"_config": None} and logs == []


def test_state_holds_public_attributes_in_assignment_order():
    context = UserContext()
    context.b = {"k": [1, 2]}
    context._private = 1
    context.a = 2.5
    outer = pickle.loads(context.get_state())
    assert list(outer) == ["b", "a"]
    assert outer["a"] == pickle.dumps(2.5)
    assert decode(context.get_state()) == {"b": {"k": [1, 2]}, "a": 2.5}


def test_unpicklable_attribute_is_left_out_with_a_warning(logs):
    context = UserContext()
    context.first = 1
    context.gen = (i for i in range(3))
    context.last = "z"
    assert decode(context.get_state()) == {"first": 1, "last": "z"}
    assert logs == [("warn", "context.{} can not pickle", "gen")]


def test_round_trip_separates_shared_values_and_merges(logs):
    source = UserContext()
    shared = [1, 2]
    source.x = shared
    source.y = shared
    source.count = 3

    target = UserContext()
    target.count = 0
    target.kept = "stay"
    target.set_state(source.get_state())
    assert (target.x, target.y, target.count, target.kept) == ([1, 2], [1, 2], 3, "stay")
    target.x.append(9)
    assert target.y == [1, 2]
    assert ("debug", "restore context.{} {}", "count", int) in logs


def test_restore_writes_the_instance_dictionary_unfiltered():
    state = pickle.dumps({"_private": pickle.dumps(7), "portfolio": pickle.dumps("shadow")})
    context = UserContext()
    context.set_state(state)
    assert vars(context)["_private"] == 7 and vars(context)["portfolio"] == "shadow"


@pytest.mark.parametrize("state", [b"not a pickle", b"", pickle.dumps([1, 2]), None])
def test_bad_outer_layer_raises_and_changes_nothing(state):
    context = UserContext()
    context.a = 1
    with pytest.raises(Exception):
        context.set_state(state)
    assert vars(context) == {"_config": None, "a": 1}


def test_bad_attribute_is_skipped_with_a_warning(logs):
    state = pickle.dumps({"a": pickle.dumps(1), "broken": b"\x80\x04garbage", "c": pickle.dumps(3)})
    context = UserContext()
    context.set_state(state)
    assert (context.a, context.c) == (1, 3) and not hasattr(context, "broken")
    assert ("warn", "context.{} can not restore", "broken") in logs


def test_failing_debug_log_leaves_the_attribute_restored(monkeypatch, logs):
    class Failing(Recorder):
        def debug(self, msg, *args):
            raise OSError("log is down")

    failing = Failing()
    monkeypatch.setattr(user_context, "system_log", failing)
    context = UserContext()
    context.set_state(pickle.dumps({"a": pickle.dumps(1)}))
    assert context.a == 1
    assert logs == [("warn", "context.{} can not restore", "a")]
